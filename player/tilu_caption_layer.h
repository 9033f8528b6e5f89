// The actor that holds every caption of the wall. It is a plain actor with two differences.
//
// While hidden it does not allocate its children. Clutter allocates hidden actors too, and
// allocating a caption lays out its text, which gives the caption a text context of its own.
//
// Each such text context follows the backend's font and resolution through two handlers on the
// backend, connected so that the context's release removes them. That removal searches every
// handler of the backend from the first, so releasing tens of thousands of laid-out captions one
// after another took minutes. The layer removes them itself before its captions are destroyed,
// in the order they were connected, each found at the front of what is left.
#pragma once

#include <clutter/clutter.h>

// A new caption layer (floating, like any new actor).
ClutterActor* tilu_caption_layer_new();
