#include "tilu_caption_layer.h"

namespace {

struct TiluCaptionLayer {
  ClutterActor parent;
};
struct TiluCaptionLayerClass {
  ClutterActorClass parent_class;
};

GType tilu_caption_layer_get_type();
G_DEFINE_TYPE(TiluCaptionLayer, tilu_caption_layer, CLUTTER_TYPE_ACTOR)

void tilu_caption_layer_allocate(ClutterActor* self, const ClutterActorBox* box, ClutterAllocationFlags flags) {
  if (!clutter_actor_is_visible(self)) {
    clutter_actor_set_allocation(self, box, flags);  // its own box only; the children wait
    return;
  }
  // An actor class that overrides allocate lays out its children itself unless it asks the
  // default one to use the layout manager.
  CLUTTER_ACTOR_CLASS(tilu_caption_layer_parent_class)
      ->allocate(self, box, static_cast<ClutterAllocationFlags>(flags | CLUTTER_DELEGATE_LAYOUT));
}

// Shown again: the children missed every layout pass while hidden.
void tilu_caption_layer_show(ClutterActor* self) {
  CLUTTER_ACTOR_CLASS(tilu_caption_layer_parent_class)->show(self);
  clutter_actor_queue_relayout(self);
}

void tilu_caption_layer_class_init(TiluCaptionLayerClass* klass) {
  ClutterActorClass* actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = tilu_caption_layer_allocate;
  actor_class->show = tilu_caption_layer_show;
}

void tilu_caption_layer_init(TiluCaptionLayer*) {}

}  // namespace

ClutterActor* tilu_caption_layer_new() {
  return CLUTTER_ACTOR(g_object_new(tilu_caption_layer_get_type(), nullptr));
}
