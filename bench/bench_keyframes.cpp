/*
 * Detects keyframe starts in MPEG-TS datagrams and times their arrival on several multicast
 * groups. Each channel gets its own socket bound to its group, and one thread polls all of them,
 * drains what is readable and appends the wake-up time to that channel's list when a datagram
 * carries a keyframe start. The query methods read those lists under the mutex from other threads;
 * arrivals are appended in time order, so the first match in a scan is the earliest.
 */
#include "bench_keyframes.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench_process.h"

namespace bench {
namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kRtpHeader = 12;

// The payload starts after the 4-byte header, the length byte and length more bytes: a length of 7
// puts it at 12, and its 4 start-code bytes must fit within the 188-byte packet.
bool packet_starts_keyframe(const unsigned char* p) {
  if (p[0] != 0x47) return false;
  const bool unit_start = p[1] & 0x40;
  const int adaptation = (p[3] >> 4) & 0x3;
  if (!unit_start || !(adaptation & 0x2)) return false;
  const size_t length = p[4];
  if (length == 0 || !(p[5] & 0x40)) return false;  // random_access_indicator
  const size_t payload = 5 + length;
  if (!(adaptation & 0x1) || payload + 4 > kTsPacket) return false;
  // PES start code and a video stream id.
  return p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 && (p[payload + 3] & 0xf0) == 0xe0;
}

// A socket bound to group:port itself and joined to the group: it receives that group's
// datagrams only, even when other groups share the port.
int open_group_socket(const std::string& channel) {
  const size_t colon = channel.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(std::atoi(channel.c_str() + colon + 1)));
  if (inet_pton(AF_INET, channel.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1, buffer = 4 << 20;
  ip_mreqn join{};
  join.imr_multiaddr = address.sin_addr;
  // SO_REUSEADDR lets each channel's socket share the port with the others; any failed step closes
  // the descriptor and returns -1.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    std::perror(("keyframe monitor: " + channel).c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  // The larger receive buffer is requested only after the checks, and its result is not tested.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

}  // namespace

bool datagram_starts_keyframe(const unsigned char* data, size_t size) {
  // RTP (version 2) unless the datagram is whole TS packets that begin with a sync byte.
  if (size % kTsPacket != 0 || data[0] != 0x47) {
    if (size < kRtpHeader || (data[0] >> 6) != 2) return false;
    const size_t header = kRtpHeader + 4 * size_t(data[0] & 0x0f);
    if (size < header) return false;
    data += header;
    size -= header;
  }
  // A partial packet at the end is ignored.
  for (size_t at = 0; at + kTsPacket <= size; at += kTsPacket)
    if (packet_starts_keyframe(data + at)) return true;
  return false;
}

KeyframeMonitor::KeyframeMonitor(const std::vector<std::string>& channels) : arrivals_(channels.size()) {
  ok_ = true;
  for (const std::string& channel : channels) {
    sockets_.push_back(open_group_socket(channel));
    // Every socket is kept even when one fails, so indexes still match channels; the thread starts
    // only when all of them opened.
    ok_ = ok_ && sockets_.back() >= 0;
  }
  if (ok_) thread_ = std::thread([this] { run(); });
}

KeyframeMonitor::~KeyframeMonitor() {
  // run tests stop_ after each poll of at most 100 ms, so the join waits about that long plus one
  // drain.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
}

void KeyframeMonitor::run() {
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  std::vector<unsigned char> buffer(65536);
  while (!stop_) {
    // Timeouts and errors alike just loop back to test stop_.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    // One time is taken per wake-up, so every keyframe drained in this pass gets the same stamp.
    const double now = now_s();
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n;
      // MSG_DONTWAIT drains each ready socket until it is empty, so a backlog does not wait for
      // the next poll.
      while ((n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        if (!datagram_starts_keyframe(buffer.data(), size_t(n))) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_[i].push_back(now);
      }
    }
  }
}

double KeyframeMonitor::next_after(size_t channel, double t) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (double at : arrivals_.at(channel))
    if (at >= t) return at;
  return -1;
}

double KeyframeMonitor::last_before(size_t channel, double t) const {
  std::lock_guard<std::mutex> lock(mutex_);
  double last = -1;
  for (double at : arrivals_.at(channel))
    if (at <= t) last = at;
  return last;
}

double KeyframeMonitor::wait_after(size_t channel, double t, double timeout_s) const {
  const double give_up = now_s() + timeout_s;
  double at;
  while ((at = next_after(channel, t)) < 0 && now_s() < give_up) g_usleep(10000);
  return at;
}

size_t KeyframeMonitor::count(size_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_.at(channel).size();
}

}  // namespace bench
