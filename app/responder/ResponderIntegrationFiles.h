#pragma once

// The files through which a simulated device hands network changes to its host: the IP
// request file holds the requested address and netmask, two dotted lines, for a host-side
// script to pick up. The file is replaced as a whole by one rename of a fully written
// sibling, so a reader never sees half a request.

#include <string>
#include <string_view>

#include "IPv4.h"

class ResponderIntegrationFiles {
 public:
  explicit ResponderIntegrationFiles(std::string ipRequestFilePath)
      : path_(std::move(ipRequestFilePath)) {}

  // True when the file holds the new request; `source` names the requester in the log.
  // A failed write leaves the previous request file as it was.
  bool writeIpRequestFile(IPv4 address, IPv4 mask, std::string_view source) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The mask of a prefix length (0..32); 0 for 0.
IPv4 maskFromPrefix(uint8_t prefixLength);
// The number of leading one bits when the one bits are contiguous from the top, else 0.
uint8_t prefixFromMask(IPv4 mask);
