// A provider's playlist of tens of thousands of entries: how long tilu takes to show its window
// and to quit on Escape, beside the scene graph alone holding as many plain tiles.
#pragma once

#include <string>
#include <vector>

#include "bench_table.h"

namespace bench {

void run_big_wall_section(Table& table, const std::vector<int>& sizes, int trials, const std::string& work_dir);

}  // namespace bench
