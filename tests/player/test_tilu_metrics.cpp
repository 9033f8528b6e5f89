// The status endpoint's answers, built from hand-made records: the exposition text that
// Prometheus scrapes (checked by Prometheus's own promtool) and the JSON document.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <fstream>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "test_env.h"
#include "tilu_metrics.h"
#include "tilu_player.h"

namespace {

// One playlist row for playlist_of; the two trailing fields may stay nullptr, and the tests expect
// such a row to show tvg_id and group as empty labels in the exposition text and no tvg_id member
// in the JSON.
struct Entry {
  const char* caption1;
  const char* caption2;
  const char* uri;
  const char* tvg_id = nullptr;
  const char* group_title = nullptr;
};

// Builds a playlist as parallel arrays of length count, one slot per entry, copying every string
// with g_strdup so the result owns its own text. g_new0 zeroes the arrays, and g_strdup of a null
// pointer gives null, so missing fields stay null.
TiluPlaylistPtr playlist_of(const std::vector<Entry>& entries) {
  TiluPlaylistPtr p(g_new0(TiluPlaylist, 1));
  const gint32 n = gint32(entries.size());
  p->count = n;
  p->caption1 = g_new0(gchar*, n);
  p->caption2 = g_new0(gchar*, n);
  p->uri = g_new0(gchar*, n);
  p->info = g_new0(TiluPlaylistInfo, n);
  for (gint32 i = 0; i < n; i++) {
    p->caption1[i] = g_strdup(entries[size_t(i)].caption1);
    p->caption2[i] = g_strdup(entries[size_t(i)].caption2);
    p->uri[i] = g_strdup(entries[size_t(i)].uri);
    p->info[i].tvg_id = g_strdup(entries[size_t(i)].tvg_id);
    p->info[i].group_title = g_strdup(entries[size_t(i)].group_title);
  }
  return p;
}

// Splits on '\n' and keeps only text that a newline ends, so a last line without one is dropped:
// "a\nb" gives {"a"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Matches whole lines only, so an expected series cannot pass by being the prefix of a longer
// line.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// promtool's verdict on an exposition text: empty when it accepts it.
std::string promtool_problems(const std::string& text) {
  // The temporary ofstream is flushed and closed at the end of its own statement, before promtool
  // reads the file.
  tilutest::TempDir dir;
  std::ofstream(dir.file("metrics.txt")) << text;
  // Goes through sh to feed the file on standard input and fold stderr into stdout, so r.out
  // carries promtool's complaints.
  tilutest::RunResult r = tilutest::run_capture({"sh", "-c", "promtool check metrics < '" + dir.file("metrics.txt") + "' 2>&1"});
  return r.exit_code == 0 ? "" : "promtool " + std::to_string(r.exit_code) + ": " + r.out;
}

// The fixture's four channels cover full guide data, quotes with a backslash and a line end, a
// byte that is not UTF-8 with an empty caption2, and a channel that was never seen.
class Metrics : public ::testing::Test {
 protected:
  Metrics()
      : playlist_(playlist_of({
            {"News", "Info Première HD", "udp://@239.1.1.1:5000", "News1.fr", "News"},
            {"say \"hi\"", "back\\slash\nnew line", "udp://@239.1.1.2:5000"},
            {"Caf\xe9", "", "rtp://10.0.0.1@232.1.1.3:5000"},
            {"-1", "never seen", "udp://@239.1.1.4:5000"},
        })) {
    // Tile i holds the health of playlist entry i, so the sizes must match.
    health_.tiles.resize(4);
    // As the expectations below show, the third value is a time in microseconds that the text
    // gives in seconds (1765464418500000 becomes 1765464418.5), the eighth is the scan count and
    // the ninth the failures.
    health_.tiles[0] = {TILU_HEALTH_OK, 1, 1765464418500000, 0, false, 0, false, 12, 1};
    health_.tiles[1] = {TILU_HEALTH_NO_SIGNAL, 1, 1765464300000000, 0, false, 3, false, 9, 4};
    health_.tiles[2] = {TILU_HEALTH_FROZEN, 1, 1765464000250000, 0, false, 0, false, 7, 0};
    // Timestamp 0: the expectations require no last-picture series for this channel and a JSON
    // null.
    health_.tiles[3] = {TILU_HEALTH_NO_SIGNAL, 0, 0, 0, false, 5, false, 5, 5};
    // The view only points at the fixture's members, which live as long as the view does.
    view_.playlist = playlist_.get();
    view_.health = &health_;
    view_.main_index = 2;
    view_.scan_round_seconds = 12.5;
    view_.resident_bytes = 123456789;
    view_.version = "0.8";
  }

  TiluPlaylistPtr playlist_;
  TiluHealth health_;
  TiluStatusView view_;
};

TEST_F(Metrics, ExpositionText) {
  const std::string text = tilu_metrics_text(view_);
  EXPECT_EQ(promtool_problems(text), "") << text;
  const std::string news =
      "index=\"0\",uri=\"udp://@239.1.1.1:5000\",caption1=\"News\",caption2=\"Info Première HD\",tvg_id=\"News1.fr\","
      "group=\"News\"";
  // Quotes, backslashes and line ends escaped; bytes that are not UTF-8 replaced.
  const std::string quoted =
      "index=\"1\",uri=\"udp://@239.1.1.2:5000\",caption1=\"say \\\"hi\\\"\",caption2=\"back\\\\slash\\nnew line\","
      "tvg_id=\"\",group=\"\"";
  // The lone byte 0xE9 must come out as U+FFFD, the three bytes EF BF BD.
  const std::string latin1 =
      "index=\"2\",uri=\"rtp://10.0.0.1@232.1.1.3:5000\",caption1=\"Caf\xef\xbf\xbd\",caption2=\"\",tvg_id=\"\",group=\"\"";
  const std::string never =
      "index=\"3\",uri=\"udp://@239.1.1.4:5000\",caption1=\"-1\",caption2=\"never seen\",tvg_id=\"\",group=\"\"";
  // Only these lines must be present: for index 0 all four states show, with 1 on the current
  // state and 0 on the rest, while the other channels are checked for some states only.
  const std::vector<std::string> expected = {
      "# TYPE tilu_channel_state gauge",
      "tilu_channel_state{" + news + ",state=\"OK\"} 1",
      "tilu_channel_state{" + news + ",state=\"NO SIGNAL\"} 0",
      "tilu_channel_state{" + news + ",state=\"FROZEN\"} 0",
      "tilu_channel_state{" + news + ",state=\"BLACK\"} 0",
      "tilu_channel_state{" + quoted + ",state=\"NO SIGNAL\"} 1",
      "tilu_channel_state{" + latin1 + ",state=\"FROZEN\"} 1",
      "tilu_channel_state{" + latin1 + ",state=\"OK\"} 0",
      "tilu_channel_state{" + never + ",state=\"NO SIGNAL\"} 1",
      "# TYPE tilu_channel_last_picture_timestamp_seconds gauge",
      "tilu_channel_last_picture_timestamp_seconds{" + news + "} 1765464418.5",
      "tilu_channel_last_picture_timestamp_seconds{" + latin1 + "} 1765464000.25",
      "# TYPE tilu_channel_scans_total counter",
      "tilu_channel_scans_total{" + news + "} 12",
      "tilu_channel_scans_total{" + never + "} 5",
      "# TYPE tilu_channel_scan_failures_total counter",
      "tilu_channel_scan_failures_total{" + quoted + "} 4",
      "tilu_main_channel_index 2",
      "tilu_scan_round_seconds 12.5",
      "tilu_info{version=\"0.8\"} 1",
      "process_resident_memory_bytes 123456789",
  };
  for (const std::string& line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\nnot in\n" << text;
  // A channel never seen has no time of a last picture.
  for (const std::string& line : lines_of(text))
    EXPECT_FALSE(line.rfind("tilu_channel_last_picture_timestamp_seconds{index=\"3\"", 0) == 0) << line;
  // Every family has its help and type once.
  for (const char* family : {"tilu_channel_state", "tilu_channel_last_picture_timestamp_seconds", "tilu_channel_scans_total",
                             "tilu_channel_scan_failures_total", "tilu_main_channel_index", "tilu_scan_round_seconds",
                             "tilu_info", "process_resident_memory_bytes"}) {
    // Counts comment lines per family; the space after the name keeps a family from also counting
    // for a longer name that starts with it.
    int help = 0, type = 0;
    for (const std::string& line : lines_of(text)) {
      // rfind(prefix, 0) == 0 tests whether the line starts with prefix.
      help += line.rfind(std::string("# HELP ") + family + " ", 0) == 0;
      type += line.rfind(std::string("# TYPE ") + family + " ", 0) == 0;
    }
    EXPECT_EQ(help, 1) << family;
    EXPECT_EQ(type, 1) << family;
  }
}

// What is not known is left out: no health records (no states), no round yet, no main video.
TEST_F(Metrics, UnknownFactsAreAbsent) {
  // A null health pointer, a negative round time, main index -1 and zero resident bytes each drop
  // their series, leaving only tilu_info with its help and type, exactly as below.
  view_.health = nullptr;
  view_.scan_round_seconds = -1;
  view_.main_index = -1;
  view_.resident_bytes = 0;
  const std::string text = tilu_metrics_text(view_);
  EXPECT_EQ(promtool_problems(text), "") << text;
  EXPECT_EQ(text,
            "# HELP tilu_info The wall's version.\n"
            "# TYPE tilu_info gauge\n"
            "tilu_info{version=\"0.8\"} 1\n");
}

TEST_F(Metrics, StatusJson) {
  const std::string text = tilu_status_json(view_);
  // adopt takes over the reference that json_parser_new returns.
  auto parser = glibx::Ref<JsonParser>::adopt(json_parser_new());
  glibx::Error error;
  // ASSERT stops the test here, so a failed parse never reaches a null root.
  ASSERT_TRUE(json_parser_load_from_data(parser.get(), text.c_str(), gssize(text.size()), error.out()))
      << error.message() << "\n" << text;
  JsonObject* root = json_node_get_object(json_parser_get_root(parser.get()));
  EXPECT_STREQ(json_object_get_string_member(root, "version"), "0.8");
  EXPECT_EQ(json_object_get_int_member(root, "main_index"), 2);
  EXPECT_DOUBLE_EQ(json_object_get_double_member(root, "scan_round_seconds"), 12.5);
  JsonArray* channels = json_object_get_array_member(root, "channels");
  ASSERT_EQ(json_array_get_length(channels), 4u);
  JsonObject* news = json_array_get_object_element(channels, 0);
  EXPECT_STREQ(json_object_get_string_member(news, "caption2"), "Info Première HD");
  EXPECT_STREQ(json_object_get_string_member(news, "tvg_id"), "News1.fr");
  EXPECT_STREQ(json_object_get_string_member(news, "group"), "News");
  EXPECT_STREQ(json_object_get_string_member(news, "state"), "OK");
  EXPECT_DOUBLE_EQ(json_object_get_double_member(news, "last_picture"), 1765464418.5);
  EXPECT_EQ(json_object_get_int_member(news, "scans"), 12);
  JsonObject* quoted = json_array_get_object_element(channels, 1);
  EXPECT_STREQ(json_object_get_string_member(quoted, "caption1"), "say \"hi\"");
  EXPECT_STREQ(json_object_get_string_member(quoted, "caption2"), "back\\slash\nnew line");
  // A null tvg_id leaves the member out rather than giving an empty string.
  EXPECT_FALSE(json_object_has_member(quoted, "tvg_id"));
  EXPECT_STREQ(json_object_get_string_member(json_array_get_object_element(channels, 2), "caption1"), "Caf\xef\xbf\xbd");
  JsonObject* never = json_array_get_object_element(channels, 3);
  // The channel with timestamp 0 has a null last_picture.
  EXPECT_TRUE(json_object_get_null_member(never, "last_picture"));
  EXPECT_EQ(json_object_get_int_member(never, "scan_failures"), 5);
}

TEST(StatusAddress, Forms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"9150", "127.0.0.1", 9150},        {"0.0.0.0:9150", "0.0.0.0", 9150}, {"127.0.0.2:1", "127.0.0.2", 1},
      {"[::1]:9150", "::1", 9150},         {"localhost:9150", "localhost", 9150},
      {"0", nullptr, 0},                   {"65536", nullptr, 0},           {"-1", nullptr, 0},
      {"9150x", nullptr, 0},               {":9150", nullptr, 0},           {"1.2.3.4:", nullptr, 0},
      {"::1:9150", nullptr, 0},            {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string host, error;
    guint16 port = 0;
    const bool ok = tilu_status_parse_addr(c.text, &host, &port, &error);
    // A refused form must also leave a message in error, which the else branch checks.
    EXPECT_EQ(ok, c.host != nullptr) << c.text << ": " << error;
    if (ok && c.host) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// "k/n" is accepted only with 1 <= k <= n, both plain digits with nothing after them.
TEST(PlaylistSlice, FormsAndEntries) {
  struct Case {
    const char* text;
    bool ok;
    gint32 k = 0, n = 0;
  };
  for (const Case& c : {Case{"1/2", true, 1, 2}, Case{"2/2", true, 2, 2}, Case{"1/1", true, 1, 1}, Case{"3/2", false},
                        Case{"0/2", false}, Case{"1/0", false}, Case{"1/", false}, Case{"/2", false},
                        Case{"1/2x", false}, Case{"a/b", false}, Case{"-1/2", false}}) {
    gint32 k = 0, n = 0;
    EXPECT_EQ(tilu_options_parse_slice(c.text, &k, &n), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(k, n), std::make_pair(c.k, c.n)) << c.text;
    }
  }
  // With five entries the slices taken here are entries 1 and 3 for 2/2 and entries 0, 2 and 4 for
  // 1/2, as the checks show.
  TiluPlaylistPtr all = playlist_of({{"a", "0", "u0", "id0", "g"}, {"b", "1", "u1"}, {"c", "2", "u2"}, {"d", "3", "u3"},
                                     {"e", "4", "u4"}});
  TiluPlaylistPtr second(tilu_playlist_slice(all.get(), 2, 2));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->count, 2);
  EXPECT_STREQ(second->uri[0], "u1");
  EXPECT_STREQ(second->uri[1], "u3");
  TiluPlaylistPtr first(tilu_playlist_slice(all.get(), 1, 2));
  ASSERT_EQ(first->count, 3);
  EXPECT_STREQ(first->uri[2], "u4");
  // The slice copies guide data too: tvg_id and the group of entry 0 come through.
  EXPECT_STREQ(first->info[0].tvg_id, "id0");
  EXPECT_STREQ(tilu_playlist_group(first.get(), 0), "g");
  // Slice 6 of 6 would begin past the five entries, so nothing comes back.
  EXPECT_EQ(tilu_playlist_slice(all.get(), 6, 6), nullptr) << "a slice past the end holds nothing";
}

// The scrape configuration and alerting rules shipped for Prometheus: promtool accepts them, and
// the rule for a channel without a picture fires after two minutes of NO SIGNAL, not before.
TEST(PrometheusExamples, PromtoolAcceptsThemAndTheAlertFires) {
  // TILU_SOURCE_DIR is a string literal that joins the path at compile time.
  const std::string dir = TILU_SOURCE_DIR "/docs/prometheus";
  tilutest::RunResult config = tilutest::run_capture({"promtool", "check", "config", dir + "/prometheus.yml"});
  EXPECT_EQ(config.exit_code, 0) << config.out << config.err;
  tilutest::RunResult rules = tilutest::run_capture({"promtool", "check", "rules", dir + "/tilu-alerts.yml"});
  EXPECT_EQ(rules.exit_code, 0) << rules.out << rules.err;

  tilutest::TempDir tmp;
  // instance and job are the labels Prometheus adds when it scrapes; the rest are as the wall
  // writes them.
  const std::string labels =
      "instance=\"wall-2:9150\",job=\"tilu\",index=\"4\",uri=\"udp://@239.1.1.5:5000\",caption1=\"-1\","
      "caption2=\"Sport\",tvg_id=\"\",group=\"Sports\"";
  // Samples come one minute apart and read 1 from the 1m sample on, so at 2m NO SIGNAL has held
  // for one minute and no alert is due, and at 4m it has held for three and the alert must fire.
  // tvg_id is missing from exp_labels because Prometheus treats an empty label as absent.
  std::ofstream(tmp.file("alerts_test.yml"))
      << "rule_files:\n  - " << dir << "/tilu-alerts.yml\n"
      << "evaluation_interval: 1m\n"
         "tests:\n"
         "  - interval: 1m\n"
         "    input_series:\n"
         "      - series: 'tilu_channel_state{" << labels << ",state=\"NO SIGNAL\"}'\n"
         "        values: '0 1 1 1 1 1'\n"
         "    alert_rule_test:\n"
         "      - eval_time: 2m\n"
         "        alertname: ChannelNoSignal\n"
         "        exp_alerts: []\n"
         "      - eval_time: 4m\n"
         "        alertname: ChannelNoSignal\n"
         "        exp_alerts:\n"
         "          - exp_labels: {severity: critical, instance: 'wall-2:9150', job: tilu, index: '4',\n"
         "                         uri: 'udp://@239.1.1.5:5000', caption1: '-1', caption2: Sport, group: Sports,\n"
         "                         state: NO SIGNAL}\n"
         "            exp_annotations:\n"
         "              summary: 'Sport (udp://@239.1.1.5:5000) has had no picture for 2 minutes'\n"
         "              description: 'Wall wall-2:9150, entry 4, group Sports.'\n";
  // promtool test rules exits nonzero when any expected alert does not match, and its output
  // explains why.
  tilutest::RunResult test = tilutest::run_capture({"promtool", "test", "rules", tmp.file("alerts_test.yml")});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
}

}  // namespace
