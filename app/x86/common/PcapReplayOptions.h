#pragma once

// The start-up check of the replay settings: a replay file must be readable and the speed
// greater than 0 before a PcapReplayFactory is made from them.

#include <iosfwd>
#include <string>

struct PcapReplayOptions {
  std::string pcapReplayPath;  // empty: live network, no replay
  double replaySpeed = 1.0;
};

// True when the program may go on; errors go to `errors`, the replay summary to `output`.
bool validatePcapReplayOptions(const PcapReplayOptions& options, std::ostream& output,
                               std::ostream& errors);
