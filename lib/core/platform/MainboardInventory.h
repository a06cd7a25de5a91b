#pragma once

// The mainboard as the firmware's DMI tables name it (/sys/class/dmi/id). Only root can read
// the serial number; for anyone else it stays empty.

#include <string>

#include "InventoryRoot.h"

struct MainboardInfo {
  std::string vendor;
  std::string name;
  std::string version;
  std::string serialNumber;
};

MainboardInfo queryMainboard(const InventoryRoot& root = InventoryRoot());
