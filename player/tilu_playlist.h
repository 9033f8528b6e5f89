// Playlist reader: M3U with #EXTINF captions, or three-column CSV.
#pragma once

#include <glib.h>

#include <cstdio>
#include <memory>

// What a provider's extended M3U says of an entry beyond its captions, as written in the file
// (bytes, not necessarily UTF-8). A field is NULL when the file does not say it.
struct TiluPlaylistInfo {
  gchar* tvg_id;       // tvg-id="…" of the #EXTINF line: the channel's id in a programme guide
  gchar* tvg_name;     // tvg-name="…"
  gchar* tvg_logo;     // tvg-logo="…"
  gchar* group_title;  // group-title="…"
  gchar* extgrp;       // the "#EXTGRP:" line before the entry
};

struct TiluPlaylist {
  gint32 count;      // number of entries, at least 1
  gchar** caption1;  // first caption line of each entry
  gchar** caption2;  // second caption line of each entry
  gchar** uri;       // stream URI of each entry, as written in the file
  // count records, all fields NULL for a CSV file or a plain M3U; the whole array may be NULL
  // in a record made by hand.
  TiluPlaylistInfo* info;
};

// The entry's group: its group-title, else its #EXTGRP line; NULL when it has neither (or both
// are empty).
const gchar* tilu_playlist_group(const TiluPlaylist* playlist, gint32 index);

// Returns nullptr when the file cannot be opened, is not a regular file (a FIFO, a device, a
// directory) or holds no entry. Prints nothing. Lines and URIs are read whole; captions and
// attribute values keep at most 1023 characters; a UTF-8 byte order mark at the start of the
// file is skipped. An "#EXTINF:" line that carries attributes (-1 tvg-id="…" group-title="…",Title)
// gives group-title (else the duration) as the first caption and the title after the first comma
// outside quotes as the second (tvg-name when there is no title); a line without attributes
// gives the text up to its first comma and the rest of the line.
TiluPlaylist* tilu_playlist_load(const char* path);
// The reading behind tilu_playlist_load, on an open seekable file, as M3U or as CSV: both passes
// from the file's start. The file stays the caller's, open.
TiluPlaylist* tilu_playlist_read(FILE* file, bool m3u);
// The entries i of playlist with i mod n = k - 1 (1 <= k <= n), in order, as a new record; nullptr
// when there are none.
TiluPlaylist* tilu_playlist_slice(const TiluPlaylist* playlist, gint32 k, gint32 n);
void tilu_playlist_free(TiluPlaylist* playlist);

struct TiluPlaylistDeleter {
  void operator()(TiluPlaylist* p) const noexcept { tilu_playlist_free(p); }
};
using TiluPlaylistPtr = std::unique_ptr<TiluPlaylist, TiluPlaylistDeleter>;
