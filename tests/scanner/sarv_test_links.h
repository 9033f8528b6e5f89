// Links this kernel cannot make (VLAN, ipip, gre): their traffic made by hand for the scanner
// tests. Tagged Ethernet frames written by a packet socket onto a veth end in another namespace,
// and a tun device whose raw IPv4 packets carry the datagrams of a local sender.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace sarvtest {

// An IPv4 header (with its checksum) and a UDP header (checksum 0: none) for payload bytes.
inline std::vector<std::uint8_t> ipv4_udp(std::uint32_t src, std::uint32_t dst, std::uint16_t port,
                                          const std::uint8_t* payload, size_t size) {
  std::vector<std::uint8_t> p(28 + size, 0);
  const size_t total = p.size();
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8), p[3] = std::uint8_t(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 16;    // TTL
  p[9] = 17;
  for (int i = 0; i < 4; i++) {
    p[12 + i] = std::uint8_t(src >> (24 - 8 * i));
    p[16 + i] = std::uint8_t(dst >> (24 - 8 * i));
  }
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = std::uint8_t(~sum >> 8), p[11] = std::uint8_t(~sum);
  p[20] = 0x9c, p[21] = 0x40;  // source port 40000
  p[22] = std::uint8_t(port >> 8), p[23] = std::uint8_t(port);
  const size_t udp_len = 8 + size;
  p[24] = std::uint8_t(udp_len >> 8), p[25] = std::uint8_t(udp_len);
  if (size) std::memcpy(p.data() + 28, payload, size);
  return p;
}

// Sends 802.1Q-tagged UDP datagrams to group:port out of `ifname` of the namespace `netns`, one
// every 20 ms for at most max_seconds, from a thread of its own that alone enters the namespace.
class TaggedSender {
 public:
  TaggedSender(const std::string& netns, const std::string& ifname, std::uint32_t group,
               std::uint16_t port, std::uint16_t vlan_id, int max_seconds = 60)
      : thread_([=, this] { run(netns, ifname, group, port, vlan_id, max_seconds); }) {}
  TaggedSender(const TaggedSender&) = delete;
  TaggedSender& operator=(const TaggedSender&) = delete;
  ~TaggedSender() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }
  const std::string& failure() const { return failure_; }

 private:
  void run(const std::string& netns, const std::string& ifname, std::uint32_t group,
           std::uint16_t port, std::uint16_t vlan_id, int max_seconds) {
    int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      failure_ = "cannot enter namespace " + netns + ": " + std::strerror(errno);
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    const unsigned index = if_nametoindex(ifname.c_str());
    if (fd < 0 || index == 0) {
      failure_ = "cannot open a packet socket on " + ifname + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(index);
    to.sll_halen = 6;
    // The group's multicast MAC address.
    const std::uint8_t mac[6] = {0x01, 0x00, 0x5e, std::uint8_t(group >> 16 & 0x7f),
                                 std::uint8_t(group >> 8), std::uint8_t(group)};
    std::memcpy(to.sll_addr, mac, 6);
    std::vector<std::uint8_t> frame(mac, mac + 6);
    frame.insert(frame.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x81, 0x00,
                               std::uint8_t(vlan_id >> 8 & 0x0f), std::uint8_t(vlan_id), 0x08, 0x00});
    std::vector<std::uint8_t> payload(188 * 7, 0);
    for (size_t i = 0; i < payload.size(); i += 188) payload[i] = 0x47, payload[i + 1] = 0x1f, payload[i + 2] = 0xff;
    std::vector<std::uint8_t> ip = ipv4_udp(0xc6120001, group, port, payload.data(), payload.size());
    frame.insert(frame.end(), ip.begin(), ip.end());
    const gint64 end = g_get_monotonic_time() + gint64(max_seconds) * G_USEC_PER_SEC;
    while (!stop_ && g_get_monotonic_time() < end) {
      if (sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        sent_++;
      g_usleep(20000);
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::string failure_;
  std::thread thread_;
};

// A tun device in this process's namespace (gone when the object is) whose incoming packets are
// the datagrams that a local sender sends to 127.0.0.1:local_port, re-addressed from `source` to
// group:port as raw IPv4. Bounded by its lifetime and max_seconds.
class TunFeed {
 public:
  TunFeed(const std::string& name, std::uint16_t local_port, std::uint32_t source,
          std::uint32_t group, std::uint16_t port, int max_seconds = 120) {
    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (tun_ < 0 || ioctl(tun_, TUNSETIFF, &ifr) != 0) {
      failure_ = std::string("cannot make tun device ") + name + ": " + std::strerror(errno);
      return;
    }
    in_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (in_ < 0 || bind(in_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      failure_ = std::string("cannot bind 127.0.0.1:") + std::to_string(local_port) + ": " +
                 std::strerror(errno);
      return;
    }
    thread_ = std::thread([=, this] {
      std::vector<std::uint8_t> buffer(65536);
      const gint64 end = g_get_monotonic_time() + gint64(max_seconds) * G_USEC_PER_SEC;
      while (!stop_ && g_get_monotonic_time() < end) {
        pollfd fd = {in_, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        ssize_t got = recv(in_, buffer.data(), buffer.size(), 0);
        if (got <= 0) continue;
        std::vector<std::uint8_t> packet = ipv4_udp(source, group, port, buffer.data(), size_t(got));
        if (write(tun_, packet.data(), packet.size()) > 0) written_++;
      }
    });
  }
  TunFeed(const TunFeed&) = delete;
  TunFeed& operator=(const TunFeed&) = delete;
  ~TunFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (in_ >= 0) close(in_);
    if (tun_ >= 0) close(tun_);
  }
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  int written() const { return written_; }

 private:
  int tun_ = -1;
  int in_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::string failure_;
  std::thread thread_;
};

}  // namespace sarvtest
