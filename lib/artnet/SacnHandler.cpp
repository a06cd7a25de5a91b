#include "SacnHandler.h"

#include "IObservedUniverseRegistry.h"
#include "OVSocketManager.h"
#include "SacnInputPort.h"
#include "UniverseManager.h"
#include "UniverseOwnerCache.h"

void DataPacketHandler::handle(std::span<const uint8_t> datagram, const ConnectionInfo& connection,
                               const SacnReceiveContext& context) const {
  const std::optional<sacn::DataPacket> packet = sacn::parseDataPacket(datagram);
  if (!packet) return;
  if (context.observed != nullptr &&
      !isLocalOrIgnoredAddress(connection.sourceIp, connection.localIp)) {
    context.observed->record(
        ObservedUniverseList::Sacn, packet->universe, uint16_t(packet->slots.size()),
        connection.sourceIp,
        {.priority = packet->priority,
         .name = datagram.subspan(sacn::SOURCE_NAME_OFFSET, sacn::SOURCE_NAME_LENGTH),
         .hostChecked = true});
  }
  // Levels meant for a visualiser, not for the stage.
  if ((packet->options & sacn::OPTION_PREVIEW_DATA) != 0) return;
  UniverseManager* manager = UniverseManager::instance();
  if (manager == nullptr) return;
  UniverseManager::GraphLock lock;
  static constinit thread_local UniverseOwnerCache<SacnInputPort> ports;
  if (SacnInputPort* port =
          ports.find(*manager, {UniverseAddress::SacnInputKind, 0, packet->universe}))
    port->takePacket(*packet);
}

void SyncPacketHandler::handle(std::span<const uint8_t> datagram, const ConnectionInfo& connection,
                               const SacnReceiveContext& context) const {
  (void)connection;
  (void)context;
  const std::optional<uint16_t> syncAddress = sacn::parseSyncAddress(datagram);
  if (!syncAddress || *syncAddress == 0) return;
  UniverseManager* manager = UniverseManager::instance();
  if (manager == nullptr) return;
  manager->forEachOwner([&](UniverseOwner* owner) {
    auto* port = dynamic_cast<SacnInputPort*>(owner);
    if (port == nullptr) return;
    SacnInput& first = port->source(0);
    if (first.syncAddress() == *syncAddress) first.sync();
  });
}
