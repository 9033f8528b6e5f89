/*
 * Loads, for each broadcast video format below, the plug-in of the highest-ranked decoder whose
 * sink accepts it, and counts how many load.
 */
#include "sarv_decoders.h"

#include <gst/gst.h>

namespace {

constexpr const char* kBroadcastVideo[] = {
    "video/x-h264, stream-format=byte-stream, alignment=au",
    "video/x-h265, stream-format=byte-stream, alignment=au",
    "video/mpeg, mpegversion=2, systemstream=false, parsed=true",
};

}  // namespace

guint sarv_decoders_preload() {
  // Only decoders of marginal rank or above, the ones autoplugging considers; the list is filtered
  // once per format.
  GList* decoders =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO,
                                            GST_RANK_MARGINAL);
  guint loaded = 0;
  for (const char* format : kBroadcastVideo) {
    GstCaps* caps = gst_caps_from_string(format);
    // Sorted by rank, as decodebin tries them.
    GList* fitting = gst_element_factory_list_filter(decoders, caps, GST_PAD_SINK, FALSE);
    fitting = g_list_sort(fitting, gst_plugin_feature_rank_compare_func);
    if (fitting) {
      // Only the first, highest-ranked decoder is loaded; the returned reference is dropped, but
      // the plug-in stays loaded.
      if (GstPluginFeature* feature = gst_plugin_feature_load(GST_PLUGIN_FEATURE(fitting->data))) {
        gst_object_unref(feature);
        loaded++;
      }
    }
    gst_plugin_feature_list_free(fitting);
    gst_caps_unref(caps);
  }
  gst_plugin_feature_list_free(decoders);
  return loaded;
}
