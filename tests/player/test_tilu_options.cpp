// The option table as GLib's parser sees it, the refusal of values that cannot work, and the
// playlist fallbacks in a working directory of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_env.h"
#include "tilu_player.h"

namespace {

// Frees the proxy string that a parse may have stored in the global, then puts every field back to
// the TiluOptions defaults. SetUp and TearDown both call it, so a value parsed by one test never
// reaches the next; g_free does nothing on nullptr, so the defaults are harmless here.
void reset_options() {
  g_free(tilu_options.proxy_uri);
  tilu_options = TiluOptions{};
}

// Parses args (without the program name) with the player's table alone.
bool parse(std::vector<std::string> args, std::string* error_message = nullptr) {
  // GLib's parser treats argv[0] as the program name and never as an option, so one is put in
  // front and the caller's args start at argv[1].
  args.insert(args.begin(), "tilu");
  // argv points into the strings held by args, so args must stay alive and unchanged until the
  // parse is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The final nullptr keeps argv terminated the way a real main receives it; argc below does not
  // count it.
  argv.push_back(nullptr);
  int argc = int(args.size());
  char** argvp = argv.data();
  GOptionContext* context = g_option_context_new("[videos m3u/csv file]");
  // Only the player's own table is added, with no media-framework or scene-graph groups, so any
  // option outside that table is unknown here.
  g_option_context_add_main_entries(context, tilu_option_entries(), nullptr);
  glibx::Error error;
  bool ok = g_option_context_parse(context, &argc, &argvp, error.out());
  g_option_context_free(context);
  // The message is copied out whether the parse failed or not, so a caller can check that a
  // failure came with text.
  if (error_message) *error_message = error.message();
  return ok;
}

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override { reset_options(); }
  void TearDown() override { reset_options(); }
};

// Field by field, so that a failure names the setting.
void expect_options(const TiluOptions& expected) {
  // EXPECT_STREQ compares the strings and counts two nullptrs as equal, which is what the default
  // case needs.
  EXPECT_STREQ(tilu_options.proxy_uri, expected.proxy_uri);
  EXPECT_EQ(tilu_options.ani_duration, expected.ani_duration);
  EXPECT_EQ(tilu_options.num_vid_per_row, expected.num_vid_per_row);
  EXPECT_EQ(tilu_options.scan_num_jobs, expected.scan_num_jobs);
  EXPECT_EQ(tilu_options.scan_timeout, expected.scan_timeout);
  EXPECT_EQ(tilu_options.text_info_timeout, expected.text_info_timeout);
  EXPECT_EQ(tilu_options.scan_width, expected.scan_width);
  EXPECT_EQ(tilu_options.scan_height, expected.scan_height);
  EXPECT_EQ(tilu_options.volume, expected.volume);
  EXPECT_EQ(tilu_options.mute, expected.mute);
  EXPECT_EQ(tilu_options.no_text, expected.no_text);
  EXPECT_EQ(tilu_options.show_debug, expected.show_debug);
  EXPECT_EQ(tilu_options.version, expected.version);
  EXPECT_EQ(tilu_options.help_keys, expected.help_keys);
}

TEST_F(OptionsTest, DefaultsOfAnEmptyCommandLine) {
  ASSERT_TRUE(parse({}));
  expect_options({.proxy_uri = nullptr,
                  .ani_duration = 300,
                  .num_vid_per_row = 0,
                  .scan_num_jobs = 1,
                  .scan_timeout = 10000,
                  .text_info_timeout = 3000,
                  .scan_width = 480,
                  .scan_height = 270,
                  .volume = 0.5,
                  .mute = FALSE,
                  .no_text = FALSE,
                  .show_debug = FALSE,
                  .version = FALSE,
                  .help_keys = FALSE});
  // A nullptr from the check means the defaults are accepted as they stand.
  EXPECT_EQ(tilu_options_check(&tilu_options), nullptr);
}

// Every option, by its short and its long name, lands in its own setting with its own type.
char relay[] = "http://relay:8080";
// version and help_keys stay FALSE because they have no short names; LongNames turns them on in
// its own copy.
const TiluOptions kAllSet = {.proxy_uri = relay,
                             .ani_duration = 11,
                             .num_vid_per_row = 12,
                             .scan_num_jobs = 13,
                             .scan_timeout = 14,
                             .text_info_timeout = 15,
                             .scan_width = 16,
                             .scan_height = 17,
                             .volume = 0.25,
                             .mute = TRUE,
                             .no_text = TRUE,
                             .show_debug = TRUE};

TEST_F(OptionsTest, ShortNames) {
  // Here -h is the scan height: the table claims the letter, and the expectation shows 17 reaching
  // scan_height rather than any help output.
  ASSERT_TRUE(parse({"-p", "http://relay:8080", "-a", "11", "-n", "12", "-j", "13", "-t", "14", "-i", "15", "-w",
                     "16", "-h", "17", "-v", "0.25", "-m", "-o", "-d"}));
  expect_options(kAllSet);
}

TEST_F(OptionsTest, LongNames) {
  // Long names take their values after '=', and --version and --help-keys exist only in this form.
  ASSERT_TRUE(parse({"--proxy-uri=http://relay:8080", "--ani-duration=11", "--num-vid-per-row=12",
                     "--scan-num-jobs=13", "--scan-timeout=14", "--text-info-timeout=15", "--scan-width=16",
                     "--scan-height=17", "--volume=0.25", "--mute", "--no-text", "--show-debug", "--version",
                     "--help-keys"}));
  TiluOptions expected = kAllSet;
  expected.version = expected.help_keys = TRUE;
  expect_options(expected);
}

TEST_F(OptionsTest, MalformedValuesAreParseErrors) {
  // A word where an int belongs, a word where a double belongs, an option missing its value, an
  // int too large for its type, and an unknown option.
  for (std::vector<std::string> args : {std::vector<std::string>{"-j", "abc"}, {"--volume=loud"}, {"-n"},
                                        {"--scan-width=99999999999"}, {"--bogus"}}) {
    std::string message;
    EXPECT_FALSE(parse(args, &message)) << args[0];
    EXPECT_FALSE(message.empty()) << args[0];
    // A failing parse may already have stored values from earlier arguments, so each case starts
    // again from the defaults.
    reset_options();
  }
}

struct CheckCase {
  const char* name;
  std::function<void(TiluOptions&)> set;
  const char* refused_option;  // nullptr: accepted
};

TEST_F(OptionsTest, CheckRefusesValuesThatCannotWork) {
  // Values sit in pairs on both sides of each limit: width 16 and 3840 pass while 15 and 3841
  // fail, and scan timeout 500 passes while 499 fails. A NaN volume must be refused too, even
  // though it compares neither below 0.0 nor above 1.0.
  const std::vector<CheckCase> cases = {
      {"jobs 0", [](TiluOptions& o) { o.scan_num_jobs = 0; }, nullptr},
      {"jobs 500", [](TiluOptions& o) { o.scan_num_jobs = 500; }, nullptr},
      {"jobs -1", [](TiluOptions& o) { o.scan_num_jobs = -1; }, "--scan-num-jobs"},
      {"per row 1", [](TiluOptions& o) { o.num_vid_per_row = 1; }, nullptr},
      {"per row 10000", [](TiluOptions& o) { o.num_vid_per_row = 10000; }, nullptr},
      {"per row -1", [](TiluOptions& o) { o.num_vid_per_row = -1; }, "--num-vid-per-row"},
      {"per row 10001", [](TiluOptions& o) { o.num_vid_per_row = 10001; }, "--num-vid-per-row"},
      {"width 16", [](TiluOptions& o) { o.scan_width = 16; }, nullptr},
      {"width 15", [](TiluOptions& o) { o.scan_width = 15; }, "--scan-width"},
      {"width 0", [](TiluOptions& o) { o.scan_width = 0; }, "--scan-width"},
      {"width 3840", [](TiluOptions& o) { o.scan_width = 3840; }, nullptr},
      {"width 3841", [](TiluOptions& o) { o.scan_width = 3841; }, "--scan-width"},
      {"width 8192", [](TiluOptions& o) { o.scan_width = 8192; }, "--scan-width"},
      {"height 16", [](TiluOptions& o) { o.scan_height = 16; }, nullptr},
      {"height 2160", [](TiluOptions& o) { o.scan_height = 2160; }, nullptr},
      {"height 2161", [](TiluOptions& o) { o.scan_height = 2161; }, "--scan-height"},
      {"height -270", [](TiluOptions& o) { o.scan_height = -270; }, "--scan-height"},
      {"animation 0", [](TiluOptions& o) { o.ani_duration = 0; }, nullptr},
      {"animation -1", [](TiluOptions& o) { o.ani_duration = -1; }, "--ani-duration"},
      {"scan timeout 500", [](TiluOptions& o) { o.scan_timeout = 500; }, nullptr},
      {"scan timeout 499", [](TiluOptions& o) { o.scan_timeout = 499; }, "--scan-timeout"},
      {"scan timeout 1", [](TiluOptions& o) { o.scan_timeout = 1; }, "--scan-timeout"},
      {"scan timeout 0", [](TiluOptions& o) { o.scan_timeout = 0; }, "--scan-timeout"},
      {"text timeout 0", [](TiluOptions& o) { o.text_info_timeout = 0; }, nullptr},
      {"text timeout -5", [](TiluOptions& o) { o.text_info_timeout = -5; }, "--text-info-timeout"},
      {"volume 0", [](TiluOptions& o) { o.volume = 0.0; }, nullptr},
      {"volume 1", [](TiluOptions& o) { o.volume = 1.0; }, nullptr},
      {"volume -0.01", [](TiluOptions& o) { o.volume = -0.01; }, "--volume"},
      {"volume 1.5", [](TiluOptions& o) { o.volume = 1.5; }, "--volume"},
      {"volume nan", [](TiluOptions& o) { o.volume = std::nan(""); }, "--volume"},
  };
  for (const CheckCase& c : cases) {
    // Each case starts from the defaults and changes one field, so any refusal can only be about
    // that field.
    TiluOptions options;
    c.set(options);
    const char* message = tilu_options_check(&options);
    if (!c.refused_option) {
      EXPECT_EQ(message, nullptr) << c.name << ": " << message;
      continue;
    }
    // ASSERT, so the prefix test below never runs on a nullptr.
    ASSERT_NE(message, nullptr) << c.name;
    // The message must begin with "invalid value for --name:" and name the same option that the
    // user typed.
    EXPECT_TRUE(g_str_has_prefix(message, (std::string("invalid value for ") + c.refused_option + ":").c_str()))
        << c.name << ": " << message;
  }
}

TEST(OptionTexts, KeyHelpColumns) {
  // Every line: the key name left-aligned in 19 characters, then ": ".
  g_auto(GStrv) lines = g_strsplit(tilu_help_keys_text(), "\n", -1);
  // Eight lines, each ending in a line feed, split into nine pieces; the last piece is the empty
  // text after the final line feed.
  ASSERT_EQ(g_strv_length(lines), 9u);
  EXPECT_STREQ(lines[8], "");
  for (int i = 0; i < 8; i++) {
    std::string line = lines[i];
    // More than 21 characters, so there is at least one character of description after the ": " at
    // columns 19 and 20.
    ASSERT_GT(line.size(), 21u) << line;
    EXPECT_EQ(line.substr(19, 2), ": ") << line;
    // The key name starts in the first column; the padding comes only after it.
    EXPECT_NE(line[0], ' ') << line;
  }
}

TEST(OptionTexts, VersionFirstLine) {
  g_auto(GStrv) lines = g_strsplit(tilu_version_text(), "\n", -1);
  // Three lines plus the final line feed give four pieces.
  ASSERT_EQ(g_strv_length(lines), 4u);
  EXPECT_STREQ(lines[0], "Tiluplay 0.8");
  EXPECT_STREQ(lines[3], "");
}

// Fallbacks are relative to the working directory: each case runs in a fresh one.
class FallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    // g_get_current_dir returns a new allocation; TearDown returns to this directory and then
    // frees it.
    old_cwd_ = g_get_current_dir();
    // dir_ is a member, so it already exists when SetUp runs; every relative name used later falls
    // inside it.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // This runs before the members are destroyed, so the working directory has left dir_ before
    // dir_ goes away.
    ASSERT_EQ(chdir(old_cwd_), 0);
    g_free(old_cwd_);
  }
  void write(const char* name, const char* text) {
    FILE* f = std::fopen(name, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  // The uri of the first entry of what loads from path, or "" when nothing does.
  std::string loaded_from(const char* path) {
    TiluPlaylistPtr playlist(tilu_load_playlist_with_fallbacks(path));
    // uri[0] is read only when a record came back; no record gives "".
    return playlist ? playlist->uri[0] : "";
  }

  tilutest::TempDir dir_;
  gchar* old_cwd_ = nullptr;
};

// The two texts give different uris, so each test can tell which file was loaded.
constexpr char kM3u[] = "#EXTINF:-1,M\nudp://from-tilu-m3u\n";
constexpr char kCsv[] = "c,c,udp://from-tilu-csv\n";

TEST_F(FallbackTest, CsvWhenNoM3u) {
  write("tilu.csv", kCsv);
  // The argument tilu.m3u does not exist, and without a tilu.m3u the search goes on to tilu.csv.
  EXPECT_EQ(loaded_from("tilu.m3u"), "udp://from-tilu-csv");
}

TEST_F(FallbackTest, M3uForAMissingArgument) {
  write("tilu.m3u", kM3u);
  write("tilu.csv", kCsv);
  // A missing argument falls back first to tilu.m3u, and only then to tilu.csv.
  EXPECT_EQ(loaded_from("missing.m3u"), "udp://from-tilu-m3u");
}

TEST_F(FallbackTest, CsvForAMissingArgumentWithoutM3u) {
  write("tilu.csv", kCsv);
  // The fallback files are looked up in the working directory even when the argument names some
  // other directory.
  EXPECT_EQ(loaded_from("/nonexistent/dir/list.m3u"), "udp://from-tilu-csv");
}

TEST_F(FallbackTest, ArgumentWinsOverFallbacks) {
  write("tilu.m3u", kM3u);
  write("mine.csv", "a,b,udp://mine\n");
  // An argument that loads is used even when tilu.m3u is present.
  EXPECT_EQ(loaded_from("mine.csv"), "udp://mine");
}

TEST_F(FallbackTest, ArgumentWithoutEntriesFallsBack) {
  // A file that exists but has no entries counts as missing. tilu.m3u here is empty in the same
  // way, so tilu.csv is the one that loads.
  write("empty.m3u", "#EXTM3U\n");
  write("tilu.m3u", "#EXTM3U\n# nothing\n");
  write("tilu.csv", kCsv);
  EXPECT_EQ(loaded_from("empty.m3u"), "udp://from-tilu-csv");
}

TEST_F(FallbackTest, NothingWhenNoneLoads) {
  EXPECT_EQ(loaded_from("missing.m3u"), "");
  EXPECT_EQ(loaded_from("tilu.m3u"), "");
  // A CSV line with no commas gives no record, so in the end nothing loads.
  write("tilu.csv", "no commas at all\n");
  EXPECT_EQ(loaded_from("tilu.csv"), "");
}

}  // namespace
