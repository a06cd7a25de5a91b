#pragma once

// What the demo responder installs on its device table, as a test double: the factory-
// defaults and reset approvals and the two network hooks, each answering as told and
// remembering what it was asked.

#include <cstdint>
#include <optional>
#include <vector>

#include "RdmDeviceInfoManager.h"

namespace rdm_test {

struct ResponderHooksDouble {
  bool approveFactoryDefaults = true;
  bool approveReset = true;
  bool applyConfigurationSucceeds = true;
  int factoryDefaultsAsked = 0;
  std::vector<uint8_t> resetKinds;
  std::vector<uint32_t> appliedInterfaces;
  std::vector<E137_2::Interface> dhcpModeChanges;

  void install(RdmDeviceInfoManager& table) {
    table.setFactoryDefaultsApproval(
        [this](const RdmFrame&, RdmDeviceInfoManager&, RdmDispatchResult&) {
          ++factoryDefaultsAsked;
          return approveFactoryDefaults;
        });
    table.setResetApproval([this](uint8_t kind, RdmDeviceInfoManager&, RdmDispatchResult&) {
      resetKinds.push_back(kind);
      return approveReset;
    });
    table.setApplyConfigurationHook([this](uint32_t id, const E137_2::Interface&) {
      appliedInterfaces.push_back(id);
      return applyConfigurationSucceeds;
    });
    table.setDhcpModeHook([this](uint32_t, const E137_2::Interface& interface) {
      dhcpModeChanges.push_back(interface);
    });
  }
};

}  // namespace rdm_test
