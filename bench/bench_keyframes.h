// A passive monitor of MPEG-TS channels: it joins their groups like any receiver and notes, on
// the monotonic clock, when each video keyframe arrives (a TS packet of a video PES start with
// the random-access indicator set). Zap and snapshot times are then measured from the keyframe
// that a new pipeline could start with, so that they do not depend on where in its group of
// pictures a channel happened to be.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class KeyframeMonitor {
 public:
  // One "group:port" per channel; MPEG-TS over UDP or in RTP.
  explicit KeyframeMonitor(const std::vector<std::string>& channels);
  KeyframeMonitor(const KeyframeMonitor&) = delete;
  KeyframeMonitor& operator=(const KeyframeMonitor&) = delete;
  ~KeyframeMonitor();

  bool ok() const { return ok_; }
  // Seconds (monotonic) of the first keyframe of channel i that arrived at or after t, or -1
  // when none has arrived yet.
  double next_after(size_t channel, double t) const;
  // Seconds of the last keyframe of channel i that arrived at or before t, or -1.
  double last_before(size_t channel, double t) const;
  // Waits until channel i has had a keyframe after t; -1 when none came within timeout_s.
  double wait_after(size_t channel, double t, double timeout_s) const;
  size_t count(size_t channel) const;

 private:
  void run();

  std::vector<int> sockets_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<double>> arrivals_;  // per channel, in order
  std::thread thread_;
};

// Whether a datagram carries the start of a video keyframe: MPEG-TS packets (plain, or after an
// RTP header), one with the random-access indicator at the start of a video PES.
bool datagram_starts_keyframe(const unsigned char* data, size_t size);

}  // namespace bench
