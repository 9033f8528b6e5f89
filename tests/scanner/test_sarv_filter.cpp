// The capture filter over crafted frames of every link type a Linux capture gives, as the
// capture delivers them (at most kSarvSnapLen bytes).
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sarv_filter.h"
#include "test_env.h"

namespace {

constexpr std::uint32_t kGroup = 0xef010101;  // 239.1.1.1

using Bytes = std::vector<std::uint8_t>;

// The link header in front of an IPv4 packet.
enum class Link { ethernet, vlan, qinq, sll, sll_vlan, sll2, raw, ipv4, null_le, null_be, loop };

int dlt_of(Link link) {
  switch (link) {
    case Link::ethernet:
    case Link::vlan:
    case Link::qinq:
      return DLT_EN10MB;
    case Link::sll:
    case Link::sll_vlan:
      return DLT_LINUX_SLL;
    case Link::sll2:
      return DLT_LINUX_SLL2;
    case Link::raw:
      return DLT_RAW;
    case Link::ipv4:
      return DLT_IPV4;
    case Link::null_le:
    case Link::null_be:
      return DLT_NULL;
    case Link::loop:
      return DLT_LOOP;
  }
  return -1;
}

Bytes link_header(Link link, std::uint16_t ethertype) {
  const std::uint8_t hi = std::uint8_t(ethertype >> 8), lo = std::uint8_t(ethertype);
  Bytes mac(12, 0x02);  // destination and source MAC
  // Linux cooked v1: packet type, ARPHRD_ETHER, address length, 8 address bytes, protocol.
  Bytes sll = {0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 2, 2, 2, 2, 2, 2, 0, 0};
  switch (link) {
    case Link::ethernet:
      mac.insert(mac.end(), {hi, lo});
      return mac;
    case Link::vlan:
      mac.insert(mac.end(), {0x81, 0x00, 0x00, 0x64, hi, lo});
      return mac;
    case Link::qinq:
      mac.insert(mac.end(), {0x88, 0xa8, 0x00, 0x0a, 0x81, 0x00, 0x00, 0x64, hi, lo});
      return mac;
    case Link::sll:
      sll.insert(sll.end(), {hi, lo});
      return sll;
    case Link::sll_vlan:
      sll.insert(sll.end(), {0x81, 0x00, 0x00, 0x64, hi, lo});
      return sll;
    case Link::sll2:
      // protocol, reserved, interface index, ARPHRD_ETHER, packet type, address length, address.
      return {hi, lo, 0, 0, 0, 0, 0, 3, 0x00, 0x01, 0x00, 6, 2, 2, 2, 2, 2, 2, 0, 0};
    case Link::raw:
    case Link::ipv4:
      return {};
    case Link::null_le:
      return {2, 0, 0, 0};
    case Link::null_be:
    case Link::loop:
      return {0, 0, 0, 2};
  }
  return {};
}

struct Frame {
  Link link = Link::ethernet;
  std::uint16_t ethertype = 0x0800;
  int version = 4;
  std::uint8_t protocol = 17;
  std::uint32_t dst = kGroup;
  std::uint16_t port = 5000;
  int ihl = 5;  // IPv4 header length in 32-bit words
  std::uint32_t snap = kSarvSnapLen;

  // The frame as the capture hands it over: at most snap bytes.
  Bytes bytes() const {
    Bytes f = link_header(link, ethertype);
    Bytes ip(std::max(ihl * 4, 20), 0);
    ip[0] = std::uint8_t(version << 4 | (ihl & 0x0f));
    ip[2] = 0x05, ip[3] = 0xdc;  // total length 1500
    ip[8] = 16;
    ip[9] = protocol;
    ip[12] = 198, ip[13] = 18, ip[14] = 0, ip[15] = 1;
    for (int i = 0; i < 4; i++) ip[16 + i] = std::uint8_t(dst >> (24 - 8 * i));
    f.insert(f.end(), ip.begin(), ip.end());
    std::uint8_t udp[8] = {0x9c, 0x40, std::uint8_t(port >> 8), std::uint8_t(port), 0x05, 0xc8,
                           0,    0};
    f.insert(f.end(), udp, udp + 8);
    // Payload up to the snapshot length, then cut to it.
    while (f.size() < snap) f.push_back(0x47);
    f.resize(snap);
    return f;
  }
};

struct Case {
  std::string name;
  Frame frame;
  bool found;
  std::uint16_t port;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"udp to the group", {}, true, 5000});
  c.push_back({"highest port", {.port = 65535}, true, 65535});
  c.push_back({"port zero", {.port = 0}, true, 0});
  c.push_back({"udp to another group", {.dst = 0xef010102}, false, 0});
  c.push_back({"udp to the group with bytes swapped", {.dst = 0x010101ef}, false, 0});
  c.push_back({"tcp to the group", {.protocol = 6}, false, 0});
  c.push_back({"igmp to the group", {.protocol = 2}, false, 0});
  // Untagged Ethernet is read as IPv4 whatever its EtherType says, as it always was.
  c.push_back({"ethernet with another ethertype", {.ethertype = 0x86dd}, true, 5000});
  // 42 bytes are the headers alone: four bytes of options leave only 4 of the 8 UDP bytes.
  c.push_back({"ip options within 42 bytes", {.ihl = 6, .snap = 42}, false, 0});
  c.push_back({"ip options within the snapshot", {.ihl = 6}, true, 5000});
  // Header length 0 is not refused: the "UDP header" then starts at the IPv4 header, whose
  // bytes 2 and 3 are the total length (1500).
  c.push_back({"header length 0", {.ihl = 0}, true, 1500});
  c.push_back({"header length 60", {.ihl = 15}, false, 0});
  c.push_back({"header length 60 with a full capture", {.ihl = 15, .snap = 82}, true, 5000});

  c.push_back({"802.1Q tag", {.link = Link::vlan}, true, 5000});
  c.push_back({"802.1ad and 802.1Q tags", {.link = Link::qinq}, true, 5000});
  c.push_back({"802.1Q tag, not IPv4 behind it", {.link = Link::vlan, .ethertype = 0x86dd}, false, 0});
  c.push_back({"802.1Q tag, 42 bytes", {.link = Link::vlan, .snap = 42}, false, 0});
  c.push_back({"two tags need the whole snapshot", {.link = Link::qinq, .snap = kSarvSnapLen - 1},
               false, 0});

  c.push_back({"cooked v1", {.link = Link::sll}, true, 5000});
  c.push_back({"cooked v1 with a tag", {.link = Link::sll_vlan}, true, 5000});
  c.push_back({"cooked v1, IPv6", {.link = Link::sll, .ethertype = 0x86dd}, false, 0});
  c.push_back({"cooked v1, other group", {.link = Link::sll, .dst = 0xef010102}, false, 0});
  c.push_back({"cooked v2", {.link = Link::sll2}, true, 5000});
  c.push_back({"cooked v2, ARP", {.link = Link::sll2, .ethertype = 0x0806}, false, 0});

  c.push_back({"raw IPv4", {.link = Link::raw}, true, 5000});
  c.push_back({"raw, version 6", {.link = Link::raw, .version = 6}, false, 0});
  c.push_back({"raw, tcp", {.link = Link::raw, .protocol = 6}, false, 0});
  c.push_back({"IPv4 link", {.link = Link::ipv4}, true, 5000});
  c.push_back({"null, little-endian AF_INET", {.link = Link::null_le}, true, 5000});
  c.push_back({"null, big-endian AF_INET", {.link = Link::null_be}, true, 5000});
  c.push_back({"loop", {.link = Link::loop}, true, 5000});
  return c;
}

TEST(SarvFilter, CraftedFrames) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes f = c.frame.bytes();
    std::uint16_t port = 0xbeef;
    EXPECT_EQ(sarv_filter_port(dlt_of(c.frame.link), f.data(), std::uint32_t(f.size()), kGroup,
                               &port),
              c.found);
    EXPECT_EQ(port, c.found ? c.port : 0xbeef) << "the port is written only for a match";
  }
}

// The address family of a null header that is not IPv4 (here IPv6, 10 on Linux, either order).
TEST(SarvFilter, NullHeaderOfAnotherFamily) {
  for (Bytes header : {Bytes{10, 0, 0, 0}, Bytes{0, 0, 0, 10}, Bytes{2, 0, 0, 2}}) {
    Bytes f = Frame{.link = Link::raw}.bytes();
    f.insert(f.begin(), header.begin(), header.end());
    std::uint16_t port = 0;
    EXPECT_FALSE(sarv_filter_port(DLT_NULL, f.data(), std::uint32_t(f.size()), kGroup, &port));
    EXPECT_FALSE(sarv_filter_port(DLT_LOOP, f.data(), std::uint32_t(f.size()), kGroup, &port));
  }
}

TEST(SarvFilter, SupportedLinkTypes) {
  for (int dlt : {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_NULL, DLT_LOOP})
    EXPECT_TRUE(sarv_filter_link_supported(dlt)) << dlt;
  for (int dlt : {DLT_IEEE802_11, DLT_IEEE802_11_RADIO, DLT_PPP, DLT_USB_LINUX, -1})
    EXPECT_FALSE(sarv_filter_link_supported(dlt)) << dlt;
  Bytes f = Frame{}.bytes();
  std::uint16_t port = 0;
  EXPECT_FALSE(sarv_filter_port(DLT_IEEE802_11, f.data(), std::uint32_t(f.size()), kGroup, &port));
}

// Every runt of a matching frame of each link type: only the frame whose headers are all
// captured is recognised. Each runt sits at the end of its own exact-size allocation, so that a
// read past the captured length is caught by the address sanitizer.
TEST(SarvFilter, RuntFramesOfEveryLength) {
  for (Link link : {Link::ethernet, Link::qinq, Link::sll_vlan, Link::sll2, Link::raw, Link::loop}) {
    Frame frame{.link = link};
    frame.snap = std::uint32_t(link_header(link, 0x0800).size()) + 28;
    Bytes whole = frame.bytes();
    ASSERT_LE(whole.size(), kSarvSnapLen);
    for (std::uint32_t len = 0; len <= whole.size(); len++) {
      SCOPED_TRACE("link " + std::to_string(int(link)) + ", captured length " + std::to_string(len));
      Bytes runt(whole.begin(), whole.begin() + len);
      std::uint16_t port = 0;
      EXPECT_EQ(sarv_filter_port(dlt_of(link), runt.data(), len, kGroup, &port), len == whole.size());
    }
  }
}

// The captured length counts, not the frame's bytes: a full buffer with a short caplen fails.
TEST(SarvFilter, UsesCapturedLength) {
  Bytes whole = Frame{.snap = 42}.bytes();
  std::uint16_t port = 0;
  EXPECT_FALSE(sarv_filter_port(DLT_EN10MB, whole.data(), 41, kGroup, &port));
  EXPECT_FALSE(sarv_filter_port(DLT_EN10MB, nullptr, 0, kGroup, &port));
  EXPECT_FALSE(sarv_filter_port(DLT_RAW, nullptr, 0, kGroup, &port));
}

// A frame of each link type written to a capture file and read back by the capture library with
// the snapshot length the scanner uses: the link type the library reports (a file stores its own
// numbers, LINKTYPE_RAW is 101 there) and the bytes it hands over are what the filter reads.
TEST(SarvFilter, FramesReadBackByTheCaptureLibrary) {
  tilutest::TempDir tmp;
  for (Link link : {Link::ethernet, Link::vlan, Link::qinq, Link::sll, Link::sll2, Link::raw,
                    Link::null_le, Link::loop}) {
    SCOPED_TRACE("link " + std::to_string(int(link)));
    const std::string path = tmp.file("frames-" + std::to_string(int(link)) + ".pcap");
    Bytes other = Frame{.link = link, .dst = 0xef010102, .snap = 1358}.bytes();
    Bytes mine = Frame{.link = link, .port = 1234, .snap = 1358}.bytes();
    {
      pcap_t* dead = pcap_open_dead(dlt_of(link), 65535);
      ASSERT_NE(dead, nullptr);
      pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
      ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
      for (const Bytes* f : {&other, &mine}) {
        pcap_pkthdr header = {};
        header.caplen = header.len = std::uint32_t(f->size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, f->data());
      }
      pcap_dump_close(dumper);
      pcap_close(dead);
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* file = pcap_open_offline(path.c_str(), errbuf);
    ASSERT_NE(file, nullptr) << errbuf;
    const int dlt = pcap_datalink(file);
    EXPECT_TRUE(sarv_filter_link_supported(dlt)) << dlt;
    std::vector<std::uint16_t> ports;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(file, &header, &data) == 1) {
      std::uint16_t port = 0;
      ASSERT_EQ(header->len, 1358u);
      // A file keeps what was written; a live capture would hand over kSarvSnapLen bytes.
      if (sarv_filter_port(dlt, data, std::min(header->caplen, kSarvSnapLen), kGroup, &port))
        ports.push_back(port);
    }
    pcap_close(file);
    EXPECT_EQ(ports, std::vector<std::uint16_t>{1234});
  }
}

}  // namespace
