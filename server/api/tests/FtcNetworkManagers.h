#pragma once

// Network managers for the RDM exchange of the device API: a real request writer, every sent
// frame recorded, and the answers handed to the registered response listeners from a thread
// of their own. Synchronous mode waits for that thread before the send returns, so the
// answers are queued before the exchange starts waiting; asynchronous mode answers from one
// responder thread while the exchange waits.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "NetworkManagersStub.h"
#include "OVConfig.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmDispatchResult.h"
#include "RdmFrame.h"
#include "RdmTestSupport.h"

namespace mx::test {

// The answer of a device to one request: the request's header turned round, with this type
// and data, the transaction number moved by `transactionDelta`, and `pid` in place of the
// request's when not 0 (a queued message answers with the PID it queued).
inline RdmFrame rdmAnswer(std::span<const uint8_t> request, uint8_t responseType,
                          std::vector<uint8_t> data = {}, int transactionDelta = 0,
                          uint16_t pid = 0) {
  RdmFrame copy;
  std::copy_n(request.begin(), std::min(request.size(), copy.size()), copy.bytes.begin());
  RdmFrame reply;
  makeRdmResponseHeader(reply, copy);
  reply[rdm::RDM_OFFSET_PORT_ID] = responseType;
  reply[rdm::RDM_OFFSET_TRANSACTION_NUMBER] =
      uint8_t(copy[rdm::RDM_OFFSET_TRANSACTION_NUMBER] + transactionDelta);
  if (pid != 0) writeRdmUint16(reply.bytes, rdm::RDM_OFFSET_PARAMETER_ID, pid);
  reply[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), reply.bytes.begin() + rdm::RDM_OFFSET_PARAMETER_DATA);
  reply[rdm::RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(rdm::RDM_HEADER_LENGTH + data.size());
  appendRdmChecksum(reply);
  return reply;
}

class FtcNetworkManagers : public NetworkManagersStub {
  // Before the writer, which refers to them.
  OVConfig config_;
  rdm_test::ManualProcessClock clock_;
  RdmDeviceInfoManager writerTable_;

 public:
  // The frames a device sends back for the index-th request.
  using Device =
      std::function<std::vector<RdmFrame>(std::span<const uint8_t> request, size_t index)>;

  explicit FtcNetworkManagers(bool asynchronous = false) : asynchronous_(asynchronous) {
    writerTable_.setLocalUid(RdmUid(0x4d58, 0x00000001));
    if (asynchronous_) responder_ = std::thread([this] { respond(); });
  }
  ~FtcNetworkManagers() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (responder_.joinable()) responder_.join();
  }

  RdmControllerManager& rdmControllerManager() override { return writer; }
  void addRdmResponseListener(RdmResponseListener listener) override {
    listeners_.push_back(std::move(listener));
  }
  bool sendArtRdm(const ResolvedDevice&, std::vector<uint8_t> frame) override {
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (failSends) return false;
      index = sent_.size();
      sent_.push_back(frame);
      if (asynchronous_) {
        pending_.push_back(frame);
        wake_.notify_all();
        return true;
      }
    }
    if (device) deliver(device(frame, index));
    return true;
  }
  void requestSensorRefresh(const RdmUid& uid, bool allowPassive) override {
    polls.emplace_back(uid, allowPassive);
  }
  std::vector<OVPollManager::SensorSample> sensorHistory(const RdmUid& uid,
                                                         uint8_t sensor) override {
    historyAsked.emplace_back(uid, sensor);
    return history;
  }

  // Hands the frames to every listener, as the engine does, on a thread of their own.
  void deliver(const std::vector<RdmFrame>& frames) {
    std::thread([&] {
      for (const RdmFrame& frame : frames) notify(frame);
    }).join();
  }

  std::vector<std::vector<uint8_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  size_t listenerCount() const { return listeners_.size(); }

  RdmControllerManager writer{writerTable_, clock_, config_};
  Device device;
  bool failSends = false;
  std::vector<std::pair<RdmUid, bool>> polls;
  std::vector<std::pair<RdmUid, uint8_t>> historyAsked;
  std::vector<OVPollManager::SensorSample> history;

 private:
  void notify(const RdmFrame& frame) {
    RdmResponseDetails details;
    details.packet = &frame;
    const auto data = frame.parameterData();
    if (frame.responseType() == rdm::RESPONSE_TYPE_NACK_REASON && data.size() >= 2) {
      details.nackReason = readRdmUint16(data, 0);
    }
    for (const auto& listener : listeners_) listener(details);
  }
  void respond() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      const std::vector<uint8_t> frame = std::move(pending_.front());
      pending_.pop_front();
      const size_t index = sent_.size() - pending_.size() - 1;
      lock.unlock();
      if (device) {
        for (const RdmFrame& answer : device(frame, index)) notify(answer);
      }
      lock.lock();
    }
  }

  std::vector<RdmResponseListener> listeners_;
  const bool asynchronous_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::vector<uint8_t>> sent_;
  std::deque<std::vector<uint8_t>> pending_;
  bool stopping_ = false;
  std::thread responder_;
};

}  // namespace mx::test
