// The video decoders of the usual broadcast formats, loaded ahead of the first picture.
#pragma once

#include <glib.h>

// Loads the plug-in of the best video decoder for each of H.264, H.265 and MPEG-2 video (the
// ones playbin would pick), so that a snapshot whose keyframe arrives does not first wait for a
// codec library to load. Returns how many decoders are loaded; formats without a decoder are
// skipped.
guint sarv_decoders_preload();
