/*
 * Times how long the player takes to show its window for a large playlist and to exit after
 * Escape, against a floor program given the same entry count. Each size gets one playlist file,
 * rewritten in the work directory. Each trial launches the floor and then the player under one
 * virtual display, finds the window by its exact title through xdotool, waits a second, sends
 * Escape and waits for the exit. A trial's open and quit times enter their figures, paired with
 * the floor's, only when both programs gave that time.
 */
#include "bench_big_wall.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "test_env.h"

namespace bench {
namespace {

// Caps both the window search and the wait for the exit, in seconds.
constexpr double kGiveUpS = 120;

// Both times stay -1 when not measured, and callers test them with > 0 or < 0.
struct OpenQuit {
  double open = -1;  // start to a visible window, seconds
  double quit = -1;  // Escape to the exit
};

// A playlist of n entries on groups where nothing is sent: the wall's build and teardown alone.
void write_big_playlist(const std::string& path, int n) {
  std::ofstream m3u(path);
  m3u << "#EXTM3U\n";
  // The index's three low bytes form the address, so entries stay distinct up to 2^24: i = 70000
  // gives 239.1.17.112.
  for (int i = 0; i < n; i++)
    m3u << "#EXTINF:-1 tvg-id=\"ch" << i << "\" group-title=\"All\",Channel " << i << "\nudp://@239." << ((i >> 16) & 255)
        << "." << ((i >> 8) & 255) << "." << (i & 255) << ":5000\n";
}

// The open time counts from before the process is spawned, so it includes start-up; the quit time
// counts from just before Escape is sent.
OpenQuit open_and_quit(const std::vector<std::string>& argv, const std::string& title, const std::string& log) {
  OpenQuit t;
  const double start = now_s();
  tilutest::ChildProcess program(argv, log, log + ".err");
  // The pattern is anchored, so the title must match whole, hence the escaped dot in the player's
  // title; run_capture is allowed 10 s more than timeout gives xdotool.
  const std::string found = tilutest::run_capture(
      {"timeout", std::to_string(int(kGiveUpS)), "xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"},
      int(kGiveUpS + 10) * 1000).out;
  // Only the first window id is used if several match; empty output leaves both times at -1.
  const std::string window = found.substr(0, found.find('\n'));
  if (window.empty()) return t;
  t.open = now_s() - start;
  g_usleep(G_USEC_PER_SEC);  // a person looks before pressing Escape
  const double escape = now_s();
  // Without a window manager the focus is given by hand.
  sh("xdotool windowfocus " + window + " key Escape 2>/dev/null");
  const int status = program.wait(int(kGiveUpS * 1000));
  // A negative status or a death by signal leaves quit at -1.
  if (status >= 0 && WIFEXITED(status)) t.quit = now_s() - escape;
  return t;
}

}  // namespace

void run_big_wall_section(Table& table, const std::vector<int>& sizes, int trials, const std::string& work_dir) {
  tilutest::XvfbDisplay display(1600, 900);
  for (int n : sizes) {
    const std::string entries = std::to_string(n) + " entries";
    Figure open{"tilu " + entries + ": window shown", "s", {}, "scene graph alone, as many tiles: the same", {},
                "M3U with #EXTINF attributes; nothing sent"};
    Figure quit{"tilu " + entries + ": Escape to exit", "s", {}, "scene graph alone: the same", {}, ""};
    const std::string playlist = work_dir + "/big.m3u";
    write_big_playlist(playlist, n);
    for (int trial = 0; trial < trials; trial++) {
      std::fprintf(stderr, "big wall trial %d/%d: %d entries\n", trial + 1, trials, n);
      const OpenQuit floor =
          open_and_quit({TILU_BENCH_WALL_FLOOR, std::to_string(n)}, "Tiluplay floor", work_dir + "/wall-floor.log");
      const OpenQuit tilu = open_and_quit({TILU_PLAYER_BIN, playlist}, "Tiluplay 0\\.8", work_dir + "/big-tilu.log");
      // Open and quit are paired independently, so the two figures can hold different sample
      // counts.
      if (tilu.open > 0 && floor.open > 0) {
        open.values.push_back(tilu.open);
        open.floor_values.push_back(floor.open);
      }
      if (tilu.quit > 0 && floor.quit > 0) {
        quit.values.push_back(tilu.quit);
        quit.floor_values.push_back(floor.quit);
      }
      if (tilu.open < 0 || tilu.quit < 0 || floor.open < 0 || floor.quit < 0)
        std::fprintf(stderr, "  not measured: tilu %.2f s / %.2f s, floor %.2f s / %.2f s\n", tilu.open, tilu.quit,
                     floor.open, floor.quit);
    }
    table.add(open);
    table.add(quit);
  }
}

}  // namespace bench
