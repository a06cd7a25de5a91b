#include "RollingFileAppender.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>

#include "JsonLineFormatter.h"

namespace OVLogging {

RollingFileAppender::RollingFileAppender(std::string fileName, uint64_t maxFileSize, int maxFiles)
    : fileName_(std::move(fileName)),
      maxFileSize_(maxFileSize == 0 ? kDefaultMaxFileSize
                                    : std::max(maxFileSize, kMinimumMaxFileSize)),
      maxFiles_(maxFiles <= 0 ? kDefaultMaxFiles : maxFiles) {}

RollingFileAppender::~RollingFileAppender() = default;

void RollingFileAppender::write(const Record& record) {
  const std::string line = JsonLineFormatter::format(record);
  std::lock_guard lock(mutex_);
  if (!sink_ && !openFailed_) {
    try {
      // The sink counts the rolled files beside the current one.
      sink_ = std::make_shared<spdlog::sinks::rotating_file_sink<std::mutex>>(
          fileName_, size_t(maxFileSize_), size_t(maxFiles_ - 1), false);
      sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          "%v", spdlog::pattern_time_type::local, std::string()));
    } catch (const std::exception&) {
      // A file that cannot be opened loses its records, as the console still shows them.
      openFailed_ = true;
    }
  }
  if (!sink_) return;
  try {
    spdlog::details::log_msg message(spdlog::source_loc{}, spdlog::string_view_t{},
                                     spdlog::level::info,
                                     spdlog::string_view_t(line.data(), line.size()));
    sink_->log(message);
    sink_->flush();
  } catch (const std::exception&) {
    // Lost, like any record the file cannot take.
  }
}

}  // namespace OVLogging
