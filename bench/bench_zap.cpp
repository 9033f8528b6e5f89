#include "bench_zap.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_keyframes.h"
#include "bench_process.h"
#include "test_env.h"

namespace bench {
namespace {

constexpr int kChannels = 4;
constexpr const char* kGroupPrefix = "239.255.15.";  // channel i on .(i + 1)
constexpr int kPort = 5000;
constexpr double kFrameWaitS = 10;
constexpr const char* kRightKey = "on_key_press event key_symbol(65363)";
// Logged at every main-video frame report while the main actor has no fade (-a 0).
constexpr const char* kMainFrame = "can't find transition(opacity)";
constexpr const char* kMainOpen = "tilu_gst_open uri(";

std::string channel(int i) { return kGroupPrefix + std::to_string(i + 1) + ":" + std::to_string(kPort); }

// The lines a child writes, each with the monotonic time it was read: the child writes into a
// FIFO that a thread of this process reads as the lines come.
class TimedLines {
 public:
  explicit TimedLines(const std::string& fifo) : path_(fifo) {
    unlink(fifo.c_str());
    // Opened for writing too, so that reads wait for the child instead of seeing an end.
    if (mkfifo(fifo.c_str(), 0600) == 0) fd_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  TimedLines(const TimedLines&) = delete;
  TimedLines& operator=(const TimedLines&) = delete;
  ~TimedLines() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The time of the first line at or after t that contains text, waiting up to timeout_s; -1.
  double find(const std::string& text, double t, double timeout_s) const {
    const double give_up = now_s() + timeout_s;
    do {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [at, line] : lines_)
          if (at >= t && line.find(text) != std::string::npos) return at;
      }
      g_usleep(5000);
    } while (now_s() < give_up);
    return -1;
  }

 private:
  void run() {
    std::string partial;
    char buffer[65536];
    pollfd fd = {fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&fd, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      const double now = now_s();
      partial.append(buffer, size_t(n));
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
        lines_.emplace_back(now, partial.substr(0, end));
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<double, std::string>> lines_;
  std::thread thread_;
};

struct Zap {
  double key_to_frame = -1;  // seconds
  double excess = -1;        // seconds after the new channel's next keyframe
};

// tilu with the main video alone (no scans) and no fade, zapped with real key presses. GLib
// writes its debug lines to standard output, the warnings to standard error: both are read.
std::vector<Zap> tilu_zaps(int zaps, const KeyframeMonitor& keyframes, const std::string& dir) {
  std::vector<std::string> uris;
  for (int i = 0; i < kChannels; i++) uris.push_back("udp://@" + channel(i));
  const std::string playlist = dir + "/zap.m3u";
  write_playlist(playlist, uris, "Zap");
  TimedLines lines(dir + "/tilu-zap.fifo");
  std::vector<Zap> result;
  tilutest::ChildProcess tilu({"env", "G_MESSAGES_DEBUG=all", TILU_PLAYER_BIN, "-j", "0", "-a", "0", playlist},
                              lines.path(), lines.path());
  const std::string window = tilutest::run_capture(
      {"timeout", "30", "xdotool", "search", "--sync", "--name", "^Tiluplay 0\\.8$"}, 40000).out;
  const std::string id = window.substr(0, window.find('\n'));
  if (id.empty() || lines.find(kMainFrame, 0, 30) < 0) {
    std::fprintf(stderr, "  tilu showed no window or no first picture\n");
    return result;
  }
  for (int k = 1; k <= zaps; k++) {
    g_usleep(gulong(g_random_int_range(300, 1300)) * 1000);
    const double before = now_s();
    // Without a window manager the focus is given by hand, as the tests do.
    sh("xdotool windowfocus " + id + " key Right 2>/dev/null");
    const double key = lines.find(kRightKey, before, 5);
    const double open = key < 0 ? -1 : lines.find(kMainOpen, key, 5);
    const double frame = open < 0 ? -1 : lines.find(kMainFrame, open, kFrameWaitS);
    const double keyframe = open < 0 ? -1 : keyframes.next_after(size_t(k % kChannels), open);
    if (frame < 0 || keyframe < 0) {
      std::fprintf(stderr, "  tilu zap %d: key %.3f open %.3f frame %.3f keyframe %.3f\n", k, key, open, frame, keyframe);
      continue;
    }
    result.push_back({frame - key, frame - keyframe});
  }
  tilu.stop();
  return result;
}

std::vector<Zap> floor_zaps(int zaps, const KeyframeMonitor& keyframes) {
  std::vector<std::string> argv = {TILU_BENCH_ZAP_FLOOR, std::to_string(zaps)};
  for (int i = 0; i < kChannels; i++) argv.push_back("udp://@" + channel(i));
  tilutest::RunResult run = tilutest::run_capture(argv, (zaps * 3 + 30) * 1000);
  std::vector<Zap> result;
  std::istringstream in(run.out);
  double open = -1;
  int k = -1;  // the first pipeline is the start, not a zap
  for (std::string word; in >> word;) {
    long long us = 0;
    in >> us;
    const double at = double(us) / G_USEC_PER_SEC;
    if (word == "open") {
      open = at;
      k++;
    } else if (word == "frame" && k >= 1 && open > 0) {
      const double keyframe = keyframes.next_after(size_t(k % kChannels), open);
      if (keyframe > 0) result.push_back({at - open, at - keyframe});
    }
  }
  if (int(result.size()) < zaps) std::fprintf(stderr, "  floor: %zu of %d zaps measured: %s\n", result.size(), zaps, run.err.c_str());
  return result;
}

}  // namespace

void run_zap_section(Table& table, int zaps, const ZapChannel& format, const std::string& work_dir) {
  const std::string inputs = std::to_string(format.width) + "x" + std::to_string(format.height) + " H.264 " +
                             std::to_string(format.kbps) + " kb/s, keyframe each second";
  Figure excess{"tilu zap: first picture after the next keyframe", "s", {}, "bare playbin, same sink: the same", {},
                inputs + "; main video alone (-j 0 -a 0)"};
  Figure whole{"tilu zap: Right key to first picture", "s", {}, "bare playbin, same sink: open to first picture", {}, ""};
  const std::string sender_log = work_dir + "/zap-sender.out";
  tilutest::ChildProcess sender({TILU_TOOLS_DIR "/tilu-channels", "-n", std::to_string(kChannels), "-g",
                                 kGroupPrefix + std::string("1"), "-l", "-s",
                                 std::to_string(format.width) + "x" + std::to_string(format.height), "-b",
                                 std::to_string(format.kbps), "-d", "1800"},
                                sender_log, sender_log + ".err");
  std::vector<std::string> channels;
  for (int i = 0; i < kChannels; i++) channels.push_back(channel(i));
  KeyframeMonitor keyframes(channels);
  if (!wait_text(sender_log, "ready", now_s() + 90) || !keyframes.ok()) {
    std::fprintf(stderr, "zap channels did not start: %s\n", read_text(sender_log + ".err").c_str());
  } else {
    tilutest::XvfbDisplay display(1600, 900);
    // Interleaved halves, so that both see the machine in the same state.
    const int per_half = std::max(1, zaps / 2);
    for (int half = 0; half < 2; half++) {
      std::fprintf(stderr, "zap round %d/2: %d zaps each\n", half + 1, per_half);
      for (const Zap& z : floor_zaps(per_half, keyframes)) {
        excess.floor_values.push_back(z.excess);
        whole.floor_values.push_back(z.key_to_frame);
      }
      for (const Zap& z : tilu_zaps(per_half, keyframes, work_dir)) {
        excess.values.push_back(z.excess);
        whole.values.push_back(z.key_to_frame);
      }
    }
  }
  table.add(excess);
  table.add(whole);
  sender.stop();
}

}  // namespace bench
