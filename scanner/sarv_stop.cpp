#include "sarv_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {
volatile sig_atomic_t stop_signal = 0;
// The read end is never read: once written, it stays readable for every worker's poll.
int stop_pipe[2] = {-1, -1};

extern "C" void _sarv_stop_on_signal(int number) {
  const int saved = errno;
  if (stop_signal == 0) stop_signal = number;
  const char byte = 1;
  // Async-signal-safe; a full pipe (EAGAIN) is readable already.
  [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

bool sarv_stop_install() {
  if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = _sarv_stop_on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

int sarv_stop_signal() { return stop_signal; }

int sarv_stop_fd() { return stop_pipe[0]; }
