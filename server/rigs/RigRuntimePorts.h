#pragma once

// What the rig runtime needs of the runtime host, the stand-by proxies and the observed
// universes. The server runtime adapts its own classes to these; tests use fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class RigHostState { Stopped, Starting, Running, Stopping, Failed };

class IRigRuntimeHost {
 public:
  virtual ~IRigRuntimeHost() = default;
  // Blocks until the runtime runs; false with lastError() set when it could not start.
  virtual bool start() = 0;
  // Blocks until the runtime and its clean-up (the USER snapshot) are done.
  virtual void stop() = 0;
  virtual RigHostState state() const = 0;
  virtual bool isRunning() const = 0;
  virtual std::string lastError() const = 0;
  virtual uint64_t generation() const = 0;
};

class IRigDiscoveryControl {
 public:
  virtual ~IRigDiscoveryControl() = default;
  // False when the window could not be opened.
  virtual bool startDiscoveryWindow(std::chrono::nanoseconds timeout, bool promotePassive) = 0;
  virtual void stopDiscoveryWindow() = 0;
  // Called on the tick thread under the controller mutex when the second window ends.
  virtual void setSecondDiscoveryWindowFinishedCallback(std::function<void()> callback) = 0;
  // The stand-by proxies hand their remembered callbacks to the runtime that now runs.
  virtual void reinstallCallbacks() = 0;
};

// Not "ObservedUniverse": the Art-Net registry has a type of that name in the same program.
struct RigObservedUniverse {
  std::string protocol;  // "artnet", "sacn", "signet"
  int universe = 0;
};

struct ObservedUniverseAccess {
  std::function<std::vector<RigObservedUniverse>(std::chrono::seconds window)> snapshot;
  std::function<void()> clear;
};

// The log session's user and active rig; the defaults use OVLogging::LogSession.
struct RigRuntimeSession {
  std::function<bool()> hasSessionUser;
  std::function<void(const std::string&)> setActiveRigId;
};
