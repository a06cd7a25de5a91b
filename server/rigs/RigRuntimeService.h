#pragma once

// Opens a rig: starts the runtime host in "discover" or "active" mode, keeps the status the
// client polls, and stops it again. Lock order: service mutex, then the host, then the status
// lock (a leaf), so status() answers while a start or stop blocks.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "IRigRepository.h"
#include "RigRuntimePorts.h"

class RigRuntimeService {
 public:
  RigRuntimeService(IRigRuntimeHost& host, IRigDiscoveryControl& discovery,
                    ObservedUniverseAccess universes, std::shared_ptr<IRigRepository> rigs,
                    std::function<void()> onChange, std::chrono::nanoseconds startupTimeout,
                    RigRuntimeSession session = {});

  nlohmann::json start(const nlohmann::json& body);
  nlohmann::json status();
  nlohmann::json statusJson();
  nlohmann::json requestStop();
  nlohmann::json stop();
  bool stopUnlessActive();
  bool isActive();
  std::string currentRigId();
  nlohmann::json retryDiscovery();
  nlohmann::json discoveryUniverses();
  void requireSessionUser();

 private:
  struct Status {
    std::string mode;
    std::string activeRigId;
    std::string discoveryState = "idle";
    std::string error;
  };

  void stopLocked();
  void handleDiscoveryStartFailure(const std::string& message);
  void changed();

  IRigRuntimeHost& host_;
  IRigDiscoveryControl& discovery_;
  ObservedUniverseAccess universes_;
  std::shared_ptr<IRigRepository> rigs_;
  std::function<void()> onChange_;
  std::chrono::nanoseconds startupTimeout_;
  RigRuntimeSession session_;

  std::mutex serviceMutex_;
  std::mutex statusMutex_;
  Status status_;
};
