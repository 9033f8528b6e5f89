// The command line: option values (sarv_main.h) and the option context that parses them.
#pragma once

#include <glib.h>

#include <memory>

#include "glib_ptr.h"

struct OptionContextFree {
  void operator()(GOptionContext* c) const noexcept { g_option_context_free(c); }
};
using OptionContextPtr = std::unique_ptr<GOptionContext, OptionContextFree>;

// The context with the scanner's seven entries and the media framework's option group.
OptionContextPtr sarv_options_context_new();

// Largest sleep whose pause, in microseconds, still fits an unsigned 32-bit count.
inline constexpr gint kSarvSleepMaxMs = G_MAXUINT32 / 1000;

// The most workers a run starts: each holds a capture, a socket and its snapshots, and more
// than this only queue for the same two or so cores and the same link.
inline constexpr gint kSarvMaxJobs = 256;

// Checks the values that the parser accepts but the scan cannot use (jobs below 1, a sleep
// outside 0 .. kSarvSleepMaxMs, a time limit below 1 ms). Returns the message to print, or
// nothing when they are fine.
glibx::CharPtr sarv_options_refusal();

// Lowers jobs to kSarvMaxJobs; returns the note to print when it did, or nothing.
glibx::CharPtr sarv_options_cap_jobs();

// Releases the output name if the parser allocated it.
void sarv_options_free();
