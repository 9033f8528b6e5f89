/*
 * Builds the places tests run in: a private network namespace with multicast routed over loopback,
 * child processes started by fork and execvp in their own process group, an Xvfb server found
 * through its -displayfd pipe, command runs that capture output under one deadline, and temporary
 * directories. ChildProcess holds a pid until wait or stop reaps it, then keeps only the wait
 * status, so later wait and stop calls return that status at once. XvfbDisplay and run_capture
 * reuse the same fork, poll and timed-wait steps. A failure to build the environment aborts the
 * binary with the errno text instead of returning.
 */
#include "test_env.h"

// Every test binary that links this file: no leak reports from library constructors.
#include "lsan_early.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace tilutest {

namespace {

// Reads errno when it runs, so it must be called right after the failing system call, before
// anything else can overwrite errno.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test environment: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stderr);
  std::abort();
}

// The pointers borrow the strings' buffers, so the result is valid only while argv lives
// unchanged; the trailing null is the terminator execvp needs.
std::vector<char*> to_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Polls waitpid until the child exits or timeout_ms passes; returns true when reaped.
bool wait_for(pid_t pid, int timeout_ms, int* status) {
  // Checks every 10 ms, so a wait can overrun timeout_ms by up to one step, and a timeout of 0
  // still makes one check; false means the deadline passed with the child still running.
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already reaped elsewhere
    if (waited >= timeout_ms) return false;
    usleep(10000);
  }
}

}  // namespace

void enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET) (tests that send multicast need root)");
  // A fresh namespace holds only lo, and it is down; the shell that std::system starts inherits
  // the new namespace, so these commands configure it and not the host's.
  const char* setup =
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";
  if (std::system(setup) != 0) die("setting up loopback multicast in the private namespace");
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path) {
  auto args = to_argv(argv);
  // The argv pointers are built before fork, so the child only redirects descriptors and calls
  // execvp.
  pid_ = fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    // Own process group, so that stop() also ends what the child starts.
    setpgid(0, 0);
    // A test that aborts must not leave its Xvfb or sender running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Output files are truncated on each start; when open fails, the child keeps the parent's
    // stream rather than failing.
    if (!stdout_path.empty()) {
      int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 1), close(fd);
    }
    if (!stderr_path.empty()) {
      int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2), close(fd);
    }
    // On failure the child leaves through _exit with 127, skipping the atexit handlers and stdio
    // buffers it inherited through fork.
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  // The parent sets the group as well, so the group exists whichever process runs first; without
  // it, an early stop() could signal -pid_ before the child created the group.
  setpgid(pid_, pid_);
}

// The moved-from object is left with pid -1, so its destructor's stop() does nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Ends and reaps the child this object held before taking over the other's.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() const {
  // waitpid() refuses WNOWAIT (EINVAL); waitid() peeks without reaping.
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // si_pid stays 0 while the child has not exited; a failing waitid (for example, a child already
  // reaped) also counts as not running.
  return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// On a time-out the child stays owned and running, so a later wait or stop can still reap it.
int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  int status = 0;
  if (!wait_for(pid_, timeout_ms, &status)) return -1;
  pid_ = -1;
  status_ = status;
  return status_;
}

int ChildProcess::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return status_;
  int status = 0;
  // One signal: the child leads its own process group, so the group signal reaches it too. A
  // second copy could arrive after a handler has run and find the default action restored.
  if (kill(-pid_, sig) != 0) kill(pid_, sig);
  // After the grace period both the group and the pid get SIGKILL, and waitpid then blocks with no
  // limit: SIGKILL cannot be caught or ignored, so the child does exit.
  if (!wait_for(pid_, timeout_ms, &status)) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Anything the child left in its group goes too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  status_ = status;
  return status_;
}

// With -displayfd, Xvfb picks a free display and writes its number and a newline to that
// descriptor; the child inherits fds[1] because pipe() does not set close-on-exec.
XvfbDisplay::XvfbDisplay(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  server_ = ChildProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                          "-nolisten", "tcp", "-noreset"});
  // Dropping the parent's write end lets read return 0 if Xvfb exits without writing, instead of
  // leaving the loop waiting out the poll.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Each poll waits up to 15 s for the next byte; a time-out, end of file or newline ends the
  // number. For example, "99\n" gives the name ":99".
  while (poll(&p, 1, 15000) > 0) {
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) die("Xvfb did not report a display");
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
  server_.stop();
  unsetenv("DISPLAY");
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Each entry of /proc/self/task other than . and .. is one thread; the count is 0 when the
// directory cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') n++;
    closedir(dir);
  }
  return n;
}

}  // namespace

void wait_for_threads_to_settle(int quiet_ms, int max_ms) {
  // Idle threads of GLib's shared pool (where the framework's streaming tasks return) exit on
  // their own 15 s after their last task, at a moment no quiet period can foresee: end them now.
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_stop_unused_threads();
  int count = thread_count(), quiet = 0;
  // quiet grows by 50 for each 50 ms step with an unchanged count and falls to 0 on any change.
  // With quiet_ms 500 that takes ten unchanged steps in a row, and max_ms bounds the whole loop.
  for (int waited = 0; quiet < quiet_ms && waited < max_ms; waited += 50) {
    usleep(50000);
    int now = thread_count();
    quiet = now == count ? quiet + 50 : 0;
    count = now;
  }
}

// std::system gives -1 when no shell could run; a shell ended by a signal also yields -1, while
// the shell's own 127 for a missing command comes back as 127.
int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

RunResult run_capture(const std::vector<std::string>& argv, int timeout_ms) {
  RunResult result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) die("pipe");
  auto args = to_argv(argv);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  // After the dup2 calls, closing all four pipe ends leaves only descriptors 1 and 2 on the write
  // ends, so the parent sees end of file once those close.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  // The parent drops its own write ends; otherwise its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  int open_fds = 2;
  while (open_fds > 0) {
    // The time left is recomputed on each pass, so a poll time-out or EINTR just loops back to
    // this check.
    int left = int((deadline - g_get_monotonic_time()) / 1000);
    if (left <= 0) break;
    if (poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up with no data left makes read return 0, and that closes the stream and lowers
      // open_fds.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
        // Every newline in one read gets the same time, so lines that arrive in one chunk share a
        // timestamp.
        if (i == 0) {
          const gint64 now = g_get_monotonic_time();
          result.out_line_times.insert(result.out_line_times.end(),
                                       size_t(std::count(buf, buf + n, '\n')), now);
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // The child gets whatever remains of the same deadline, so one that closed its outputs but keeps
  // running is killed once time is up, and exit_code stays -1.
  if (!wait_for(pid, std::max(0, int((deadline - g_get_monotonic_time()) / 1000)), &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.err += "\n[killed after time-out]\n";
    return result;
  }
  // A child ended by a signal also leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so tmpl holds the created path.
  char tmpl[] = "/tmp/tilu-test-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  run_command(cmd);
}

}  // namespace tilutest
