#pragma once

// Subscribes a signet::Manager to the dispatcher for the node resources and hands what the
// intake learns to the service's update callback.

#include <functional>
#include <vector>

#include "Dispatcher.h"
#include "NodeTable.h"
#include "SignetSettings.h"

namespace signet {

class Manager;

class ManagerReceiver {
 public:
  using UpdateCallback = std::function<void(const DiscoveryUpdate&)>;

  // Neither is owned; both outlive the receiver. `dispatcher` may be null.
  ManagerReceiver(Dispatcher* dispatcher, Manager& manager);

  void bind();
  // Waits for a delivery in progress on another thread (see Dispatcher).
  void unbind() { subscription_.reset(); }
  bool isBound() const { return !subscription_.empty(); }

  // Under the manager's intake lock, so a datagram sees the old or the new sets, never half.
  void setKeySets(std::vector<KeySet> keySets);
  void setUpdateCallback(UpdateCallback callback);

 private:
  void handle(const DispatchContext& context);

  Dispatcher* dispatcher_;
  Manager& manager_;
  std::vector<KeySet> keySets_;
  UpdateCallback updateCallback_;
  DispatcherSubscription subscription_;
};

}  // namespace signet
