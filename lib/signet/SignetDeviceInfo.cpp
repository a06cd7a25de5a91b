#include "SignetDeviceInfo.h"

namespace signet {

namespace {

// What a move leaves behind: the numbers stay, texts and lists go.
void dropTextsAndLists(DiscoveredNode& node) {
  for (std::string* text :
       {&node.softwareVersionLabel, &node.deviceLabel, &node.modelDescription, &node.uriScope,
        &node.endpointLabel, &node.uriPath, &node.scope, &node.keySetName, &node.keySetLabel})
    text->clear();
  node.supportedTids.clear();
  node.securityEvents.clear();
  if (node.diagnostic) node.diagnostic->clear();
  if (node.inputPriorities) node.inputPriorities->clear();
  if (node.levelFoldback) node.levelFoldback->clear();
}

}  // namespace

DeviceInfo::DeviceInfo(DeviceInfo&& other) noexcept
    : util::DeviceInfoBase(other),
      node(std::move(other.node)),
      bridgeState(other.bridgeState),
      bridgeValue(other.bridgeValue) {
  dropTextsAndLists(other.node);
}

DeviceInfo& DeviceInfo::operator=(DeviceInfo&& other) noexcept {
  if (this == &other) return *this;
  util::DeviceInfoBase::operator=(other);
  node = std::move(other.node);
  bridgeState = other.bridgeState;
  bridgeValue = other.bridgeValue;
  dropTextsAndLists(other.node);
  return *this;
}

}  // namespace signet
