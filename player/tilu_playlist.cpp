// Playlist reader: M3U with #EXTINF captions, or three-column CSV, read in two passes (count,
// rewind, fill) with the standard library's buffered input.
#include "tilu_playlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// Captions keep at most this many characters; a URI and a line are read whole.
constexpr size_t kCaptionMax = 1023;
constexpr char kExtinf[] = "#EXTINF:";
constexpr char kExtgrp[] = "#EXTGRP:";

struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool is_m3u_path(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && dot[1] != '\0' && g_ascii_strcasecmp(dot + 1, "m3u") == 0;
}

// Opens a regular file only. A FIFO without a writer would block the open (and so the program)
// for ever, and an endless device such as /dev/zero would be read for ever: neither is a
// playlist. The open itself does not block, whatever the path names.
FilePtr open_regular(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FilePtr file(fdopen(fd, "r"));
  if (!file) close(fd);
  return file;
}

// One whole line of any length, without its line end; a CR before the line feed (or at the end
// of the file) belongs to the line end, as text mode would have it on systems with CR LF lines.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { std::free(buffer_); }

  // The next line, or nullptr at the end of the file. A NUL byte ends the string, not the line.
  const char* next() {
    ssize_t len = getline(&buffer_, &capacity_, file_);
    if (len < 0) return nullptr;
    line_end_ = len > 0 && buffer_[len - 1] == '\n';
    if (line_end_) buffer_[--len] = '\0';
    if (len > 0 && buffer_[len - 1] == '\r') {
      buffer_[--len] = '\0';
      line_end_ = true;
    }
    length_ = size_t(len);
    return buffer_;
  }
  // Whether the last line read began with white space: its line end, when it had nothing else.
  bool begins_with_space() const { return length_ == 0 || g_ascii_isspace(buffer_[0]); }
  // Whether the last line read had a line end (the last line of a file may have none).
  bool had_line_end() const { return line_end_; }

 private:
  FILE* file_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  bool line_end_ = false;
  size_t length_ = 0;
};


// Counting stops at G_MAXINT32 so that count stays a valid gint32 however long the file is.
gint32 m3u_count(FILE* file) {
  LineReader lines(file);
  gint32 count = 0;
  while (count < G_MAXINT32) {
    const char* line = lines.next();
    if (!line) break;
    if (line[0] != '#' && !lines.begins_with_space()) count++;
  }
  return count;
}

// The captions of an "#EXTINF:" line: the first up to the first comma, the second the rest of
// the line; each cut after kCaptionMax characters. Like the scan format "%1023[^,],%1023[^\n]"
// it changes nothing when the first is empty, and only the first when the second is; without a
// comma the first takes the rest of the line with its line feed.
void m3u_extinf_captions(const char* rest, bool line_end, std::string* caption1, std::string* caption2) {
  size_t first = std::strcspn(rest, ",");
  if (first == 0 && !(rest[0] == '\0' && line_end)) return;
  caption1->assign(rest, std::min(first, kCaptionMax));
  if (rest[first] != ',') {
    if (line_end && caption1->size() < kCaptionMax) *caption1 += '\n';
    return;
  }
  if (rest[first + 1] == '\0') return;
  const char* second = rest + first + 1;
  caption2->assign(second, std::min(std::strlen(second), kCaptionMax));
}

// The attributes of an extended "#EXTINF:" line that the player keeps.
struct ExtinfAttributes {
  std::optional<std::string> tvg_id, tvg_name, tvg_logo, group_title;
  bool any = false;  // the line carried at least one key="value" pair, known or not
};

// Where the title begins: one past the first comma outside double quotes. A value whose quote is
// never closed would hide every comma; the last comma of the line is then taken, since values
// hold commas more often than titles do. npos when the line has no comma.
size_t extinf_title_start(const char* rest) {
  bool quoted = false;
  for (const char* c = rest; *c; c++) {
    if (*c == '"') quoted = !quoted;
    else if (*c == ',' && !quoted) return size_t(c - rest) + 1;
  }
  const char* last = quoted ? std::strrchr(rest, ',') : nullptr;
  return last ? size_t(last - rest) + 1 : std::string::npos;
}

// The part before the title: the duration, then key="value" pairs (or key=value) separated by
// white space. A word without "=" is skipped.
std::string extinf_head(const std::string& head, ExtinfAttributes* attributes) {
  size_t at = 0;
  auto skip_space = [&] {
    while (at < head.size() && g_ascii_isspace(head[at])) at++;
  };
  skip_space();
  size_t start = at;
  while (at < head.size() && !g_ascii_isspace(head[at])) at++;
  std::string duration = head.substr(start, at - start);
  for (skip_space(); at < head.size(); skip_space()) {
    start = at;
    while (at < head.size() && head[at] != '=' && !g_ascii_isspace(head[at])) at++;
    std::string key = head.substr(start, at - start);
    if (at >= head.size() || head[at] != '=') continue;
    at++;
    std::string value;
    if (at < head.size() && head[at] == '"') {
      size_t close = head.find('"', at + 1);
      if (close == std::string::npos) close = head.size();
      value = head.substr(at + 1, close - at - 1);
      at = std::min(close + 1, head.size());
    } else {
      start = at;
      while (at < head.size() && !g_ascii_isspace(head[at])) at++;
      value = head.substr(start, at - start);
    }
    value.resize(std::min(value.size(), kCaptionMax));
    attributes->any = true;
    if (g_ascii_strcasecmp(key.c_str(), "tvg-id") == 0) attributes->tvg_id = value;
    else if (g_ascii_strcasecmp(key.c_str(), "tvg-name") == 0) attributes->tvg_name = value;
    else if (g_ascii_strcasecmp(key.c_str(), "tvg-logo") == 0) attributes->tvg_logo = value;
    else if (g_ascii_strcasecmp(key.c_str(), "group-title") == 0) attributes->group_title = value;
  }
  return duration;
}

// An "#EXTINF:" line: with attributes, the first caption is the group (else the duration) and
// the second the title (else tvg-name); without, the captions as the line has always given them.
void m3u_extinf(const char* rest, bool line_end, std::string* caption1, std::string* caption2,
                ExtinfAttributes* attributes) {
  const size_t title = extinf_title_start(rest);
  ExtinfAttributes found;
  std::string duration = extinf_head(std::string(rest, title == std::string::npos ? std::strlen(rest) : title - 1),
                                     &found);
  if (!found.any) {
    m3u_extinf_captions(rest, line_end, caption1, caption2);
    *attributes = ExtinfAttributes{};
    return;
  }
  const std::string& group = found.group_title.value_or("");
  *caption1 = group.empty() ? duration : group;
  caption1->resize(std::min(caption1->size(), kCaptionMax));
  caption2->assign(title == std::string::npos ? "" : rest + title);
  if (caption2->empty()) *caption2 = found.tvg_name.value_or("");
  caption2->resize(std::min(caption2->size(), kCaptionMax));
  *attributes = std::move(found);
}

gchar* optional_copy(const std::optional<std::string>& value) { return value ? g_strdup(value->c_str()) : nullptr; }

// Fills up to playlist->count entries; returns how many it stored.
gint32 m3u_fill(FILE* file, TiluPlaylist* playlist) {
  LineReader lines(file);
  std::string caption1, caption2;
  ExtinfAttributes attributes;
  std::optional<std::string> extgrp;
  gint32 stored = 0;
  while (stored < playlist->count) {
    const char* line = lines.next();
    if (!line) break;
    if (line[0] == '#') {
      if (std::strncmp(line, kExtinf, sizeof kExtinf - 1) == 0) {
        m3u_extinf(line + sizeof kExtinf - 1, lines.had_line_end(), &caption1, &caption2, &attributes);
      } else if (std::strncmp(line, kExtgrp, sizeof kExtgrp - 1) == 0) {
        gchar* group = g_strstrip(g_strndup(line + sizeof kExtgrp - 1, kCaptionMax));
        extgrp = group;
        g_free(group);
      }
      continue;
    }
    if (lines.begins_with_space()) continue;
    playlist->caption1[stored] = g_strdup(caption1.c_str());
    playlist->caption2[stored] = g_strdup(caption2.c_str());
    playlist->uri[stored] = g_strdup(line);
    TiluPlaylistInfo& info = playlist->info[stored];
    info.tvg_id = optional_copy(attributes.tvg_id);
    info.tvg_name = optional_copy(attributes.tvg_name);
    info.tvg_logo = optional_copy(attributes.tvg_logo);
    info.group_title = optional_copy(attributes.group_title);
    info.extgrp = optional_copy(extgrp);
    stored++;
    caption1.clear();
    caption2.clear();
    attributes = ExtinfAttributes{};
    extgrp.reset();
  }
  return stored;
}

// The C locale's white space, as the scan format's %s and its trailing "\n" see it.
bool is_c_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One CSV record as the scan format "%[^,],%[^,],%s\n" reads it, with fields of any length: a
// first and a second field of at least one character other than a comma, each followed by a
// comma; white space; a third field of non-white-space characters; then any white space.
struct CsvRecord {
  std::string field[3];

  bool scan(FILE* file) {
    for (std::string& f : field) f.clear();
    for (int i = 0; i < 2; i++) {
      int c;
      while ((c = std::getc(file)) != EOF && c != ',') field[i] += char(c);
      if (c == EOF || field[i].empty()) return false;
    }
    int c;
    while ((c = std::getc(file)) != EOF && is_c_space(c)) {
    }
    while (c != EOF && !is_c_space(c)) {
      field[2] += char(c);
      c = std::getc(file);
    }
    while (c != EOF && is_c_space(c)) c = std::getc(file);
    if (c != EOF) std::ungetc(c, file);
    return !field[2].empty();
  }
};

gint32 csv_count(FILE* file) {
  CsvRecord record;
  gint32 count = 0;
  while (count < G_MAXINT32 && record.scan(file)) count++;
  return count;
}

// A caption's copy, cut after kCaptionMax characters (a NUL byte ends it earlier).
gchar* caption_copy(const std::string& text) { return g_strndup(text.c_str(), kCaptionMax); }

gint32 csv_fill(FILE* file, TiluPlaylist* playlist) {
  CsvRecord record;
  gint32 stored = 0;
  while (stored < playlist->count && record.scan(file)) {
    playlist->caption1[stored] = caption_copy(record.field[0]);
    playlist->caption2[stored] = caption_copy(record.field[1]);
    playlist->uri[stored] = g_strdup(record.field[2].c_str());
    stored++;
  }
  return stored;
}

// Goes to the start of the file and past a UTF-8 byte order mark there: editors that write one
// mean it as a mark of the encoding, not as the first characters of the first line (which would
// make an M3U header an entry and give a CSV's first caption three invisible bytes).
void rewind_past_byte_order_mark(FILE* file) {
  static constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
  unsigned char start[sizeof kMark];
  std::rewind(file);
  if (std::fread(start, 1, sizeof start, file) != sizeof start || std::memcmp(start, kMark, sizeof kMark) != 0)
    std::rewind(file);
}

}  // namespace

TiluPlaylist* tilu_playlist_load(const char* path) {
  FilePtr file = open_regular(path);
  if (!file) return nullptr;
  return tilu_playlist_read(file.get(), is_m3u_path(path));
}

TiluPlaylist* tilu_playlist_read(FILE* file, bool m3u) {
  rewind_past_byte_order_mark(file);
  gint32 count = m3u ? m3u_count(file) : csv_count(file);
  if (count <= 0) return nullptr;
  rewind_past_byte_order_mark(file);

  TiluPlaylistPtr playlist(g_new0(TiluPlaylist, 1));
  playlist->count = count;
  playlist->caption1 = g_new0(gchar*, count);
  playlist->caption2 = g_new0(gchar*, count);
  playlist->uri = g_new0(gchar*, count);
  playlist->info = g_new0(TiluPlaylistInfo, count);

  // The file may have changed since it was counted: the playlist then holds exactly the entries
  // the second pass read, never an unfilled one.
  playlist->count = m3u ? m3u_fill(file, playlist.get()) : csv_fill(file, playlist.get());
  if (playlist->count == 0) return nullptr;
  return playlist.release();
}

TiluPlaylist* tilu_playlist_slice(const TiluPlaylist* playlist, gint32 k, gint32 n) {
  if (!playlist || n < 1 || k < 1 || k > n || k > playlist->count) return nullptr;
  const gint32 count = (playlist->count - k) / n + 1;
  TiluPlaylistPtr slice(g_new0(TiluPlaylist, 1));
  slice->caption1 = g_new0(gchar*, count);
  slice->caption2 = g_new0(gchar*, count);
  slice->uri = g_new0(gchar*, count);
  slice->info = g_new0(TiluPlaylistInfo, count);
  for (gint32 j = 0; j < count; j++) {
    const gint32 i = k - 1 + j * n;
    slice->caption1[j] = g_strdup(playlist->caption1[i]);
    slice->caption2[j] = g_strdup(playlist->caption2[i]);
    slice->uri[j] = g_strdup(playlist->uri[i]);
    if (playlist->info) {
      const TiluPlaylistInfo& from = playlist->info[i];
      slice->info[j] = {g_strdup(from.tvg_id), g_strdup(from.tvg_name), g_strdup(from.tvg_logo),
                        g_strdup(from.group_title), g_strdup(from.extgrp)};
    }
    slice->count = j + 1;  // what the free releases, should a copy fail half-way
  }
  return slice.release();
}

const gchar* tilu_playlist_group(const TiluPlaylist* playlist, gint32 index) {
  if (!playlist->info) return nullptr;
  const TiluPlaylistInfo& info = playlist->info[index];
  if (info.group_title && info.group_title[0]) return info.group_title;
  if (info.extgrp && info.extgrp[0]) return info.extgrp;
  return nullptr;
}

void tilu_playlist_free(TiluPlaylist* playlist) {
  if (!playlist) return;
  for (gint32 i = 0; i < playlist->count; i++) {
    g_free(playlist->caption1[i]);
    g_free(playlist->caption2[i]);
    g_free(playlist->uri[i]);
    if (!playlist->info) continue;
    const TiluPlaylistInfo& info = playlist->info[i];
    for (gchar* field : {info.tvg_id, info.tvg_name, info.tvg_logo, info.group_title, info.extgrp}) g_free(field);
  }
  g_free(playlist->info);
  g_free(playlist->caption1);
  g_free(playlist->caption2);
  g_free(playlist->uri);
  g_free(playlist);
}
