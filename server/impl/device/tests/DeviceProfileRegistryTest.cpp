#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "DeviceProfileRegistry.h"
#include "LlrpRemoteDeviceInfo.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"
#include "StructuredLogRecords.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

namespace fs = std::filesystem;
using device_profiles::parseVersion;
using Transports = std::vector<RdmTransport>;

constexpr RdmTransport ART = RdmTransport::ART_RDM;
constexpr RdmTransport LLRP = RdmTransport::LLRP;

void setLabel(RdmLabel& label, const std::string& text) {
  label.fill('\0');
  std::memcpy(label.data(), text.data(), std::min(text.size(), label.size()));
}

// One device with whichever records a case attaches, and a profiles file of its own.
struct ProfileWorld {
  static constexpr Uuid kUuid = {1, 2, 3, 4, 5, 6, 0x40, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  fs::path dir;
  fs::path file;
  RdmDeviceInfoManager rdmTable;
  UnifiedDevice unified{UnifiedDeviceId(kUuid, IPv4(), RdmUid(), AcnCid{})};
  RdmDevice rdm{RdmUid(0x1234, 0x42)};
  ArtNetRemoteDeviceInfo artnet;
  tolvex::TolvexDeviceInfo tolvex;
  OV::LLRP::LlrpRemoteDeviceInfo llrp;

  ProfileWorld() {
    static std::atomic<int> serial{0};
    dir = fs::temp_directory_path() /
          ("mx-profiles-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(dir);
    file = dir / "device_profiles.json";
  }
  ~ProfileWorld() { fs::remove_all(dir); }

  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  DeviceProfileRegistry registry() {
    return DeviceProfileRegistry([path = file.string()] { return path; });
  }
  // The answer of a registry over `profiles` (the array's text) for the device as it is now.
  std::optional<Transports> lookup(const std::string& profiles) {
    write(R"({"profiles": )" + profiles + "}");
    DeviceProfileRegistry reg = registry();
    return reg.lookup(unified, rdmTable);
  }
  void attachRdm(const std::string& software = "", uint16_t model = 7) {
    rdm.deviceModelId = model;
    setLabel(rdm.softwareVersionLabel, software);
    unified.addDevice(UnifiedDevice::Protocol::RDM, &rdm);
  }
  void attachArtNet(uint16_t firmware, uint16_t esta = 0x4f56, uint16_t oem = 0x2222) {
    artnet.firmwareVersion = firmware;
    artnet.estaManufacturer = esta;
    artnet.oem = oem;
    unified.addDevice(UnifiedDevice::Protocol::ARTNET, &artnet);
  }
};

std::string profile(const std::string& id, const std::string& signatures,
                    const std::string& order = R"(["LLRP"])") {
  return R"({"id": ")" + id + R"(", "routing": {"rdm_transport_order": )" + order +
         R"(}, "signatures": [)" + signatures + "]}";
}

TEST(DeviceProfileVersions, DigitRunsSeparatedByDotsAndOverflowDoesNotParse) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint32_t>> version;
  } cases[] = {
      {"2.0.1", std::vector<uint32_t>{2, 0, 1}},
      {"v2.0", std::vector<uint32_t>{2, 0}},
      {"v1.2-beta3", std::vector<uint32_t>{1, 2}},
      {"1.2b.5", std::vector<uint32_t>{1, 2, 5}},
      {"release", std::nullopt},
      {"", std::nullopt},
      {"4294967295.1", std::vector<uint32_t>{4294967295u, 1}},
      {"4294967296", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersion(c.text), c.version) << c.text;
  EXPECT_EQ(device_profiles::compareVersions({1, 2}, {1, 2, 0}), 0);
  EXPECT_LT(device_profiles::compareVersions({1, 9, 9}, {2}), 0);
}

TEST(DeviceProfileVersions, ConstraintsEqualsWinsBoundsMustParse) {
  using device_profiles::accepts;
  using device_profiles::VersionConstraint;
  const VersionConstraint min2{std::nullopt, "2.0", std::nullopt};
  EXPECT_TRUE(accepts(min2, "2.0.1"));
  EXPECT_TRUE(accepts(min2, "v2.0"));
  EXPECT_FALSE(accepts(min2, "1.9.9"));
  EXPECT_FALSE(accepts(min2, "beta"));
  EXPECT_TRUE(accepts(VersionConstraint{}, "beta"));
  EXPECT_TRUE(accepts(VersionConstraint{"x", "9", std::nullopt}, "x")) << "equals ignores min";
  EXPECT_FALSE(accepts(VersionConstraint{"x", std::nullopt, std::nullopt}, "x "));
  EXPECT_FALSE(accepts(VersionConstraint{std::nullopt, "none", std::nullopt}, "3"));
  EXPECT_TRUE(accepts(VersionConstraint{std::nullopt, "1.2", "1.2.5"}, "1.2b.5"));
  EXPECT_FALSE(accepts(VersionConstraint{std::nullopt, std::nullopt, "1.2"}, "1.2.1"));
}

TEST(DeviceProfileRegistry, NoFileLogsOnceAndNothingMatches) {
  mx::test::CapturedLogLines log;
  ProfileWorld world;
  world.attachRdm();
  DeviceProfileRegistry registry = world.registry();
  EXPECT_FALSE(registry.lookup(world.unified, world.rdmTable));
  world.write(R"({"profiles": [)" + profile("p", R"({"type": "rdm"})") + "]}");
  EXPECT_FALSE(registry.lookup(world.unified, world.rdmTable)) << "never read again";
  const auto records =
      mx::test::structuredRecords(log, "DeviceProfileRegistry: no device profiles file");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["metadata"]["path"], world.file.string());
}

// A broken file is handled once, like a file without the array: it is not read again and
// nothing reaches the caller.
TEST(DeviceProfileRegistry, AFileWithoutAProfilesArrayOrNotJsonWarnsOnceAndLoadsNothing) {
  for (const std::string text : {R"({"profiles": {"id": "p"}})", "{not json", "[1, 2]",
                                 R"({"profiles": [{"id": 5, "routing": 1, "signatures": {}}]})"}) {
    mx::test::CapturedLogLines log;
    ProfileWorld world;
    world.attachRdm();
    world.write(text);
    DeviceProfileRegistry registry = world.registry();
    EXPECT_NO_THROW(EXPECT_FALSE(registry.lookup(world.unified, world.rdmTable))) << text;
    world.write(R"({"profiles": [)" + profile("p", R"({"type": "rdm"})") + "]}");
    EXPECT_FALSE(registry.lookup(world.unified, world.rdmTable)) << text;
    const auto warnings = mx::test::structuredRecords(
        log, "DeviceProfileRegistry: invalid schema (missing 'profiles' array)");
    const auto loaded =
        mx::test::structuredRecords(log, "DeviceProfileRegistry: loaded device profiles");
    EXPECT_EQ(warnings.size() + loaded.size(), 1u) << text;
  }
}

TEST(DeviceProfileRegistry, LoadedCountsTheKeptProfilesAndSkipsTheInvalidOnes) {
  mx::test::CapturedLogLines log;
  ProfileWorld world;
  world.attachRdm();
  const std::string profiles =
      "[" + profile("signet-only", R"({"type": "rdm", "priority": 9})", R"(["SIGNET"])") + "," +
      profile("bad-type", R"({"type": "dmx"})") + "," +
      R"({"id": "no-routing", "signatures": [{"type": "rdm"}]},)" +
      profile("kept", R"({"type": "rdm"})", R"(["ARTNET", 3, "LLRP_RDM", "ART_RDM", "SIGNET"])") +
      "]";
  EXPECT_EQ(world.lookup(profiles), (Transports{ART, LLRP, ART}));
  const auto loaded =
      mx::test::structuredRecords(log, "DeviceProfileRegistry: loaded device profiles");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["metadata"]["count"], "1");
}

TEST(DeviceProfileRegistry, HighestPriorityWinsAndTheEarlierOnATie) {
  ProfileWorld world;
  world.attachRdm();
  auto pair = [](const std::string& first, const std::string& second) {
    return "[" + profile("a", R"({"type": "rdm", "priority": )" + first + "}", R"(["LLRP"])") +
           "," + profile("b", R"({"type": "rdm", "priority": )" + second + "}", R"(["ART_RDM"])") +
           "]";
  };
  EXPECT_EQ(world.lookup(pair("5", "5")), Transports{LLRP});
  EXPECT_EQ(world.lookup(pair("5", "6")), Transports{ART});
  EXPECT_EQ(world.lookup(pair("5.9", "5")), Transports{LLRP}) << "fraction cut";
  EXPECT_EQ(world.lookup(pair("true", "0")), Transports{LLRP}) << "true reads as 1";
  // Another type counts as absent (0), and the lowest 32-bit value never wins.
  EXPECT_EQ(world.lookup(pair(R"("9")", "-1")), Transports{LLRP});
  EXPECT_FALSE(world.lookup(pair("-2147483648", "-9999999999")));
}

TEST(DeviceProfileRegistry, ArtNetFirmwareRangeIsInclusiveAndCodesMustMatch) {
  const std::string sig =
      R"({"type": "artnet", "esta_man": "0x4F56", "oem_id": 8738, "fw_min": 10, "fw_max": 20})";
  for (uint16_t firmware : {9, 10, 15, 20, 21}) {
    ProfileWorld world;
    world.attachArtNet(firmware);
    EXPECT_EQ(world.lookup("[" + profile("p", sig) + "]").has_value(),
              firmware >= 10 && firmware <= 20)
        << firmware;
  }
  ProfileWorld other;
  other.attachArtNet(15, 0x4f56, 0x2223);
  EXPECT_FALSE(other.lookup("[" + profile("p", sig) + "]")) << "OEM differs";
  ProfileWorld none;
  none.attachRdm();
  EXPECT_FALSE(none.lookup("[" + profile("p", R"({"type": "artnet"})") + "]"));
}

TEST(DeviceProfileRegistry, RdmSoftwareMinAndManufacturerIdTexts) {
  const std::string min2 = R"({"type": "rdm", "software": {"min": "2.0"}})";
  for (auto [label, match] : {std::pair{"2.0.1", true}, std::pair{"v2.0", true},
                              std::pair{"1.9.9", false}, std::pair{"release", false}}) {
    ProfileWorld world;
    world.attachRdm(label);
    EXPECT_EQ(world.lookup("[" + profile("p", min2) + "]").has_value(), match) << label;
  }
  struct Case {
    const char* esta;
    bool match;
  } cases[] = {
      {R"("0x12G4")", true},  // not all hexadecimal: any manufacturer
      {R"("0x1234")", true}, {R"("4660")", true}, {"4660", true},        {R"("0x1235")", false},
      {R"("99999")", true},  {"99999", true},     {R"("0X1234")", true}, {R"(" 4660")", true},
  };
  for (const Case& c : cases) {
    ProfileWorld world;
    world.attachRdm("1.0");
    const std::string sig = std::string(R"({"type": "rdm", "esta_man": )") + c.esta + "}";
    EXPECT_EQ(world.lookup("[" + profile("p", sig) + "]").has_value(), c.match) << c.esta;
  }
  ProfileWorld world;
  world.attachRdm("1.0", 7);
  EXPECT_TRUE(world.lookup("[" + profile("p", R"({"type": "rdm", "model_id": "0x7"})") + "]"));
  EXPECT_FALSE(world.lookup("[" + profile("p", R"({"type": "rdm", "model_id": 8})") + "]"));
}

TEST(DeviceProfileRegistry, VersionLabelsWithSuffixesAndBootSoftware) {
  ProfileWorld world;
  world.attachRdm("v1.2-beta3");
  setLabel(world.rdm.bootSoftwareVersionLabel, "1.2b.5");
  const std::string sig =
      R"({"type": "rdm", "software": {"min": "1.2", "max": "1.2.0"},
          "boot_software": {"min": "1.2.5", "max": "1.2.5"}})";
  EXPECT_TRUE(world.lookup("[" + profile("p", sig) + "]"));
  setLabel(world.rdm.bootSoftwareVersionLabel, "1.2b");
  EXPECT_FALSE(world.lookup("[" + profile("p", sig) + "]"));
}

// An LLRP target that answered RDM stands for its RDM device until the RDM table is cleared.
TEST(DeviceProfileRegistry, AnLlrpTargetLinkedToAnRdmDeviceMatchesRdmSignatures) {
  ProfileWorld world;
  const RdmUid uid(0x1234, 0x99);
  world.rdmTable.withLock([&] {
    RdmDevice* record = world.rdmTable.getOrCreateRemoteDevice(uid, false);
    setLabel(record->softwareVersionLabel, "3.1");
  });
  world.llrp.rdmLink = OV::LLRP::LlrpRdmLink{uid, world.rdmTable.changeCounter()};
  world.unified.addDevice(UnifiedDevice::Protocol::LLRP, &world.llrp);
  const std::string profiles =
      "[" + profile("p", R"({"type": "rdm", "esta_man": 4660, "software": {"min": "3"}})") + "]";
  EXPECT_EQ(world.lookup(profiles), Transports{LLRP});
  world.rdmTable.clearRemoteDevices();
  world.rdmTable.withLock([&] { world.rdmTable.getOrCreateRemoteDevice(uid, false); });
  EXPECT_FALSE(world.lookup(profiles)) << "the link is stale";
  world.llrp.rdmLink.reset();
  EXPECT_FALSE(world.lookup(profiles));
}

TEST(DeviceProfileRegistry, TolvexDeviceTypeFallsBackToTheSettingsType) {
  ProfileWorld world;
  world.tolvex.firmwareVersion = "V2.3.1";
  world.tolvex.webVersion = "1.0";
  world.tolvex.settings = tolvex::DeviceSettings{};
  world.tolvex.settings->deviceType = "TOLVEX Pellow";
  world.unified.addDevice(UnifiedDevice::Protocol::TOLVEX, &world.tolvex);
  const std::string sig =
      R"({"type": "tolvex", "device_type": "TOLVEX Pellow", "firmware": {"min": "2.3"},
          "web": {"equals": "1.0"}})";
  EXPECT_TRUE(world.lookup("[" + profile("p", sig) + "]"));
  world.tolvex.modelName = "TOLVEX Vask";
  EXPECT_FALSE(world.lookup("[" + profile("p", sig) + "]"));
}

}  // namespace
