// The real tilu's status endpoint (--status-addr) as the monitoring people meet it: what it
// answers and refuses, where it listens, and a real Prometheus server scraping two walls that
// share one playlist (--playlist-slice) and reporting exactly the channel that went away. All in
// a network namespace of the test's own, under an Xvfb of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "test_env.h"

namespace {

// One exchange as read back: the status from the status line, the head up to the blank line, the
// body after it. A reply that does not start with "HTTP/1." or has no blank line leaves status 0,
// with error empty unless the connect or write failed.
struct Response {
  int status = 0;  // 0: no answer (refused, closed)
  std::string head, body;
  std::string error;
};

// One request over a fresh connection (HTTP/1.0: the server closes after its answer).
Response http(const std::string& host, int port, const std::string& request) {
  Response r;
  auto client = glibx::Ref<GSocketClient>::adopt(g_socket_client_new());
  // A 10 s socket timeout, so a server that stays silent ends the read loop with an error instead
  // of blocking the test.
  g_socket_client_set_timeout(client.get(), 10);
  glibx::Error error;
  auto connection = glibx::Ref<GSocketConnection>::adopt(
      g_socket_client_connect_to_host(client.get(), (host + ":" + std::to_string(port)).c_str(), 0, nullptr, error.out()));
  if (!connection) {
    r.error = error.message();
    return r;
  }
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  gsize written = 0;
  // A failed write is recorded but the read still runs, because a server that refuses an oversized
  // request may already have sent a status line before closing. The error is cleared so the same
  // holder can take the read's failure.
  if (!g_output_stream_write_all(out, request.data(), request.size(), &written, nullptr, error.out())) {
    r.error = error.message();
    error.clear();
  }
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  std::string all;
  char buffer[65536];
  // Reads until end of stream (0) or an error (-1). HTTP/1.0 has the server close after its
  // answer, so this collects the whole reply. Read errors are dropped and whatever arrived is
  // kept.
  for (;;) {
    gssize got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, error.out());
    if (got <= 0) break;
    all.append(buffer, size_t(got));
  }
  const size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  // "HTTP/1.0 200 OK" has "HTTP/1.x " in bytes 0 to 8, so offset 9 is the first digit and atoi
  // gives 200.
  r.status = std::atoi(all.c_str() + 9);
  // The head excludes the blank line but keeps the CRLF before each header, so the tests can
  // search for "\r\nName: value". The body starts after the 4 bytes of "\r\n\r\n".
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

// A minimal HTTP/1.0 request with a fixed Host header. host is only the address connected to, and
// defaults to loopback.
Response get(int port, const std::string& path, const std::string& method = "GET", const std::string& host = "127.0.0.1") {
  return http(host, port, method + " " + path + " HTTP/1.0\r\nHost: wall\r\n\r\n");
}

// Empty when promtool accepts the text. Otherwise it holds the exit code and promtool's output;
// 2>&1 puts its diagnostics in out. The text goes through a temporary file fed to stdin.
std::string promtool_problems(const std::string& text) {
  tilutest::TempDir dir;
  std::ofstream(dir.file("metrics.txt")) << text;
  tilutest::RunResult r =
      tilutest::run_capture({"sh", "-c", "promtool check metrics < '" + dir.file("metrics.txt") + "' 2>&1"});
  return r.exit_code == 0 ? "" : "promtool " + std::to_string(r.exit_code) + ": " + r.out;
}

// A live channel: a moving picture as MPEG-TS over UDP to group:5000.
tilutest::ChildProcess sender(const std::string& group) {
  // The pipeline is split on whitespace into one argument per word, with no shell between. No
  // value in it may contain a space. key-int-max=10 at 25 frames a second gives a keyframe every
  // 0.4 s.
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  std::istringstream words(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=180,framerate=25/1 ! videoconvert"
      " ! video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 bitrate=300"
      " ! h264parse ! mpegtsmux alignment=7 ! udpsink host=" + group + " port=5000 ttl-mc=1");
  for (std::string w; words >> w;) argv.push_back(w);
  return tilutest::ChildProcess(argv, "/dev/null", "/dev/null");
}

// Each test gets a fresh temporary directory and an 800x600 Xvfb. The walls a test starts are
// locals, so they end before these members do.
class StatusWall : public ::testing::Test {
 protected:
  tilutest::ChildProcess wall(const std::vector<std::string>& args, const std::string& name) {
    // Fixed leading options come first, then the test's own. stdout and stderr go to name.out and
    // name.err in the temporary directory, so assertions can print them.
    std::vector<std::string> argv = {TILU_PLAYER_BIN, "-o", "-a", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tilutest::ChildProcess(argv, dir_.file(name + ".out"), dir_.file(name + ".err"));
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.file(name)) << text; }
  // True once GET /metrics answers 200 within wait_until's limit. It serves as the sign that the
  // status server is up.
  bool answers(int port) {
    return tilutest::wait_until([&] { return get(port, "/metrics").status == 200; }, 60000, 200);
  }

  tilutest::TempDir dir_;
  tilutest::XvfbDisplay display_{800, 600};
};

// What the endpoint answers, and what it refuses, with the wall's own entries in it.
TEST_F(StatusWall, AnswersGetAndHeadAndRefusesTheRest) {
  // The first entry carries a tvg-id, a group-title and a title with quotes and a non-ASCII
  // letter, to exercise the label escaping checked below. The second entry has none of these.
  write("wall.m3u",
        "#EXTM3U\n#EXTINF:-1 tvg-id=\"n1\" group-title=\"News\",Info \"Première\"\nudp://@239.255.31.1:5000\n"
        "#EXTINF:-1,Two\nudp://@239.255.31.2:5000\n");
  tilutest::ChildProcess tilu = wall({"--status-addr", "9161", dir_.file("wall.m3u")}, "answers");
  ASSERT_TRUE(answers(9161)) << tilutest::read_text_file(dir_.file("answers.out"));

  Response metrics = get(9161, "/metrics");
  EXPECT_NE(metrics.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << metrics.head;
  EXPECT_EQ(promtool_problems(metrics.body), "") << metrics.body;
  // The group fills caption1 and the title fills caption2, with its quotes escaped as \" in the
  // label value.
  EXPECT_NE(metrics.body.find("tilu_channel_state{index=\"0\",uri=\"udp://@239.255.31.1:5000\",caption1=\"News\","
                              "caption2=\"Info \\\"Première\\\"\",tvg_id=\"n1\",group=\"News\",state=\"OK\"} "),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("tilu_main_channel_index 0\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("tilu_info{version=\"0.8\"} 1\n"), std::string::npos);

  Response status = get(9161, "/status.json");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.head.find("\r\nContent-Type: application/json"), std::string::npos) << status.head;
  auto parser = glibx::Ref<JsonParser>::adopt(json_parser_new());
  // Only checks that the body parses as JSON, not its content.
  EXPECT_TRUE(json_parser_load_from_data(parser.get(), status.body.c_str(), gssize(status.body.size()), nullptr))
      << status.body;

  Response head = get(9161, "/metrics", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Unknown methods on the two served paths get 405 with an Allow header. Unknown paths get 404
  // whatever the method; POST /nothing is 404, not 405. A trailing slash or "../" is not
  // normalised to a served path.
  struct Refused {
    std::string method, path;
    int status;
  };
  for (const Refused& r : {Refused{"POST", "/metrics", 405}, Refused{"PUT", "/status.json", 405},
                           Refused{"DELETE", "/metrics", 405}, Refused{"GET", "/", 404},
                           Refused{"GET", "/metrics/", 404}, Refused{"GET", "/wall.m3u", 404},
                           Refused{"GET", "/../../etc/passwd", 404}, Refused{"POST", "/nothing", 404}}) {
    Response answer = get(9161, r.path, r.method);
    EXPECT_EQ(answer.status, r.status) << r.method << " " << r.path;
    if (r.status == 405) {
      EXPECT_NE(answer.head.find("\r\nAllow: GET, HEAD"), std::string::npos) << answer.head;
    }
  }

  // A header of a megabyte gets an error (or the connection closed), and the server serves on.
  Response huge = http("127.0.0.1", 9161,
                       "GET /metrics HTTP/1.0\r\nHost: wall\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  // 1 << 20 is 1048576 bytes of header. Status 0 means the server closed without a parseable
  // reply, which also passes.
  EXPECT_NE(huge.status, 200) << huge.head;
  std::printf("[ status ] a 1 MB header: %s\n",
              huge.status ? ("status " + std::to_string(huge.status)).c_str() : "connection closed");
  EXPECT_EQ(get(9161, "/metrics").status, 200) << "the server stopped serving";
  EXPECT_TRUE(tilu.running());
}

// A bare port listens on the loopback address only; another address of the namespace does not
// reach it. A host named explicitly is listened on. A port in use ends the start-up.
TEST_F(StatusWall, WhereItListens) {
  // A second local address inside the private namespace, so a loopback-only listener can be told
  // apart from one on every address.
  ASSERT_EQ(tilutest::run_command("ip addr add 198.18.9.1/32 dev lo"), 0);
  write("wall.m3u", "#EXTM3U\nudp://@239.255.31.1:5000\n");
  {
    // Each wall lives in its own braces and is gone before the next one starts.
    tilutest::ChildProcess tilu = wall({"--status-addr", "9162", dir_.file("wall.m3u")}, "bare");
    ASSERT_TRUE(answers(9162));
    Response other = get(9162, "/metrics", "GET", "198.18.9.1");
    // Status 0 together with an error means the connect itself failed, not that a reply came back
    // garbled.
    EXPECT_EQ(other.status, 0) << "a bare port answered on 198.18.9.1";
    EXPECT_FALSE(other.error.empty());
  }
  {
    tilutest::ChildProcess tilu = wall({"--status-addr", "198.18.9.1:9163", dir_.file("wall.m3u")}, "named");
    EXPECT_TRUE(tilutest::wait_until([&] { return get(9163, "/metrics", "GET", "198.18.9.1").status == 200; }, 60000, 200));
    EXPECT_EQ(get(9163, "/metrics").status, 0) << "an address named explicitly also answered on 127.0.0.1";
  }
  // The port is taken: the wall refuses to start.
  tilutest::ChildProcess first = wall({"--status-addr", "9164", dir_.file("wall.m3u")}, "first");
  ASSERT_TRUE(answers(9164));
  // Started directly, without the fixture's leading options. It must exit 255 with the listen
  // failure as the first line of its output.
  tilutest::RunResult second = tilutest::run_capture({TILU_PLAYER_BIN, "--status-addr", "9164", dir_.file("wall.m3u")}, 60000);
  EXPECT_EQ(second.exit_code, 255);
  EXPECT_EQ(second.out.rfind("Failed to initialize: cannot listen on 9164: ", 0), 0u) << second.out;
  // Five dotted parts is no address. Only the generic start-up failure prefix is checked.
  tilutest::RunResult bad = tilutest::run_capture({TILU_PLAYER_BIN, "--status-addr", "10.1.2.3.4:80", dir_.file("wall.m3u")}, 60000);
  EXPECT_EQ(bad.exit_code, 255);
  EXPECT_EQ(bad.out.rfind("Failed to initialize: ", 0), 0u) << bad.out;
}

// The result of a Prometheus instant query: "instance uri value" of every series, sorted.
std::vector<std::string> query(const std::string& promql, std::string* raw) {
  // Nothing is left unescaped, so braces, quotes, brackets and '=' in the PromQL are
  // percent-encoded. Port 9190 is where the test's Prometheus listens.
  gchar* escaped = g_uri_escape_string(promql.c_str(), nullptr, FALSE);
  Response r = get(9190, std::string("/api/v1/query?query=") + escaped);
  g_free(escaped);
  *raw = r.body;
  std::vector<std::string> series;
  // Failures come back as one marker entry, which never equals an expected result.
  if (r.status != 200) return {"(status " + std::to_string(r.status) + ")"};
  auto parser = glibx::Ref<JsonParser>::adopt(json_parser_new());
  if (!json_parser_load_from_data(parser.get(), r.body.c_str(), gssize(r.body.size()), nullptr)) return {"(no JSON)"};
  JsonObject* data = json_object_get_object_member(json_node_get_object(json_parser_get_root(parser.get())), "data");
  JsonArray* result = json_object_get_array_member(data, "result");
  for (guint i = 0; i < json_array_get_length(result); i++) {
    JsonObject* sample = json_array_get_object_element(result, i);
    JsonObject* metric = json_object_get_object_member(sample, "metric");
    auto label = [metric](const char* name) {
      return std::string(json_object_has_member(metric, name) ? json_object_get_string_member(metric, name) : "");
    };
    JsonArray* value = json_object_get_array_member(sample, "value");
    // value is [time, "string"], so index 1 is the sample as text. Missing labels read as empty: a
    // count() result has neither instance nor uri, so it becomes "" + " " + "" + " " + "6" = "
    // 6".
    series.push_back(label("instance") + " " + label("uri") + " " + json_array_get_string_element(value, 1));
  }
  // Sorted so the comparison does not depend on Prometheus's order of series.
  std::sort(series.begin(), series.end());
  return series;
}

// Two walls, each half of one six-channel playlist, scraped every second by a real Prometheus:
// when one sender stops, Prometheus reports exactly that channel NO SIGNAL, from the wall that
// shows it; when it returns, nothing.
TEST_F(StatusWall, PrometheusSeesTheChannelThatWentAway) {
  std::vector<tilutest::ChildProcess> senders;
  std::string playlist = "#EXTM3U\n";
  // Entry i is sent to 239.255.32.(i + 1), so senders[3] feeds entry 3 at 239.255.32.4.
  for (int i = 0; i < 6; i++) {
    const std::string group = "239.255.32." + std::to_string(i + 1);
    senders.push_back(sender(group));
    playlist += "#EXTINF:-1,Channel " + std::to_string(i) + "\nudp://@" + group + ":5000\n";
  }
  write("all.m3u", playlist);
  // A scrape every second of both walls, so a state change reaches a query within a few seconds.
  write("prometheus.yml",
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: tilu\n    static_configs:\n"
        "      - targets: ['127.0.0.1:9171', '127.0.0.1:9172']\n");
  tilutest::ChildProcess prometheus({"prometheus", "--config.file=" + dir_.file("prometheus.yml"),
                                     "--storage.tsdb.path=" + dir_.file("data"), "--web.listen-address=127.0.0.1:9190"},
                                    dir_.file("prometheus.out"), dir_.file("prometheus.err"));
  tilutest::ChildProcess one = wall({"-t", "4000", "--playlist-slice", "1/2", "--status-addr", "127.0.0.1:9171",
                                     dir_.file("all.m3u")}, "one");
  tilutest::ChildProcess two = wall({"-t", "4000", "--playlist-slice", "2/2", "--status-addr", "127.0.0.1:9172",
                                     dir_.file("all.m3u")}, "two");
  // Holds the last query's raw body for the failure messages below.
  std::string raw;
  // Both walls scraped, every channel seen OK at least once, none NO SIGNAL.
  ASSERT_TRUE(tilutest::wait_until(
      [&] { return query("count(max_over_time(tilu_channel_state{state=\"OK\"}[1h]) == 1)", &raw) ==
                   std::vector<std::string>{"  6"}; }, 120000, 1000))
      << raw << tilutest::read_text_file(dir_.file("prometheus.err"));
  // Every channel has been OK, and now none is NO SIGNAL.
  ASSERT_TRUE(tilutest::wait_until([&] { return query("tilu_channel_state{state=\"NO SIGNAL\"} == 1", &raw).empty(); },
                                   120000, 1000))
      << raw;

  // Channel 3 goes away: the second wall shows it (entries 1, 3, 5 of the playlist).
  senders[3].stop();
  // Monotonic microseconds, divided by 1e6 for the seconds printed.
  const gint64 stopped = g_get_monotonic_time();
  // Only the wall on 9172 shows entry 3, and its NO SIGNAL series has the value 1.
  const std::vector<std::string> expected = {"127.0.0.1:9172 udp://@239.255.32.4:5000 1"};
  ASSERT_TRUE(tilutest::wait_until([&] { return query("tilu_channel_state{state=\"NO SIGNAL\"} == 1", &raw) == expected; },
                                   120000, 1000))
      << raw;
  std::printf("[ status ] Prometheus reported the stopped channel after %.1f s\n",
              double(g_get_monotonic_time() - stopped) / 1e6);

  // A new sender on the same group brings the channel back.
  senders[3] = sender("239.255.32.4");
  const gint64 back = g_get_monotonic_time();
  EXPECT_TRUE(tilutest::wait_until([&] { return query("tilu_channel_state{state=\"NO SIGNAL\"} == 1", &raw).empty(); },
                                   240000, 1000))
      << raw;
  std::printf("[ status ] and nothing %.1f s after its return\n", double(g_get_monotonic_time() - back) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // Entered before any test, so every wall, listener and Prometheus runs in the test's own network
  // namespace with its fixed ports and added address.
  tilutest::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
