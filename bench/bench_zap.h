// The zap: from the Right key to the new main video's first picture, and its excess over the
// arrival of the next keyframe of the new channel (which no receiver can beat), beside a bare
// playbin with the same clutter-gst sink zapping through the same channels.
#pragma once

#include <string>

#include "bench_table.h"

namespace bench {

struct ZapChannel {
  int width = 1280;
  int height = 720;
  int kbps = 2000;
};

void run_zap_section(Table& table, int zaps, const ZapChannel& channel, const std::string& work_dir);

}  // namespace bench
