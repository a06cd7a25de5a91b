// RDM UID modes, the installation identity file and the responder state folder, and the copy
// of a configured device into its RDM record.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ApplyRdmDeviceConfig.h"
#include "ExecutableDirectory.h"
#include "InstallationIdentity.h"
#include "RdmDeviceInfoManager.h"
#include "RdmUidModes.h"
#include "ResponderConfig.h"
#include "ScopedEnvironment.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAddress10005 = 0x0A000005;  // 10.0.0.5, octet sum 15

// A fresh folder under the temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  // mkdtemp replaces the XXXXXX inside the buffer it is given, so the pattern has to be a writable
  // string, and path_ is taken from it only after the call.
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "mx-responder-uid-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps remove_all from throwing out of a destructor. A folder that
  // cannot be removed is left behind silently and does not fail the test.
  ~TemporaryFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Malformed JSON and a refused configuration both end in an exception, which googletest reports as
// a failure of the running test. Tests can therefore use the result without checking an optional.
ResponderConfig loadConfig(const std::string& text) {
  std::ostringstream errors;
  auto config = ResponderConfig::loadJson(nlohmann::json::parse(text), "scene/device", errors);
  if (!config) throw std::runtime_error("configuration refused: " + errors.str());
  return std::move(*config);
}

// The main device and downstream devices (all on port 1) with these device ids of 7FF0.
ResponderConfig configWithDeviceIds(const std::string& mode, uint32_t main,
                                    std::vector<uint32_t> downstream,
                                    const std::string& extra = "") {
  // The entries are joined with commas, so the ids 2 and 3 give
  // {"uid":{"device_id":2}},{"uid":{"device_id":3}}. No ids give an empty rdm_devices list.
  std::string devices;
  for (uint32_t id : downstream) {
    devices += std::string(devices.empty() ? "" : ",") + R"({"uid":{"device_id":)" +
               std::to_string(id) + "}}";
  }
  // extra lands inside the device object right after artnet, so a non-empty value must begin with
  // its own comma. No manufacturer is written, which leaves 7FF0 from the loader's defaults.
  return loadConfig(R"({"device":{"rdm":{"uid":{"mode":")" + mode + R"(","device_id":)" +
                    std::to_string(main) + R"(}},"artnet":{"ports":[{"rdm_devices":[)" + devices +
                    "]}]}" + extra + "}}");
}

// The main device comes first, then the downstream devices in port order. The expected lists in
// the tests rely on that order.
std::vector<RdmUid> uidsOf(const ResponderConfig& config) {
  std::vector<RdmUid> uids{config.rdmDevice.uid};
  for (const auto& port : config.artNet.ports) {
    for (const auto& device : port.rdmDevices) uids.push_back(device.uid);
  }
  return uids;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing. Binary mode keeps the line feeds exact.
std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the text is flushed and the file closed at the end of the
// statement, before the code under test opens it. An existing file is truncated.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// std::quoted adds the quotes and escapes quotes and backslashes in the path, the form in which
// the identity messages print it.
std::string quotedPath(const fs::path& path) {
  std::ostringstream text;
  text << std::quoted(path.string());
  return text.str();
}

// Thirty-two bytes counting up from 00 to 1f, as 64 lower-case digits. It is fixed so that the ids
// derived from it can be written down as literals.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

}  // namespace

TEST(RdmUidModes, AbsoluteKeepsTheUidsAndTouchesNoFile) {
  TemporaryFolder folder;
  // The state folder is deliberately not created here, so its absence afterwards shows that
  // absolute mode made neither the file nor its folder.
  const fs::path identity = folder.path() / "state" / InstallationIdentity::kFileName;
  ResponderConfig config = configWithDeviceIds("absolute", 0x12345678, {0x56781234});
  std::ostringstream errors;
  ASSERT_TRUE(config.applyRdmUidMode(kAddress10005, identity, errors));
  // These two ids would collide in dynamic mode, because their halves are swapped. Absolute mode
  // leaves them as configured, so they stay distinct.
  EXPECT_EQ(uidsOf(config), (std::vector<RdmUid>{{0x7FF0, 0x12345678}, {0x7FF0, 0x56781234}}));
  EXPECT_FALSE(fs::exists(folder.path() / "state"));
  // The resolved flag is set even though this mode had nothing to rewrite.
  EXPECT_TRUE(config.rdmUidsResolved);
}

// The identity path points nowhere, which shows that this mode works without an identity file.
TEST(RdmUidModes, DynamicRewritesTheDeviceIdsFromTheLinkAddress) {
  ResponderConfig config = configWithDeviceIds("dynamic", 0x12345678, {0x00010002});
  std::ostringstream errors;
  ASSERT_TRUE(config.applyRdmUidMode(kAddress10005, "/nonexistent/identity.json", errors))
      << errors.str();
  // The upper half is the octet sum, 15 = 0x000F. The lower half is the XOR of the two halves of
  // the configured id: 0x1234 ^ 0x5678 = 0x444C for the main device and 0x0001 ^ 0x0002 = 0x0003
  // for the downstream one.
  EXPECT_EQ(uidsOf(config), (std::vector<RdmUid>{{0x7FF0, 0x000F444C}, {0x7FF0, 0x000F0003}}));
  EXPECT_EQ(config.signet.tuidHex, "7ff0000f444c");  // the derived TUID follows

  // A second application changes nothing.
  ASSERT_TRUE(config.applyRdmUidMode(0x0A000006, "/nonexistent/identity.json", errors));
  EXPECT_EQ(config.rdmDevice.uid, RdmUid(0x7FF0, 0x000F444C));

  // Here the TUID is set in the document and equals the UID as configured, before the mode
  // rewrites it.
  ResponderConfig configuredTuid = configWithDeviceIds("dynamic", 0x12345678, {}, R"(,
      "signet":{"tuid_hex":"7ff012345678"})");
  ASSERT_TRUE(configuredTuid.applyRdmUidMode(kAddress10005, "/nonexistent/identity.json", errors));
  // A configured TUID is kept as written, although the main UID has moved on to 0x000F444C. Only a
  // derived TUID follows the UID.
  EXPECT_EQ(configuredTuid.signet.tuidHex, "7ff012345678");
}

TEST(RdmUidModes, DynamicFailsWithoutAnAddressOrOnACollision) {
  // Both the all-zero and the all-ones address are refused before any id is derived from them.
  for (uint32_t address : {0u, 0xFFFFFFFFu}) {
    ResponderConfig config = configWithDeviceIds("dynamic", 0x12345678, {});
    std::ostringstream errors;
    EXPECT_FALSE(config.applyRdmUidMode(address, "/nonexistent/identity.json", errors));
    EXPECT_EQ(errors.str(), "Cannot resolve dynamic RDM UID mode without a valid interface IP\n");
    // A failed application leaves the configuration marked as unresolved.
    EXPECT_FALSE(config.rdmUidsResolved);
  }

  // Swapped halves give the same low half.
  ResponderConfig config = configWithDeviceIds("dynamic", 0x12345678, {0x56781234});
  std::ostringstream errors;
  EXPECT_FALSE(config.applyRdmUidMode(kAddress10005, "/nonexistent/identity.json", errors));
  // 0x1234 ^ 0x5678 and 0x5678 ^ 0x1234 are both 0x444C, and the upper half is the same for every
  // device on this address. The message prints the id in hex without leading zeros, so 0x000F444C
  // appears as f444c.
  EXPECT_EQ(errors.str(), "Duplicate RDM UID after applying dynamic mode: 7ff0:f444c\n");
}

TEST(RdmUidModes, PersistentCreatesTheIdentityOnceAndGivesTheSameUidsAgain) {
  TemporaryFolder folder;
  // Neither of the two folder levels exists yet, so creating the identity has to create both.
  const fs::path state = folder.path() / "Orvane" / "Tamsel";
  const fs::path identity = state / InstallationIdentity::kFileName;

  // The address passed below is 0, which dynamic mode refuses. Persistent mode takes its ids from
  // the seed and needs no address.
  ResponderConfig first = configWithDeviceIds("persistent", 0x10000001, {2, 3});
  std::ostringstream errors;
  ASSERT_TRUE(first.applyRdmUidMode(0, identity, errors)) << errors.str();
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(first.signet.tuidHex, rdmUidToTuidHex(first.rdmDevice.uid));

  // One file, no temporary sibling left, in the written form.
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
  // The raw text is kept as well as the parsed document, because both the exact layout and the
  // later proof that the file is untouched depend on its bytes.
  const std::string text = readText(identity);
  const nlohmann::json document = nlohmann::json::parse(text);
  const std::string seed = document.at("seed").get<std::string>();
  EXPECT_EQ(text, "{\n  \"seed\": \"" + seed + "\",\n  \"version\": 1\n}\n");
  // 64 digits are the 32 bytes of the seed, and only lower-case digits are written.
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A second configuration from the same input stands for a restart: it finds the file that the
  // first one left behind.
  ResponderConfig second = configWithDeviceIds("persistent", 0x10000001, {2, 3});
  ASSERT_TRUE(second.applyRdmUidMode(0, identity, errors)) << errors.str();
  // The seed is made during the test, so no literal ids can be expected. The two runs are compared
  // with each other instead, and the main id must differ from the configured one.
  EXPECT_EQ(uidsOf(second), uidsOf(first));
  EXPECT_NE(first.rdmDevice.uid, RdmUid(0x7FF0, 0x10000001));
  EXPECT_EQ(readText(identity), text);
}

// The ids come from tests/fixtures/find_uid_collision.py, which computes the derivation from
// its definition: for this seed the downstream id 0x1659 meets the main id 0x1ed0d at counter 0.
TEST(RdmUidModes, PersistentDownstreamCollidingWithTheMainUidTakesTheNextCounter) {
  TemporaryFolder folder;
  const fs::path identity = folder.path() / InstallationIdentity::kFileName;
  // The compact text, unlike the indented form the program writes, shows that reading does not
  // depend on the layout.
  writeText(identity, R"({"seed":")" + kSeedHex + R"(","version":1})");

  ResponderConfig config = configWithDeviceIds("persistent", 0x0001ed0d, {0x00001659});
  std::ostringstream errors;
  ASSERT_TRUE(config.applyRdmUidMode(0, identity, errors)) << errors.str();
  // The main device is resolved first and keeps its id from counter 0. The downstream device
  // yields and is derived again, so the collision ends in two distinct UIDs and not in an error as
  // in dynamic mode.
  EXPECT_EQ(uidsOf(config), (std::vector<RdmUid>{{0x7FF0, 0x2ad620b8}, {0x7FF0, 0x49ba5e8e}}));
  EXPECT_EQ(config.signet.tuidHex, "7ff02ad620b8");
}

TEST(InstallationIdentity, FilesThatAreNoValidIdentityAreRefusedWithTheirMessage) {
  TemporaryFolder folder;
  const fs::path path = folder.path() / InstallationIdentity::kFileName;
  const std::string invalid = "Invalid Tamsel installation identity: " + quotedPath(path) + "\n";
  const std::string unsupported =
      "Unsupported Tamsel installation identity version: " + quotedPath(path) + "\n";
  struct Row {
    std::string text;
    std::string message;  // empty: the seed of kSeedHex
  };
  std::string upper = kSeedHex;
  // toupper is undefined for negative values, hence the cast to unsigned char. The upper-case seed
  // shows that reading accepts both cases.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // An absent version or another number counts as unsupported, while a version of the wrong type,
  // "1" as a string, makes the file invalid. substr(1) leaves 63 digits, and the added g restores
  // the length with a character that is not hex. Unknown members such as note are tolerated.
  const std::vector<Row> rows = {
      {R"({"seed":")" + upper + R"(","version":1,"note":"kept"})", ""},
      {R"({"seed":")" + kSeedHex + R"(","version":2})", unsupported},
      {R"({"seed":")" + kSeedHex + R"("})", unsupported},
      {R"({"seed":")" + kSeedHex.substr(1) + R"(","version":1})", invalid},
      {R"({"seed":")" + kSeedHex.substr(1) + R"(g","version":1})", invalid},
      {R"({"version":1})", invalid},
      {R"({"seed":5,"version":1})", invalid},
      {R"({"seed":")" + kSeedHex + R"(","version":"1"})", invalid},
      {R"([1])", invalid},
      {R"({"seed":)", invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Every row overwrites the same path, so the expected messages can be built once before the
    // table.
    writeText(path, row.text);
    std::ostringstream errors;
    const auto seed = InstallationIdentity::loadOrCreate(path, errors);
    EXPECT_EQ(errors.str(), row.message);
    if (row.message.empty()) {
      ASSERT_TRUE(seed);
      EXPECT_EQ(toLowerHex(*seed), kSeedHex);
    } else {
      EXPECT_FALSE(seed);
    }
    EXPECT_EQ(readText(path), row.text);  // never repaired or replaced
  }

  std::ostringstream errors;
  // Unlike loadOrCreate, read treats an absent file as an error with its own message.
  EXPECT_FALSE(InstallationIdentity::read(folder.path() / "absent.json", errors));
  EXPECT_EQ(errors.str(), "Could not read Tamsel installation identity: " +
                              quotedPath(folder.path() / "absent.json") + "\n");
}

TEST(InstallationIdentity, TwoProcessesStartedTogetherEndWithOneFileAndOneSeed) {
  // Whether the processes really meet depends on scheduling, so the race is run five times, each
  // in a fresh folder where no identity exists yet.
  for (int round = 0; round < 5; ++round) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / "state" / InstallationIdentity::kFileName;
    // Nothing is ever written to this pipe. It serves as a starting gate: a read returns only when
    // every copy of the write end is closed.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<int> results;
    for (int child = 0; child < 2; ++child) {
      int result[2];
      // Each child reports through its own pipe. The parent closes its write end before the next
      // fork, so the later child inherits no copy that would hold back the end of file.
      ASSERT_EQ(::pipe(result), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must close its inherited write end of the gate, or its own copy would keep its
      // read waiting for good. It leaves through _exit, so it neither runs the destructor that
      // removes the shared folder nor returns into googletest.
      if (pid == 0) {
        ::close(start[1]);
        ::close(result[0]);
        char byte;
        (void)!::read(start[0], &byte, 1);  // returns when the parent closes its end
        std::ostringstream errors;
        const auto seed = InstallationIdentity::loadOrCreate(path, errors);
        // On failure the error text travels through the same pipe, so the parent can show why the
        // child failed.
        const std::string text = seed ? toLowerHex(*seed) : errors.str();
        (void)!::write(result[1], text.data(), text.size());
        ::_exit(seed ? 0 : 1);
      }
      ::close(result[1]);
      children.push_back(pid);
      results.push_back(result[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // both children go

    std::vector<std::string> seeds;
    // Each pipe is read to its end before waitpid, so a child cannot hang on a full pipe while the
    // parent waits for it to exit.
    for (size_t i = 0; i < children.size(); ++i) {
      std::string text;
      char buffer[256];
      ssize_t count;
      while ((count = ::read(results[i], buffer, sizeof buffer)) > 0) text.append(buffer, count);
      ::close(results[i]);
      int status = 0;
      ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
      seeds.push_back(text);
    }
    // Equal seeds mean that the child which came second took over the winner's seed. The file must
    // hold that same seed, and the folder nothing besides it.
    EXPECT_EQ(seeds[0], seeds[1]);
    EXPECT_EQ(nlohmann::json::parse(readText(path)).at("seed"), seeds[0]);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
  }
}

TEST(ResponderStateDirectory, TheFirstRuleThatAppliesGivesTheFolder) {
  mx::test::ScopedEnvironment environment({"TAMSEL_STATE_DIR", "XDG_DATA_HOME", "HOME"});
  // All three variables are set, so the result shows the precedence. This one is used exactly as
  // given, without the Orvane/Tamsel folders that the other rules append.
  mx::test::ScopedEnvironment::set("TAMSEL_STATE_DIR", "/srv/tamsel");
  mx::test::ScopedEnvironment::set("XDG_DATA_HOME", "/data/xdg");
  mx::test::ScopedEnvironment::set("HOME", "/home/stage");
  EXPECT_EQ(responderStateDirectory(), fs::path("/srv/tamsel"));

  mx::test::ScopedEnvironment::set("TAMSEL_STATE_DIR", "");
  // With the first variable no longer giving a folder, the next rule applies. HOME is still set
  // but ranks lower.
  EXPECT_EQ(responderStateDirectory(), fs::path("/data/xdg/Orvane/Tamsel"));

  mx::test::ScopedEnvironment::set("XDG_DATA_HOME", "");
  EXPECT_EQ(responderStateDirectory(), fs::path("/home/stage/.local/share/Orvane/Tamsel"));

  mx::test::ScopedEnvironment::set("XDG_DATA_HOME", std::nullopt);
  mx::test::ScopedEnvironment::set("HOME", std::nullopt);
  mx::test::ScopedEnvironment::set("TAMSEL_STATE_DIR", std::nullopt);
  // Without HOME the user's home comes from the password database; the program's folder only
  // when that has no entry either.
  const struct passwd* user = ::getpwuid(::geteuid());
  // The expectation depends on the account that runs the test, so the same lookup is made here and
  // the matching branch checked.
  if (user != nullptr && user->pw_dir != nullptr && *user->pw_dir != '\0') {
    EXPECT_EQ(responderStateDirectory(), fs::path(user->pw_dir) / ".local/share/Orvane/Tamsel");
  } else {
    EXPECT_EQ(responderStateDirectory(), executableDirectory() / "state");
  }

  mx::test::ScopedEnvironment::set("HOME", "/home/stage");
  // A relative XDG_DATA_HOME is passed over, so HOME decides although it ranks lower.
  mx::test::ScopedEnvironment::set("XDG_DATA_HOME", "relative/xdg");
  EXPECT_EQ(responderStateDirectory(), fs::path("/home/stage/.local/share/Orvane/Tamsel"));
}

TEST(ApplyRdmDeviceConfig, TheConfiguredDeviceReplacesTheRecord) {
  // The numbers are decimal because JSON has no hex: 4660 is 0x1234 and 22136 is 0x5678. The label
  // has 40 characters on purpose, more than the record keeps.
  ResponderConfig config = loadConfig(R"({"device":{"rdm":{
      "uid":{"manufacturer":4660,"device_id":22136},"model_id":9,"software_version":77,
      "device_label":"0123456789012345678901234567890123456789","identify_state":1,
      "product_details":[1,2],"dmx_footprint":12,"dmx_start_address":40,
      "personality_count":2,"current_personality":2,
      "personalities":[{"dmx_footprint":3,"label":"Three"},{"dmx_footprint":6,"label":"Six"}],
      "sensors":[{"number":4,"lowest_detected_value":5,"highest_detected_value":9,
                  "recorded_value":7,"description":"Lamp","simulation":{"type":"constant"}}]}}})");
  RdmDeviceInfoManager devices;
  // Leftovers go into the record first: a sensor with another number, a file entry and an unusual
  // block size. Without them the test could not tell replacing from merging.
  devices.withLock([&] {
    RdmDevice& record = *devices.getLocalDevice();
    record.sensors.add(uint8_t(9), SensorDefinition{});
    record.ftc.files.push_back(FtcFileEntry{});
    record.ftc.timing.uploadBlockSize = 10;
  });

  // The callback supplies the sensor's value. It returns 12 only for an elapsed time of 0, so any
  // other starting time would show up as -1 in the record.
  applyRdmDeviceConfig(devices, config.rdmDevice,
                       [](const ResponderConfig::Sensor&, int64_t elapsedMs) {
                         return int16_t(elapsedMs == 0 ? 12 : -1);
                       });

  const RdmDevice record = devices.copyLocalDevice();
  EXPECT_EQ(record.uid, RdmUid(0x1234, 0x5678));
  EXPECT_EQ(record.deviceModelId, 9);
  EXPECT_EQ(record.softwareVersionId, 77u);
  // The 40 characters are cut to 31.
  EXPECT_EQ(rdmLabelText(record.deviceLabel), "0123456789012345678901234567890");
  EXPECT_EQ(rdmLabelText(record.manufacturerLabel), "Orvane");
  EXPECT_EQ(record.identify, 1);
  EXPECT_EQ(record.productDetailIds, (std::vector<uint16_t>{1, 2}));
  // The device footprint stays 12 as configured, although the selected personality 2 has a
  // footprint of 6.
  EXPECT_EQ(record.dmxFootprint, 12);
  EXPECT_EQ(record.dmxStartAddress, 40);
  EXPECT_EQ(record.personalityCount, 2);
  EXPECT_EQ(record.currentPersonality, 2);
  ASSERT_EQ(record.personalityDescriptions.size(), 2u);
  // The list counts from zero, so personality 2 sits at index 1.
  EXPECT_EQ(record.personalityDescriptions.at(1).footprint, 6);
  EXPECT_EQ(rdmLabelText(record.personalityDescriptions.at(1).description), "Six");

  // Only sensor 4 remains; the earlier sensor 9 is gone.
  ASSERT_EQ(record.sensors.size(), 1u);
  const SensorDefinition* sensor = record.sensors.findValue(4);
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(sensor->presentValue, 12);
  EXPECT_EQ(sensor->lowestValue, 5);
  // The configured highest value is 9, but the present value of 12 exceeds it and raises it. The
  // lowest value of 5 already lies below 12 and stays, as does the recorded 7.
  EXPECT_EQ(sensor->highestValue, 12);
  EXPECT_EQ(sensor->recordedValue, 7);
  EXPECT_STREQ(sensor->description.data(), "Lamp");
  EXPECT_EQ(record.sensorCount, 1);

  EXPECT_TRUE(record.ftc.files.empty());
  // The 10 stored beforehand gives way to 224, since the document configures no file transfer and
  // the defaults apply.
  EXPECT_EQ(record.ftc.timing.uploadBlockSize, 224);
}
