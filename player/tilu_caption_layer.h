// The actor that holds every caption of the wall. It is a plain actor with one difference:
// while hidden it does not allocate its children. Clutter allocates hidden actors too, and
// allocating a caption lays out its text, which gives the caption a text context of its own
// that the window system's backend tracks in one list; releasing each of them searches that
// list, so a wall of tens of thousands of laid-out captions takes minutes to quit.
#pragma once

#include <clutter/clutter.h>

// A new caption layer (floating, like any new actor).
ClutterActor* tilu_caption_layer_new();
