#pragma once

// The rig routes' operations: rig definitions checked, stored and read back as JSON
// {"id", "name", "scopeMode", "selectedUniverses", "createdAt", "updatedAt"}. Every refusal is
// a RigApiError.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "IRigRepository.h"

class RigService {
 public:
  using RuntimeStopped = std::function<bool()>;
  using CurrentRigId = std::function<std::string()>;

  RigService(std::shared_ptr<IRigRepository> rigs, RuntimeStopped runtimeStopped,
             CurrentRigId currentRigId);

  nlohmann::json listRigs();
  nlohmann::json getRig(const std::string& id);
  nlohmann::json createRig(const nlohmann::json& definition);
  nlohmann::json updateRig(const std::string& id, const nlohmann::json& definition);
  void deleteRig(const std::string& id);

  // The checked definition; RigApiError 400 in the order: shape, blank name, non-integer
  // universe, universe out of range. Universes come back ascending without duplicates.
  static RigDefinition parseDefinition(const nlohmann::json& definition);
  static nlohmann::json rigToJson(const RigRecord& rig);

 private:
  template <typename Operation>
  auto guarded(const char* operation, Operation&& body);

  std::shared_ptr<IRigRepository> rigs_;
  RuntimeStopped runtimeStopped_;
  CurrentRigId currentRigId_;
};
