// The playlist reader against files as users write them, and as they sometimes arrive.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"
#include "tilu_playlist.h"

namespace {

using namespace std::string_literals;

struct Entry {
  std::string caption1, caption2, uri;
  // The defaulted comparison lets whole vectors of entries be compared in one expectation.
  bool operator==(const Entry&) const = default;
};

// Found by gtest through argument lookup. It prints each string quoted and escaped, so a CR, a NUL
// or a byte-order mark in a failing entry can be seen.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "(" << testing::PrintToString(e.caption1) << ", " << testing::PrintToString(e.caption2) << ", "
      << testing::PrintToString(e.uri) << ")";
}

void write_file(const std::string& path, const std::string& bytes) {
  // Binary mode and fwrite with an explicit size keep embedded NUL bytes and CRs as they are,
  // where fputs would stop at the first NUL.
  FILE* f = std::fopen(path.c_str(), "wb");
  // An ASSERT in a void helper returns only from the helper; the calling test goes on.
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The entries of a loaded record, nullptr giving none; checks the record's invariants on the way
// (count >= 1, no null string).
std::vector<Entry> entries_of(const TiluPlaylist* playlist) {
  std::vector<Entry> entries;
  // nullptr is how the loader says nothing loaded, and here it becomes an empty vector.
  if (!playlist) return entries;
  // A record that is returned always holds at least one entry; a file with none gives nullptr
  // instead.
  EXPECT_GE(playlist->count, 1);
  for (gint32 i = 0; i < playlist->count; i++) {
    EXPECT_TRUE(playlist->caption1[i] && playlist->caption2[i] && playlist->uri[i]) << "entry " << i;
    // Stops before building a std::string from a null pointer; the EXPECT above has already
    // reported it.
    if (!playlist->caption1[i] || !playlist->caption2[i] || !playlist->uri[i]) break;
    entries.push_back({playlist->caption1[i], playlist->caption2[i], playlist->uri[i]});
  }
  return entries;
}

std::vector<Entry> load(const std::string& path, bool* loaded) {
  TiluPlaylistPtr playlist(tilu_playlist_load(path.c_str()));
  *loaded = playlist != nullptr;
  return entries_of(playlist.get());
}

struct Case {
  const char* name;
  const char* file;  // name inside the test's directory; may contain a sub-directory
  std::string content;
  // An empty vector here also means the loader must return nullptr, which Loads checks.
  std::vector<Entry> expected;  // empty: loading yields nothing
};

// Prints only the name, since some contents are thousands of bytes long.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A function-local static, built once and alive for as long as the instantiation holds references
// into it.
const std::vector<Case>& cases() {
  // The M3U reader is chosen only by a final ".m3u" in any case; ".m3u8", ".txt", no extension, a
  // trailing dot and a file inside a directory named "x.m3u" are all read as CSV. So "a,b,c" is
  // one caption-less M3U entry with uri "a,b,c" in list.m3u, but captions "a" and "b" with uri "c"
  // in list.m3u8. Captions are cut to 1023 bytes, while a uri line is never cut or split.
  static const std::vector<Case> all = {
      // Choosing the format: "a,b,c" is one CSV record, or one M3U entry line without captions.
      {"extension M3U in capitals", "list.M3U", "a,b,c\n", {{"", "", "a,b,c"}}},
      {"extension m3u", "list.m3u", "a,b,c\n", {{"", "", "a,b,c"}}},
      {"extension m3u8", "list.m3u8", "a,b,c\n", {{"a", "b", "c"}}},
      {"extension txt", "list.txt", "a,b,c\n", {{"a", "b", "c"}}},
      {"no extension", "list", "a,b,c\n", {{"a", "b", "c"}}},
      {"m3u directory, no extension", "dir.m3u/list", "a,b,c\n", {{"a", "b", "c"}}},
      {"path ends in a dot", "list.", "a,b,c\n", {{"a", "b", "c"}}},

      // M3U.
      {"m3u two entries", "l.m3u", "#EXTM3U\n#EXTINF:-1,News\nudp://a\n#EXTINF:0,Sport\nudp://b\n",
       {{"-1", "News", "udp://a"}, {"0", "Sport", "udp://b"}}},
      {"m3u captions only for the next entry", "l.m3u", "#EXTINF:-1,News\nudp://a\nudp://b\n",
       {{"-1", "News", "udp://a"}, {"", "", "udp://b"}}},
      {"m3u nothing before the comma", "l.m3u", "#EXTINF:,Title\nudp://a\n", {{"", "", "udp://a"}}},
      {"m3u nothing after the comma", "l.m3u", "#EXTINF:5,\nudp://a\n", {{"5", "", "udp://a"}}},
      {"m3u no comma keeps the line feed", "l.m3u", "#EXTINF:-1 News\nudp://a\n", {{"-1 News\n", "", "udp://a"}}},
      {"m3u second caption keeps later commas", "l.m3u", "#EXTINF:-1,News, late\nudp://a\n",
       {{"-1", "News, late", "udp://a"}}},
      {"m3u comment keeps captions", "l.m3u", "#EXTINF:-1,News\n#comment\nudp://a\n", {{"-1", "News", "udp://a"}}},
      {"m3u later EXTINF wins", "l.m3u", "#EXTINF:1,A\n#EXTINF:2,B\nudp://a\n", {{"2", "B", "udp://a"}}},
      {"m3u EXTINF is case-sensitive", "l.m3u", "#extinf:1,A\nudp://a\n", {{"", "", "udp://a"}}},
      {"m3u leading white space is never an entry", "l.m3u", " udp://x\n#EXTINF:1,A\n\tudp://y\nudp://a\n",
       {{"1", "A", "udp://a"}}},
      {"m3u last line without line feed", "l.m3u", "#EXTINF:1,A\nudp://a", {{"1", "A", "udp://a"}}},
      {"m3u CR LF line ends", "l.m3u", "#EXTM3U\r\n#EXTINF:-1,News\r\nudp://a\r\n\r\nudp://b\r\n",
       {{"-1", "News", "udp://a"}, {"", "", "udp://b"}}},
      {"m3u CR LF on the last line without LF", "l.m3u", "udp://a\r", {{"", "", "udp://a"}}},
      {"m3u CR inside a line stays", "l.m3u", "udp://a\rb\n", {{"", "", "udp://a\rb"}}},
      {"m3u only comments and blank lines", "l.m3u", "#EXTM3U\n\n# nothing here\n   \n\t\n", {}},
      {"m3u empty file", "l.m3u", "", {}},
      {"m3u line of 1023 characters is one entry", "l.m3u", repeat('u', 1023) + "\nudp://b\n",
       {{"", "", repeat('u', 1023)}, {"", "", "udp://b"}}},
      // Tokenised URLs are that long: one line, one entry, whatever its length.
      {"m3u long line is one entry", "l.m3u", repeat('u', 10000) + "\nudp://b\n",
       {{"", "", repeat('u', 10000)}, {"", "", "udp://b"}}},
      {"m3u long line without line feed", "l.m3u", "#EXTINF:1,A\n" + repeat('u', 5000), {{"1", "A", repeat('u', 5000)}}},
      {"m3u CR LF after a long line", "l.m3u", repeat('u', 1022) + "\r\nudp://b\r\n",
       {{"", "", repeat('u', 1022)}, {"", "", "udp://b"}}},
      {"m3u long EXTINF caption is cut, never a line of its own", "l.m3u",
       "#EXTINF:-1," + repeat('T', 1100) + "\nudp://a\n", {{"-1", repeat('T', 1023), "udp://a"}}},
      {"m3u long first caption is cut", "l.m3u", "#EXTINF:" + repeat('D', 1100) + ",T\nudp://a\n",
       {{repeat('D', 1023), "T", "udp://a"}}},
      {"m3u EXTINF without text keeps its line feed", "l.m3u", "#EXTINF:\r\nudp://a\n", {{"\n", "", "udp://a"}}},
      {"m3u NUL ends a string, not the line", "l.m3u", "udp://a\0junk\nudp://b\n"s,
       {{"", "", "udp://a"}, {"", "", "udp://b"}}},
      // As IPTV lists come: attributes before the title (a comma inside quotes is part of a
      // value), player options between the captions and their entry.
      {"m3u EXTINF attributes and EXTVLCOPT", "l.m3u",
       "#EXTM3U x-tvg-url=\"http://epg/g.xml\"\n#EXTINF:-1 tvg-id=\"news\" group-title=\"News\",News HD\n"
       "#EXTVLCOPT:network-caching=1000\nudp://@239.1.1.1:5000\n#EXTINF:-1 group-title=\"Sport, Live\",S1\nudp://b\n",
       {{"News", "News HD", "udp://@239.1.1.1:5000"}, {"Sport, Live", "S1", "udp://b"}}},
      // A byte order mark is no part of the header or of the first entry; only the file's first
      // three bytes are one.
      {"m3u byte order mark before the header", "l.m3u", "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:-1,News\r\nudp://a\r\n",
       {{"-1", "News", "udp://a"}}},
      {"m3u byte order mark before an entry", "l.m3u", "\xEF\xBB\xBFudp://a\n\xEF\xBB\xBFudp://b\n",
       {{"", "", "udp://a"}, {"", "", "\xEF\xBB\xBFudp://b"}}},
      {"m3u byte order mark alone", "l.m3u", "\xEF\xBB\xBF", {}},
      {"m3u part of a byte order mark is text", "l.m3u", "\xEF\xBBudp://a\n", {{"", "", "\xEF\xBBudp://a"}}},

      // CSV.
      {"csv third field ends at white space", "l.csv", "A,B,C D,E,F\n", {{"A", "B", "C"}, {"D", "E", "F"}}},
      {"csv leftover without commas ends reading", "l.csv", "A,B,C D\n", {{"A", "B", "C"}}},
      {"csv blank line between records", "l.csv", "a,b,c\n\nd,e,f\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"csv empty second field first", "l.csv", "a,,c\n", {}},
      {"csv empty first field later ends reading", "l.csv", "a,b,c\n,e,f\ng,h,i\n", {{"a", "b", "c"}}},
      {"csv fourth field belongs to the uri", "l.csv", "a,b,c,d\n", {{"a", "b", "c,d"}}},
      {"csv header line is an entry", "l.csv", "name,group,uri\nNews,TV,udp://a\n",
       {{"name", "group", "uri"}, {"News", "TV", "udp://a"}}},
      {"csv spaces inside captions", "l.csv", "My News, HD ,udp://a\n", {{"My News", " HD ", "udp://a"}}},
      {"csv leading spaces of a record skipped", "l.csv", "a,b,c\n   d,e,f\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"csv first field across lines", "l.csv", "a\nb,c,d\n", {{"a\nb", "c", "d"}}},
      {"csv CR LF line ends", "l.csv", "a,b,c\r\nd,e,f\r\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"csv last line without line feed", "l.csv", "a,b,c", {{"a", "b", "c"}}},
      {"csv empty file", "l.csv", "", {}},
      {"csv only white space", "l.csv", "\n\n  \r\n", {}},
      {"csv one field only", "l.csv", "udp://a\n", {}},
      {"csv long first field is a cut caption", "l.csv", repeat('x', 1100) + ",b,c\n",
       {{repeat('x', 1023), "b", "c"}}},
      {"csv long second field is a cut caption", "l.csv", "a,b,c\nd," + repeat('x', 1024) + ",f\n",
       {{"a", "b", "c"}, {"d", repeat('x', 1023), "f"}}},
      {"csv fields at the limit", "l.csv", repeat('x', 1023) + "," + repeat('y', 1023) + "," + repeat('z', 1023) + "\n",
       {{repeat('x', 1023), repeat('y', 1023), repeat('z', 1023)}}},
      {"csv long uri is one entry", "l.csv", "a,b," + repeat('u', 10000) + "x,y,z\nd,e,f\n",
       {{"a", "b", repeat('u', 10000) + "x,y,z"}, {"d", "e", "f"}}},
      {"csv first field running to the end", "l.csv", "a,b,c\n" + repeat('x', 3000), {{"a", "b", "c"}}},
      {"csv third field missing at the end", "l.csv", "a,b,c\nd,e,  \n", {{"a", "b", "c"}}},
      {"csv byte order mark", "l.csv", "\xEF\xBB\xBFNews,HD,udp://a\r\nSport,SD,udp://b\r\n",
       {{"News", "HD", "udp://a"}, {"Sport", "SD", "udp://b"}}},
  };
  return all;
}

class PlaylistCase : public testing::TestWithParam<Case> {};

// Each case writes its bytes into a directory of its own, loads them by path, and then reads the
// same bytes again from memory.
TEST_P(PlaylistCase, Loads) {
  const Case& c = GetParam();
  tilutest::TempDir dir;
  std::string path = dir.file(c.file);
  // For a plain name the parent is the test's directory, which already exists;
  // g_mkdir_with_parents returns 0 for that as well. For "dir.m3u/list" it creates the directory.
  g_autofree gchar* parent = g_path_get_dirname(path.c_str());
  ASSERT_EQ(g_mkdir_with_parents(parent, 0755), 0);
  write_file(path, c.content);
  bool loaded = false;
  std::vector<Entry> entries = load(path, &loaded);
  // A record must come back exactly when entries are expected.
  EXPECT_EQ(loaded, !c.expected.empty());
  EXPECT_EQ(entries, c.expected);

  // The same bytes read from memory, as the fuzzer reads them, give the same record.
  const std::string file = c.file;
  // tilu_playlist_read gets the format as a flag rather than from a path, so only the cases named
  // l.m3u and l.csv, whose format is plain, are repeated from memory.
  if (file != "l.m3u" && file != "l.csv") return;
  // fmemopen needs a writable buffer, so it works on a copy of the content; the explicit size
  // keeps embedded NULs inside the stream.
  std::string bytes = c.content;
  FILE* memory = fmemopen(bytes.data(), bytes.size(), "r");
  ASSERT_NE(memory, nullptr);
  // true selects the M3U reader, matching the l.m3u name of the file read above.
  TiluPlaylistPtr playlist(tilu_playlist_read(memory, file == "l.m3u"));
  std::fclose(memory);
  EXPECT_EQ(entries_of(playlist.get()), c.expected) << "from memory";
}

// gtest accepts only letters, digits and underscores in test names, so every other character
// becomes '_'. The names in the table must stay distinct after this mapping.
std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; p++) name += g_ascii_isalnum(*p) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, PlaylistCase, testing::ValuesIn(cases()), case_name);

// ---- provider playlists: #EXTINF attributes and #EXTGRP ----

struct Attributes {
  // nullptr means the attribute was absent, while "" means it was present with an empty value, as
  // in the empty group-title case.
  const char* tvg_id = nullptr;
  const char* tvg_name = nullptr;
  const char* tvg_logo = nullptr;
  const char* group_title = nullptr;
  const char* extgrp = nullptr;
};

struct ExtinfCase {
  const char* name;
  std::string lines;  // the lines before one entry "udp://a"
  Entry expected;     // uri udp://a
  Attributes attributes;
  // nullptr when the entry is expected to have no group at all.
  const char* group;  // tilu_playlist_group
};

// Shows a value in quotes and a nullptr as "(absent)", so "" and nullptr compare as different and
// a failure says which one was found.
std::string or_absent(const char* s) { return s ? "\"" + std::string(s) + "\"" : "(absent)"; }

// The cases show how captions are derived. The first is the non-empty group-title, or else the
// duration before the attributes. The second is the text after the last comma outside quotes, or
// tvg-name when there is none. Keys match in any case and values are cut to 1023 bytes. For the
// group, a non-empty group-title wins over #EXTGRP, whose spaces are trimmed.
TEST(PlaylistProvider, ExtinfForms) {
  // 5000 bytes in, 1023 bytes expected out, as for the other captions.
  const std::string long_value = repeat('v', 5000), cut = repeat('v', 1023);
  const std::vector<ExtinfCase> cases = {
      {"the usual provider line",
       "#EXTINF:-1 tvg-id=\"News1.fr\" tvg-name=\"Info Premi\xc3\xa8re\" tvg-logo=\"http://l/n1.png\" "
       "group-title=\"News\",Info Premi\xc3\xa8re HD\n",
       {"News", "Info Premi\xc3\xa8re HD", "udp://a"},
       {"News1.fr", "Info Premi\xc3\xa8re", "http://l/n1.png", "News", nullptr},
       "News"},
      {"quoted comma in a value",
       "#EXTINF:-1 tvg-name=\"Kids, Family\" group-title=\"Kids\",Kinder & Familie\n",
       {"Kids", "Kinder & Familie", "udp://a"},
       {nullptr, "Kids, Family", nullptr, "Kids", nullptr},
       "Kids"},
      {"a single attribute without group: the duration", "#EXTINF:0 tvg-id=\"x\",Title\n", {"0", "Title", "udp://a"},
       {"x", nullptr, nullptr, nullptr, nullptr}, nullptr},
      {"attributes without a title: tvg-name", "#EXTINF:-1 tvg-name=\"Sport 1\" group-title=\"Sport\"\n",
       {"Sport", "Sport 1", "udp://a"}, {nullptr, "Sport 1", nullptr, "Sport", nullptr}, "Sport"},
      {"attributes, comma, no title", "#EXTINF:-1 group-title=\"Sport\",\n", {"Sport", "", "udp://a"},
       {nullptr, nullptr, nullptr, "Sport", nullptr}, "Sport"},
      {"empty group-title: the duration", "#EXTINF:-1 group-title=\"\" tvg-id=\"\",T\n", {"-1", "T", "udp://a"},
       {"", nullptr, nullptr, "", nullptr}, nullptr},
      {"unquoted value", "#EXTINF:-1 group-title=Radio,R1\n", {"Radio", "R1", "udp://a"},
       {nullptr, nullptr, nullptr, "Radio", nullptr}, "Radio"},
      {"key names in capitals", "#EXTINF:-1 TVG-ID=\"a\" Group-Title=\"G\",T\n", {"G", "T", "udp://a"},
       {"a", nullptr, nullptr, "G", nullptr}, "G"},
      {"unknown attributes only", "#EXTINF:-1 catchup=\"shift\",T\n", {"-1", "T", "udp://a"}, {}, nullptr},
      // A quote that never closes hides every later comma: the last one of the line is taken.
      {"unterminated quote", "#EXTINF:-1 tvg-name=\"Kids, Family group-title=\"Kids\",Kinder\n",
       {"-1", "Kinder", "udp://a"}, {nullptr, "Kids, Family group-title=", nullptr, nullptr, nullptr}, nullptr},
      {"unterminated quote without a comma", "#EXTINF:-1 tvg-name=\"Open\n", {"-1", "Open", "udp://a"},
       {nullptr, "Open", nullptr, nullptr, nullptr}, nullptr},
      {"the title keeps its commas", "#EXTINF:-1 group-title=\"G\",News, late\n", {"G", "News, late", "udp://a"},
       {nullptr, nullptr, nullptr, "G", nullptr}, "G"},
      {"very long values are cut", "#EXTINF:-1 group-title=\"" + long_value + "\",T\n",
       {cut, "T", "udp://a"}, {nullptr, nullptr, nullptr, cut.c_str(), nullptr}, cut.c_str()},
      {"bytes that are not UTF-8 are kept", "#EXTINF:-1 group-title=\"Caf\xe9\",\xff\xfe\n",
       {"Caf\xe9", "\xff\xfe", "udp://a"}, {nullptr, nullptr, nullptr, "Caf\xe9", nullptr}, "Caf\xe9"},
      // Lines without attributes read as they always have.
      {"plain line", "#EXTINF:-1,News\n", {"-1", "News", "udp://a"}, {}, nullptr},
      {"plain line with a comma alone", "#EXTINF:-1,\n", {"-1", "", "udp://a"}, {}, nullptr},
      {"plain line with quotes", "#EXTINF:-1 \"a,b\",T\n", {"-1 \"a", "b\",T", "udp://a"}, {}, nullptr},
      {"EXTGRP alone", "#EXTINF:-1,News\n#EXTGRP: Nachrichten \n", {"-1", "News", "udp://a"},
       {nullptr, nullptr, nullptr, nullptr, "Nachrichten"}, "Nachrichten"},
      {"group-title before EXTGRP", "#EXTGRP:Other\n#EXTINF:-1 group-title=\"G\",T\n", {"G", "T", "udp://a"},
       {nullptr, nullptr, nullptr, "G", "Other"}, "G"},
      {"a later plain EXTINF drops the attributes", "#EXTINF:-1 tvg-id=\"x\",A\n#EXTINF:2,B\n", {"2", "B", "udp://a"},
       {}, nullptr},
  };
  // One directory for every case; p.m3u is overwritten on each round.
  tilutest::TempDir dir;
  for (const ExtinfCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("p.m3u");
    // BOM, header, the case's lines and CR LF line ends, then a second entry that gets nothing.
    std::string text = "\xEF\xBB\xBF#EXTM3U\n" + c.lines + "#EXTVLCOPT:network-caching=1000\nudp://a\nudp://b\n";
    std::string crlf;
    // Turns every line feed into CR LF, the header's included, so the second pass checks that no
    // CR ends up in a caption, an attribute or a uri.
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    for (const std::string& content : {text, crlf}) {
      write_file(path, content);
      TiluPlaylistPtr playlist(tilu_playlist_load(path.c_str()));
      ASSERT_NE(playlist, nullptr);
      // ASSERT, because info[0] and info[1] are read next and need both entries to be there.
      ASSERT_EQ(entries_of(playlist.get()), (std::vector<Entry>{c.expected, {"", "", "udp://b"}}));
      const TiluPlaylistInfo& info = playlist->info[0];
      EXPECT_EQ(or_absent(info.tvg_id), or_absent(c.attributes.tvg_id));
      EXPECT_EQ(or_absent(info.group_title), or_absent(c.attributes.group_title));
      EXPECT_EQ(or_absent(info.tvg_name), or_absent(c.attributes.tvg_name));
      EXPECT_EQ(or_absent(info.tvg_logo), or_absent(c.attributes.tvg_logo));
      EXPECT_EQ(or_absent(info.extgrp), or_absent(c.attributes.extgrp));
      EXPECT_EQ(or_absent(tilu_playlist_group(playlist.get(), 0)), or_absent(c.group));
      const TiluPlaylistInfo& none = playlist->info[1];
      // The second entry's info must be empty, showing that attributes never carry over to a later
      // entry.
      EXPECT_TRUE(!none.tvg_id && !none.tvg_name && !none.tvg_logo && !none.group_title && !none.extgrp);
    }
  }
}

// A CSV playlist has no attributes; a record made by hand may have no info array at all.
TEST(PlaylistProvider, NoAttributesWhereThereAreNone) {
  tilutest::TempDir dir;
  write_file(dir.file("l.csv"), "1,News,udp://a\n");
  TiluPlaylistPtr playlist(tilu_playlist_load(dir.file("l.csv").c_str()));
  ASSERT_NE(playlist, nullptr);
  // A CSV record still has an info array; only its fields are null.
  ASSERT_NE(playlist->info, nullptr);
  EXPECT_EQ(tilu_playlist_group(playlist.get(), 0), nullptr);
  EXPECT_EQ(playlist->info[0].tvg_id, nullptr);
  // A record built by hand with count 1 and every pointer null, info included: tilu_playlist_group
  // must still return nullptr.
  TiluPlaylist bare = {1, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(tilu_playlist_group(&bare, 0), nullptr);
}

TEST(PlaylistLoad, NothingFromWhatCannotBeRead) {
  tilutest::TempDir dir;
  // Set to true first, so each expectation passes only through load's own assignment.
  bool loaded = true;
  load(dir.file("missing.m3u"), &loaded);
  EXPECT_FALSE(loaded) << "missing file";
  load(dir.file("missing.csv"), &loaded);
  EXPECT_FALSE(loaded) << "missing csv file";
  // A directory with a playlist extension must also give nothing.
  ASSERT_EQ(g_mkdir(dir.file("folder.m3u").c_str(), 0755), 0);
  load(dir.file("folder.m3u"), &loaded);
  EXPECT_FALSE(loaded) << "directory";
  // An empty path gives nothing as well.
  load("", &loaded);
  EXPECT_FALSE(loaded) << "empty path";
}

TEST(PlaylistLoad, KeepsOrderOfManyEntries) {
  tilutest::TempDir dir;
  std::string m3u = "#EXTM3U\n", csv;
  const int n = 5000;
  for (int i = 0; i < n; i++) {
    m3u += "#EXTINF:-1,Channel " + std::to_string(i) + "\nudp://239.1." + std::to_string(i / 256) + "." +
           std::to_string(i % 256) + ":5000\n";
    csv += "Channel " + std::to_string(i) + ",HD,udp://h" + std::to_string(i) + "\n";
  }
  write_file(dir.file("big.m3u"), m3u);
  write_file(dir.file("big.csv"), csv);
  bool loaded = false;
  auto entries = load(dir.file("big.m3u"), &loaded);
  ASSERT_EQ(entries.size(), size_t(n));
  // The last entry checks that the order held for every entry before it.
  EXPECT_EQ(entries[4999], (Entry{"-1", "Channel 4999", "udp://239.1.19.135:5000"}));
  entries = load(dir.file("big.csv"), &loaded);
  ASSERT_EQ(entries.size(), size_t(n));
  EXPECT_EQ(entries[1234], (Entry{"Channel 1234", "HD", "udp://h1234"}));
}

// Only a regular file is a playlist. A FIFO without a writer used to block the open for ever,
// an endless device to be read for ever: each must be refused at once (the loop would hang).
TEST(PlaylistLoad, RefusesWhatIsNotARegularFile) {
  tilutest::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.m3u").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
  // Links named like playlists lead to a device, so the refusal must follow the link to what it
  // points at, whatever the name says.
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero.m3u").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero.csv").c_str()), 0);
  // A link to a regular file is read as the file.
  write_file(dir.file("real.m3u"), "udp://a\n");
  // A relative link target resolves inside the test's directory, next to the link.
  ASSERT_EQ(symlink("real.m3u", dir.file("link.m3u").c_str()), 0);
  struct Row {
    std::string path;
    bool loads;
  } rows[] = {{dir.file("fifo.m3u"), false}, {dir.file("fifo.csv"), false}, {dir.file("zero.m3u"), false},
              {dir.file("zero.csv"), false},  {"/dev/zero", false},            {"/dev/null", false},
              {dir.file("link.m3u"), true}};
  for (const Row& row : rows) {
    // Starts at the opposite answer, so only load's assignment can make the expectation pass.
    bool loaded = !row.loads;
    load(row.path, &loaded);
    EXPECT_EQ(loaded, row.loads) << row.path;
  }
  // A FIFO with a writer waiting is refused as well, and the writer is not left hanging.
  std::thread writer([&] {
    // Under POSIX, a blocking open for writing waits until some reader opens the FIFO; the thread
    // stands for that waiting writer.
    int fd = open(dir.file("fifo.m3u").c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  });
  bool loaded = true;
  load(dir.file("fifo.m3u"), &loaded);
  // Refused even with a writer waiting, so the loader must not have opened it for reading in a way
  // that blocks.
  EXPECT_FALSE(loaded);
  // However late the writer came to its open, a reader held open lets it through.
  int reader = open(dir.file("fifo.m3u").c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) close(reader);
}

// Random bytes, biased towards the characters the formats care about.
TEST(PlaylistLoad, BinaryJunkGivesCompleteEntriesOrNothing) {
  // A fixed seed gives the same 200 rounds on every run, and a failure reports its round.
  std::mt19937 random(20261210);
  const char interesting[] = {'#', ',', '\n', '\r', ' ', '\t', '\0', 'a', '\xff', '\xc3'};
  tilutest::TempDir dir;
  for (int round = 0; round < 200; round++) {
    // Lengths run from 0 to 4095 bytes, so the empty file is among the possible inputs.
    std::string junk(random() % 4096, '\0');
    for (char& c : junk)
      c = random() % 2 ? interesting[random() % sizeof interesting] : char(random() % 256);
    // Every third round starts with an #EXTINF header so the caption code runs as well.
    if (round % 3 == 0) junk = "#EXTINF:" + junk;
    for (const char* name : {"junk.m3u", "junk.csv"}) {
      write_file(dir.file(name), junk);
      bool loaded = false;
      auto entries = load(dir.file(name), &loaded);
      // CSV junk is checked only through entries_of's own checks, since a CSV first field may span
      // lines; an M3U uri is one line and so can never hold a line feed.
      if (!std::string(name).ends_with(".m3u")) continue;
      for (const Entry& e : entries) EXPECT_EQ(e.uri.find('\n'), std::string::npos) << "round " << round;
    }
  }
}

}  // namespace
