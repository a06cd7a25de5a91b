#pragma once

// What the tracker and activity tests share: an activity logger that keeps every event, a
// publisher that writes down what it is asked to publish, and a scratch folder.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "IDeviceActivityLogger.h"
#include "IDeviceUpdateEventPublisher.h"
#include "PropertyUpdateTracker.h"

namespace mx::test {

class RecordingActivityLogger : public IDeviceActivityLogger {
 public:
  void onEvent(DeviceActivityEvent event) override {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }
  std::vector<DeviceActivityEvent> events;

 private:
  std::mutex mutex_;
};

class RecordingPublisher : public IDeviceUpdateEventPublisher {
 public:
  struct Publication {
    std::string kind;  // "started", "progress", "completed"
    PropertyUpdateRecord record;
  };
  void publishStarted(const PropertyUpdateRecord& record) override { add("started", record); }
  void publishProgress(const PropertyUpdateRecord& record) override { add("progress", record); }
  void publishCompleted(const PropertyUpdateRecord& record) override { add("completed", record); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& p : published) out.push_back(p.kind + " " + p.record.requestId);
    return out;
  }
  std::vector<Publication> published;

 private:
  void add(const char* kind, const PropertyUpdateRecord& record) {
    published.push_back({kind, record});
  }
};

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    static std::atomic<int> serial{0};
    path = std::filesystem::temp_directory_path() /
           ("mx-activity-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

}  // namespace mx::test
