#include "UIDevice.h"

#include <utility>

UIDevice::UIDevice(std::string id) {
  setId(std::move(id));
  setReadOnly(false);
}

std::optional<UIDevice::Port> UIDevice::findPort(uint16_t portIndex) const {
  for (const Port& port : getPorts()) {
    if (port.getIndex() == portIndex) return port;
  }
  return std::nullopt;
}
