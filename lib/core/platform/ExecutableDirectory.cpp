#include "ExecutableDirectory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

std::filesystem::path executableDirectory() {
  std::string buffer(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0)
    throw std::runtime_error(std::string("Cannot read /proc/self/exe: ") + std::strerror(errno));
  if (size_t(length) >= buffer.size())
    throw std::runtime_error("Cannot read /proc/self/exe: path too long");
  buffer.resize(size_t(length));
  return std::filesystem::path(buffer).parent_path();
}
