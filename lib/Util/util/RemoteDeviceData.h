#pragma once

#include <type_traits>

#include "ConnectionInfoBase.h"
#include "DeviceInfoBase.h"

namespace util {

// A remote device as a table holds it: the protocol's device information together with
// where the device's last datagram came from.
template <class Info, class Conn>
struct RemoteDeviceData : Info, Conn {
  static_assert(std::is_base_of_v<DeviceInfoBase, Info>, "Info must be a DeviceInfoBase");
  static_assert(std::is_base_of_v<ConnectionInfoBase, Conn>, "Conn must be a ConnectionInfoBase");

  RemoteDeviceData() = default;
  RemoteDeviceData(const Info& info, const Conn& connection) : Info(info), Conn(connection) {}

  Info& info() { return *this; }
  const Info& info() const { return *this; }
  Conn& connection() { return *this; }
  const Conn& connection() const { return *this; }
};

}  // namespace util
