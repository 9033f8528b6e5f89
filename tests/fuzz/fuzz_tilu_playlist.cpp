// The playlist reader on arbitrary file contents, read both as M3U and as CSV. The bytes are
// read through a memory stream: the reader's code is the same as on a file, and no file is
// written per input (which held the target to a few hundred inputs a second). Opening the file
// itself is covered by the reader's unit tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tilu_playlist.h"

namespace {

constexpr size_t kCaptionMax = 1023;

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What every loaded record holds, whatever the bytes: count >= 1, no null string, captions and
// attribute values cut at their limit (and no attributes from a CSV file); an M3U uri is one line
// that is no comment, a CSV uri one word and its captions free of the separator.
void check(const TiluPlaylist* playlist, bool m3u) {
  if (!playlist) return;
  if (playlist->count < 1) std::abort();
  for (gint32 i = 0; i < playlist->count; i++) {
    const char* caption1 = playlist->caption1[i];
    const char* caption2 = playlist->caption2[i];
    const char* uri = playlist->uri[i];
    if (!caption1 || !caption2 || !uri) std::abort();
    if (std::strlen(caption1) > kCaptionMax || std::strlen(caption2) > kCaptionMax) std::abort();
    if (!playlist->info) std::abort();
    const TiluPlaylistInfo& info = playlist->info[i];
    for (const char* value : {info.tvg_id, info.tvg_name, info.tvg_logo, info.group_title, info.extgrp})
      if (value && (!m3u || std::strlen(value) > kCaptionMax)) std::abort();
    // The group is one of the two, and a non-empty one.
    const char* group = tilu_playlist_group(playlist, i);
    if (group && (!group[0] || (group != info.group_title && group != info.extgrp))) std::abort();
    if (m3u) {
      if (std::strchr(uri, '\n') || uri[0] == '#' || g_ascii_isspace(uri[0])) std::abort();
    } else {
      for (const char* c = uri; *c; c++)
        if (is_c_space(*c)) std::abort();
      if (std::strchr(caption1, ',') || std::strchr(caption2, ',')) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool m3u : {true, false}) {
    // Opened for reading only: the stream never writes to the bytes.
    static uint8_t empty;
    FILE* file = fmemopen(size ? const_cast<uint8_t*>(data) : &empty, size, "r");
    if (!file) std::abort();
    TiluPlaylistPtr playlist(tilu_playlist_read(file, m3u));
    check(playlist.get(), m3u);
    std::fclose(file);
  }
  return 0;
}
