#include "OVSystemTimeInterface.h"

#include <atomic>

#include "OVLogging.h"

namespace {
std::atomic<OVSystemTimeInterface*> registeredClock{nullptr};
}  // namespace

OVSystemTimeInterface::OVSystemTimeInterface() {
  OVSystemTimeInterface* none = nullptr;
  registeredClock.compare_exchange_strong(none, this);
}

OVSystemTimeInterface::~OVSystemTimeInterface() {
  OVSystemTimeInterface* self = this;
  registeredClock.compare_exchange_strong(self, nullptr);
}

OVSystemTimeInterface* OVSystemTimeInterface::getInstance() {
  OVSystemTimeInterface* clock = registeredClock.load();
  if (clock == nullptr) {
    OVPLOG_ERROR << "OVSystemTimeInterface::getInstance() called before any instance was created";
  }
  return clock;
}
