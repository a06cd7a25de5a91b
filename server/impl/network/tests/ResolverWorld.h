#pragma once

// A registry of device rows, the real activity logger over an in-memory store and a chain
// resolver over both: what the chain and port resolvers see during a refresh.

#include <memory>
#include <string>
#include <vector>

#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "RdmChainResolver.h"
#include "StringFunctions.h"
#include "UIDeviceRegistry.h"

namespace network_test {

struct ResolverWorld {
  UIDeviceRegistry registry;
  FakeActivityLogRepository store;
  DeviceActivityLogger logger{store, [] { return std::chrono::system_clock::time_point{}; },
                              [] { return std::string("rig"); }};
  RdmChainResolver chains{registry, logger};

  std::shared_ptr<UIDevice> addRow(const std::string& id, const std::string& rdmUid = "",
                                   const std::string& ip = "") {
    auto row = std::make_shared<UIDevice>(id);
    row->setRdmUid(rdmUid);
    row->setIpAddress(ip);
    registry.addDevice(row);
    return row;
  }
  // A fixture row whose id and UID text follow from n: "fixture-n", "7a70:n".
  std::shared_ptr<UIDevice> addFixture(uint32_t n) {
    return addRow(fixtureId(n), StringFunctions::rdmUidToString(uid(n)));
  }
  static RdmUid uid(uint32_t n) { return RdmUid(0x7a70, n); }
  static std::string uidText(uint32_t n) { return StringFunctions::rdmUidToString(uid(n)); }
  static std::string fixtureId(uint32_t n) { return "fixture-" + std::to_string(n); }

  std::shared_ptr<UIDevice> row(const std::string& id) const {
    auto found = registry.getDevice(id);
    return found ? *found : nullptr;
  }
  std::vector<UIDevice::Port> portsOf(const std::string& id) const {
    auto found = row(id);
    return found ? found->getPorts() : std::vector<UIDevice::Port>{};
  }
};

}  // namespace network_test
