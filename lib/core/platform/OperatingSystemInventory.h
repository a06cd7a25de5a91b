#pragma once

// The operating system of the host: the distribution's name and version from os-release,
// the kernel release and word size from uname.

#include <string>

#include "InventoryRoot.h"

struct OperatingSystemInfo {
  std::string name;         // PRETTY_NAME
  std::string buildNumber;  // VERSION_ID
  std::string version;      // kernel release
  bool is32Bit = false;
  bool is64Bit = false;
  bool isLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
};

// /etc/os-release, else /usr/lib/os-release. Without uname both word-size flags stay false.
OperatingSystemInfo queryOperatingSystem(const InventoryRoot& root = InventoryRoot());
