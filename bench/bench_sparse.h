// A sparse wall: a provider's playlist of which only a few channels are being sent. How long
// until every live tile has shown a picture, and how often each is refreshed after that, with
// many scan jobs and with one, beside tilu on the live entries alone (what a scheduler that knew
// which entries are dead would do at best).
#pragma once

#include <string>

#include "bench_table.h"

namespace bench {

struct SparseWall {
  int entries = 200;
  int live = 10;
  double run_s = 240;    // how long the wall of many jobs runs: the refresh is measured to its end
  double one_job_give_up_s = 400;  // how long the one-job wall may take to show every live tile
};

void run_sparse_section(Table& table, int trials, const SparseWall& wall, const std::string& work_dir);

}  // namespace bench
