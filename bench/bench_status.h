// The status endpoint's cost to the wall: the main-loop time of one request on a wall of 1000
// channels (the answer built from the records), for /metrics and /status.json, beside copying
// the same number of bytes once (what any answer of that size costs at least).
#pragma once

#include "bench_table.h"

namespace bench {

void run_status_section(Table& table, int trials);

}  // namespace bench
