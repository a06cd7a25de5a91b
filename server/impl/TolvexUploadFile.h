#pragma once

// A device-family image spooled to disk by an upload route. Shared as a pointer to a constant
// record; the last holder's release deletes the spool file, so an upload keeps the file alive
// by keeping a copy of the pointer.

#include <cstdint>
#include <filesystem>
#include <string>

namespace mx::core {

struct TolvexUploadFile {
  std::filesystem::path path;  // the spool file
  std::string fileName;        // the name the client sent, cleaned
  std::uint64_t size = 0;      // bytes
};

}  // namespace mx::core
