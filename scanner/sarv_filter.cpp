#include "sarv_filter.h"

#include <pcap/dlt.h>

namespace {
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kVlanTag = 4;
constexpr int kMaxVlanTags = 2;  // 802.1ad service tag, then the 802.1Q customer tag
constexpr std::uint32_t kCookedHeader = 16;
constexpr std::uint32_t kCooked2Header = 20;
constexpr std::uint32_t kNullHeader = 4;
constexpr std::uint32_t kIpv4MinHeader = 20;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint8_t kAfInet = 2;  // the same on every system that writes these headers

std::uint16_t _sarv_be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

bool _sarv_is_vlan_tag(std::uint16_t type) {
  return type == 0x8100 || type == 0x88a8 || type == 0x9100;
}

// The payload offset behind the EtherType field at `at` and the VLAN tags that may follow it,
// or -1. libpcap puts back the tags that the kernel took off into its metadata, so a capture
// shows them in place as on the wire.
int _sarv_behind_ethertype(const std::uint8_t* frame, std::uint32_t caplen, std::uint32_t at,
                           bool untagged_any_type) {
  if (caplen < at + 2) return -1;
  std::uint16_t type = _sarv_be16(frame + at);
  int tags = 0;
  while (_sarv_is_vlan_tag(type) && tags < kMaxVlanTags) {
    at += kVlanTag;
    tags++;
    if (caplen < at + 2) return -1;
    type = _sarv_be16(frame + at);
  }
  if (type != kEtherTypeIpv4 && !(untagged_any_type && tags == 0)) return -1;
  return int(at + 2);
}
}  // namespace

bool sarv_filter_link_supported(int linktype) {
  switch (linktype) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

int sarv_filter_ip_offset(int linktype, const std::uint8_t* frame, std::uint32_t caplen) {
  if (!frame) return -1;
  switch (linktype) {
    case DLT_EN10MB:
      if (caplen < kEthernetHeader) return -1;
      return _sarv_behind_ethertype(frame, caplen, kEthernetHeader - 2, true);
    case DLT_LINUX_SLL:
      // The protocol is the header's last field; tags are put back in front of it.
      if (caplen < kCookedHeader) return -1;
      return _sarv_behind_ethertype(frame, caplen, kCookedHeader - 2, false);
    case DLT_LINUX_SLL2:
      // The protocol is the header's first field; the tags are not put back here.
      if (caplen < kCooked2Header || _sarv_be16(frame) != kEtherTypeIpv4) return -1;
      return int(kCooked2Header);
    case DLT_RAW:
      // Raw IP carries IPv6 too: the version tells.
      if (caplen < 1 || frame[0] >> 4 != 4) return -1;
      return 0;
    case DLT_IPV4:
      return 0;
    case DLT_NULL:
    case DLT_LOOP:
      // The address family, in the writer's byte order (null) or network order (loop).
      if (caplen < kNullHeader) return -1;
      if (!(frame[0] == kAfInet && frame[1] == 0 && frame[2] == 0 && frame[3] == 0) &&
          !(frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == kAfInet))
        return -1;
      return int(kNullHeader);
    default:
      return -1;
  }
}

bool sarv_filter_port(int linktype, const std::uint8_t* frame, std::uint32_t caplen,
                      std::uint32_t group, std::uint16_t* port) {
  const int offset = sarv_filter_ip_offset(linktype, frame, caplen);
  if (offset < 0) return false;
  const std::uint8_t* ip = frame + offset;
  std::uint32_t left = caplen - std::uint32_t(offset);
  if (left < kIpv4MinHeader) return false;
  // No lower bound on the header length: the frame is taken as it comes, and every read
  // below stays within the captured bytes whatever h is.
  std::uint32_t h = std::uint32_t(ip[0] & 0x0f) * 4;
  if (left < h) return false;
  if (ip[9] != kProtocolUdp) return false;
  if (ip[16] != std::uint8_t(group >> 24) || ip[17] != std::uint8_t(group >> 16) ||
      ip[18] != std::uint8_t(group >> 8) || ip[19] != std::uint8_t(group))
    return false;
  const std::uint8_t* udp = ip + h;
  left -= h;
  if (left < kUdpHeader) return false;
  *port = std::uint16_t(udp[2] << 8 | udp[3]);
  return true;
}
