// Scan scheduler: keeps scan_jobs silent thumbnail pipelines running and walks the playlist in
// round robin. A scan ends at its first frame, at an error, when its network source has heard
// nothing for two seconds, or at its timeout; the tile's content then keeps the last frame.
// Entries that keep failing are passed over for a growing while. When every entry has a scan of
// its own (live mode) only the timeout ends a scan: one that still shows pictures plays on, one
// that has stalled is closed and reopened at once.
//
// Everything here runs on the Clutter main loop: the timeouts are main-loop sources and tilu_gst
// delivers the texture events there.
#include <algorithm>
#include <utility>

#include "tilu_player.h"

namespace {

// A stream that cannot open (a bad URI, a port in use) posts its error before tilu_gst_open
// returns, so the next scan's bus watch is ready again on the very next iteration. Restarting
// from the error callback itself would keep a default-priority source ready all the time and
// starve Clutter's frame clock, which paints and delivers the key events. An erroring scan is
// therefore ended from a zero-delay timeout below the frame clock's priority.
constexpr gint kErrorEndPriority = G_PRIORITY_LOW;
// After a whole round of errors without a single frame (a dead relay, a lost network) every
// further failed scan waits this long before the next one starts: one attempt a second instead
// of a busy loop through the playlist.
constexpr guint kDeadRoundDelayMs = 1000;
// A live scan whose last picture is older than this when its timeout fires has stalled: nothing
// is gained by keeping it beside its successor.
constexpr gint64 kHandoverFreshUs = G_USEC_PER_SEC;
// Provider playlists list many channels that nobody sends. After this many scans in a row
// without a picture an entry's turn is passed over for a while, doubling with every further
// miss up to the cap, so that the live entries' rounds are not spent waiting on dead ones.
constexpr gint32 kRetryAfterMisses = 3;
constexpr gint64 kRetryFirstDelayUs = 30 * G_USEC_PER_SEC;
constexpr gint64 kRetryMaxDelayUs = 180 * G_USEC_PER_SEC;

gint32 entry_count(const TiluPlayer* player) { return player->playlist->count; }

bool live_mode(const TiluPlayer* player) { return player->scan_jobs == entry_count(player); }

bool is_scanning(const TiluPlayer* player, gint32 index) { return player->scan_gsts[index] != nullptr; }

bool is_failing(const TiluPlayer* player, gint32 index) { return player->scan_misses[index] >= kRetryAfterMisses; }

// At most half the jobs (one at least) go to entries that keep failing, so that a crowd of them
// that fall due together cannot hold up the live entries' round.
bool may_retry(const TiluPlayer* player) { return player->num_retrying < std::max(1, player->scan_jobs / 2); }

// A scan of index ended without a picture.
void count_miss(TiluPlayer* player, gint32 index) {
  gint32& misses = player->scan_misses[index];
  misses = std::min(misses + 1, G_MAXINT32 - 1);
  if (misses < kRetryAfterMisses) return;
  const gint32 doublings = std::min(misses - kRetryAfterMisses, 8);
  player->scan_due_after[index] = g_get_monotonic_time() + std::min(kRetryFirstDelayUs << doublings, kRetryMaxDelayUs);
}

// A scan of index showed a picture. One that had been failing says the network may be back:
// every entry gets its turn again at once.
void count_picture(TiluPlayer* player, gint32 index) {
  if (is_failing(player, index)) {
    std::fill(player->scan_misses.begin(), player->scan_misses.end(), 0);
    std::fill(player->scan_due_after.begin(), player->scan_due_after.end(), 0);
  }
  player->scan_misses[index] = 0;
}

void advance_round_robin(TiluPlayer* player) {
  player->next_scan_idx++;
  if (player->next_scan_idx >= entry_count(player)) {
    player->next_scan_idx -= entry_count(player);
    // A whole round has gone by: its duration is what the status server reports.
    const gint64 now = g_get_monotonic_time();
    if (player->scan_round_started) player->scan_round_seconds = double(now - player->scan_round_started) / 1e6;
    player->scan_round_started = now;
  }
}

// Starts the scan of the next entry in round robin that has no scan running. Outside live mode
// scans end in any order, so next_scan_idx may name an entry that is still being scanned: that
// entry is passed over and has its turn in the next round. A start is due only when fewer than
// scan_jobs <= count scans run, so the search ends within one round; the bound only keeps a
// broken record from looping.
//
// Entries that keep failing are passed over until they are due again (and while half the jobs
// already retry such entries). When nothing else can start, the one due soonest starts anyway:
// a wall whose every entry is failing (a network outage) keeps scanning at the usual pace and
// sees the network come back.
void start_next_scan(TiluPlayer* player) {
  if (player->num_scanning >= player->scan_jobs) return;
  if (gint32 first = std::exchange(player->scan_first, -1); first >= 0 && !is_scanning(player, first)) {
    _tilu_scan_vid_start(player, first);
    return;
  }
  const gint64 now = g_get_monotonic_time();
  gint32 soonest = -1;
  for (gint32 tried = 0; tried < entry_count(player); tried++) {
    gint32 index = player->next_scan_idx;
    advance_round_robin(player);
    if (is_scanning(player, index)) continue;
    if (!live_mode(player) && is_failing(player, index) &&
        (player->scan_due_after[index] > now || !may_retry(player))) {
      if (soonest < 0 || player->scan_due_after[index] < player->scan_due_after[soonest]) soonest = index;
      continue;
    }
    _tilu_scan_vid_start(player, index);
    return;
  }
  if (soonest >= 0) _tilu_scan_vid_start(player, soonest);
}

// True for a live scan that showed a picture lately.
bool still_showing(TiluPlayer* player, gint32 index) {
  if (!live_mode(player) || !is_scanning(player, index)) return false;
  gint64 last = tilu_gst_get_frame_times(player->scan_gsts[index].get()).last_frame;
  return last != 0 && g_get_monotonic_time() - last < kHandoverFreshUs;
}

void forget_retry(TiluPlayer* player, gint32 index) {
  if (std::exchange(player->scan_retrying[index], guint8(0))) player->num_retrying--;
}

void end_scan(TiluPlayer* player, gint32 index) {
  tilu_health_scan_ended(player, index);
  _tilu_scan_vid_stop(player, index);
  start_next_scan(player);
}

// Live mode: a scan that still shows pictures at its timeout plays on. Reopening it would only
// decode the stream twice until the new pipeline's first keyframe, for a picture the user
// already sees; for the health marks the timeout still ends one scan and begins the next.
void continue_live_scan(TiluPlayer* player, TiluTile* tile) {
  tilu_health_scan_ended(player, tile->vid_idx);
  tilu_health_scan_started(player, tile->vid_idx);
  player->scan_timeout_ids[tile->vid_idx] =
      clutter_threads_add_timeout(guint(tilu_options.scan_timeout), _tilu_scan_timeout_callback, tile);
}

// A failing pipeline posts several errors (the element's, then the state change's); the first
// one has already replaced the scan's timeout by the short, low-priority one.
bool scan_ending(const TiluPlayer* player, gint32 index) {
  GSource* timeout = g_main_context_find_source_by_id(nullptr, player->scan_timeout_ids[index]);
  return timeout && g_source_get_priority(timeout) == kErrorEndPriority;
}

// Replaces the scan's timeout by a short one at low priority; when it fires, the scan ends like
// any timed-out scan. The scan keeps its slot (pipeline and timeout both set) until then.
void end_scan_soon(TiluPlayer* player, TiluTile* tile) {
  if (scan_ending(player, tile->vid_idx)) return;
  player->scan_failures++;
  guint& timeout_id = player->scan_timeout_ids[tile->vid_idx];
  if (timeout_id != 0) g_source_remove(timeout_id);
  guint delay = player->scan_failures >= entry_count(player)
                    ? std::min(kDeadRoundDelayMs, guint(tilu_options.scan_timeout))
                    : 0;
  timeout_id = clutter_threads_add_timeout_full(kErrorEndPriority, delay, _tilu_scan_timeout_callback, tile,
                                                nullptr);
}

}  // namespace

void _tilu_scan_vid_start(TiluPlayer* player, int scan_vid_idx) {
  TILU_MAIN_ASSERT(scan_vid_idx >= 0 && scan_vid_idx < entry_count(player),
                   "scan_vid_idx >= 0 && scan_vid_idx < player->playlist->count");
  TILU_MAIN_ASSERT(player->scan_gsts[scan_vid_idx] == nullptr, "player->scan_gsts[scan_vid_idx] == NULL");

  TiluTile* tile = &player->tiles[scan_vid_idx];
  player->scan_gsts[scan_vid_idx].reset(tilu_gst_open(tilu_options.proxy_uri, player->playlist->uri[scan_vid_idx],
                                             player->tile_actors[scan_vid_idx], TRUE, tilu_options.scan_width,
                                             tilu_options.scan_height, _tilu_scan_texture_on_callback, tile));
  tilu_tile_store_content(tile);
  tilu_health_scan_started(player, scan_vid_idx);
  if (!live_mode(player) && is_failing(player, scan_vid_idx)) {
    player->scan_retrying[scan_vid_idx] = 1;
    player->num_retrying++;
  }
  player->scan_timeout_ids[scan_vid_idx] =
      clutter_threads_add_timeout(guint(tilu_options.scan_timeout), _tilu_scan_timeout_callback, tile);
  player->num_scanning++;
}

void _tilu_scan_vid_stop(TiluPlayer* player, int index) {
  TILU_MAIN_ASSERT(index >= 0 && index < entry_count(player), "index >= 0 && index < player->playlist->count");
  if (guint id = std::exchange(player->scan_timeout_ids[index], 0u)) g_source_remove(id);
  forget_retry(player, index);
  if (player->scan_gsts[index]) {
    player->scan_gsts[index].reset();
    player->num_scanning--;
  }
}

gboolean _tilu_scan_timeout_callback(gpointer data) {
  auto* tile = static_cast<TiluTile*>(data);
  TiluPlayer* player = tile->player;
  // The source ends by returning FALSE; forget its id so that the stop does not remove it.
  player->scan_timeout_ids[tile->vid_idx] = 0;
  // Outside live mode a picture ends the scan at once: one that times out had none.
  if (!live_mode(player)) count_miss(player, tile->vid_idx);
  if (still_showing(player, tile->vid_idx))
    continue_live_scan(player, tile);
  else
    end_scan(player, tile->vid_idx);
  return FALSE;
}

void _tilu_scan_texture_on_callback(int event, gpointer data) {
  auto* tile = static_cast<TiluTile*>(data);
  TiluPlayer* player = tile->player;
  switch (event) {
    case TILU_GST_TEXTURE_ON:
      clutter_actor_set_opacity(tile->actor.get(), 255);
      player->scan_failures = 0;
      count_picture(player, tile->vid_idx);
      tilu_health_scan_frame(player, tile->vid_idx);
      break;
    case TILU_GST_ERROR:
    case TILU_GST_EOS:      // a stream that ends has no more pictures for this scan
    case TILU_GST_NO_DATA:  // nobody sends to it: no use waiting out the time-out
      break;
    default:
      TILU_MAIN_ASSERT(FALSE, "FALSE");
      return;
  }
  // In live mode the scan runs on until its timeout; every further frame only repeats the above.
  if (live_mode(player) || !is_scanning(player, tile->vid_idx)) return;
  if (event == TILU_GST_TEXTURE_ON) {
    end_scan(player, tile->vid_idx);
  } else {
    end_scan_soon(player, tile);
  }
}

void tilu_scan_start_all(TiluPlayer* player) {
  gint32 jobs = std::clamp(player->scan_jobs, 0, entry_count(player));
  while (player->num_scanning < jobs) {
    gint32 before = player->num_scanning;
    start_next_scan(player);
    if (player->num_scanning == before) break;
  }
  // The first round is counted from here: the starts above may already have wrapped around.
  player->scan_round_started = g_get_monotonic_time();
  player->scan_round_seconds = -1;
}

void tilu_scan_stop_all(TiluPlayer* player) {
  if (!player->playlist) return;
  for (gint32 i = 0; i < entry_count(player); i++) _tilu_scan_vid_stop(player, i);
  player->scan_failures = 0;
}

void tilu_scan_entry_focused(TiluPlayer* player, gint32 index) {
  if (!player->playlist || index < 0 || index >= entry_count(player) || player->scan_misses.empty()) return;
  if (!is_failing(player, index)) return;
  player->scan_due_after[index] = 0;
  if (!is_scanning(player, index)) player->scan_first = index;
}
