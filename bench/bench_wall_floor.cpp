// The big wall's floor: the scene graph alone, a window whose grid holds one plain actor per
// entry (each tile's size, position and scale, appended as the player appends them), shown
// scaled to fit like the player's start-up view, and closed by Escape. Run by tilu-bench under
// its display.
//
//   tilu-bench-wall-floor ENTRIES
#include <clutter/clutter.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr float kCell = 500;
constexpr const char* kTitle = "Tiluplay floor";

gboolean on_key(ClutterActor* stage, ClutterEvent* event, gpointer) {
  if (clutter_event_get_key_symbol(event) == CLUTTER_KEY_Escape) clutter_actor_destroy(stage);
  return CLUTTER_EVENT_STOP;
}

}  // namespace

int main(int argc, char** argv) {
  if (clutter_init(&argc, &argv) != CLUTTER_INIT_SUCCESS || argc != 2 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: %s ENTRIES\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  int columns = 1;
  while (columns * columns < count) columns++;
  const int rows = (count - 1) / columns + 1;

  ClutterActor* stage = clutter_stage_new();
  clutter_stage_set_title(CLUTTER_STAGE(stage), kTitle);
  g_signal_connect(stage, "destroy", G_CALLBACK(clutter_main_quit), nullptr);
  g_signal_connect(stage, "key-press-event", G_CALLBACK(on_key), nullptr);
  ClutterActor* grid = clutter_actor_new();
  clutter_actor_add_child(stage, grid);
  clutter_actor_set_size(grid, columns * kCell, rows * kCell);
  for (int i = 0; i < count; i++) {
    ClutterActor* tile = clutter_actor_new();
    clutter_actor_insert_child_above(grid, tile, nullptr);
    clutter_actor_set_position(tile, kCell * float(i % columns), kCell * float(i / columns));
    clutter_actor_set_size(tile, kCell, kCell);
    clutter_actor_set_pivot_point(tile, 0.5f, 0.5f);
    clutter_actor_set_scale(tile, 0.97, 0.97);
  }
  float width = 0, height = 0;
  clutter_actor_get_size(stage, &width, &height);
  const double scale = std::min(width, height) / (columns * kCell);
  clutter_actor_set_scale(grid, scale, scale);
  clutter_actor_show(stage);
  clutter_main();
  return 0;
}
