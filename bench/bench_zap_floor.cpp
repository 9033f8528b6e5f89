// The zap's floor: a bare playbin into a clutter-gst sink on a full-window actor, zapping through
// the given channels as the player does (close, open the next on the same content). For each zap
// it prints "open <us>" when the new pipeline is asked to play and "frame <us>" at its first
// picture's "new-frame", on the monotonic clock. Run by tilu-bench under its display and in its
// network namespace.
//
//   tilu-bench-zap-floor ZAPS URI...
#include <clutter-gst/clutter-gst.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Zapper {
  std::vector<std::string> uris;
  int zaps = 0;
  int done = 0;
  ClutterActor* actor = nullptr;
  ClutterGstVideoSink* sink = nullptr;
  GstElement* play = nullptr;
  gulong frame_handler = 0;
  GMainLoop* loop = nullptr;
};

void zap(Zapper* z);

gboolean next_zap(gpointer data) {
  zap(static_cast<Zapper*>(data));
  return G_SOURCE_REMOVE;
}

void on_new_frame(ClutterGstVideoSink* sink, gpointer data) {
  auto* z = static_cast<Zapper*>(data);
  std::printf("frame %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  std::fflush(stdout);
  g_signal_handler_disconnect(sink, z->frame_handler);
  z->frame_handler = 0;
  if (++z->done == z->zaps) {
    g_main_loop_quit(z->loop);
    return;
  }
  // Somewhere else in the next channel's group of pictures, as a person zapping would be.
  g_timeout_add(guint(g_random_int_range(300, 1300)), next_zap, z);
}

void close_pipeline(Zapper* z) {
  if (!z->play) return;
  gst_element_set_state(z->play, GST_STATE_NULL);
  gst_object_unref(z->play);
  z->play = nullptr;
}

void zap(Zapper* z) {
  close_pipeline(z);
  z->play = gst_element_factory_make("playbin", nullptr);
  const std::string& uri = z->uris[size_t(z->done + 1) % z->uris.size()];
  g_object_set(z->play, "uri", uri.c_str(), "video-sink", z->sink, nullptr);
  z->frame_handler = g_signal_connect(z->sink, "new-frame", G_CALLBACK(on_new_frame), z);
  std::printf("open %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  std::fflush(stdout);
  gst_element_set_state(z->play, GST_STATE_PLAYING);
}

}  // namespace

int main(int argc, char** argv) {
  if (clutter_gst_init(&argc, &argv) != CLUTTER_INIT_SUCCESS || argc < 3) {
    std::fprintf(stderr, "usage: %s ZAPS URI...\n", argv[0]);
    return 2;
  }
  Zapper z;
  z.zaps = std::atoi(argv[1]);
  for (int i = 2; i < argc; i++) z.uris.push_back(argv[i]);
  ClutterActor* stage = clutter_stage_new();
  clutter_actor_set_size(stage, 1600, 900);
  z.actor = clutter_actor_new();
  clutter_actor_set_size(z.actor, 1600, 900);
  clutter_actor_add_child(stage, z.actor);
  // One content and sink for every pipeline, as on the player's main actor.
  z.sink = clutter_gst_video_sink_new();
  gst_object_ref_sink(z.sink);
  ClutterContent* content = clutter_gst_content_new_with_sink(z.sink);
  clutter_actor_set_content(z.actor, content);
  clutter_actor_show(stage);
  z.loop = g_main_loop_new(nullptr, FALSE);
  // The first channel plays before the first zap is timed, as the player's start-up channel.
  z.done = -1;
  zap(&z);
  g_main_loop_run(z.loop);
  close_pipeline(&z);
  g_main_loop_unref(z.loop);
  g_object_unref(content);
  gst_object_unref(z.sink);
  clutter_actor_destroy(stage);
  return 0;
}
