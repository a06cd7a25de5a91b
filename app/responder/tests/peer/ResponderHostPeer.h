#pragma once

// responder-host started inside a test's network namespace with a JSON configuration, and
// the folder that holds its configuration and its IP request file ("ip").

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "NetworkNamespace.h"
#include "ProcessRunner.h"
#include "SourceTree.h"

namespace responder_test {

class ResponderHostPeer {
 public:
  explicit ResponderHostPeer(const std::string& name)
      : folder_(std::filesystem::temp_directory_path() /
                ("responder-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
  }
  ~ResponderHostPeer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ResponderHostPeer(const ResponderHostPeer&) = delete;
  ResponderHostPeer& operator=(const ResponderHostPeer&) = delete;

  // Starts (or restarts) the device; throws with its output when it does not come up.
  void start(const mx::test::NetworkNamespace& ns, nlohmann::json config) {
    stop();
    config["integration"]["ip_request_file_path"] = (folder_ / "ip").string();
    const std::filesystem::path path = folder_ / "device.json";
    std::ofstream(path) << config.dump(2);
    process_ = ns.spawn({mx::test::buildTreePath(MX_RESPONDER_HOST).string(), path.string()});
    if (!process_->waitForOutput("responder-host ready", 5000)) {
      throw std::runtime_error("responder-host did not start: " + process_->output());
    }
  }
  void stop() { process_.reset(); }
  // Stops the device (SIGTERM; SIGKILL after 2 s) and gives its exit code and output.
  mx::test::ProcessResult stopAndCollect() {
    mx::test::ProcessResult result = process_ ? process_->stop() : mx::test::ProcessResult{};
    process_.reset();
    return result;
  }

  // Waits until the device has logged `text`.
  bool waitForOutput(const std::string& text, int timeoutMs) {
    return process_ && process_->waitForOutput(text, timeoutMs);
  }
  std::string output() const { return process_ ? process_->output() : std::string(); }
  const std::filesystem::path& folder() const { return folder_; }
  std::string fileText(const std::string& name) const {
    std::ifstream in(folder_ / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<mx::test::BackgroundProcess> process_;
};

}  // namespace responder_test
