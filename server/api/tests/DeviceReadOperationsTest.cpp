/*
 * Runs the device API's read calls (activity log, cues, details, device record) against records a
 * test has set up, and checks what comes back. The table tests build a fresh ApiWorld for each
 * case, link the records the case asks for, make the call through thrown(), and compare the
 * exception text with the expected one. Results are then checked through getters or as JSON, and
 * in two tests the captured log lines are checked too. The active rig belongs to a process-wide
 * log session, so the activity log tests set it through a scoped guard.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ApiDeviceFixture.h"
#include "DeviceNotFoundError.h"
#include "FakeActivityLogRepository.h"
#include "OVLogSession.h"

namespace mx::test {
namespace {

using core::DeviceNotFoundError;

// The text of what `read` throws, "Type: text", or "" when it returns.
template <class Read>
std::string thrown(Read&& read) {
  // Only these two types are caught. Any other exception leaves this helper and fails the test, so
  // a comparison with the result pins both the type and the message.
  try {
    read();
  } catch (const DeviceNotFoundError& e) {
    return std::string("not found: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid: ") + e.what();
  }
  return "";
}

// Default Links include a UI record, so this variant is what makes a known id count as not found.
Links noUiRecord() {
  Links links;
  links.uiRecord = false;
  return links;
}
Links withTolvexRecord() {
  Links links;
  links.tolvexRecord = true;
  return links;
}

// The active rig of the process's session record, put back afterwards.
class ActiveRig {
 public:
  explicit ActiveRig(std::string rigId)
      : previous_(OVLogging::LogSession::instance().activeRigId()) {
    // The old rig id is already saved, because the member initializer runs before this body.
    OVLogging::LogSession::instance().setActiveRigId(std::move(rigId));
  }
  // Running in the destructor restores the rig even when a failed ASSERT returns early from the
  // test.
  ~ActiveRig() { OVLogging::LogSession::instance().setActiveRigId(previous_); }

 private:
  // Held by value, so the later change of the session's rig cannot alter it.
  std::string previous_;
};

::ActivityLogEntry storedEntry(std::string id, std::string deviceId) {
  ::ActivityLogEntry entry;
  entry.id = std::move(id);
  entry.deviceId = std::move(deviceId);
  // Every entry gets the same time, so timestamps cannot decide the order the tests expect. It has
  // to follow from the order of insertion.
  entry.timestamp = "2026-01-02T03:04:05Z";
  entry.type = "CONFIGURATION_CHANGE";
  entry.summary = "Name changed";
  return entry;
}

TEST(DeviceReadOperations, ActivityLog) {
  struct Case {
    std::string label, id;
    Links links;
    bool withRepository;
    std::string error;                  // "" : the read returns
    // The default lets the rows that expect an error leave this out.
    std::vector<std::string> ids = {};  // the entries' ids, in order
  };
  // Has to be the same UUID as ApiWorld::kId, differing only in letter case, or the last two rows
  // would find no device.
  const std::string upper = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
  for (const Case& c : std::vector<Case>{
           {"no UUID", "not-a-uuid", {}, true, "invalid: Invalid uuid"},
           {"unknown device", ApiWorld::kUnknownId, {}, true, "not found: Device not found"},
           {"no UI record", ApiWorld::kId, noUiRecord(), true, "not found: Device not found"},
           {"no repository", ApiWorld::kId, {}, false, "", {}},
           {"rows of the active rig and this device, newest first",
            ApiWorld::kId,
            {},
            true,
            "",
            {"e3", "e1"}},
           {"an upper-case id finds the rows stored under the canonical id",
            upper,
            {},
            true,
            "",
            {"e3", "e1"}},
           {"a braced id too", "{" + upper + "}", {}, true, "", {"e3", "e1"}},
       }) {
    ApiWorld w;
    w.setDevice(c.links);
    FakeActivityLogRepository repository;
    // Each row tests one part of the filter: e2 has the right device but another rig, e4 the right
    // rig but another device. That leaves e1 and e3, and since e3 went in later the expected
    // result is e3, e1.
    repository.insert("rig-1", storedEntry("e1", ApiWorld::kId));
    repository.insert("rig-2", storedEntry("e2", ApiWorld::kId));
    repository.insert("rig-1", storedEntry("e3", ApiWorld::kId));
    repository.insert("rig-1", storedEntry("e4", ApiWorld::kUnknownId));
    // When this is skipped, the read is expected to return an empty list, not to throw.
    if (c.withRepository) w.api.setActivityLogRepository(&repository);
    ActiveRig rig("rig-1");

    std::vector<std::string> ids;
    EXPECT_EQ(thrown([&] {
                // If the call throws, the loop body never runs and ids stays empty, which is what
                // the error rows expect.
                for (const auto& entry : w.api.deviceDeviceIdActivityLogsGet(c.id))
                  ids.push_back(entry.getId());
              }),
              c.error)
        << c.label;
    EXPECT_EQ(ids, c.ids) << c.label;
    // Holds for the failing rows too: unlike the cue read, this one logs nothing for a bad or
    // unknown id.
    EXPECT_TRUE(w.lines().empty()) << c.label;
  }
}

TEST(DeviceReadOperations, ActivityLogEntriesKeepEveryStoredMember) {
  ApiWorld w;
  w.setDevice({});
  FakeActivityLogRepository repository;
  ::ActivityLogEntry entry = storedEntry("e1", ApiWorld::kId);
  entry.priority = "WARNING";
  entry.source = "api";
  entry.requestId = "r-9";
  entry.details = "more";
  // The last metadata member is left empty, and the JSON expected below has no key for it.
  entry.metadata = ::ActivityLogEntryMetadata{"deviceName", "Old", "New", "succeeded", {}};
  repository.insert("", entry);
  w.api.setActivityLogRepository(&repository);
  ActiveRig noRig("");  // no rig open: the rows under the empty rig id

  auto entries = w.api.deviceDeviceIdActivityLogsGet(ApiWorld::kId);
  ASSERT_EQ(entries.size(), 1u);
  nlohmann::json written = entries[0];
  // Comparing the whole object catches an extra key as well as a missing or changed one.
  EXPECT_EQ(written, nlohmann::json::parse(R"({
    "id":"e1","type":"CONFIGURATION_CHANGE","deviceId":")" +
                                           std::string(ApiWorld::kId) + R"(",
    "timestamp":"2026-01-02T03:04:05Z","summary":"Name changed","details":"more",
    "metadata":{"propertyName":"deviceName","previousValue":"Old","newValue":"New",
                "status":"succeeded"},
    "priority":"WARNING","source":"api","requestId":"r-9"})"));
}

// Builds a cue with values that show up copying errors. 65535 is the largest 16-bit value and
// would turn negative in a signed 16-bit field. The last level is always 0, so cue(8, "Full", 255)
// holds 255 in slots 0 to 510 and 0 in slot 511, and a shifted or shortened copy no longer
// matches.
tolvex::Cue cue(uint16_t number, std::string name, uint8_t level) {
  tolvex::Cue c;
  c.number = number;
  c.name = std::move(name);
  c.fadeTime = 65535;
  c.holdTime = 2;
  c.linkCue = 3;
  c.dmxData.fill(level);
  c.dmxData[511] = 0;
  return c;
}

TEST(DeviceReadOperations, Cues) {
  struct Case {
    std::string label, id;
    Links links;
    // No value means the cue page has not been read, which is different from a page that holds no
    // cues. A plain {} in the table also gives no value.
    std::optional<std::vector<tolvex::Cue>> stored;
    std::string error;
    std::vector<std::string> names;
    std::vector<std::string> warnings;  // "message|deviceId"
  };
  for (const Case& c : std::vector<Case>{
           {"no UUID",
            "abc",
            {},
            {},
            "invalid: Invalid uuid",
            {},
            {"Could not parse device ID as UUID|abc"}},
           {"unknown device",
            ApiWorld::kUnknownId,
            {},
            {},
            "not found: Device not found",
            {},
            {std::string("/device/{deviceId}/cues found no device|") + ApiWorld::kUnknownId}},
           {"no Tolvex record", ApiWorld::kId, {}, {}, "", {}, {}},
           {"cue page unread", ApiWorld::kId, withTolvexRecord(), std::nullopt, "", {}, {}},
           {"stored order",
            ApiWorld::kId,
            withTolvexRecord(),
            std::vector<tolvex::Cue>{cue(2, "B", 255), cue(1, "A", 0)},
            "",
            {"B", "A"},
            {}},
       }) {
    ApiWorld w;
    w.tolvexRecord.cues = c.stored;
    w.setDevice(c.links);
    std::optional<core::DeviceApiOV::CuesResponse> response;
    // The response stays unset when the call throws, which the check further down uses to end the
    // error cases.
    EXPECT_EQ(thrown([&] { response = w.api.deviceDeviceIdCuesGet(c.id); }), c.error) << c.label;
    std::vector<std::string> warnings;
    for (const nlohmann::json& line : w.lines())
      warnings.push_back(line.value("message", "") + "|" +
                         line["metadata"].value("deviceId", std::string("<none>")));
    EXPECT_EQ(warnings, c.warnings) << c.label;
    if (!response) continue;
    nlohmann::json written = *response;
    // The key must be present even when there are no cues, so a client gets an empty list and not
    // a missing member.
    ASSERT_TRUE(written.contains("cues")) << c.label;
    std::vector<std::string> names;
    for (const auto& item : written["cues"]) names.push_back(item.value("name", ""));
    // In the last row cue 2 is stored before cue 1, so B, A shows that the list is not sorted by
    // number.
    EXPECT_EQ(names, c.names) << c.label;
  }
}

TEST(DeviceReadOperations, CueMembersAndAllZeroLevels) {
  ApiWorld w;
  w.tolvexRecord.cues = std::vector<tolvex::Cue>{cue(7, "Dark", 0), cue(8, "Full", 255)};
  w.setDevice(withTolvexRecord());
  auto cues = w.api.deviceDeviceIdCuesGet(ApiWorld::kId).getCues();
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].getIdx(), 7);
  EXPECT_EQ(cues[0].getFadeTime(), 65535);
  EXPECT_EQ(cues[0].getHoldTime(), 2);
  EXPECT_EQ(cues[0].getLinkCue(), 3);
  // A cue with every level at zero must still give all 512 values, not an empty list.
  EXPECT_EQ(cues[0].getDmxData(), std::vector<int32_t>(512, 0));
  std::vector<int32_t> full(512, 255);
  full[511] = 0;
  EXPECT_EQ(cues[1].getDmxData(), full);
}

TEST(DeviceReadOperations, DetailView) {
  struct Case {
    std::string label, id;
    bool rdmUid;
    bool uiRecord;
    std::string error;
    size_t polls;
  };
  const std::string upper = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
  for (const Case& c : std::vector<Case>{
           {"no RDM: no poll", ApiWorld::kId, false, true, "", 0},
           {"RDM: one poll, id echoed as sent", upper, true, true, "", 1},
           {"unknown device", ApiWorld::kUnknownId, true, true,
            std::string("not found: Device not found: ") + ApiWorld::kUnknownId, 0},
           {"no UI record: polled, then not found", ApiWorld::kId, true, false,
            std::string("not found: Device not found: ") + ApiWorld::kId, 1},
       }) {
    ApiWorld w;
    if (c.rdmUid) w.world.unified.setRdmUid(w.world.uid);
    w.setDevice(c.uiRecord ? Links{} : noUiRecord());
    // This second API object is given the tick recorder that stores RDM polls. The fixture's own
    // w.api works without it, as the end of this test shows.
    core::DeviceApiOV api(w.controller, nullptr, &w.world.ticks, nullptr);
    std::optional<core::DeviceApiOV::DeviceDetails> details;
    EXPECT_EQ(thrown([&] { details = api.deviceDeviceIdDetailsGet(c.id); }), c.error) << c.label;
    // In the row without a UI record the count is 1 although the call fails, which fixes the
    // order: the poll is sent before the record is looked up.
    ASSERT_EQ(w.world.ticks.rdmPolls.size(), c.polls) << c.label;
    for (const auto& [uid, allowPassive] : w.world.ticks.rdmPolls) {
      EXPECT_EQ(uid, w.world.uid);
      EXPECT_FALSE(allowPassive);
    }
    if (details) {
      // The id is compared with the request's own spelling, so the upper-case row would fail if
      // the canonical form were returned.
      EXPECT_EQ(details->getId(), c.id) << c.label;
    }
  }
  // A second call polls again; without network managers nothing is asked.
  ApiWorld w;
  w.world.unified.setRdmUid(w.world.uid);
  w.setDevice({});
  core::DeviceApiOV api(w.controller, nullptr, &w.world.ticks, nullptr);
  api.deviceDeviceIdDetailsGet(ApiWorld::kId);
  api.deviceDeviceIdDetailsGet(ApiWorld::kId);
  EXPECT_EQ(w.world.ticks.rdmPolls.size(), 2u);
  EXPECT_NO_THROW(w.api.deviceDeviceIdDetailsGet(ApiWorld::kId));
}

TEST(DeviceReadOperations, DetailViewCopiesOnlySetMembers) {
  ApiWorld w;
  w.setDevice({});
  {
    nlohmann::json written = w.api.deviceDeviceIdDetailsGet(ApiWorld::kId);
    // Members that were never set are absent from the JSON, not written as null or zero.
    EXPECT_EQ(written, nlohmann::json({{"id", ApiWorld::kId}}));
  }
  // A reference to the record already linked into the world, so the second read has to pick up
  // changes made after the first.
  UIDevice& ui = *w.device.uiDevice;
  ui.setSubDeviceCount(0);
  ui.setLampHours(12);
  ui.setBootSoftwareVersion("1.2");
  ui.setProductDetails({"Fixture"});
  ui.setAvailableLanguages({});
  ui.setSensors({});
  ui.setFactoryDefaults(true);  // never copied
  nlohmann::json written = w.api.deviceDeviceIdDetailsGet(ApiWorld::kId);
  // Being set is what counts, not being non-zero: the sub-device count of 0 is written, and the
  // empty sensor list appears as []. The empty language list has no key in the expected result.
  EXPECT_EQ(written, nlohmann::json::parse(R"({"id":")" + std::string(ApiWorld::kId) + R"(",
    "subDeviceCount":0,"lampHours":12,"bootSoftwareVersion":"1.2","productDetails":["Fixture"],
    "sensors":[]})"));
}

TEST(DeviceReadOperations, DeviceRecordCarriesTheStableId) {
  ApiWorld w;
  w.setDevice({});
  // The record's stableKey is what the API returns as the stable id, separate from the UUID used
  // in the request.
  w.device.uiDevice->stableKey = "stable-7";
  w.device.uiDevice->setDeviceName("Spot");
  auto record = w.api.deviceDeviceIdGet(ApiWorld::kId);
  EXPECT_TRUE(record.stableIdIsSet());
  EXPECT_EQ(record.getStableId(), "stable-7");
  EXPECT_EQ(record.getDeviceName(), "Spot");
  EXPECT_EQ(record.getId(), ApiWorld::kId);
  // Here the message ends with the requested id, as in the details read, while the activity log
  // and cue reads give only "Device not found".
  EXPECT_EQ(thrown([&] { w.api.deviceDeviceIdGet(ApiWorld::kUnknownId); }),
            std::string("not found: Device not found: ") + ApiWorld::kUnknownId);
  // A second world is needed because w already has its UI record linked. The known id must fail
  // with the same text as an unknown one.
  ApiWorld bare;
  bare.setDevice(noUiRecord());
  EXPECT_EQ(thrown([&] { bare.api.deviceDeviceIdGet(ApiWorld::kId); }),
            std::string("not found: Device not found: ") + ApiWorld::kId);
}

}  // namespace
}  // namespace mx::test
