#include "ArtNetHandler.h"

#include <cstdio>

bool ArtNetHandler::acceptsPacketLength(std::span<const uint8_t>, size_t length,
                                        const ConnectionInfo&) const {
  if (minLength_ != 0 && length < minLength_) return false;
  if (maxLength_ != 0) return length <= maxLength_;
  return true;
}

void ArtNetHandler::name(char* buffer, size_t size) const {
  std::snprintf(buffer, size, "%x", unsigned(opCode_));
}
