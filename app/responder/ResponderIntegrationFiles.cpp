#include "ResponderIntegrationFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "OVLogging.h"
#include "StringFunctions.h"

IPv4 maskFromPrefix(uint8_t prefixLength) {
  if (prefixLength == 0) return IPv4();
  if (prefixLength >= 32) return IPv4(0xFFFFFFFFu);
  return IPv4(~((1u << (32 - prefixLength)) - 1));
}

uint8_t prefixFromMask(IPv4 mask) {
  const uint32_t value = mask.value();
  const uint32_t inverted = ~value;
  // Contiguous from the top: the inverted mask is 2^n - 1.
  if ((inverted & (inverted + 1)) != 0) return 0;
  uint8_t prefix = 0;
  for (uint32_t bit = 0x80000000u; bit != 0 && (value & bit); bit >>= 1) ++prefix;
  return prefix;
}

bool ResponderIntegrationFiles::writeIpRequestFile(IPv4 address, IPv4 mask,
                                                   std::string_view source) const {
  const std::string tag = source.empty() ? std::string("(null)") : std::string(source);
  if (path_.empty()) {
    OVPLOG_ERROR << tag << ": integration.ip_request_file_path is empty";
    return false;
  }
  const std::string addressText = StringFunctions::ipv4ToString(address);
  const std::string maskText = StringFunctions::ipv4ToString(mask);
  const std::string temporary = path_ + ".tmp";
  try {
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) {
      std::error_code error;
      std::filesystem::create_directories(parent, error);
      if (error) {
        OVPLOG_ERROR << tag << ": failed to create directory '" << parent.string()
                     << "': " << error.message();
        return false;
      }
    }
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) {
        OVPLOG_ERROR << tag << ": failed to open temp file '" << temporary << "'";
        return false;
      }
      out << addressText << '\n' << maskText << '\n';
      out.flush();
      if (!out) {
        OVPLOG_ERROR << tag << ": failed while writing temp file '" << temporary << "'";
        return false;
      }
    }
    // One rename replaces the target atomically; no delete-and-retry that could leave
    // the host without any request file.
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      OVPLOG_ERROR << tag << ": failed to move temp file to '" << path_
                   << "': " << std::strerror(error);
      std::remove(temporary.c_str());
      return false;
    }
  } catch (const std::exception& exception) {
    OVPLOG_ERROR << tag << ": failed to write IP request file '" << path_
                 << "': " << exception.what();
    return false;
  }
  OVPLOG_INFO << tag << ": wrote requested IP " << addressText << " mask " << maskText << " to "
              << path_;
  return true;
}
