/*
 * Measures how a tilu wall whose playlist is mostly dead groups gets its few live tiles on screen.
 * sparse_uris lays out the playlist and notes the live entries. run_wall starts the player with a
 * debug log, and tile_shows reads from that log when each tile showed a picture; from these times
 * run_wall derives when every live tile had shown and the longest wait after that.
 * run_sparse_section starts the sender once, then runs each trial with eight jobs and with one,
 * each paired with the live entries alone as its floor.
 */
#include "bench_sparse.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_gst_log.h"
#include "bench_process.h"
#include "test_env.h"

namespace bench {
namespace {

constexpr const char* kLiveGroupPrefix = "239.255.15.";  // live channel k on .(k + 1)
constexpr const char* kDeadGroupPrefix = "239.255.16.";  // nobody sends there

// The playlist: live channel k at entry k * (entries / live), every other entry a dead group.
std::vector<std::string> sparse_uris(const SparseWall& wall, std::vector<int>* live_entries) {
  std::vector<std::string> uris;
  // With the defaults of 200 entries and 10 live, step is 20: live channels sit at entries 0, 20,
  // ..., 180 on groups .1 to .10, and the 190 others are dead.
  const int step = wall.entries / wall.live;
  int dead = 0;
  for (int i = 0; i < wall.entries; i++) {
    // The second test caps the live count when entries is not a multiple of live: with 205 entries
    // and a step of 20, entry 200 becomes dead instead of an eleventh live one.
    if (i % step == 0 && i / step < wall.live) {
      live_entries->push_back(i);
      uris.push_back("udp://" + std::string(kLiveGroupPrefix) + std::to_string(i / step + 1) + ":5000");
    } else {
      // Dead groups use last octets 1 to 250 and then move to the next port, so each dead entry
      // gets its own address: dead entry 250 is .1 on port 6001.
      uris.push_back("udp://" + std::string(kDeadGroupPrefix) + std::to_string(dead % 250 + 1) + ":" +
                     std::to_string(6000 + dead / 250));
      dead++;
    }
  }
  return uris;
}

// When each tile sink of the log showed a picture, in seconds since the framework's start.
std::map<int, std::vector<double>> tile_shows(const std::string& log) {
  std::map<int, std::vector<double>> shows;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    std::string sink = showing_sink(line);
    // Only sinks named tile-N count; the number after the five-character prefix is the tile's
    // playlist index.
    if (sink.rfind("tile-", 0) != 0) continue;
    shows[std::atoi(sink.c_str() + 5)].push_back(log_seconds(line));
  }
  return shows;
}

struct Result {
  // Both stay -1 when a live tile never showed; worst_gap also stays -1 when only the first
  // pictures were asked for.
  double all_shown = -1;    // every live tile has shown a picture, seconds from the start
  double worst_gap = -1;    // longest wait of a live tile for its next picture after that
};

// Runs tilu on the playlist with jobs scan jobs for at most run_s (less when only the first
// pictures count), and reads when the live tiles showed their pictures.
Result run_wall(const std::vector<std::string>& uris, const std::vector<int>& live, int jobs, double run_s,
                bool until_all_shown, const std::string& dir, const std::string& name) {
  const std::string playlist = dir + "/" + name + ".m3u";
  write_playlist(playlist, uris, "Channel");
  const std::string log = dir + "/" + name + "-gst.log";
  // Without this, tile_shows would read pictures left by an earlier run of the same name.
  tilutest::run_command("rm -f '" + log + "'");
  tilutest::ChildProcess tilu(with_debug_log(log, {TILU_PLAYER_BIN, "-j", std::to_string(jobs), playlist}),
                              dir + "/" + name + ".out", dir + "/" + name + ".err");
  const double start = now_s(), end = start + run_s;
  auto all_shown = [&](const std::map<int, std::vector<double>>& shows) {
    for (int i : live)
      if (!shows.count(i)) return false;
    return true;
  };
  std::map<int, std::vector<double>> shows;
  // Polls every half second; with until_all_shown it stops once every live tile has shown,
  // otherwise it runs the full run_s.
  while (now_s() < end) {
    g_usleep(500000);
    if (until_all_shown && all_shown(shows = tile_shows(log))) break;
  }
  const double ran = now_s() - start;
  tilu.stop();
  // Read again after the stop, so lines written after the last poll count too.
  shows = tile_shows(log);
  Result r;
  if (!all_shown(shows)) return r;
  // The wall is complete when its slowest live tile first shows, so this takes the latest of the
  // first pictures.
  for (int i : live) r.all_shown = std::max(r.all_shown, shows[i].front());
  if (until_all_shown) return r;
  // From the moment all were shown to the end of the run, the longest a live tile waited.
  r.worst_gap = 0;
  for (int i : live) {
    double previous = r.all_shown;
    for (double at : shows[i])
      if (at > r.all_shown) r.worst_gap = std::max(r.worst_gap, at - previous), previous = at;
    // Example: all_shown 30, a tile showing at 10, 35 and 50, ran 240: gaps of 5, 15 and 190, so
    // worst_gap is at least 190.
    r.worst_gap = std::max(r.worst_gap, ran - previous);
  }
  return r;
}

}  // namespace

void run_sparse_section(Table& table, int trials, const SparseWall& wall, const std::string& work_dir) {
  const std::string shape = std::to_string(wall.entries) + " entries, " + std::to_string(wall.live) + " live";
  const std::string live_only = "tilu on the " + std::to_string(wall.live) + " live entries alone";
  Figure shown8{"sparse wall " + shape + ", -j 8: every live tile shown", "s", {}, live_only + ", -j 8", {},
                "target 60 s"};
  Figure gap8{"sparse wall " + shape + ", -j 8: longest wait for a refresh after that", "s", {},
              live_only + ", -j 8", {}, "target 20 s"};
  Figure shown1{"sparse wall " + shape + ", -j 1: every live tile shown", "s", {}, live_only + ", -j 1", {},
                "target 180 s"};
  std::vector<int> live;
  const std::vector<std::string> uris = sparse_uris(wall, &live);
  std::vector<int> live_alone;
  std::vector<std::string> live_uris;
  for (int i : live) {
    // The live-only playlist has no dead entries, so its live tiles are positions 0 to live - 1.
    live_alone.push_back(int(live_uris.size()));
    live_uris.push_back(uris[size_t(i)]);
  }
  const std::string sender_log = work_dir + "/sparse-sender.out";
  tilutest::ChildProcess sender({TILU_TOOLS_DIR "/tilu-channels", "-n", std::to_string(wall.live), "-g",
                                 std::string(kLiveGroupPrefix) + "1", "-l", "-s", "320x180", "-b", "300", "--no-audio",
                                 "-d", "7200"},
                                sender_log, sender_log + ".err");
  if (!wait_text(sender_log, "ready", now_s() + 90)) {
    std::fprintf(stderr, "sparse channels did not start: %s\n", read_text(sender_log + ".err").c_str());
  } else {
    tilutest::XvfbDisplay display(1600, 900);
    for (int trial = 0; trial < trials; trial++) {
      std::fprintf(stderr, "sparse trial %d/%d: %s, -j 8 for %.0f s\n", trial + 1, trials, shape.c_str(), wall.run_s);
      Result many = run_wall(uris, live, 8, wall.run_s, false, work_dir, "sparse-j8");
      Result many_floor = run_wall(live_uris, live_alone, 8, std::min(wall.run_s, 120.0), false, work_dir, "live-j8");
      if (many.all_shown > 0 && many_floor.all_shown > 0) {
        shown8.values.push_back(many.all_shown);
        shown8.floor_values.push_back(many_floor.all_shown);
        gap8.values.push_back(many.worst_gap);
        gap8.floor_values.push_back(many_floor.worst_gap);
      } else {
        std::fprintf(stderr, "  -j 8 not measured: tilu %.1f s, live alone %.1f s\n", many.all_shown,
                     many_floor.all_shown);
      }
      std::fprintf(stderr, "sparse trial %d/%d: -j 1, at most %.0f s\n", trial + 1, trials, wall.one_job_give_up_s);
      // These runs stop once every live tile has shown, so they give no gap figure.
      Result one = run_wall(uris, live, 1, wall.one_job_give_up_s, true, work_dir, "sparse-j1");
      Result one_floor = run_wall(live_uris, live_alone, 1, wall.one_job_give_up_s, true, work_dir, "live-j1");
      if (one.all_shown > 0 && one_floor.all_shown > 0) {
        shown1.values.push_back(one.all_shown);
        shown1.floor_values.push_back(one_floor.all_shown);
      } else {
        std::fprintf(stderr, "  -j 1 not measured: tilu %.1f s, live alone %.1f s\n", one.all_shown,
                     one_floor.all_shown);
      }
    }
  }
  // The figures are added even when no trial ran, then holding no values.
  table.add(shown8);
  table.add(gap8);
  table.add(shown1);
  sender.stop();
}

}  // namespace bench
