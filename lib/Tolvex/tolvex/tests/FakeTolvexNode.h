#pragma once

// Starts tests/fake_node.py, the stand-in Tolvex node, on a loopback address and an ephemeral
// port, and reads back the requests it recorded. Tests that use it need python3 and go in
// tests/peer.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessRunner.h"
#include "SourceTree.h"

namespace tolvex::test {

struct FakeTolvexNodeOptions {
  std::string address = "127.0.0.2";
  uint16_t port = 0;             // 0: an ephemeral port
  std::string basePath;          // e.g. "/web-api"
  bool onlyBasePath = false;     // 404 for every path outside the base path
  bool servePagesFolder = true;  // serve tests/data/pages by file name
  std::vector<std::pair<std::string, std::string>> pages;    // path, fixture file
  std::vector<std::pair<std::string, std::string>> replies;  // path, reply text
  std::vector<std::pair<std::string, std::string>>
      behaviours;  // path, 404|401|500|html|stall|close
  // Later GETs of the settings and DMX port pages show what was posted.
  bool keepPosts = false;
  std::vector<std::pair<std::string, std::string>> alter;  // posted key, value stored instead
  // The upload status flags once the first (firmware) and second (web) upload arrived.
  int firmwareFlag = 1;
  int webFlag = 1;
  std::string versionAfterUpload;  // FirmwareVer of /index.json after the first upload
};

class FakeTolvexNode {
 public:
  static std::filesystem::path sourceFolder() {
    return mx::test::sourceTreePath("lib/Tolvex/tolvex/tests");
  }

  // python3 from PATH, passing over version-manager shims, whose start-up alone can take
  // seconds on a loaded machine; the node needs only the standard library.
  static std::string interpreter() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
      const size_t end = std::min(folders.find(':', start), folders.size());
      const std::filesystem::path folder = folders.substr(start, end - start);
      start = end + 1;
      if (folder.empty() || folder.filename() == "shims") continue;
      const std::filesystem::path candidate = folder / "python3";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "python3";
  }

  explicit FakeTolvexNode(const FakeTolvexNodeOptions& options = {}) {
    static int serial = 0;
    folder_ = std::filesystem::temp_directory_path() /
              ("mx-fake-node-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(folder_);
    logPath_ = folder_ / "requests.jsonl";
    std::vector<std::string> argv = {interpreter(), (sourceFolder() / "fake_node.py").string(),
                                     "--address",   options.address,
                                     "--log",       logPath_.string()};
    if (options.servePagesFolder) {
      argv.insert(argv.end(), {"--pages", (sourceFolder() / "data/pages").string()});
    }
    if (!options.basePath.empty()) argv.insert(argv.end(), {"--base-path", options.basePath});
    if (options.onlyBasePath) argv.push_back("--only-base-path");
    for (const auto& [path, file] : options.pages) argv.push_back("--page=" + path + "=" + file);
    for (const auto& [path, text] : options.replies) argv.push_back("--reply=" + path + "=" + text);
    for (const auto& [path, what] : options.behaviours) {
      argv.push_back("--behave=" + path + "=" + what);
    }
    if (options.port != 0) argv.push_back("--port=" + std::to_string(options.port));
    if (options.keepPosts) argv.push_back("--keep-posts");
    for (const auto& [key, value] : options.alter) argv.push_back("--alter=" + key + "=" + value);
    argv.push_back("--fw-flag=" + std::to_string(options.firmwareFlag));
    argv.push_back("--web-flag=" + std::to_string(options.webFlag));
    if (!options.versionAfterUpload.empty())
      argv.push_back("--version-after-upload=" + options.versionAfterUpload);
    process_ = std::make_unique<mx::test::BackgroundProcess>(argv);
    const std::string banner = "fake_node listening on " + options.address + ":";
    if (!process_->waitForOutput(banner, 10000)) {
      throw std::runtime_error("fake node did not start: " + process_->output());
    }
    const std::string& output = process_->output();
    const size_t at = output.find(banner) + banner.size();
    port_ = static_cast<uint16_t>(std::stoi(output.substr(at)));
    address_ = options.address;
  }

  ~FakeTolvexNode() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  FakeTolvexNode(const FakeTolvexNode&) = delete;
  FakeTolvexNode& operator=(const FakeTolvexNode&) = delete;

  const std::string& address() const { return address_; }
  // The node's process, for tests that stop and continue it.
  pid_t pid() const { return process_->pid(); }
  uint16_t port() const { return port_; }
  std::string baseUrl() const { return "http://" + address_ + ":" + std::to_string(port_); }

  // Every request recorded so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }
  // Waits until at least `count` requests are recorded.
  std::vector<nlohmann::json> waitForRequests(size_t count, int timeoutMs = 5000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<nlohmann::json> lines = requests();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = requests();
    }
    return lines;
  }
  // Forgets what was recorded.
  void clearRequests() const { std::ofstream(logPath_, std::ios::trunc); }

  // The decoded form pairs of a recorded request.
  static std::vector<std::pair<std::string, std::string>> form(const nlohmann::json& request) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : request.at("form")) pairs.emplace_back(pair.at(0), pair.at(1));
    return pairs;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path logPath_;
  std::unique_ptr<mx::test::BackgroundProcess> process_;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace tolvex::test
