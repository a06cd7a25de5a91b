#include "ManagerReceiver.h"

#include <mutex>

#include "IntakeLock.h"
#include "Manager.h"

namespace signet {

ManagerReceiver::ManagerReceiver(Dispatcher* dispatcher, Manager& manager)
    : dispatcher_(dispatcher), manager_(manager) {}

void ManagerReceiver::bind() {
  if (isBound() || !dispatcher_) return;
  subscription_ =
      dispatcher_->subscribe({TopicKind::Node, TopicKind::NodeBeacon, TopicKind::NodeLost},
                             [this](const DispatchContext& context) { handle(context); });
}

void ManagerReceiver::setKeySets(std::vector<KeySet> keySets) {
  const std::shared_ptr<IntakeLock> lock = manager_.intakeLock();
  std::lock_guard<IntakeLock> guard(*lock);
  keySets_ = std::move(keySets);
}

void ManagerReceiver::setUpdateCallback(UpdateCallback callback) {
  const std::shared_ptr<IntakeLock> lock = manager_.intakeLock();
  std::lock_guard<IntakeLock> guard(*lock);
  updateCallback_ = std::move(callback);
}

void ManagerReceiver::handle(const DispatchContext& context) {
  const std::shared_ptr<IntakeLock> lock = manager_.intakeLock();
  std::lock_guard<IntakeLock> guard(*lock);
  const std::optional<DiscoveryUpdate> update =
      manager_.handleIncomingPacket(context.source, context.datagram, keySets_);
  if (update && update->kind != DiscoveryUpdateKind::Seen && updateCallback_)
    updateCallback_(*update);
}

}  // namespace signet
