// libFuzzer driver for the capture filter: any captured bytes, any group, any supported link.
// The first input byte chooses the link type and the next four the group; the rest is the
// frame, at the end of its own allocation so that a read past the captured length is caught.
#include <pcap/dlt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sarv_filter.h"

namespace {
constexpr int kLinks[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW,
                          DLT_IPV4,   DLT_NULL,      DLT_LOOP,       DLT_PPP};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const int link = kLinks[data[0] % (sizeof kLinks / sizeof kLinks[0])];
  std::uint32_t group = std::uint32_t(data[1]) << 24 | std::uint32_t(data[2]) << 16 |
                        std::uint32_t(data[3]) << 8 | std::uint32_t(data[4]);
  std::vector<std::uint8_t> frame(data + 5, data + size);
  std::uint16_t port = 0;
  const int at = sarv_filter_ip_offset(link, frame.data(), std::uint32_t(frame.size()));
  if (at > int(frame.size())) std::abort();
  if (sarv_filter_port(link, frame.data(), std::uint32_t(frame.size()), group, &port)) {
    // A match means the whole headers were inside the captured bytes, with the group in place.
    if (!sarv_filter_link_supported(link) || at < 0) std::abort();
    const std::size_t ip = std::size_t(at);
    std::uint32_t h = std::uint32_t(frame[ip] & 0x0f) * 4;
    if (frame.size() < ip + 20 || frame.size() < ip + h + 8 || frame[ip + 9] != 17) std::abort();
    if (std::memcmp(&frame[ip + 16], data + 1, 4) != 0) std::abort();
    if (port != (std::uint16_t(frame[ip + h + 2]) << 8 | frame[ip + h + 3])) std::abort();
  }
  return 0;
}
