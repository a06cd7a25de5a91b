#include "PcapReplayOptions.h"

#include <fstream>
#include <ostream>

bool validatePcapReplayOptions(const PcapReplayOptions& options, std::ostream& output,
                               std::ostream& errors) {
  if (options.pcapReplayPath.empty()) return true;
  if (!std::ifstream(options.pcapReplayPath, std::ios::binary).is_open()) {
    errors << "Error: PCAP replay file not found or not readable: " << options.pcapReplayPath
           << "\n"
           << "Please check the file path and permissions.\n";
    return false;
  }
  // Written so that NaN is refused too.
  if (!(options.replaySpeed > 0)) {
    errors << "Error: Replay speed must be greater than 0. Got: " << options.replaySpeed << "\n";
    return false;
  }
  output << "PCAP replay mode enabled:\n  File: " << options.pcapReplayPath
         << "\n  Speed: " << options.replaySpeed << "x\n";
  return true;
}
