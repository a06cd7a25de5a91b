#pragma once

// A file-transfer client looped through a real RDM engine in process: every request is
// written as an RDM frame, answered by the engine's responder and handed back, and every wait
// is recorded instead of slept.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "E137_4Client.h"
#include "OVConfig.h"
#include "RdmControllerManager.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"

namespace ftc_test {

struct Sent {
  uint8_t commandClass;
  uint16_t pid;
  std::vector<uint8_t> data;
};

class FtcLoop {
 public:
  FtcLoop() : deviceTable_([this] { return nowNanos; }) {}

  // Responder time (ns); the file-transfer expiry reads it.
  int64_t nowNanos = 1'000'000'000;
  std::vector<uint32_t> sleeps;
  std::vector<Sent> sent;
  // Runs on each answer before the client sees it; returning false drops the answer.
  std::function<bool(const Sent&, E137_4::ClientResponse&)> tamper;
  // Answers the client in place of the responder when it returns a value.
  std::function<std::optional<std::optional<E137_4::ClientResponse>>(const Sent&)> script;
  // Sees every request frame and its reply.
  std::function<void(std::span<const uint8_t> request, const RdmFrame& reply)> onFrames;

  FtcResponderState& ftc() { return deviceTable_.getLocalDevice()->ftc; }
  RdmDeviceInfoManager& deviceTable() { return deviceTable_; }

  std::optional<E137_4::ClientResponse> exchange(rdm::RDMCommandClass commandClass,
                                                 rdm::RDMParameterID pid,
                                                 std::span<const uint8_t> data) {
    sent.push_back({uint8_t(commandClass), uint16_t(pid), {data.begin(), data.end()}});
    if (script) {
      if (auto scripted = script(sent.back())) return *scripted;
    }
    std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
    const auto bytes =
        controller_.writeRequest(deviceTable_.localUid(), buffer, commandClass, pid, data);
    if (bytes.empty()) return std::nullopt;
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    if (!device_.handleRequest(bytes, result, RdmTransport::ART_RDM)) return std::nullopt;
    EXPECT_TRUE(isRdmChecksumValid(reply));
    if (onFrames) onFrames(bytes, reply);
    EXPECT_EQ(reply.transactionNumber(), bytes[rdm::RDM_OFFSET_TRANSACTION_NUMBER]);
    E137_4::ClientResponse response;
    response.responseType = reply.responseType();
    const auto pd = reply.parameterData();
    if (response.responseType == rdm::RESPONSE_TYPE_NACK_REASON && pd.size() >= 2) {
      response.nackReason = readRdmUint16(pd, 0);
    }
    response.parameterData.assign(pd.begin(), pd.end());
    if (tamper && !tamper(sent.back(), response)) return std::nullopt;
    return response;
  }

  E137_4::Client client(size_t maxDownloadSize = E137_4::Client::kDefaultMaxDownloadSize) {
    return E137_4::Client(
        [this](rdm::RDMCommandClass cc, rdm::RDMParameterID pid, std::span<const uint8_t> data) {
          return exchange(cc, pid, data);
        },
        [this](std::chrono::milliseconds ms) { sleeps.push_back(uint32_t(ms.count())); },
        maxDownloadSize);
  }

  size_t countSent(uint16_t pid, std::optional<uint8_t> commandClass = std::nullopt) const {
    size_t count = 0;
    for (const auto& s : sent) {
      if (s.pid == pid && (!commandClass || s.commandClass == *commandClass)) ++count;
    }
    return count;
  }

 private:
  OVConfig config_;
  rdm_test::ManualProcessClock processClock_;
  RdmDeviceInfoManager controllerTable_;
  RdmDeviceInfoManager deviceTable_;
  RdmControllerManager controller_{controllerTable_, processClock_, config_};
  RdmControllerManager device_{deviceTable_, processClock_, config_};
};

inline std::vector<uint8_t> patternBytes(size_t size, uint8_t seed = 7) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 31 + (i >> 8));
  return bytes;
}

}  // namespace ftc_test
