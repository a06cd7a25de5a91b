#pragma once

// Shared pieces of the RDM tests: a manual process clock, a configuration file, and answer
// and request frames built byte by byte.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OVConfig.h"
#include "OVLogger.h"
#include "OVSystemTimeInterface.h"
#include "RdmFrame.h"

namespace rdm_test {

class ManualProcessClock : public OVSystemTimeInterface {
 public:
  explicit ManualProcessClock(int64_t start = 1'700'000'000'000'000) : now_(start) {}
  int64_t nowMicros() const override { return now_.load(); }
  void set(int64_t micros) { now_.store(micros); }
  void advance(int64_t micros) { now_.fetch_add(micros); }

 private:
  std::atomic<int64_t> now_;
};

// A configuration loaded from JSON text through a temporary file.
inline void loadConfig(OVConfig& config, const std::string& json) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("mx-rdm-config-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream file(path);
    file << json;
  }
  std::ostringstream out;
  config.loadFromFile(path.string(), out);
  std::filesystem::remove(path);
}

// Silences the logger while it lives (loops of bad input log every frame).
struct QuietLog {
  QuietLog() {
    if (auto* logger = OVLogging::Logger::get()) {
      previous = logger->maxSeverity();
      logger->setMaxSeverity(OVLogging::Severity::none);
    }
  }
  ~QuietLog() {
    if (auto* logger = OVLogging::Logger::get()) logger->setMaxSeverity(previous);
  }
  OVLogging::Severity previous = OVLogging::Severity::none;
};

inline const RdmUid kController(0x7FF0, 1);
inline const RdmUid kDevice(0x4D43, 0x00ABCDEF);

// A frame with the given header fields and data; length, PDL and checksum filled in.
inline RdmFrame makeFrame(const RdmUid& destination, const RdmUid& source, uint8_t commandClass,
                          uint16_t pid, const std::vector<uint8_t>& data,
                          uint8_t responseType = rdm::RESPONSE_TYPE_ACK,
                          uint8_t transaction = 0x42) {
  RdmFrame frame;
  frame[0] = rdm::RDM_START_CODE;
  frame[1] = rdm::RDM_SUB_START_CODE;
  frame[2] = uint8_t(24 + data.size());
  writeRdmUid(frame.bytes, rdm::RDM_OFFSET_DESTINATION_UID, destination);
  writeRdmUid(frame.bytes, rdm::RDM_OFFSET_SOURCE_UID, source);
  frame[15] = transaction;
  frame[16] = responseType;
  frame[20] = commandClass;
  writeRdmUint16(frame.bytes, rdm::RDM_OFFSET_PARAMETER_ID, pid);
  frame[23] = uint8_t(data.size());
  for (size_t i = 0; i < data.size(); ++i) frame[24 + i] = data[i];
  appendRdmChecksum(frame);
  return frame;
}

// An answer of kDevice to kController.
inline RdmFrame makeAnswer(uint16_t pid, const std::vector<uint8_t>& data,
                           uint8_t responseType = rdm::RESPONSE_TYPE_ACK,
                           uint8_t commandClass = rdm::GET_COMMAND_RESPONSE,
                           const RdmUid& source = kDevice) {
  return makeFrame(kController, source, commandClass, pid, data, responseType);
}

// A request of kController to the local responder (port id 1).
inline RdmFrame makeRequest(uint16_t pid, const std::vector<uint8_t>& data,
                            uint8_t commandClass = rdm::GET_COMMAND, uint8_t transaction = 0x42,
                            const RdmUid& destination = RdmUid(0x7FF0, 1)) {
  return makeFrame(destination, kController, commandClass, pid, data, rdm::RDM_PORT_ID,
                   transaction);
}

inline std::vector<uint8_t> labelBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace rdm_test
