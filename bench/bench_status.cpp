/*
 * Times how long the status answers take to build on a wall of 1000 made-up channels. Wall fills a
 * playlist and a health record with strings and states like a provider's. run_status_section
 * points a status view at them and, in each trial, builds the /metrics text and the /status.json
 * body kRequests times each. Each build's time is recorded beside the time of one memcpy of the
 * same bytes.
 */
#include "bench_status.h"

#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"
#include "tilu_metrics.h"
#include "tilu_playlist.h"

namespace bench {
namespace {

constexpr int kChannels = 1000;
constexpr int kRequests = 50;  // per trial; the figure is the median request of all trials

// A provider-like wall: captions and attributes of the usual length, every state represented.
struct Wall {
  TiluPlaylistPtr playlist;
  TiluHealth health;

  Wall() : playlist(g_new0(TiluPlaylist, 1)) {
    TiluPlaylist* p = playlist.get();
    p->count = kChannels;
    p->caption1 = g_new0(gchar*, kChannels);
    p->caption2 = g_new0(gchar*, kChannels);
    p->uri = g_new0(gchar*, kChannels);
    p->info = g_new0(TiluPlaylistInfo, kChannels);
    health.tiles.resize(kChannels);
    for (int i = 0; i < kChannels; i++) {
      p->caption1[i] = g_strdup_printf("Group %d", i % 12);
      p->caption2[i] = g_strdup_printf("Channel \"%d\" HD", i);
      p->uri[i] = g_strdup_printf("udp://@239.%d.%d.%d:5000", 1 + i / 65536, i / 256 % 256, i % 256);
      p->info[i].tvg_id = g_strdup_printf("channel%d.example", i);
      p->info[i].group_title = g_strdup(p->caption1[i]);
      TiluHealthTile& tile = health.tiles[size_t(i)];
      // The fields cycle with the index, so the four states, missing last good times and varied
      // failure counts all appear.
      tile.state = TiluHealthState(i % 4);
      // Every seventh tile, index 0 included, has no last good time.
      tile.last_good_real = i % 7 ? 1765464418000000 + i : 0;
      tile.scans = guint64(100 + i);
      tile.scan_failures = guint64(i % 9);
    }
  }
};

double elapsed_ms(gint64 since) { return double(g_get_monotonic_time() - since) / 1000.0; }

}  // namespace

void run_status_section(Table& table, int trials) {
  Wall wall;
  TiluStatusView view;
  view.playlist = wall.playlist.get();
  view.health = &wall.health;
  view.main_index = 3;
  view.scan_round_seconds = 42.0;
  view.resident_bytes = 400u << 20;
  view.version = "0.8";
  Figure metrics{"status request, /metrics of 1000 channels: main-loop time", "ms", {}, "copying its bytes once", {}, ""};
  Figure json{"status request, /status.json of 1000 channels: main-loop time", "ms", {}, "copying its bytes once", {}, ""};
  std::vector<char> sink;
  for (int trial = 0; trial < trials; trial++) {
    for (Figure* figure : {&metrics, &json}) {
      for (int r = 0; r < kRequests; r++) {
        gint64 start = g_get_monotonic_time();
        const std::string body = figure == &metrics ? tilu_metrics_text(view) : tilu_status_json(view);
        figure->values.push_back(elapsed_ms(start));
        // Resized before the clock is read, so the floor times the copy alone and not an
        // allocation.
        sink.resize(body.size());
        start = g_get_monotonic_time();
        std::memcpy(sink.data(), body.data(), body.size());
        figure->floor_values.push_back(elapsed_ms(start));
        // Integer division rounds the note down to whole KiB.
        if (trial == 0 && r == 0)
          figure->note = std::to_string(body.size() / 1024) + " KiB an answer";
      }
    }
  }
  table.add(metrics);
  table.add(json);
}

}  // namespace bench
