#pragma once

#include <cstdint>
#include <string>

// A parent and child link between two devices as an engine knows it, for example an
// Art-Net gateway's bind index ("ArtNet", "3232235777:1") and an RDM device behind it
// ("RDM", "31344:42").
struct DeviceLink {
  std::string parentProtocol;
  std::string parentId;
  std::string childProtocol;
  std::string childId;
  int32_t kind = 0;

  friend bool operator==(const DeviceLink&, const DeviceLink&) = default;
};
