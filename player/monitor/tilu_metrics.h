// What the status server answers: the wall's health as Prometheus's text exposition format
// (version 0.0.4) and as one JSON document. Built from the records the wall already keeps (the
// playlist, the health marks, the scan scheduler's round); nothing here is kept between requests.
#pragma once

#include <glib.h>

#include <string>

#include "tilu_health.h"
#include "tilu_playlist.h"

// The facts of one moment, read from the player on the main loop.
struct TiluStatusView {
  const TiluPlaylist* playlist = nullptr;
  const TiluHealth* health = nullptr;  // null: no health records (no state, no pictures known)
  gint32 main_index = -1;              // the focused entry, -1 when none
  gdouble scan_round_seconds = -1;     // the last whole round of scans, < 0 before the first
  guint64 resident_bytes = 0;          // the process's resident memory, 0 when unknown
  const char* version = "";
};

// A label value as the exposition format writes it: backslash, double quote and line feed
// escaped; bytes that are not UTF-8 replaced by U+FFFD.
std::string tilu_metrics_label_value(const char* text);

// The exposition text: # HELP and # TYPE for each family, then its samples.
std::string tilu_metrics_text(const TiluStatusView& view);

// The same facts as one JSON document (json-glib), compact.
std::string tilu_status_json(const TiluStatusView& view);
