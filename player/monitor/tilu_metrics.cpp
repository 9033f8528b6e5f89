/*
 * Renders one TiluStatusView both as Prometheus exposition text and as a compact JSON document.
 * Each channel's label set is escaped once and reused by every family. The health families appear
 * only with health records; the main index and scan round appear only when valid; the version
 * always appears; memory appears only when known. The JSON carries the same facts, with null where
 * the text leaves a sample out. Nothing is kept between calls.
 */
#include "tilu_metrics.h"

#include <cstdio>
#include <vector>

#include "glib_ptr.h"
#include "tilu_json.h"

namespace {

// Walked in enum order; state_labels in tilu_metrics_text is indexed by the same enum values.
constexpr TiluHealthState kStates[] = {TILU_HEALTH_OK, TILU_HEALTH_NO_SIGNAL, TILU_HEALTH_FROZEN, TILU_HEALTH_BLACK};

const char* or_empty(const char* text) { return text ? text : ""; }

// Playlists without per-entry info give null, which the label writer turns into an empty value.
const char* tvg_id_of(const TiluPlaylist* playlist, gint32 i) {
  return playlist->info ? playlist->info[i].tvg_id : nullptr;
}

// The labels that name entry i in every family of the channels, without the braces.
std::string channel_labels(const TiluPlaylist* playlist, gint32 i) {
  // Every label is always present, empty when unknown, so all samples of a family carry the same
  // label names: index="3",uri="…",caption1="…",caption2="…",tvg_id="",group="".
  std::string labels = "index=\"" + std::to_string(i) + "\"";
  labels += ",uri=\"" + tilu_metrics_label_value(playlist->uri[i]) + "\"";
  labels += ",caption1=\"" + tilu_metrics_label_value(playlist->caption1[i]) + "\"";
  labels += ",caption2=\"" + tilu_metrics_label_value(playlist->caption2[i]) + "\"";
  labels += ",tvg_id=\"" + tilu_metrics_label_value(tvg_id_of(playlist, i)) + "\"";
  labels += ",group=\"" + tilu_metrics_label_value(tilu_playlist_group(playlist, i)) + "\"";
  return labels;
}

// Writes the # HELP and # TYPE lines that must come before a family's samples.
void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// A sample value as the format writes floating-point numbers (Go's ParseFloat reads them back).
std::string number(double value) {
  // g_ascii_dtostr writes a '.' whatever the locale and keeps enough digits to read back the same
  // double.
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_dtostr(text, sizeof text, value);
}

}  // namespace

// Valid text is escaped as it stands; only invalid text is first copied with its bad bytes
// replaced. For example, a"b becomes a\"b. Tabs and carriage returns pass through unescaped.
std::string tilu_metrics_label_value(const char* text) {
  text = or_empty(text);
  glibx::CharPtr repaired(g_utf8_validate(text, -1, nullptr) ? nullptr : g_utf8_make_valid(text, -1));
  std::string out;
  for (const char* c = repaired ? repaired.get() : text; *c; c++) {
    switch (*c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += *c;
    }
  }
  return out;
}

std::string tilu_metrics_text(const TiluStatusView& view) {
  const TiluPlaylist* playlist = view.playlist;
  const gint32 count = playlist ? playlist->count : 0;
  // Every sample of a channel repeats its labels: each is escaped once, and the lines are
  // appended piece by piece into one buffer sized up front (no temporary per line).
  std::vector<std::string> labels;
  labels.reserve(size_t(count));
  size_t label_bytes = 0;
  for (gint32 i = 0; i < count; i++) {
    labels.push_back(channel_labels(playlist, i));
    label_bytes += labels.back().size();
  }
  std::string out;
  // An estimate: each channel has seven samples (four states, last picture, scans, failures), each
  // repeating its labels, plus about 64 bytes of name and value, plus 2048 for the headers. Going
  // over only makes the string grow.
  out.reserve(label_bytes * 7 + size_t(count) * 7 * 64 + 2048);
  // Appends one line, name{labels extra} value; extra is the state label or empty.
  auto sample = [&out](const char* name, const std::string& labels, const char* extra, const std::string& value) {
    out.append(name).append("{").append(labels).append(extra).append("} ").append(value).push_back('\n');
  };

  if (view.health) {
    family(&out, "tilu_channel_state", "gauge", "Health state of each channel: 1 for the state it is in, 0 for the others.");
    // Static, so the strings are built once for all requests.
    static const std::string one = "1", zero = "0";
    static const std::string state_labels[] = {",state=\"OK\"", ",state=\"NO SIGNAL\"", ",state=\"FROZEN\"",
                                               ",state=\"BLACK\""};
    // Each channel gets four state samples, exactly one of them 1.
    for (gint32 i = 0; i < count; i++)
      for (TiluHealthState state : kStates)
        sample("tilu_channel_state", labels[size_t(i)], state_labels[state].c_str(),
               view.health->tiles[size_t(i)].state == state ? one : zero);
    family(&out, "tilu_channel_last_picture_timestamp_seconds", "gauge",
           "Unix time of the channel's last good picture; absent before the first.");
    // Channels that never showed a good picture have no sample; the microseconds become fractional
    // Unix seconds.
    for (gint32 i = 0; i < count; i++)
      if (gint64 at = view.health->tiles[size_t(i)].last_good_real)
        sample("tilu_channel_last_picture_timestamp_seconds", labels[size_t(i)], "", number(double(at) / 1e6));
    family(&out, "tilu_channel_scans_total", "counter", "Scans of the channel since the wall started.");
    for (gint32 i = 0; i < count; i++)
      sample("tilu_channel_scans_total", labels[size_t(i)], "", std::to_string(view.health->tiles[size_t(i)].scans));
    family(&out, "tilu_channel_scan_failures_total", "counter", "Scans of the channel that ended without a picture.");
    for (gint32 i = 0; i < count; i++)
      sample("tilu_channel_scan_failures_total", labels[size_t(i)], "",
             std::to_string(view.health->tiles[size_t(i)].scan_failures));
  }
  // A main index outside the playlist, such as -1, leaves the family out.
  if (view.main_index >= 0 && view.main_index < count) {
    family(&out, "tilu_main_channel_index", "gauge", "Index of the channel the main video plays.");
    out += "tilu_main_channel_index " + std::to_string(view.main_index) + "\n";
  }
  // Negative until the first whole round, so the family is absent until then.
  if (view.scan_round_seconds >= 0) {
    family(&out, "tilu_scan_round_seconds", "gauge", "Duration of the last whole round of scans over the playlist.");
    out += "tilu_scan_round_seconds " + number(view.scan_round_seconds) + "\n";
  }
  family(&out, "tilu_info", "gauge", "The wall's version.");
  out += "tilu_info{version=\"" + tilu_metrics_label_value(view.version) + "\"} 1\n";
  // 0 stands for unknown memory, and the family is left out.
  if (view.resident_bytes) {
    family(&out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out += "process_resident_memory_bytes " + std::to_string(view.resident_bytes) + "\n";
  }
  return out;
}

// Absent facts become null here: main_index when out of range, scan_round_seconds when negative,
// last_picture before the first good picture. resident_bytes is always written, 0 included. The
// per-channel state members appear only with health records.
std::string tilu_status_json(const TiluStatusView& view) {
  const TiluPlaylist* playlist = view.playlist;
  const gint32 count = playlist ? playlist->count : 0;
  auto builder = glibx::Ref<JsonBuilder>::adopt(json_builder_new());
  JsonBuilder* b = builder.get();
  auto string_member = [b](const char* name, const char* value) { tilu_json_add_string(b, name, value); };
  json_builder_begin_object(b);
  string_member("version", view.version);
  json_builder_set_member_name(b, "main_index");
  if (view.main_index >= 0 && view.main_index < count)
    json_builder_add_int_value(b, view.main_index);
  else
    json_builder_add_null_value(b);
  json_builder_set_member_name(b, "scan_round_seconds");
  if (view.scan_round_seconds >= 0)
    json_builder_add_double_value(b, view.scan_round_seconds);
  else
    json_builder_add_null_value(b);
  json_builder_set_member_name(b, "resident_bytes");
  json_builder_add_int_value(b, gint64(view.resident_bytes));
  json_builder_set_member_name(b, "channels");
  json_builder_begin_array(b);
  for (gint32 i = 0; i < count; i++) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "index");
    json_builder_add_int_value(b, i);
    string_member("uri", playlist->uri[i]);
    string_member("caption1", playlist->caption1[i]);
    string_member("caption2", playlist->caption2[i]);
    if (const char* tvg_id = tvg_id_of(playlist, i)) string_member("tvg_id", tvg_id);
    if (const char* group = tilu_playlist_group(playlist, i)) string_member("group", group);
    if (view.health) {
      const TiluHealthTile& tile = view.health->tiles[size_t(i)];
      string_member("state", tilu_health_state_name(tile.state));
      json_builder_set_member_name(b, "last_picture");
      if (tile.last_good_real)
        json_builder_add_double_value(b, double(tile.last_good_real) / 1e6);
      else
        json_builder_add_null_value(b);
      json_builder_set_member_name(b, "scans");
      json_builder_add_int_value(b, gint64(tile.scans));
      json_builder_set_member_name(b, "scan_failures");
      json_builder_add_int_value(b, gint64(tile.scan_failures));
    }
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  return tilu_json_text(b);
}
