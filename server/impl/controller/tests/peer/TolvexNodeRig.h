#pragma once

// The device controller as the runtime builds it for a Tolvex node, over the python3 stand-in
// node on loopback: the device-family runner, the real coordinator and tracker with
// commands.log, and the server program's own HTTP client. A thread ticks like the runtime's
// tick loop. The device tables and the unused Art-Net and RDM runners are the controller
// tests' world.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "CommandAuditLog.h"
#include "CommandCoordinator.h"
#include "ControllerTestWorld.h"
#include "FakeTolvexNode.h"
#include "HttpClientFactory.h"
#include "ITolvexGateway.h"
#include "ProcessRunner.h"
#include "PropertyUpdateTracker.h"
#include "StoreTestSupport.h"
#include "TolvexCommandRunner.h"
#include "TolvexDeviceInfo.h"
#include "UIDeviceRegistry.h"
#include "UnifiedDevice.h"
#include "WaitUntil.h"

namespace mx::test {

class NoRefreshGateway : public ITolvexGateway {
 public:
  void requestRefresh(const std::string&, uint32_t) override {}
  void resetRefreshState(const std::string&) override {}
  void holdRefresh(const std::string&, int64_t) override {}
  void setRefreshPaused(const std::string&, bool) override {}
};

// Every activity entry, as the text of its values.
class RecordingActivity : public IDeviceActivityLogger {
 public:
  void onEvent(DeviceActivityEvent event) override {
    std::lock_guard lock(mutex_);
    std::visit(
        [&](const auto& e) {
          std::string text = e.deviceId;
          if constexpr (requires { e.previousValue; }) {
            text += " " + e.previousValue.get().dump() + " " + e.newValue.get().dump();
          }
          if constexpr (requires { e.details; }) text += " " + e.summary + " " + e.details;
          entries_.push_back(text);
        },
        event);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Call `start` first; the destructor stops the ticker and the node.
class TolvexNodeRig {
 public:
  static constexpr Uuid kUuid = {0x5c, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                                 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0x01};
  static constexpr const char* kId = "5c1b2c3d-4e5f-4061-8293-a4b5c6d7e801";

  ~TolvexNodeRig() { stop(); }

  // The node as most tests want it: fixed pages, nothing posted kept.
  static tolvex::test::FakeTolvexNodeOptions fixedPages() {
    tolvex::test::FakeTolvexNodeOptions options;
    options.pages = {{"/Setting.json", "Setting.envelope.json"},
                     {"/DMXPorts.json", "DMXPorts.envelope.json"}};  // the others by file name
    return options;
  }

  // `refreshing`: the Tolvex manager also ticks and keeps the device's record, so the node's
  // pages reach the record the controller reads.
  void start(const tolvex::test::FakeTolvexNodeOptions& options, bool refreshing) {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    previous_ = tolvex::httpClientFactory();
    tolvex::setHttpClientFactory(&makeAsyncTolvexHttpClient);
    started_ = true;
    node_ = std::make_unique<tolvex::test::FakeTolvexNode>(options);
    auditPath_ = (folder_.path() / "commands.log").string();
    auditLog_ = std::make_unique<CommandAuditLog>(auditPath_);
    tracker_.setAuditLog(auditLog_.get());

    ASSERT_EQ(node_->address(), "127.0.0.2");
    const IPv4 address = IPv4::fromOctets(127, 0, 0, 2);
    ASSERT_NE(world_.managers.tolvex.addDevice(node_->address(), node_->port(), ""), nullptr);
    world_.managers.tolvex.getSharedDevice(node_->address())->setTimeout(2000);
    tolvex::TolvexDeviceInfo* record = &info_;
    if (refreshing) {
      auto lock = world_.managers.tolvex.lock();
      record = world_.managers.tolvex.getDeviceInfo(node_->address());
      ASSERT_NE(record, nullptr);
    }
    record->connectionState = tolvex::TolvexConnectionState::Connected;
    record->firmwareVersion = "1.4.2";
    record->webVersion = "3.0";
    UnifiedDevice device(UnifiedDeviceId(kUuid, address, RdmUid(), AcnCid{}));
    device.addDevice(UnifiedDevice::Protocol::TOLVEX, record);
    ASSERT_TRUE(world_.managers.unified.addDevice(device));

    // The runtime's tick loop: the core delivers the HTTP completions under its tick lock,
    // then the device controller ticks.
    ticker_ = std::thread([this, refreshing] {
      while (!stop_.load()) {
        {
          TickLock lock = world_.managers.lockTick();
          if (refreshing)
            world_.managers.tolvex.tick();
          else
            world_.managers.tolvex.dispatchHttpCompletions();
        }
        controller_.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  void stop() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
    node_.reset();
    if (started_) tolvex::setHttpClientFactory(previous_);
    started_ = false;
  }

  ResolvedDevice resolved() { return controller_.resolveDevice(kId); }

  // The request's commands.log entry, read by python3's json: {"result", "property"}.
  nlohmann::json auditEntry(const std::string& requestId,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    nlohmann::json found;
    waitUntil(
        [&] {
          const ProcessResult read =
              runProcess({"python3", "-c",
                          "import json, sys\n"
                          "for line in open(sys.argv[1], encoding='utf-8'):\n"
                          "    e = json.loads(line)\n"
                          "    if e.get('request_id') == sys.argv[2]:\n"
                          "        print(json.dumps({'result': e.get('result'),"
                          " 'property': e.get('property')}))\n",
                          auditPath_, requestId});
          if (read.exitCode != 0 || read.output.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
          }
          found = nlohmann::json::parse(read.output.substr(0, read.output.find('\n')));
          return true;
        },
        limit);
    return found;
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : node_->requests())
      out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
    return out;
  }

  // SHA-256 of the bytes as python3's hashlib gives it.
  std::string sha256Of(const std::vector<uint8_t>& bytes) const {
    const std::string path = (folder_.path() / "digest.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const ProcessResult digest = runProcess(
        {"python3", "-c",
         "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())",
         path});
    return digest.output.substr(0, digest.output.find('\n'));
  }
  // The results of every commands.log line of the request, read by python3's json.
  std::vector<std::string> auditResults(const std::string& requestId) const {
    const ProcessResult read = runProcess({"python3", "-c",
                                           "import json, sys\n"
                                           "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                           "    e = json.loads(line)\n"
                                           "    if e.get('request_id') == sys.argv[2]:\n"
                                           "        print(e.get('result'))\n",
                                           auditPath_, requestId});
    std::vector<std::string> results;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);) results.push_back(line);
    return results;
  }
  // The node's page as it serves it now, fetched with python3's urllib.
  nlohmann::json nodePage(const std::string& path) const {
    const ProcessResult read =
        runProcess({"python3", "-c",
                    "import sys, urllib.request\n"
                    "print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())",
                    node_->baseUrl() + path});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    return nlohmann::json::parse(read.output, nullptr, false);
  }
  // The node's recorded requests to `path`.
  std::vector<nlohmann::json> requestsTo(const std::string& path) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& r : node_->requests())
      if (r.at("path") == path) found.push_back(r);
    return found;
  }
  static std::vector<uint8_t> pseudoRandomImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) {
      seed = seed * 1103515245u + 12345u;
      byte = uint8_t(seed >> 16);
    }
    return bytes;
  }

  std::string fileText(const std::string& path) const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  CapturedLogLines logs_;
  store_test::TempFolder folder_;
  std::string auditPath_;
  tolvex::HttpClientFactory previous_ = nullptr;
  bool started_ = false;
  std::unique_ptr<tolvex::test::FakeTolvexNode> node_;
  tolvex::TolvexDeviceInfo info_;
  ControllerWorld world_;  // device tables and the unused Art-Net and RDM runners
  CommandCoordinator coordinator_;
  UIDeviceRegistry registry_;
  RecordingActivity activity_;
  PropertyUpdateTracker tracker_{registry_, activity_};
  std::unique_ptr<CommandAuditLog> auditLog_;
  NoRefreshGateway gateway_;
  TolvexCommandRunner runner_{gateway_, coordinator_};
  DeviceController controller_{world_.managers,
                               world_.network,
                               world_.profiles,
                               coordinator_,
                               tracker_,
                               tracker_,
                               world_.artNetRunner,
                               world_.rdmRunner,
                               runner_,
                               ControllerWorld::kWatchdogNs,
                               [this] { return steadyNs() + skippedNs_.load(); }};
  std::atomic<bool> stop_{false};
  std::thread ticker_;
  // The controller's clock runs this far ahead of the steady clock, so a test can skip the
  // waits a node would make it sit through.
  std::atomic<int64_t> skippedNs_{0};
  static int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace mx::test
