#include "tilu_caption_layer.h"

#include <initializer_list>

namespace {

struct TiluCaptionLayer {
  ClutterActor parent;
  gboolean laid_out;  // its children have been allocated once, and so have text contexts
};
struct TiluCaptionLayerClass {
  ClutterActorClass parent_class;
};

GType tilu_caption_layer_get_type();
G_DEFINE_TYPE(TiluCaptionLayer, tilu_caption_layer, CLUTTER_TYPE_ACTOR)

TiluCaptionLayer* as_layer(ClutterActor* actor) {
  return G_TYPE_CHECK_INSTANCE_CAST(actor, tilu_caption_layer_get_type(), TiluCaptionLayer);
}

void tilu_caption_layer_allocate(ClutterActor* self, const ClutterActorBox* box, ClutterAllocationFlags flags) {
  if (!clutter_actor_is_visible(self)) {
    clutter_actor_set_allocation(self, box, flags);  // its own box only; the children wait
    return;
  }
  as_layer(self)->laid_out = TRUE;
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

void detach_text_contexts(ClutterActor* layer) {
  if (!as_layer(layer)->laid_out) return;  // no caption has a text context yet
  GObject* backend = G_OBJECT(clutter_get_default_backend());
  // One signal at a time, oldest caption first: the handlers were connected in that order, so
  // each search ends at the front of what is left.
  for (const char* signal_name : {"resolution-changed", "font-changed"}) {
    const guint signal = g_signal_lookup(signal_name, G_OBJECT_TYPE(backend));
    if (!signal) continue;
    ClutterActorIter iter;
    ClutterActor* caption = nullptr;
    clutter_actor_iter_init(&iter, layer);
    while (clutter_actor_iter_next(&iter, &caption)) {
      PangoContext* context = clutter_actor_get_pango_context(caption);
      const gulong handler = g_signal_handler_find(
          backend, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), signal, 0, nullptr,
          nullptr, context);
      if (handler) g_signal_handler_disconnect(backend, handler);
    }
  }
}

// Runs before the actor's own dispose destroys the children, whoever destroys the layer (the
// stage destroys its children before it emits its own "destroy").
void tilu_caption_layer_dispose(GObject* self) {
  detach_text_contexts(CLUTTER_ACTOR(self));
  as_layer(CLUTTER_ACTOR(self))->laid_out = FALSE;
  G_OBJECT_CLASS(tilu_caption_layer_parent_class)->dispose(self);
}

void tilu_caption_layer_class_init(TiluCaptionLayerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tilu_caption_layer_dispose;
  ClutterActorClass* actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = tilu_caption_layer_allocate;
  actor_class->show = tilu_caption_layer_show;
}

void tilu_caption_layer_init(TiluCaptionLayer*) {}

}  // namespace

ClutterActor* tilu_caption_layer_new() {
  return CLUTTER_ACTOR(g_object_new(tilu_caption_layer_get_type(), nullptr));
}
