#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OVLogger.h"

namespace spdlog::sinks {
template <typename Mutex>
class rotating_file_sink;
}

namespace OVLogging {

// JSON lines in a file that rolls over at a size limit: "name.log" is the current file,
// "name.1.log" the one before, up to `maxFiles` files in all. An existing file is continued,
// not rolled, when the appender opens it at its first write.
class RollingFileAppender : public Appender {
 public:
  static constexpr uint64_t kDefaultMaxFileSize = 10 * 1024 * 1024;
  static constexpr uint64_t kMinimumMaxFileSize = 1000;
  static constexpr int kDefaultMaxFiles = 10;

  // A size of 0 and a count of 0 or less take the defaults.
  RollingFileAppender(std::string fileName, uint64_t maxFileSize, int maxFiles);
  ~RollingFileAppender() override;
  void write(const Record& record) override;

  const std::string& fileName() const { return fileName_; }

 private:
  std::mutex mutex_;
  std::string fileName_;
  uint64_t maxFileSize_;
  int maxFiles_;
  std::shared_ptr<spdlog::sinks::rotating_file_sink<std::mutex>> sink_;
  bool openFailed_ = false;
};

}  // namespace OVLogging
