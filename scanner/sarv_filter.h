// The capture filter: finds the UDP destination port of a datagram sent to one group, reading
// only the captured bytes of a frame of one of the link types Linux captures give. Pure: no
// state, no allocation, no copy.
#pragma once

#include <cstdint>

// The captured bytes the filter may need: the longest link header it reads (Ethernet with two
// VLAN tags, 22 bytes), an IPv4 header without options and a UDP header.
inline constexpr std::uint32_t kSarvSnapLen = 22 + 20 + 8;

// True for the capture link types (pcap's DLT_ values) whose headers the filter steps over:
// Ethernet (with 802.1Q and 802.1ad tags), Linux cooked captures v1 and v2 (the "any" device),
// raw IP (tunnels, VPNs), and the loopback's null and loop headers.
bool sarv_filter_link_supported(int linktype);

// Offset of the IPv4 header in a frame of that link type, or -1 when the link header is not
// within caplen or says the frame carries something else than IPv4. Untagged Ethernet is taken
// as IPv4 whatever its EtherType, as the scanner always has; behind a VLAN tag, and on every
// other link that names its payload, the payload must be IPv4.
int sarv_filter_ip_offset(int linktype, const std::uint8_t* frame, std::uint32_t caplen);

// frame holds caplen captured bytes (not the length on the wire). group is the group address in
// host order. Returns true and sets *port when the frame carries, behind its link header, an
// IPv4 header whose protocol is UDP and whose destination is group, followed by at least the 8
// bytes of a UDP header within the captured bytes.
bool sarv_filter_port(int linktype, const std::uint8_t* frame, std::uint32_t caplen,
                      std::uint32_t group, std::uint16_t* port);
