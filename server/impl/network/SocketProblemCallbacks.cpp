#include "SocketProblemCallbacks.h"

#include "ProtocolErrorRegistry.h"

SocketProblemCallbacks SocketProblemCallbacks::intoRegistries(
    std::weak_ptr<IProtocolErrorRegistry> errors, std::weak_ptr<IPortConflictRegistry> conflicts,
    Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  SocketProblemCallbacks callbacks;
  callbacks.bindFailure = [errors, clock](uint16_t port, const std::string& message) {
    if (auto registry = errors.lock()) {
      registry->recordError(ProtocolErrorRegistry::bindFailure(port, message, clock()));
    }
  };
  callbacks.bindRecovered = [errors](uint16_t port) {
    if (auto registry = errors.lock())
      registry->clearError(ProtocolErrorRegistry::bindErrorId(port));
  };
  callbacks.portShared = [conflicts](uint16_t port, bool shared) {
    if (auto registry = conflicts.lock()) registry->setConflict(port, shared);
  };
  return callbacks;
}
