/*
 * Builds the env prefix that turns on the base sink's debug log, and parses that log's lines for
 * sink names and times.
 */
#include "bench_gst_log.h"

#include <cstdio>

namespace bench {

std::vector<std::string> with_debug_log(const std::string& log, std::vector<std::string> argv) {
  // env execs the program, so the child's pid is the program's own.
  argv.insert(argv.begin(), {"env", "GST_DEBUG=basesink:5", "GST_DEBUG_NO_COLOR=1", "GST_DEBUG_FILE=" + log});
  return argv;
}

namespace {

// The name is the text between the last '<' before the phrase and the phrase: "... <tile-3-sink>
// rendering object" gives tile-3-sink; empty when either is missing.
std::string sink_before(const std::string& line, const char* what) {
  size_t at = line.find(what);
  if (at == std::string::npos) return {};
  size_t open = line.rfind('<', at);
  return open == std::string::npos ? std::string() : line.substr(open + 1, at - open - 1);
}

}  // namespace

std::string rendering_sink(const std::string& line) { return sink_before(line, "> rendering object"); }

std::string showing_sink(const std::string& line) {
  std::string sink = rendering_sink(line);
  return sink.empty() ? sink_before(line, "> prerolling object") : sink;
}

double log_seconds(const std::string& line) {
  int h = 0, m = 0;
  double s = 0;
  // "0:01:02.5 ..." gives 62.5; a line without three leading numbers gives -1.
  return std::sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

}  // namespace bench
