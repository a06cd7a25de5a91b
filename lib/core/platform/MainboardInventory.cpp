/*
 * Fills the mainboard record from four small DMI files below the given root; each is read on its
 * own, so an unreadable one leaves just its field empty.
 */
#include "MainboardInventory.h"

#include "InventoryText.h"

MainboardInfo queryMainboard(const InventoryRoot& root) {
  MainboardInfo info;
  const auto folder = root.path("/sys/class/dmi/id");
  const auto read = [&folder](const char* name) {
    return readInventoryText(folder / name).value_or(std::string());
  };
  info.vendor = read("board_vendor");
  info.name = read("board_name");
  info.version = read("board_version");
  info.serialNumber = read("board_serial");
  return info;
}
