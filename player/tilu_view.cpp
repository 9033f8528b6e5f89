// The view: the 16:9 area of the stage, and the grid actor's scale and position that show
// zoom x zoom tiles of the grid in it. The arithmetic lives in tilu_geometry.cpp.
#include "tilu_geometry.h"
#include "tilu_player.h"

void on_allocation_changed(ClutterActor* actor, const ClutterActorBox* box, ClutterAllocationFlags flags,
                           gpointer user_data) {
  auto* player = static_cast<TiluPlayer*>(user_data);
  g_debug("on_allocation_changed event x1(%f) y1(%f) x2(%f) y2(%f) flags(%d)", box->x1, box->y1, box->x2, box->y2,
          static_cast<int>(flags));

  gfloat width = 0;
  gfloat height = 0;
  clutter_actor_get_size(actor, &width, &height);
  const TiluViewArea area = tilu_view_area(width, height);
  player->stage_width = width;
  player->stage_height = height;
  player->view_x = area.x;
  player->view_y = area.y;
  player->view_width = area.width;
  player->view_height = area.height;

  _tilu_update_view(player);
  g_debug("new_x(%f) new_y(%f) new_width(%f) new_height(%f)", player->view_x, player->view_y, player->view_width,
          player->view_height);
}

namespace {

// Shows the caption layer only while the grid is drawn large enough to read it, at the scale
// it shows now and at the one it moves to, so that no animated zoom draws thousands of
// unreadable captions on its way. The end of the move decides again.
void _tilu_update_caption_readability(TiluPlayer* player, gdouble target_scale_x, gdouble target_scale_y) {
  if (!player->grid_actor || !player->titles_actor) return;  // not built yet, or released
  gdouble scale_x = 0;
  gdouble scale_y = 0;
  clutter_actor_get_scale(player->grid_actor, &scale_x, &scale_y);
  const bool readable =
      tilu_captions_readable(scale_x, scale_y) && tilu_captions_readable(target_scale_x, target_scale_y);
  if (readable == bool(clutter_actor_is_visible(player->titles_actor))) return;
  if (readable) {
    tilu_scene_build_captions(player);
    clutter_actor_show(player->titles_actor);
  } else {
    clutter_actor_hide(player->titles_actor);
  }
}

}  // namespace

void on_grid_transitions_completed(ClutterActor* grid, gpointer user_data) {
  auto* player = static_cast<TiluPlayer*>(user_data);
  gdouble scale_x = 0;
  gdouble scale_y = 0;
  clutter_actor_get_scale(grid, &scale_x, &scale_y);
  _tilu_update_caption_readability(player, scale_x, scale_y);
}

int _tilu_update_view(TiluPlayer* player) {
  g_assert(player->zoom >= 1);
  const TiluGridPlacement placement = tilu_grid_placement(player);
  g_debug("ra_x(%f) ra_y(%f) ra_scale_x(%f) ra_scale_y(%f)", placement.x, placement.y, placement.scale_x,
          placement.scale_y);

  // The grid actor's base easing state animates both changes from wherever it is now.
  clutter_actor_set_scale(player->grid_actor, placement.scale_x, placement.scale_y);
  clutter_actor_set_position(player->grid_actor, placement.x, placement.y);
  _tilu_set_remove_on_complete(player->grid_actor, "position");
  _tilu_set_remove_on_complete(player->grid_actor, "scale-x");
  _tilu_set_remove_on_complete(player->grid_actor, "scale-y");
  _tilu_update_caption_readability(player, placement.scale_x, placement.scale_y);

  // The main actor has no easing of its own: this takes effect at once.
  const gdouble main_scale = tilu_main_actor_scale(player->zoom);
  clutter_actor_set_scale(player->main_actor, main_scale, main_scale);
  return 0;
}

int _tilu_center_on_focus(TiluPlayer* player) {
  tilu_center_on_focus(player, tilu_grid_shape(player));
  return 0;
}

int _tilu_is_focus_visible(TiluPlayer* player) {
  return tilu_is_focus_visible(player, tilu_grid_shape(player)) ? 1 : 0;
}
