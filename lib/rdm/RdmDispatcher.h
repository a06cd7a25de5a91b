#pragma once

// The entry of every received RDM answer (ArtRdm, LLRP, Sig-Net): checks the frame, lets the
// handler of its PID store an ACK in the device table, then tells every response listener.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "RdmDeviceInfoManager.h"
#include "RdmDispatchResult.h"
#include "RdmHandlerTable.h"

using RdmResponseListener = std::function<void(const RdmResponseDetails&)>;

template <size_t N>
class RdmDispatcher {
 public:
  RdmDispatcher(std::span<const RdmHandlerTableEntry, N> table, RdmDeviceInfoManager& devices);

  // Outcome in `result` and in the listeners' calls. A frame whose PDL disagrees with its
  // message length is malformed (status 2): the listeners hear of it, no handler runs.
  void handleMembers(const RdmFrame& frame, RdmDispatchResult& result, RdmTransport transport);
  // handleMembers, and after a status-0 dispatch the source record is stamped with
  // `nowMicros` and marked answering, in the same hold of the table's lock.
  void handleMembersAndStamp(const RdmFrame& frame, RdmDispatchResult& result,
                             RdmTransport transport, int64_t nowMicros);

  // Listeners are called in the order added, with no table lock held. Thread-safe.
  void addResponseListener(RdmResponseListener listener);
  void clearResponseListeners();
  size_t responseListenerCount() const;

  std::span<const RdmHandlerTableEntry, N> table() const { return table_; }
  RdmDeviceInfoManager& devices() const { return devices_; }

 private:
  using ListenerList = std::vector<RdmResponseListener>;
  void dispatch(const RdmFrame& frame, RdmDispatchResult& result, RdmTransport transport,
                std::optional<int64_t> stampMicros);
  void notify(const RdmFrame& frame, const RdmDispatchResult& result, RdmTransport transport) const;

  std::span<const RdmHandlerTableEntry, N> table_;
  RdmDeviceInfoManager& devices_;
  mutable std::mutex listenersMutex_;
  std::shared_ptr<const ListenerList> listeners_;
};

extern template class RdmDispatcher<kRdmHandlerCount>;
