// The real tilu on real multicast sockets: source-specific entries (udp://, rtp:// and krtp://
// SOURCE@GROUP:PORT) show their own sender's picture alone, with the kernel's source filter in
// place while they play and gone after the wall quits; many groups on one port each show their
// own channel; --multicast-iface joins on the video network's card when the default route leads
// elsewhere. Each sender sends a solid colour, and each cell of the wall is judged by its mean.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "screenshot.h"
#include "test_env.h"
#include "veth_link.h"

namespace {

// A solid picture as broadcast-like MPEG-TS (H.264), plain or in RTP, sent to group:port from
// the source address `source`, optionally from inside the namespace netns.
tilutest::ChildProcess colour_sender(const std::string& pattern, const std::string& group, int port,
                                     const std::string& source, bool rtp, const std::string& netns = {},
                                     const std::string& iface = "lo") {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  const std::string pipeline =
      "videotestsrc is-live=true pattern=" + pattern +
      " ! video/x-raw,width=320,height=180,framerate=25/1 ! videoconvert ! video/x-raw,format=I420"
      " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=300 ! h264parse"
      " ! mpegtsmux alignment=7" +
      std::string(rtp ? " ! rtpmp2tpay" : "") + " ! udpsink host=" + group + " port=" + std::to_string(port) +
      " ttl-mc=1 sync=true" + (source.empty() ? "" : " bind-address=" + source) +
      (iface.empty() ? "" : " multicast-iface=" + iface);
  argv.insert(argv.end(), {"gst-launch-1.0", "-q"});
  std::istringstream words(pipeline);
  for (std::string w; words >> w;) argv.push_back(w);
  return tilutest::ChildProcess(argv);
}

struct Mean {
  double r = 0, g = 0, b = 0;
  std::string text() const {
    char t[64];
    std::snprintf(t, sizeof t, "(%.0f, %.0f, %.0f)", r, g, b);
    return t;
  }
};

// The colour a cell is judged to show: "red", "green", "blue", "white", "black", "yellow" or
// "mixed".
std::string colour_of(const Mean& m) {
  auto hi = [](double v) { return v > 150; };
  auto lo = [](double v) { return v < 90; };
  if (hi(m.r) && lo(m.g) && lo(m.b)) return "red";
  if (lo(m.r) && hi(m.g) && lo(m.b)) return "green";
  if (lo(m.r) && lo(m.g) && hi(m.b)) return "blue";
  if (hi(m.r) && hi(m.g) && hi(m.b)) return "white";
  if (m.r < 24 && m.g < 24 && m.b < 24) return "black";
  // The focus frame shows through the first tile while it has no picture.
  if (hi(m.r) && hi(m.g) && lo(m.b)) return "yellow";
  return "mixed";
}

Mean cell_mean(const tilutest::Screenshot& shot, const tilutest::CellView& view, int column, int row) {
  // The middle of the cell, clear of the focus frame's rim and of the captions.
  const int x0 = view.left(column) + int(view.w * 0.2), x1 = view.left(column + 1) - int(view.w * 0.2);
  const int y0 = view.top(row) + int(view.h * 0.3), y1 = view.top(row + 1) - int(view.h * 0.2);
  Mean m;
  long n = 0;
  for (int y = y0; y < y1; y += 3)
    for (int x = x0; x < x1; x += 3) {
      tilutest::Rgb p = shot.at(x, y);
      m.r += p.r, m.g += p.g, m.b += p.b;
      n++;
    }
  m.r /= double(n), m.g /= double(n), m.b /= double(n);
  return m;
}

// A 2 x 2 wall in the default 800 x 600 window: the 16:9 band 800 x 450 from y = 75.
const tilutest::CellView kView{0, 75, 400, 225};

class MulticastWall : public ::testing::Test {
 protected:
  void start_wall(const std::string& playlist, std::vector<std::string> extra = {}) {
    const std::string m3u = dir_.file("wall.m3u");
    std::ofstream(m3u) << playlist;
    std::vector<std::string> argv = {TILU_PLAYER_BIN, "-o", "-j", "4", "-a", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(m3u);
    tilu_ = tilutest::ChildProcess(argv, dir_.file("tilu.out"), dir_.file("tilu.err"));
  }

  // The colour of each cell, in entry order, from one screenshot; "" when none could be taken.
  std::vector<std::string> colours(std::string* means) {
    tilutest::Screenshot shot(dir_.file("shot.ppm"));
    if (!shot.ok()) return {};
    std::vector<std::string> c;
    means->clear();
    for (int i = 0; i < 4; i++) {
      Mean m = cell_mean(shot, kView, i % 2, i / 2);
      c.push_back(colour_of(m));
      *means += m.text() + " ";
    }
    return c;
  }

  // Waits until the cells show `expected`, then asks that they keep showing it in `keep` further
  // screenshots a second apart: two sources mixed in one stream would not stay one colour.
  void expect_colours(const std::vector<std::string>& expected, int keep = 3) {
    std::string means, seen;
    bool shown = tilutest::wait_until(
        [&] {
          std::vector<std::string> c = colours(&means);
          seen.clear();
          for (const std::string& s : c) seen += s + " ";
          return c == expected || !tilu_.running();
        },
        90000, 300);
    ASSERT_TRUE(tilu_.running()) << tilutest::read_text_file(dir_.file("tilu.out"))
                                 << tilutest::read_text_file(dir_.file("tilu.err"));
    ASSERT_TRUE(shown) << "cells " << seen << "means " << means;
    for (int i = 0; i < keep; i++) {
      g_usleep(G_USEC_PER_SEC);
      std::vector<std::string> c = colours(&means);
      EXPECT_EQ(c, expected) << "means " << means;
    }
  }

  // Ends the wall as its user does, with Escape, so that it closes its pipelines itself.
  void quit_wall() {
    tilutest::RunResult r = tilutest::run_capture({"xdotool", "search", "--name", "^Tiluplay"}, 10000);
    std::string id = r.out.substr(0, r.out.find('\n'));
    for (int press = 0; press < 10 && tilu_.running() && !id.empty(); press++) {
      tilutest::run_capture({"xdotool", "windowfocus", id}, 10000);
      tilutest::run_capture({"xdotool", "key", "Escape"}, 10000);
      tilutest::wait_until([&] { return !tilu_.running(); }, 3000, 100);
    }
    EXPECT_FALSE(tilu_.running()) << "Escape did not end the wall";
    tilu_.stop();
  }

  tilutest::TempDir dir_;
  tilutest::XvfbDisplay display_{800, 600};
  tilutest::ChildProcess tilu_;
};

// The kernel's source filters: one "group source" pair (dotted quads) per included source.
std::vector<std::string> source_filters() {
  std::vector<std::string> pairs;
  std::ifstream in("/proc/net/mcfilter");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, device, group, source, include, exclude;
    if (!(f >> idx >> device >> group >> source >> include >> exclude)) continue;
    auto quad = [](const std::string& hex) {
      unsigned long v = std::stoul(hex, nullptr, 16);
      return std::to_string(v >> 24 & 255) + "." + std::to_string(v >> 16 & 255) + "." +
             std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255);
    };
    if (std::stoi(include) > 0) pairs.push_back(quad(group) + " " + quad(source));
  }
  return pairs;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// Two senders on two source addresses send different pictures to the same group and port, plain
// and in RTP: each source-specific entry shows its own sender's colour alone, the main video
// (entry 0, over the first cell) included, whichever of udp://, rtp:// or krtp:// names it.
TEST_F(MulticastWall, SourceSpecificEntriesShowTheirOwnSenderAlone) {
  tilutest::ChildProcess red_udp = colour_sender("red", "239.9.2.1", 5000, "127.0.0.2", false);
  tilutest::ChildProcess blue_udp = colour_sender("blue", "239.9.2.1", 5000, "127.0.0.3", false);
  tilutest::ChildProcess red_rtp = colour_sender("red", "239.9.2.2", 5002, "127.0.0.2", true);
  tilutest::ChildProcess blue_rtp = colour_sender("blue", "239.9.2.2", 5002, "127.0.0.3", true);
  start_wall(
      "#EXTM3U\n"
      "udp://127.0.0.2@239.9.2.1:5000\n"
      "udp://127.0.0.3@239.9.2.1:5000\n"
      "rtp://127.0.0.3@239.9.2.2:5002\n"
      "krtp://127.0.0.2@239.9.2.2:5002\n");
  expect_colours({"red", "blue", "blue", "red"});

  std::vector<std::string> filters = source_filters();
  std::string all;
  for (const std::string& f : filters) all += f + "\n";
  for (const char* pair : {"239.9.2.1 127.0.0.2", "239.9.2.1 127.0.0.3", "239.9.2.2 127.0.0.3", "239.9.2.2 127.0.0.2"})
    EXPECT_TRUE(contains(filters, pair)) << pair << " not in\n" << all;

  quit_wall();
  filters = source_filters();
  all.clear();
  for (const std::string& f : filters) all += f + "\n";
  EXPECT_TRUE(filters.empty()) << "memberships left after the wall quit:\n" << all;
}

// Many plans send every channel to one port on different groups: each tile shows its own
// group's channel, with plain joins and source-specific ones side by side.
TEST_F(MulticastWall, FourGroupsOnOnePort) {
  std::vector<tilutest::ChildProcess> senders;
  const char* patterns[] = {"red", "green", "blue", "white"};
  for (int i = 0; i < 4; i++)
    senders.push_back(colour_sender(patterns[i], "239.9.3." + std::to_string(i + 1), 1234, "127.0.0.2", false));
  start_wall(
      "#EXTM3U\n"
      "udp://@239.9.3.1:1234\n"
      "udp://127.0.0.2@239.9.3.2:1234\n"
      "udp://239.9.3.3:1234\n"
      "udp://127.0.0.2@239.9.3.4:1234\n");
  expect_colours({"red", "green", "blue", "white"});
  quit_wall();
}

// The default route on one link, the channels on another: joins follow the route and the wall
// stays black until --multicast-iface names the video network's card.
TEST_F(MulticastWall, MulticastIfaceJoinsOnTheVideoNetwork) {
  tilutest::VethLink video("tilu-mc-video-" + std::to_string(getpid()));
  ASSERT_TRUE(video.ok()) << video.failure();
  // A second link, "vc", carries the default route; multicast has no route of its own.
  const std::string other = "tilu-mc-other-" + std::to_string(getpid());
  ASSERT_EQ(tilutest::run_command("ip netns add " + other + " && ip link add vc type veth peer name vd netns " + other +
                                  " && ip -n " + other + " link set vd up && ip -n " + other +
                                  " addr add 198.18.1.1/30 dev vd && ip addr add 198.18.1.2/30 dev vc && ip link set vc up"
                                  " && ip route del 224.0.0.0/4 && ip route add default via 198.18.1.1"),
            0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      tilutest::run_command("ip netns del " + ns + " 2>/dev/null; ip route del default 2>/dev/null");
    }
  } cleanup{other};

  std::vector<tilutest::ChildProcess> senders;
  const char* patterns[] = {"red", "green", "blue", "white"};
  for (int i = 0; i < 4; i++)
    senders.push_back(colour_sender(patterns[i], "239.9.4." + std::to_string(i + 1), 5000, "198.18.0.1", false,
                                    video.sender_netns(), "va"));
  const std::string playlist =
      "#EXTM3U\nudp://@239.9.4.1:5000\nrtp://@239.9.4.5:5000\nkrtp://239.9.4.6:5000\nudp://198.18.0.1@239.9.4.4:5000\n";
  senders.push_back(colour_sender("green", "239.9.4.5", 5000, "198.18.0.1", true, video.sender_netns(), "va"));
  senders.push_back(colour_sender("blue", "239.9.4.6", 5000, "198.18.0.1", true, video.sender_netns(), "va"));

  // Without the option the joins go out on vc: nothing arrives there.
  start_wall(playlist);
  std::string means;
  std::vector<std::string> seen;
  for (int i = 0; i < 12; i++) {
    g_usleep(G_USEC_PER_SEC);
    seen = colours(&means);
    ASSERT_EQ(seen.size(), 4u);
    // The focus frame with no picture over it (black before the window first shows).
    EXPECT_TRUE(seen[0] == "yellow" || seen[0] == "black") << seen[0] << ", means " << means;
    for (size_t c = 1; c < seen.size(); c++) EXPECT_EQ(seen[c], "black") << "means " << means;
    if (HasFailure()) break;
  }
  quit_wall();

  start_wall(playlist, {"--multicast-iface", "vb"});
  expect_colours({"red", "green", "blue", "white"});
  quit_wall();
}

}  // namespace

int main(int argc, char** argv) {
  tilutest::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
