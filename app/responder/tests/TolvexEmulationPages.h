#pragma once

// What the device's Tolvex emulation serves as our Tolvex client reads it: the pages and posts
// it answers, the kinds of page the manager finds there, the records a new emulation's pages
// give for its configuration, and our manager reading every kind from one.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "ResponderConfig.h"
#include "TolvexDeviceInfo.h"
#include "TolvexEndpoint.h"
#include "TolvexEveryKindRefresh.h"
#include "TolvexManager.h"
#include "TolvexUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

namespace responder_test {

// The client's page names; the merge page under the client's spelling.
inline const std::set<std::string>& emulatedPages() {
  static const std::set<std::string> pages = {
      "/index.json",    "/IP.json",         "/Setting.json",       "/Identify.json",
      "/DMXPorts.json", "/DMXInputab.json", "/DMXInputMerger.json"};
  return pages;
}

inline const std::set<std::string>& emulatedPosts() {
  static const std::set<std::string> posts = {"/save_info", "/save_setting", "/set_identify",
                                              "/Reboot_Device", "/Reset_Default"};
  return posts;
}

inline const std::set<tolvex::TolvexEndpoint>& emulatedKinds() {
  using E = tolvex::TolvexEndpoint;
  static const std::set<E> kinds = {E::Index,     E::IpConfig, E::Settings, E::DmxPorts,
                                    E::DmxInputs, E::DmxMerge, E::Identify};
  return kinds;
}

inline tolvex::DeviceSettings emulatedSettings(const ResponderConfig& config) {
  tolvex::DeviceSettings settings;
  settings.deviceName = config.tolvex.deviceName;
  settings.deviceType = config.tolvex.deviceType;
  settings.deviceId = config.tolvex.deviceId;
  settings.globalRdmMode = config.rdmEnabled ? 1 : 0;
  return settings;
}

// One port per Art-Net port; the port status page is not served, so status stays unknown.
inline std::vector<tolvex::DmxPort> emulatedPorts(const ResponderConfig& config) {
  std::vector<tolvex::DmxPort> ports;
  for (const ResponderConfig::ArtNetPort& entry : config.artNet.ports) {
    tolvex::DmxPort port;
    port.universe = entry.universe;
    port.mode = entry.direction == "input" ? 1 : 2;
    port.rdm = config.rdmEnabled ? 1 : 0;
    ports.push_back(port);
  }
  return ports;
}

// The manager's record of a new emulation at `ip`/`mask` whose link has `mac` (upper case),
// after one read of every kind the emulation serves.
inline void expectEmulatedRecord(const tolvex::TolvexDeviceInfo& record,
                                 const ResponderConfig& config, const std::string& ip,
                                 const std::string& mask, const std::string& mac) {
  EXPECT_EQ(record.connectionState, tolvex::TolvexConnectionState::Connected);
  EXPECT_EQ(record.firmwareVersion, config.tolvex.firmwareVersion);
  EXPECT_EQ(record.webVersion, config.tolvex.webVersion);
  EXPECT_EQ(record.macAddress, mac);
  EXPECT_EQ(record.rdmManufacturerId, config.rdmDevice.uid.manufacturerId);
  EXPECT_EQ(record.rdmDeviceId, config.rdmDevice.uid.deviceId);
  ASSERT_TRUE(record.ipConfig.has_value());
  EXPECT_EQ(*record.ipConfig, (tolvex::IpConfig{ip, mask, "", false}));
  ASSERT_TRUE(record.settings.has_value());
  EXPECT_EQ(*record.settings, emulatedSettings(config));
  ASSERT_TRUE(record.dmxPorts.has_value());
  EXPECT_EQ(*record.dmxPorts, emulatedPorts(config));
  EXPECT_EQ(record.dmxInputs, std::vector<tolvex::DmxInput>{});
  EXPECT_EQ(record.dmxMerge, tolvex::DmxMerge{});
  EXPECT_EQ(record.identify, tolvex::IdentifyState{0});
}

// Our manager with the unified-device bridge, its read counts, a note of every GET and the log,
// for one emulated node that the test registers (where its client has to live).
struct ManagerReadingAnEmulation {
  ManagerReadingAnEmulation() {
    bridge.setUnifiedDeviceManager(&unified);
    manager.statisticsReporter = &statistics;
    manager.timeoutMs = 2000;
  }

  // Reads every kind from the node at `ip` and checks what came of it: the kinds the emulation
  // serves hold the values of `config`, each page of the others was answered `missing` and
  // stays absent, and nothing was logged as an error.
  void expectEveryKindRead(const std::string& ip, tolvex::HttpResult missing,
                           const ResponderConfig& config, const std::string& mask,
                           const std::string& mac) {
    ASSERT_TRUE(tolvex::test::refreshEveryKind(
        manager, ip, gets, [&] { manager.tick(); }, std::chrono::seconds(10)));
    size_t missingPages = 0;
    for (const auto& refresh : tolvex::test::kindRefreshes(manager, ip, gets)) {
      const bool served = emulatedKinds().count(refresh.kind) != 0;
      SCOPED_TRACE(std::string(tolvex::endpointName(refresh.kind)));
      for (const auto& [page, result] : refresh.pages) {
        EXPECT_EQ(result, served ? tolvex::HttpResult::Success : missing) << page;
        if (!served) ++missingPages;
      }
      EXPECT_EQ(refresh.stored, served);
    }
    {
      const tolvex::TolvexManager::Lock held = manager.lock();
      const tolvex::TolvexDeviceInfo* record = manager.getDeviceInfo(ip);
      ASSERT_NE(record, nullptr);
      expectEmulatedRecord(*record, config, ip, mask, mac);
    }
    EXPECT_EQ(unified.deviceCount(), 1u);
    // Only reads the statistics leave aside ("other") failed.
    EXPECT_GE(statistics.succeeded("index"), 1);
    for (const char* kind : {"index", "settings", "identify"}) {
      EXPECT_EQ(statistics.failed(kind), 0) << kind;
    }
    // A missing page is noted as the node's answer, never as an error.
    tolvex::test::expectMissingPagesNotedWithoutErrors(tolvex::test::tolvexRecords(log),
                                                       missingPages);
  }

  mx::test::CapturedLogLines log;
  tolvex::test::RecordingHttpClients gets;
  tolvex::test::CountingTolvexStatistics statistics;
  UnifiedDeviceManager unified;
  tolvex::TolvexManager manager;
  tolvex::TolvexUnifiedDeviceBridge bridge{&manager};
};

}  // namespace responder_test
