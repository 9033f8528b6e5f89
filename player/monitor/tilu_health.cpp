/*
 * Keeps a health record for each playlist entry and for the main video, and turns the scan and
 * main-video hooks into marks and reports. A scan's start clears its frame flag. The scan's first
 * frame reads the tile's last sample and chooses BLACK, FROZEN (same digest as the previous scan)
 * or OK. Scans that end without a frame lead to NO SIGNAL on the second in a row. A tile's state
 * change updates its overlay and writes a tab-separated line to standard output, plus a JSON line
 * when the alarm log is open. The main video's changes only update its overlay and are never
 * reported. Each hook returns at once when the player holds no health record.
 */
#include "tilu_health.h"

#include <clutter-gst/clutter-gst.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tilu_json.h"
#include "tilu_picture_stats.h"
#include "tilu_player.h"

namespace {

// The main video is marked when it has shown nothing for this long, after its open or its
// last picture; the stall watch (tilu_video.cpp) reopens it sooner, so a mark means the reopen
// has not brought the stream back.
constexpr gint64 kMainNoSignalUs = 3 * G_USEC_PER_SEC;
// Scans in a row without a picture before a tile is NO SIGNAL: the first failure may come
// right after the last picture, the second is at least one scan round later.
constexpr gint32 kNoSignalScans = 2;

// The overlay is made this size once; nothing here resizes it.
constexpr gfloat kCellSize = 500.0f;
// An alpha of 170 of 255 darkens the picture under the mark without hiding it.
constexpr ClutterColor kDimColor = {0, 0, 0, 170};
constexpr ClutterColor kMarkColor = {255, 64, 64, 255};

// Null when the player has no health record; each public hook checks this before reaching the
// helpers below.
TiluHealth* health_of(TiluPlayer* player) { return player->health.get(); }

struct DateTimeUnref {
  void operator()(GDateTime* time) const { g_date_time_unref(time); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

// %:z writes the zone offset as +HH:MM, so the stamp carries its own offset.
std::string local_time_iso8601() {
  DateTimePtr now(g_date_time_new_now_local());
  glibx::CharPtr text(g_date_time_format(now.get(), "%Y-%m-%dT%H:%M:%S%:z"));
  return text.get();
}

// 0 is the record's "never", so a tile marked before its first good picture shows "never" in place
// of a clock. Microseconds are truncated to whole seconds.
std::string clock_text(gint64 real_us) {
  if (real_us == 0) return "never";
  DateTimePtr time(g_date_time_new_from_unix_local(real_us / G_USEC_PER_SEC));
  glibx::CharPtr text(g_date_time_format(time.get(), "%H:%M:%S"));
  return text.get();
}

// Tabs and line ends would split the fields of the text line.
std::string one_field(const char* text) {
  // A null caption or URI becomes an empty field, so the line keeps its tab count.
  std::string field = text ? text : "";
  for (char& c : field)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return field;
}


// Dimmed layer over the picture with the state and the time of the last good picture.
ClutterActor* make_overlay(ClutterActor* picture) {
  // The overlay is a child of the picture actor, so it moves and hides with it; the align
  // constraint keeps the text centred. It is made only at a tile's first mark.
  ClutterActor* overlay = clutter_actor_new();
  clutter_actor_set_background_color(overlay, &kDimColor);
  clutter_actor_set_size(overlay, kCellSize, kCellSize);
  ClutterActor* text = clutter_text_new_full("Sans Bold 56", "", &kMarkColor);
  clutter_text_set_line_alignment(CLUTTER_TEXT(text), PANGO_ALIGN_CENTER);
  clutter_actor_add_child(overlay, text);
  clutter_actor_add_constraint(text, clutter_align_constraint_new(overlay, CLUTTER_ALIGN_BOTH, 0.5f));
  clutter_actor_add_child(picture, overlay);
  return overlay;
}

// OK only hides the overlay and keeps it for the next mark. Any other state shows two lines, the
// state name over the clock of the last good picture, for example "FROZEN" over "12:03:45", or
// "never".
void show_mark(ClutterActor* picture, TiluHealthTile* tile) {
  if (tile->state == TILU_HEALTH_OK) {
    if (tile->overlay) clutter_actor_hide(tile->overlay);
    return;
  }
  if (!tile->overlay) tile->overlay = make_overlay(picture);
  std::string text = std::string(tilu_health_state_name(tile->state)) + "\n" + clock_text(tile->last_good_real);
  clutter_text_set_text(CLUTTER_TEXT(clutter_actor_get_first_child(tile->overlay)), text.c_str());
  clutter_actor_show(tile->overlay);
  // A tile that never showed a picture is still transparent: the mark must be seen.
  clutter_actor_set_opacity(picture, 255);
}

// Both lines of one change share the same time stamp. The JSON line gets a tvg_id only when the
// playlist has per-entry info.
void report(TiluPlayer* player, gint32 index, TiluHealthState state) {
  const TiluPlaylist* playlist = player->playlist.get();
  std::string time = local_time_iso8601();
  std::string line = tilu_health_text_line(time.c_str(), index, playlist->caption1[index], playlist->caption2[index],
                                           playlist->uri[index], state);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  if (FILE* log = health_of(player)->log.get()) {
    std::string json = tilu_health_json_line(time.c_str(), index, playlist->caption1[index],
                                             playlist->caption2[index], playlist->uri[index], state,
                                             playlist->info ? playlist->info[index].tvg_id : nullptr,
                                             tilu_playlist_group(playlist, index));
    std::fprintf(log, "%s\n", json.c_str());
    std::fflush(log);
  }
}

// An unchanged state returns early, so only changes are marked and reported: a channel frozen for
// ten scans writes one line, not ten.
void set_tile_state(TiluPlayer* player, gint32 index, TiluHealthState state) {
  TiluHealthTile& tile = health_of(player)->tiles[index];
  if (tile.state == state) return;
  tile.state = state;
  show_mark(player->tile_actors[index], &tile);
  report(player, index, state);
}

// The monotonic time is what later checks compare against; the wall clock is kept only for the
// overlay and the status outputs.
void mark_good(TiluHealthTile* tile, gint64 now) {
  tile->last_good = now;
  tile->last_good_real = g_get_real_time();
}

}  // namespace

// A value outside the enum gives "?".
const char* tilu_health_state_name(TiluHealthState state) {
  switch (state) {
    case TILU_HEALTH_OK: return "OK";
    case TILU_HEALTH_NO_SIGNAL: return "NO SIGNAL";
    case TILU_HEALTH_FROZEN: return "FROZEN";
    case TILU_HEALTH_BLACK: return "BLACK";
  }
  return "?";
}

void TiluHealthDeleter::operator()(TiluHealth* health) const { delete health; }

// Every tile starts OK with no picture known. A log that fails to open does not fail the call: the
// reason goes to log_error, and the null log makes report skip the JSON line.
TiluHealthPtr tilu_health_new(gint32 count, const char* alarm_log) {
  TiluHealthPtr health(new TiluHealth);
  health->tiles.resize(size_t(count));
  if (alarm_log) {
    health->log.reset(std::fopen(alarm_log, "a"));
    if (!health->log) health->log_error = std::string("cannot open alarm log ") + alarm_log + ": " + std::strerror(errno);
  }
  return health;
}

// Clearing the flag makes tilu_health_scan_frame judge the first frame of this scan and
// tilu_health_scan_ended see whether one came.
void tilu_health_scan_started(TiluPlayer* player, gint32 index) {
  if (TiluHealth* health = health_of(player)) {
    health->tiles[index].scan_had_frame = false;
    health->tiles[index].scans++;
  }
}

void tilu_health_scan_frame(TiluPlayer* player, gint32 index) {
  TiluHealth* health = health_of(player);
  if (!health) return;
  TiluHealthTile& tile = health->tiles[index];
  // In live mode a scan reports every frame; its first one is judged.
  if (tile.scan_had_frame) return;
  tile.scan_had_frame = true;
  // Any picture ends a run of failed scans, so NO SIGNAL needs two failures with no picture
  // between them.
  tile.failed_scans = 0;

  TiluPictureStats stats;
  // With no content on the actor the sample stays null, and the stats are unknown. An unknown
  // picture counts as OK and clears has_digest, so the next scan is not compared with it.
  GstSample* sample = nullptr;
  if (ClutterContent* content = clutter_actor_get_content(player->tile_actors[index]))
    g_object_get(clutter_gst_content_get_sink(CLUTTER_GST_CONTENT(content)), "last-sample", &sample, nullptr);
  bool known = tilu_picture_stats_of_sample(sample, &stats);
  if (sample) gst_sample_unref(sample);

  TiluHealthState state = TILU_HEALTH_OK;
  // Black is tested first, so a still black picture is BLACK, never FROZEN.
  if (known && stats.mean_luma < kTiluBlackLuma)
    state = TILU_HEALTH_BLACK;
  else if (known && tile.has_digest && stats.digest == tile.digest)
    state = TILU_HEALTH_FROZEN;
  // A frozen picture was good when it was new; its time stays that of the first one.
  if (state == TILU_HEALTH_OK) mark_good(&tile, g_get_monotonic_time());
  // The digest is kept even for a black or frozen picture: the next scan is always compared with
  // this one.
  tile.digest = stats.digest;
  tile.has_digest = known;
  set_tile_state(player, index, state);
}

// With kNoSignalScans at 2, the first failure only counts and the second marks NO SIGNAL. A third
// finds the state unchanged and reports nothing.
void tilu_health_scan_ended(TiluPlayer* player, gint32 index) {
  TiluHealth* health = health_of(player);
  if (!health) return;
  TiluHealthTile& tile = health->tiles[index];
  if (tile.scan_had_frame) return;
  tile.scan_failures++;
  if (++tile.failed_scans >= kNoSignalScans) set_tile_state(player, index, TILU_HEALTH_NO_SIGNAL);
}

void tilu_health_main_opened(TiluPlayer* player) {
  if (TiluHealth* health = health_of(player)) health->main_opened = g_get_monotonic_time();
}

// A frame newer than the last good one is dated on the wall clock by its age: a frame 0.4 s old
// gets the real time minus 0.4 s. Counting from the later of that frame and the pipeline's open
// lets each reopen start a fresh grace. For example, opened at t with no frame, the main video is
// marked after t + 3 s.
void tilu_health_main_check(TiluPlayer* player, const TiluGstFrameTimes& times) {
  TiluHealth* health = health_of(player);
  if (!health) return;
  TiluHealthTile& main = health->main;
  gint64 now = g_get_monotonic_time();
  if (times.last_frame > main.last_good) {
    main.last_good = times.last_frame;
    main.last_good_real = g_get_real_time() - (now - times.last_frame);
  }
  gint64 since = std::max(main.last_good, health->main_opened);
  TiluHealthState state = now - since > kMainNoSignalUs ? TILU_HEALTH_NO_SIGNAL : TILU_HEALTH_OK;
  if (state == main.state) return;
  main.state = state;
  show_mark(player->main_actor, &main);
}

// The two captions share one field, joined by a space: "TIME\t5\tCAP1 CAP2\tURI\tOK".
std::string tilu_health_text_line(const char* time, gint32 index, const char* caption1, const char* caption2,
                                  const char* uri, TiluHealthState state) {
  return one_field(time) + "\t" + std::to_string(index) + "\t" + one_field(caption1) + " " + one_field(caption2) +
         "\t" + one_field(uri) + "\t" + tilu_health_state_name(state);
}

// index is written as a number. tvg_id and group are left out when null. Every string passes
// through tilu_json_add_string, so bytes that are not UTF-8 cannot break the JSON.
std::string tilu_health_json_line(const char* time, gint32 index, const char* caption1, const char* caption2,
                                  const char* uri, TiluHealthState state, const char* tvg_id, const char* group) {
  auto builder = glibx::Ref<JsonBuilder>::adopt(json_builder_new());
  JsonBuilder* b = builder.get();
  auto member = [b](const char* name, const char* value) { tilu_json_add_string(b, name, value); };
  json_builder_begin_object(b);
  member("time", time);
  json_builder_set_member_name(b, "index");
  json_builder_add_int_value(b, index);
  member("caption1", caption1);
  member("caption2", caption2);
  member("uri", uri);
  if (tvg_id) member("tvg_id", tvg_id);
  if (group) member("group", group);
  member("state", tilu_health_state_name(state));
  json_builder_end_object(b);
  return tilu_json_text(b);
}
