#include "SentryEvent.h"

#include <mutex>

namespace SentryUtils {
namespace {

struct SenderSlot {
  std::mutex mutex;
  EventSender sender;
};

SenderSlot& slot() {
  static SenderSlot instance;
  return instance;
}

}  // namespace

void setEventSender(EventSender sender) {
  std::lock_guard lock(slot().mutex);
  slot().sender = std::move(sender);
}

bool captureEvent(const SentryEvent& event) {
  EventSender sender;
  {
    std::lock_guard lock(slot().mutex);
    sender = slot().sender;
  }
  if (!sender) return false;
  sender(event);
  return true;
}

}  // namespace SentryUtils
