#include "SacnDispatcher.h"

#include <cstdio>

#include "OVLogging.h"
#include "SacnMulticastRegistry.h"

namespace {

const DataPacketHandler dataPacketHandler;
const SyncPacketHandler syncPacketHandler;

std::string hexPair(uint32_t key) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02x %02x", unsigned(key & 0xFF), unsigned(key >> 8 & 0xFF));
  return text;
}

}  // namespace

const SacnDispatcher::HandlerTable& SacnDispatcher::handlerTable() {
  static const HandlerTable table =
      makeHandlerTable<const SacnHandler, HandlerCount>({&dataPacketHandler, &syncPacketHandler});
  return table;
}

const SacnHandler* SacnDispatcher::findHandler(uint32_t key) {
  return findHandlerByKey<const SacnHandler>(handlerTable(), key);
}

void SacnDispatcher::handleBuffer(const uint8_t* datagram, size_t length,
                                  const ConnectionInfo& connection) {
  if (datagram == nullptr || length < sacn::KEY_LENGTH) return;
  const std::span<const uint8_t> bytes(datagram, length);
  const uint32_t key = sacn::handlerKey(sacn::readU32(bytes, sacn::ROOT_VECTOR_OFFSET),
                                        sacn::readU32(bytes, sacn::FRAMING_VECTOR_OFFSET));
  if (const SacnHandler* handler = findHandler(key)) {
    handler->handle(bytes, connection, context_);
    if (SacnMulticastRegistry* registry = SacnMulticastRegistry::instance())
      registry->applyMemberships();
    return;
  }
  if (const auto heldBack = unknownPackets_.admit()) {
    OVPLOG_WARNING << "SacnDispatcher::handle: hash not found for src="
                   << StringFunctions::ipv4ToString(connection.sourceIp)
                   << " dst=" << StringFunctions::ipv4ToString(connection.destinationIp)
                   << " hash=" << key << " (0x" << hexPair(key) << ")" << suppressedNote(*heldBack);
  }
}
