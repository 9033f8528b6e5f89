// The player record and the window's actor tree, built in-process on an Xvfb of the test's own.
#include <clutter-gst/clutter-gst.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "test_env.h"
#include "tilu_player.h"

namespace {

// Builds a playlist of count entries, each with caption1 "-1", caption2 "Channel i" and a URI made
// by putting the entry index i into uri_format. The arrays are zero-filled by g_new0 before they
// are written, and the returned pointer owns the record.
TiluPlaylistPtr make_playlist(int count, const char* uri_format = "udp://239.1.1.%d:5000") {
  TiluPlaylistPtr playlist(g_new0(TiluPlaylist, 1));
  playlist->count = count;
  playlist->caption1 = g_new0(gchar*, count);
  playlist->caption2 = g_new0(gchar*, count);
  playlist->uri = g_new0(gchar*, count);
  for (int i = 0; i < count; i++) {
    playlist->caption1[i] = g_strdup_printf("-1");
    playlist->caption2[i] = g_strdup_printf("Channel %d", i);
    playlist->uri[i] = g_strdup_printf(uri_format, i);
  }
  return playlist;
}

// clutter_actor_get_children returns a new list that does not own the actors, so only the list
// cells are freed here. The vector keeps the paint order, bottom child first.
std::vector<ClutterActor*> children_of(ClutterActor* actor) {
  GList* list = clutter_actor_get_children(actor);
  std::vector<ClutterActor*> out;
  for (GList* l = list; l; l = l->next) out.push_back(CLUTTER_ACTOR(l->data));
  g_list_free(list);
  return out;
}

// The defaulted operator== lets a test compare a whole vector of bindings against an expected list
// in one EXPECT_EQ.
struct Binding {
  ClutterActor* source;
  ClutterBindCoordinate coordinate;
  float offset;
  bool operator==(const Binding&) const = default;
};

// Collects only the bind constraints, in the order the actor holds them, and skips any other kind
// of constraint. The expected lists in the tests therefore also give the order in which the scene
// adds them.
std::vector<Binding> bindings_of(ClutterActor* actor) {
  GList* list = clutter_actor_get_constraints(actor);
  std::vector<Binding> out;
  for (GList* l = list; l; l = l->next) {
    if (!CLUTTER_IS_BIND_CONSTRAINT(l->data)) continue;
    auto* bind = CLUTTER_BIND_CONSTRAINT(l->data);
    out.push_back({clutter_bind_constraint_get_source(bind), clutter_bind_constraint_get_coordinate(bind),
                   clutter_bind_constraint_get_offset(bind)});
  }
  g_list_free(list);
  return out;
}

// Checks that the pivot sits at the actor's centre (0.5, 0.5), so the scale shrinks or grows the
// actor around its middle, and that both axes use the same factor.
void expect_centered_scale(ClutterActor* actor, float scale, const std::string& what) {
  gfloat px = 0, py = 0;
  clutter_actor_get_pivot_point(actor, &px, &py);
  EXPECT_EQ(px, 0.5f) << what;
  EXPECT_EQ(py, 0.5f) << what;
  gdouble sx = 0, sy = 0;
  clutter_actor_get_scale(actor, &sx, &sy);
  EXPECT_EQ(sx, double(scale)) << what;
  EXPECT_EQ(sy, double(scale)) << what;
}

// Compares the actor's position and size exactly, with no tolerance. The expected values are
// multiples of 500 and can be represented exactly as floats.
void expect_geometry(ClutterActor* actor, float x, float y, float w, float h, const std::string& what) {
  gfloat ax, ay, aw, ah;
  clutter_actor_get_position(actor, &ax, &ay);
  clutter_actor_get_size(actor, &aw, &ah);
  EXPECT_EQ(ax, x) << what;
  EXPECT_EQ(ay, y) << what;
  EXPECT_EQ(aw, w) << what;
  EXPECT_EQ(ah, h) << what;
}

void expect_color(const ClutterColor& c, guint8 r, guint8 g, guint8 b, guint8 a, const std::string& what) {
  EXPECT_EQ(c.red, r) << what;
  EXPECT_EQ(c.green, g) << what;
  EXPECT_EQ(c.blue, b) << what;
  EXPECT_EQ(c.alpha, a) << what;
}

// A white text on one black background attribute over its whole text.
void expect_text_style(ClutterActor* actor, const char* font, const std::string& what) {
  // Each EXPECT below names the actor through what, so a failure in a loop shows which caption or
  // text it came from.
  ClutterText* text = CLUTTER_TEXT(actor);
  EXPECT_STREQ(clutter_text_get_font_name(text), font) << what;
  ClutterColor color;
  clutter_text_get_color(text, &color);
  expect_color(color, 255, 255, 255, 255, what);
  // An ASSERT failing here returns from this helper only; the calling test goes on.
  PangoAttrList* list = clutter_text_get_attributes(text);
  ASSERT_NE(list, nullptr) << what;
  GSList* attributes = pango_attr_list_get_attributes(list);
  // Exactly one attribute is allowed, so a second style or a duplicate background fails the check.
  ASSERT_EQ(g_slist_length(attributes), 1u) << what;
  auto* attribute = static_cast<PangoAttribute*>(attributes->data);
  EXPECT_EQ(attribute->klass->type, PANGO_ATTR_BACKGROUND) << what;
  EXPECT_EQ(attribute->start_index, 0u) << what;
  // PANGO_ATTR_INDEX_TO_TEXT_END as the end index, with start 0, means the background covers the
  // whole text whatever its length.
  EXPECT_EQ(attribute->end_index, guint(PANGO_ATTR_INDEX_TO_TEXT_END)) << what;
  const PangoColor& bg = reinterpret_cast<PangoAttrColor*>(attribute)->color;
  // OR-ing the three channels is zero only when every channel is zero, that is, when the
  // background is black.
  EXPECT_EQ(bg.red | bg.green | bg.blue, 0) << what;
  // pango_attr_list_get_attributes hands back copies, so each attribute is destroyed along with
  // the list.
  g_slist_free_full(attributes, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
}

ClutterActorBox allocation_of(ClutterActor* actor) {
  ClutterActorBox box;
  clutter_actor_get_allocation_box(actor, &box);  // lays the stage out first when needed
  return box;
}

class SceneTest : public testing::Test {
 protected:
  // tilu_options is global and shared by every test, so it is reset before each one. The URI
  // string is freed first because the reset would otherwise drop its pointer and leak it.
  void SetUp() override {
    g_free(tilu_options.proxy_uri);
    tilu_options = TiluOptions{};
  }
  void TearDown() override {
    // Releases whatever the test left behind. Tests that already released the record rely on a
    // second release doing nothing.
    tilu_player_release(&player_);
    g_free(tilu_options.proxy_uri);
    tilu_options = TiluOptions{};
  }
  // Initialises the record from a fresh playlist, then builds the actors; the scene needs the
  // record filled in first.
  void build(int count) {
    tilu_player_init(&player_, make_playlist(count));
    tilu_scene_build(&player_);
  }
  // Finds the stage through the grid's parent chain, because the record keeps no field for it.
  ClutterActor* stage() { return clutter_actor_get_stage(player_.grid_actor); }

  TiluPlayer player_{};
};

struct InitCase {
  int count;
  // The expectations below agree with columns being the rounded-up square root of count when
  // per_row is 0. For example, 10 entries give 4 columns and 3 rows, and 200 give 15 columns and
  // 14 rows. A nonzero per_row is kept as it is, so 17 entries at 4 per row take 5 rows.
  int per_row;  // option value; 0 = computed
  int jobs;
  int columns, rows;
  // The expected scan_jobs is the smaller of jobs and count. For example, 3 entries with 4 jobs
  // give 3, and 0 jobs stay 0.
  int scan_jobs;
};

TEST_F(SceneTest, InitFillsTheRecord) {
  const InitCase cases[] = {
      {5, 0, 1, 3, 2, 1}, {4, 0, 1, 2, 2, 1},  {1, 0, 1, 1, 1, 1},  {5, 10, 1, 10, 1, 1},   {7, 0, 1, 3, 3, 1},
      {3, 0, 4, 2, 2, 3}, {10, 0, 0, 4, 3, 0}, {2, 1, 2, 1, 2, 2}, {200, 0, 8, 15, 14, 8}, {17, 4, 1, 4, 5, 1},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", per row " + std::to_string(c.per_row));
    // Each case resets the options itself, because init writes the computed column count back into
    // tilu_options.num_vid_per_row.
    tilu_options = TiluOptions{};
    tilu_options.num_vid_per_row = c.per_row;
    tilu_options.scan_num_jobs = c.jobs;
    TiluPlayer player{};
    tilu_player_init(&player, make_playlist(c.count));
    EXPECT_EQ(tilu_options.num_vid_per_row, c.columns);
    EXPECT_EQ(player.num_rows, c.rows);
    EXPECT_EQ(player.zoom, c.columns);
    // Both centre coordinates come from the column count, not the row count. For 3 columns the
    // view starts centred at (1.0, 1.0).
    EXPECT_EQ(player.center_x, (c.columns - 1) * 0.5f);
    EXPECT_EQ(player.center_y, (c.columns - 1) * 0.5f);
    EXPECT_EQ(player.scan_jobs, c.scan_jobs);
    EXPECT_EQ(player.tiles.size(), size_t(c.count));
    // Actors and caption texts are not made at init; the vectors only reserve one empty slot per
    // entry.
    EXPECT_EQ(player.tile_actors, std::vector<ClutterActor*>(c.count, nullptr));
    EXPECT_EQ(player.title_texts, std::vector<ClutterActor*>(c.count, nullptr));
    EXPECT_EQ(player.scan_gsts.size(), size_t(c.count));
    EXPECT_EQ(player.scan_timeout_ids, std::vector<guint>(c.count, 0));
    for (int i = 0; i < c.count; i++) {
      EXPECT_EQ(player.tiles[i].player, &player);
      EXPECT_EQ(player.tiles[i].vid_idx, i);
      // Each tile record has its back pointer and index right after init, but no actor or content
      // until the scene is built.
      EXPECT_FALSE(player.tiles[i].actor || player.tiles[i].content);
    }
    EXPECT_EQ(player.main_tile.player, &player);
    // The main tile uses -1 as its index, which no playlist entry has.
    EXPECT_EQ(player.main_tile.vid_idx, -1);
    // Fields no start-up step sets stay zero.
    EXPECT_EQ(player.vid_idx, 0);
    EXPECT_EQ(player.next_scan_idx, 0);
    EXPECT_EQ(player.num_scanning, 0);
    EXPECT_EQ(player.text_timeout_id, 0u);
    EXPECT_FALSE(player.main_shown);
    EXPECT_FALSE(player.main_gst);
    EXPECT_EQ(player.view_width + player.view_height + player.view_x + player.view_y, 0.0f);
    EXPECT_EQ(player.saved_zoom, 0);
    EXPECT_EQ(player.saved_center_x + player.saved_center_y, 0.0f);
  }
}

TEST_F(SceneTest, InitTakesSoundAndTextMode) {
  struct {
    gboolean no_text, show_debug;
    gint32 mode;
  } cases[] = {{FALSE, FALSE, TILU_TEXT_MAIN_ONLY},
               {TRUE, FALSE, TILU_TEXT_NONE},
               {FALSE, TRUE, TILU_TEXT_MAIN_DEBUG},
               {TRUE, TRUE, TILU_TEXT_MAIN_DEBUG}};
  for (const auto& c : cases) {
    tilu_options = TiluOptions{};
    tilu_options.no_text = c.no_text;
    tilu_options.show_debug = c.show_debug;
    // Volume and mute are copied from the options unchanged, whatever the text mode.
    tilu_options.volume = 0.75;
    tilu_options.mute = TRUE;
    TiluPlayer player{};
    tilu_player_init(&player, make_playlist(2));
    EXPECT_EQ(player.text_mode, c.mode) << c.no_text << c.show_debug;
    EXPECT_EQ(player.volume, 0.75);
    EXPECT_TRUE(player.mute);
  }
}

TEST_F(SceneTest, StageWindowAndHandlers) {
  build(3);
  ClutterActor* s = stage();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(clutter_actor_get_parent(player_.grid_actor), s);
  EXPECT_STREQ(clutter_stage_get_title(CLUTTER_STAGE(s)), "Tiluplay 0.8");
  ClutterColor color;
  clutter_actor_get_background_color(s, &color);
  expect_color(color, 0, 0, 0, 255, "stage");
  EXPECT_TRUE(clutter_stage_get_user_resizable(CLUTTER_STAGE(s)));
  // The grid is the stage's only child, so every other actor in the scene hangs below it.
  EXPECT_EQ(children_of(s), std::vector<ClutterActor*>{player_.grid_actor});

  struct {
    const char* signal;
    gpointer handler;
  } handlers[] = {{"destroy", (gpointer)on_destroy},
                  {"key-press-event", (gpointer)on_key_press},
                  {"allocation-changed", (gpointer)on_allocation_changed}};
  for (const auto& h : handlers) {
    guint id = g_signal_lookup(h.signal, CLUTTER_TYPE_ACTOR);
    ASSERT_NE(id, 0u) << h.signal;
    // Matching on signal id, function and data together finds only a handler connected with this
    // record as its user data. A handler connected to another player would not count.
    auto mask = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
    EXPECT_NE(g_signal_handler_find(s, mask, id, 0, nullptr, h.handler, &player_), 0u) << h.signal;
  }

  // Construction is not animated; what moves the grid later is.
  EXPECT_EQ(clutter_actor_get_easing_mode(player_.grid_actor), CLUTTER_EASE_OUT_CUBIC);
  EXPECT_EQ(clutter_actor_get_easing_duration(player_.grid_actor), 300u);
  // No position or size transition exists right after the build, so setting up the grid did not
  // start an animation.
  EXPECT_EQ(clutter_actor_get_transition(player_.grid_actor, "position"), nullptr);
  EXPECT_EQ(clutter_actor_get_transition(player_.grid_actor, "size"), nullptr);
}

TEST_F(SceneTest, EasingFollowsAnimationDuration) {
  // An animation duration of 0 becomes an easing duration of 0, so later moves of the grid take
  // effect at once.
  tilu_options.ani_duration = 0;
  build(1);
  EXPECT_EQ(clutter_actor_get_easing_duration(player_.grid_actor), 0u);
}

struct GridCase {
  int count;
  int per_row;
};

// Lets gtest print a failing case as readable text instead of raw bytes.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.count << " entries, " << c.per_row << " per row"; }

class GridGeometry : public SceneTest, public testing::WithParamInterface<GridCase> {};

TEST_P(GridGeometry, ActorTree) {
  const GridCase c = GetParam();
  tilu_options.num_vid_per_row = c.per_row;
  build(c.count);
  // Read after build, because init replaces a per_row of 0 with the computed column count.
  const int n = tilu_options.num_vid_per_row;
  // Every cell is 500 units square. For example, 7 entries in 3 columns and 3 rows make a grid of
  // 1500 by 1500.
  const float grid_w = n * 500.0f, grid_h = player_.num_rows * 500.0f;

  expect_geometry(player_.grid_actor, 0, 0, grid_w, grid_h, "grid");

  // Paint order, bottom to top.
  std::vector<ClutterActor*> expected_children = {player_.focus_actor};
  for (ClutterActor* tile : player_.tile_actors) expected_children.push_back(tile);
  // The main video, the caption layer and the info text come after every tile, so they are painted
  // above all the tiles.
  expected_children.insert(expected_children.end(), {player_.main_actor, player_.titles_actor, player_.info_text});
  EXPECT_EQ(children_of(player_.grid_actor), expected_children);

  expect_geometry(player_.focus_actor, 0, 0, 500, 500, "focus");
  // The focus frame is scaled up to 1.03 while tiles are scaled down to 0.97, so a yellow rim
  // shows around the focused cell.
  expect_centered_scale(player_.focus_actor, 1.03f, "focus");
  ClutterColor color;
  clutter_actor_get_background_color(player_.focus_actor, &color);
  expect_color(color, 255, 255, 0, 255, "focus");

  ASSERT_EQ(player_.tile_actors.size(), size_t(c.count));
  for (int i = 0; i < c.count; i++) {
    const std::string what = "tile " + std::to_string(i);
    ClutterActor* tile = player_.tile_actors[i];
    EXPECT_EQ(player_.tiles[i].actor.get(), tile) << what;
    EXPECT_EQ(player_.tiles[i].vid_idx, i) << what;
    EXPECT_EQ(player_.tiles[i].player, &player_) << what;
    EXPECT_EQ(player_.tiles[i].content.get(), nullptr) << what;
    // A count of 2 means the tile is held by its parent and by the record, and by nothing else.
    EXPECT_EQ(G_OBJECT(tile)->ref_count, 2u) << what << ": the parent's and the record's";
    // Tile i sits at column i % n and row i / n. For example, with n = 3, tile 4 lands at (500,
    // 500).
    expect_geometry(tile, 500.0f * (i % n), 500.0f * (i / n), 500, 500, what);
    expect_centered_scale(tile, 0.97f, what);
    // Tiles start fully transparent.
    EXPECT_EQ(clutter_actor_get_opacity(tile), 0) << what;
  }

  // The captions come when the layer is first shown, each bound to its tile; once only.
  EXPECT_EQ(player_.title_texts, std::vector<ClutterActor*>(c.count, nullptr));
  EXPECT_EQ(clutter_actor_get_n_children(player_.titles_actor), 0);
  tilu_scene_build_captions(&player_);
  // The second call must add nothing, so the children still match title_texts one for one.
  tilu_scene_build_captions(&player_);
  EXPECT_EQ(children_of(player_.titles_actor), player_.title_texts);
  for (int i = 0; i < c.count; i++) {
    const std::string what = "caption " + std::to_string(i);
    ClutterActor* tile = player_.tile_actors[i];
    ClutterActor* title = player_.title_texts[i];
    EXPECT_EQ(clutter_actor_get_parent(title), player_.titles_actor) << what;
    // The caption text is caption1, a newline, then caption2.
    EXPECT_EQ(std::string(clutter_text_get_text(CLUTTER_TEXT(title))), "-1\nChannel " + std::to_string(i)) << what;
    expect_text_style(title, "Monospace Bold 50", what);
    EXPECT_EQ(bindings_of(title), (std::vector<Binding>{{tile, CLUTTER_BIND_ALL, 0}})) << what;
    expect_centered_scale(title, 0.97f, what);
  }

  EXPECT_EQ(player_.main_tile.actor.get(), player_.main_actor);
  EXPECT_EQ(player_.main_tile.vid_idx, -1);
  // As with the tiles, 2 references: the grid's and the main tile record's.
  EXPECT_EQ(G_OBJECT(player_.main_actor)->ref_count, 2u);
  EXPECT_EQ(clutter_actor_get_opacity(player_.main_actor), 255);
  // The main video takes all of the focus frame's geometry, so it follows the frame wherever the
  // frame moves.
  EXPECT_EQ(bindings_of(player_.main_actor), (std::vector<Binding>{{player_.focus_actor, CLUTTER_BIND_ALL, 0}}));
  expect_centered_scale(player_.main_actor, 0.97f, "main");

  expect_geometry(player_.titles_actor, 0, 0, grid_w, grid_h, "titles");

  ClutterText* info = CLUTTER_TEXT(player_.info_text);
  EXPECT_TRUE(clutter_text_get_line_wrap(info));
  expect_text_style(player_.info_text, "Monospace Bold 10", "info");
  // The info text takes the main video's size and x position, and its y position offset by 166.
  EXPECT_EQ(bindings_of(player_.info_text), (std::vector<Binding>{{player_.main_actor, CLUTTER_BIND_SIZE, 0},
                                                                  {player_.main_actor, CLUTTER_BIND_X, 0},
                                                                  {player_.main_actor, CLUTTER_BIND_Y, 166}}));
  expect_centered_scale(player_.info_text, 0.97f, "info");
}

INSTANTIATE_TEST_SUITE_P(Sizes, GridGeometry,
                         testing::Values(GridCase{1, 0}, GridCase{2, 0}, GridCase{5, 0}, GridCase{7, 0},
                                         GridCase{16, 0}, GridCase{5, 10}, GridCase{6, 1}, GridCase{7, 2}),
                         [](const testing::TestParamInfo<GridCase>& info) {
                           // Builds test names such as 5_entries_0_per_row; the names must be
                           // unique and contain only identifier characters.
                           return std::to_string(info.param.count) + "_entries_" +
                                  std::to_string(info.param.per_row) + "_per_row";
                         });

TEST_F(SceneTest, SevenEntriesInThreeRows) {
  build(7);
  EXPECT_EQ(tilu_options.num_vid_per_row, 3);
  expect_geometry(player_.grid_actor, 0, 0, 1500, 1500, "grid");
  // With 7 entries the grid is 3 columns wide, so tile 4 is at row 1, column 1, and tile 6 starts
  // row 2.
  expect_geometry(player_.tile_actors[4], 500, 500, 500, 500, "tile 4");
  expect_geometry(player_.tile_actors[6], 0, 1000, 500, 500, "tile 6");
}

// The captions are made when the view first shows them large enough to read: a wall too dense
// to read them never pays for tens of thousands of text actors, at start-up or at quitting.
TEST_F(SceneTest, CaptionsAreMadeWhenTheViewFirstShowsThem) {
  // With a duration of 0 the scale is applied immediately, with no transition still running when
  // the visibility is checked.
  tilu_options.ani_duration = 0;  // the grid takes each scale at once
  build(2500);                    // 50 across
  player_.view_width = 1600;
  player_.view_height = 900;
  // The record's zoom starts at the column count, 50. The 1600-wide view over 50 columns gives the
  // 32-pixel cells named in the failure message below, too small for captions to be made.
  _tilu_update_view(&player_);
  EXPECT_FALSE(clutter_actor_is_visible(player_.titles_actor));
  EXPECT_EQ(player_.title_texts[0], nullptr) << "made for cells of 32 pixels";
  EXPECT_EQ(clutter_actor_get_n_children(player_.titles_actor), 0);

  // Lowering zoom from 50 to 5 makes each cell ten times larger, which must make the layer visible
  // and create all 2500 captions in order.
  player_.zoom = 5;
  _tilu_update_view(&player_);
  EXPECT_TRUE(clutter_actor_is_visible(player_.titles_actor));
  EXPECT_EQ(children_of(player_.titles_actor), player_.title_texts);
  ASSERT_NE(player_.title_texts[2499], nullptr);
  EXPECT_EQ(std::string(clutter_text_get_text(CLUTTER_TEXT(player_.title_texts[2499]))), "-1\nChannel 2499");
}

// What the bind constraints do once the stage is laid out: the main video covers the focused
// cell wherever the frame goes, the info text sits 166 units below its top, captions on tiles.
TEST_F(SceneTest, BoundActorsFollowTheirSources) {
  // 6 entries give a 3-column grid.
  build(6);
  tilu_scene_build_captions(&player_);
  clutter_actor_show(stage());
  // At 3 columns, (1000, 500) is column 2 of row 1, which is cell 1 * 3 + 2 = 5.
  clutter_actor_set_position(player_.focus_actor, 1000, 500);  // the cell of entry 5
  // Reading the allocation makes the stage lay itself out, so the bind constraints have already
  // been applied to the boxes compared below.
  ClutterActorBox focus = allocation_of(player_.focus_actor);
  ClutterActorBox main = allocation_of(player_.main_actor);
  EXPECT_TRUE(clutter_actor_box_equal(&focus, &main));
  EXPECT_EQ(main.x1, 1000);
  EXPECT_EQ(main.y1, 500);
  ClutterActorBox info = allocation_of(player_.info_text);
  EXPECT_EQ(info.x1, main.x1);
  EXPECT_EQ(info.y1, main.y1 + 166);
  EXPECT_EQ(info.x2 - info.x1, main.x2 - main.x1);
  EXPECT_EQ(info.y2 - info.y1, main.y2 - main.y1);
  for (int i = 0; i < 6; i++) {
    ClutterActorBox tile = allocation_of(player_.tile_actors[i]);
    ClutterActorBox title = allocation_of(player_.title_texts[i]);
    EXPECT_TRUE(clutter_actor_box_equal(&tile, &title)) << i;
  }
}

TEST_F(SceneTest, CaptionsThatAreNotUtf8AreShownRepaired) {
  // Captions with invalid bytes in them are written over the generated ones before init takes the
  // playlist.
  TiluPlaylistPtr playlist = make_playlist(2);
  g_free(playlist->caption1[0]);
  playlist->caption1[0] = g_strdup("News \xff\xfe");
  g_free(playlist->caption2[1]);
  playlist->caption2[1] = g_strdup("cut \xe2\x82");  // a truncated three-byte sequence at the end
  tilu_player_init(&player_, std::move(playlist));
  tilu_scene_build(&player_);
  tilu_scene_build_captions(&player_);
  for (ClutterActor* title : player_.title_texts) {
    const char* text = clutter_text_get_text(CLUTTER_TEXT(title));
    // Every caption must reach the text actor as valid UTF-8, whatever bytes the playlist held.
    EXPECT_TRUE(g_utf8_validate(text, -1, nullptr)) << text;
  }
  // Only the valid prefix of each caption is checked; what replaces the invalid bytes is left
  // open.
  EXPECT_TRUE(g_str_has_prefix(clutter_text_get_text(CLUTTER_TEXT(player_.title_texts[0])), "News "));
  EXPECT_TRUE(g_str_has_prefix(clutter_text_get_text(CLUTTER_TEXT(player_.title_texts[1])), "-1\ncut "));
}

// The first open hands over the content's creation reference; later opens pass none.
TEST_F(SceneTest, StoreContentAdoptsOnlyTheFirstContent) {
  build(2);
  // A new content starts with one reference, its creation reference; setting it on the actor adds
  // a second.
  ClutterContent* content = CLUTTER_CONTENT(clutter_gst_content_new());  // what a first open creates
  clutter_actor_set_content(player_.main_actor, content);
  // The weak pointer sets content to null once the object is finalized, which the last check
  // relies on.
  g_object_add_weak_pointer(G_OBJECT(content), reinterpret_cast<gpointer*>(&content));
  tilu_tile_store_content(&player_.main_tile);
  EXPECT_EQ(player_.main_tile.content.get(), content);
  // Storing again must neither take nor add a reference, so the count stays at the actor's plus
  // the record's.
  tilu_tile_store_content(&player_.main_tile);
  EXPECT_EQ(G_OBJECT(content)->ref_count, 2u) << "the actor's and the record's";
  tilu_tile_store_content(&player_.tiles[1]);
  EXPECT_EQ(player_.tiles[1].content.get(), nullptr) << "an actor without content";
  // Releasing the scene drops both references, the actor's with the actor and the record's, so the
  // object is finalized.
  tilu_player_release(&player_);
  EXPECT_EQ(content, nullptr) << "released with the scene";
}

// Records pointers to objects and then sets each one to null as its object is finalized.
struct Watched {
  std::vector<gpointer> pointers;
  void watch(gpointer object) {
    pointers.push_back(object);
  }
  // Call this only after the last watch. The weak pointers point at the vector's own slots, and a
  // push_back after this could move those slots.
  void arm() {
    for (gpointer& p : pointers) g_object_add_weak_pointer(G_OBJECT(p), &p);
  }
  // True only once every watched object has been finalized.
  bool all_gone() const {
    for (gpointer p : pointers)
      if (p) return false;
    return true;
  }
};

void watch_scene(TiluPlayer* player, Watched* w) {
  w->watch(clutter_actor_get_stage(player->grid_actor));
  w->watch(player->grid_actor);
  w->watch(player->main_actor);
  w->watch(player->info_text);
  for (ClutterActor* a : player->tile_actors) w->watch(a);
  // Captions that were never built have null slots and are skipped.
  for (ClutterActor* a : player->title_texts)
    if (a) w->watch(a);
  w->arm();
}

// Stands in for a pending text timeout. It fails the test if it ever runs, that is, if the release
// left the source in place.
gboolean never_called(gpointer) {
  ADD_FAILURE() << "a timeout outlived the scene";
  return G_SOURCE_REMOVE;
}

// Runs the main loop until something quits it; a loop that does not end within 10 s fails.
void run_main_loop_until_quit() {
  // The guard quits the loop itself after 10 s, so a handler that never ends the loop turns into a
  // failure instead of a hung test.
  guint guard = g_timeout_add_seconds(
      10,
      [](gpointer) -> gboolean {
        ADD_FAILURE() << "the main loop did not end";
        clutter_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  clutter_main();
  g_source_remove(guard);
}

// Checks the record after a release: playlist and pipeline gone, every per-entry vector empty, the
// main tile's actor and content dropped, and no text timeout id left.
void expect_released(const TiluPlayer& player) {
  EXPECT_FALSE(player.playlist);
  EXPECT_FALSE(player.main_gst);
  EXPECT_TRUE(player.tiles.empty() && player.tile_actors.empty() && player.title_texts.empty());
  EXPECT_TRUE(player.scan_gsts.empty() && player.scan_timeout_ids.empty());
  EXPECT_FALSE(player.main_tile.actor || player.main_tile.content);
  EXPECT_EQ(player.text_timeout_id, 0u);
}

// Closing the window and Escape both destroy the stage; everything goes with it.
TEST_F(SceneTest, DestroyingTheStageReleasesEverything) {
  build(5);
  tilu_scene_build_captions(&player_);
  Watched watched;
  watch_scene(&player_, &watched);
  // The timeout lasts 60 s, far longer than the test, so it can disappear only by being removed
  // during the release.
  guint timeout = player_.text_timeout_id = g_timeout_add(60000, never_called, nullptr);
  // Destroying the stage alone must release the record; the test calls no release function before
  // checking.
  clutter_actor_destroy(stage());
  expect_released(player_);
  EXPECT_TRUE(watched.all_gone());
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timeout), nullptr) << "text-info timeout left pending";
}

// Provider playlists have tens of thousands of entries. Adding each actor used to walk all its
// siblings, which made the build quadratic (20 000 entries: over 40 s here, minutes under the
// sanitizers); and once the captions had been laid out, the release of each caption's text
// context searched those of all the others, so quitting a zoomed-in wall of 40 000 took over a
// minute. Building and quitting the way the window does (the stage destroyed, its children
// first) must grow like the entry count, captions laid out or not: four times the entries may
// cost at most eight times as much. Counted in this thread's CPU time, the better of two runs,
// so that other work on a busy machine does not count.
TEST_F(SceneTest, LargeWallBuildsAndQuitsInLinearTime) {
  // Counts this thread's CPU time, so waiting, and work done by other threads or processes, is
  // left out.
  auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  struct Cost {
    // Each field starts high so the first run's time always replaces it in the std::min below.
    double build = 1e9, quit = 1e9;
  };
  auto measure = [&](int count, bool captions_laid_out) {
    Cost best;
    for (int run = 0; run < 2; run++) {
      // Resets the record before each run; the destroy at the end of the run before has already
      // released the previous one.
      player_ = TiluPlayer{};
      tilu_options = TiluOptions{};
      const double start = cpu_seconds();
      build(count);
      if (captions_laid_out) tilu_scene_build_captions(&player_);
      const double built = cpu_seconds();
      EXPECT_EQ(clutter_actor_get_n_children(player_.titles_actor), captions_laid_out ? count : 0);
      // The main video directly follows the last tile, which confirms that the tiles were added in
      // order even for thousands of entries.
      EXPECT_EQ(clutter_actor_get_previous_sibling(player_.main_actor), player_.tile_actors[count - 1]);
      if (captions_laid_out) {
        EXPECT_EQ(clutter_actor_get_last_child(player_.titles_actor), player_.title_texts[count - 1]);
        clutter_actor_show(player_.titles_actor);
        // Only the last caption is asked for, but getting its allocation lays out the whole stage,
        // so every caption is laid out, as the check on caption 0 confirms.
        allocation_of(player_.title_texts[count - 1]);  // lays out the stage, every caption with it
        EXPECT_TRUE(clutter_actor_has_allocation(player_.title_texts[0]));
      }
      const double quit_start = cpu_seconds();
      clutter_actor_destroy(stage());
      const double quit = cpu_seconds() - quit_start;
      expect_released(player_);
      best.build = std::min(best.build, built - start);
      best.quit = std::min(best.quit, quit);
    }
    return best;
  };
  for (bool captions_laid_out : {false, true}) {
    SCOPED_TRACE(captions_laid_out ? "captions laid out" : "captions never shown");
    // The large wall has 4 times as many entries. Linear cost allows about 4 times the time and
    // quadratic about 16 times, so the limit of 8 separates the two with slack for noise.
    const int small = 1500, large = 4 * small;
    const Cost a = measure(small, captions_laid_out);
    const Cost b = measure(large, captions_laid_out);
    std::printf("%s: %d entries built in %.3f, quit in %.3f CPU s; %d entries %.3f, %.3f\n",
                captions_laid_out ? "captions laid out" : "captions hidden", small, a.build, a.quit, large, b.build,
                b.quit);
    // Below a few milliseconds the clock's grain and the fixed costs decide; nothing to compare.
    EXPECT_LT(b.build, 8 * std::max(a.build, 0.005));
    // The 0.005 s floor keeps a very fast small run from setting a limit that clock grain alone
    // could exceed.
    EXPECT_LT(b.quit, 8 * std::max(a.quit, 0.005));
    // An absolute limit on top of the ratio, so a wall that is slow at both sizes still fails.
    EXPECT_LT(b.build + b.quit, 30.0);
  }
}

TEST_F(SceneTest, DestroyInsideTheMainLoopEndsIt) {
  build(3);
  Watched watched;
  watch_scene(&player_, &watched);
  g_idle_add(
      [](gpointer stage) -> gboolean {
        clutter_actor_destroy(CLUTTER_ACTOR(stage));
        return G_SOURCE_REMOVE;
      },
      stage());
  run_main_loop_until_quit();
  expect_released(player_);
  EXPECT_TRUE(watched.all_gone());
}

// The window manager's close: handled at once, the stage destroyed from the main loop after.
TEST_F(SceneTest, CloseRequestDestroysTheStageFromTheLoop) {
  build(2);
  Watched watched;
  watch_scene(&player_, &watched);
  ClutterEvent* event = clutter_event_new(CLUTTER_DELETE);
  // The delete event must name its stage, as one from the window system would.
  clutter_event_set_stage(event, CLUTTER_STAGE(stage()));
  gboolean handled = FALSE;
  g_signal_emit_by_name(stage(), "delete-event", event, &handled);
  clutter_event_free(event);
  // The handler reports the close as handled, and the record must still be intact right after the
  // emission.
  EXPECT_TRUE(handled);
  EXPECT_TRUE(player_.playlist) << "destroyed inside the event emission";
  // The stage is destroyed later, from the loop, and that destroy must also end the loop.
  run_main_loop_until_quit();
  expect_released(player_);
  EXPECT_TRUE(watched.all_gone());
}

TEST_F(SceneTest, ReleaseIsIdempotent) {
  build(2);
  tilu_player_release(&player_);
  // The second call on a record already released must do nothing and must not crash. TearDown
  // releases it once more.
  tilu_player_release(&player_);
  expect_released(player_);
}

// With the real pipeline module: the main pipeline opens on entry 0 (a missing file fails later,
// on the bus, not here), the main actor's content is kept, and scans start up to scan_jobs.
TEST_F(SceneTest, StartOpensMainPipelineAndFirstScans) {
  tilu_options.scan_num_jobs = 2;
  // The URIs point at files that do not exist, so the pipelines are created but never play
  // anything.
  tilu_player_init(&player_, make_playlist(3, "file:///nonexistent/tilu-scene-test-%d.ts"));
  tilu_scene_build(&player_);
  // Starting must show the stage, open the main pipeline on entry 0 and keep its content in the
  // main tile record.
  tilu_player_start(&player_);
  EXPECT_TRUE(clutter_actor_is_visible(stage()));
  EXPECT_TRUE(player_.main_gst);
  ClutterContent* content = clutter_actor_get_content(player_.main_actor);
  EXPECT_NE(content, nullptr);
  EXPECT_EQ(player_.main_tile.content.get(), content);
  // With 3 entries and 2 jobs, scans start on entries 0 and 1, so the next entry to scan is 2.
  EXPECT_EQ(player_.num_scanning, 2);
  EXPECT_EQ(player_.next_scan_idx, 2);
  Watched watched;
  // Watched only if present, so a failed start shows up as the failure above rather than a crash
  // here.
  if (content) watched.watch(content);
  watched.arm();
  tilu_player_release(&player_);
  expect_released(player_);
  EXPECT_TRUE(watched.all_gone()) << "main content released";
}

TEST_F(SceneTest, NoScanJobsLeavesEveryTileInvisible) {
  // With no scan jobs no entry is ever scanned, so every tile keeps the opacity of 0 it was built
  // with.
  tilu_options.scan_num_jobs = 0;
  tilu_player_init(&player_, make_playlist(4, "file:///nonexistent/tilu-scene-test-%d.ts"));
  tilu_scene_build(&player_);
  tilu_player_start(&player_);
  EXPECT_EQ(player_.scan_jobs, 0);
  EXPECT_EQ(player_.num_scanning, 0);
  for (ClutterActor* tile : player_.tile_actors) EXPECT_EQ(clutter_actor_get_opacity(tile), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // gtest takes its own flags out of argv first, so clutter_gst_init sees only the arguments that
  // are left.
  testing::InitGoogleTest(&argc, argv);
  // Started pipelines may join multicast groups: never on the host's network.
  tilutest::enter_private_netns();
  // A 1280 by 720 Xvfb display of this process's own, created before the scene graph is
  // initialised; the failure message names it.
  tilutest::XvfbDisplay display(1280, 720);
  // Initialises Clutter together with GStreamer and the video sink; every test needs it to make a
  // stage.
  if (clutter_gst_init(&argc, &argv) != CLUTTER_INIT_SUCCESS) {
    std::fprintf(stderr, "cannot initialise the scene graph on %s\n", display.name().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
