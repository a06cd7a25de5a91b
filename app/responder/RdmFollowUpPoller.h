#pragma once

// Follows an RDM request that arrived over Sig-Net and was answered ACK_TIMER or ACK_OVERFLOW:
// polls the device for the rest of the answer (GET QUEUED_MESSAGE, or the same GET again) when
// it asks to be polled, and forwards each further answer to the manager, until a final answer
// is delivered, the device falls silent or too many overflow parts came. One request at a time.
// SETs of the device's network configuration are refused over Sig-Net.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "OVSystemTimeInterface.h"
#include "RdmFrame.h"

class RdmControllerManager;

// The bytes when they are one whole RDM message with a good checksum, else null.
const uint8_t* validRdmFrame(std::span<const uint8_t> bytes);

class RdmFollowUpPoller {
 public:
  using RequestHandler =
      std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> frame)>;
  using SendCallback = std::function<bool(std::span<const uint8_t> response)>;
  using BusyCallback = std::function<void(bool busy)>;
  using FinishedCallback = std::function<void()>;

  RdmFollowUpPoller(RdmControllerManager* requestWriter, const OVSystemTimeInterface* clock,
                    RequestHandler requestHandler);

  void setSendCallback(SendCallback callback) { send_ = std::move(callback); }
  void setBusyCallback(BusyCallback callback) { busy_ = std::move(callback); }
  void setFinishedCallback(FinishedCallback callback) { finished_ = std::move(callback); }

  // The immediate answer; none while a follow-up runs or for a damaged frame.
  std::optional<std::vector<uint8_t>> handleRequest(std::span<const uint8_t> frame);
  void tick();

  bool following() const { return followUp_.has_value(); }

  static constexpr int64_t kResponseTimeoutMs = 2000;
  static constexpr int64_t kPollIntervalMs = 100;
  static constexpr uint16_t kOverflowPollLimit = 255;

 private:
  struct FollowUp {
    bool overflowMode = false;
    std::vector<uint8_t> request;
    RdmUid controller;
    RdmUid responder;
    uint16_t subDevice = 0;
    uint64_t nextPoll = 0;
    uint64_t deadline = 0;
    uint16_t overflowPolls = 0;
  };

  uint64_t now() const;
  void start(std::span<const uint8_t> request, std::span<const uint8_t> response);
  std::optional<std::vector<uint8_t>> buildPoll() const;
  void end(bool notifyFinished);
  void setBusy(bool busy) const;

  RdmControllerManager* writer_;
  const OVSystemTimeInterface* clock_;
  RequestHandler handler_;
  SendCallback send_;
  BusyCallback busy_;
  FinishedCallback finished_;
  std::optional<FollowUp> followUp_;
};
