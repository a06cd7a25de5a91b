// The network operations over the SQLite group, device and reset repositories on a store in
// a private folder, with fakes for the controller and the managers. One table: each row acts,
// then names its answer or error, the records written (event, status, level, message) and
// the calls the collaborators saw, in order.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "DatabaseResetRepository.h"
#include "DeviceRepository.h"
#include "GroupRepository.h"
#include "Keldra.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkNotFoundError.h"
#include "ObservedUniverseRegistry.h"
#include "RigRepository.h"
#include "StoreTestSupport.h"

namespace mx::test {
namespace {

using core::NetworkApiOV;
using core::NetworkNotFoundError;
using nlohmann::json;
namespace model = org::openapitools::server::model;

using Calls = std::vector<std::string>;

// Writes into the list that the managers and the builder also use, so one list shows the order of
// calls across all of them.
class RecordingController : public FakeNetworkController {
 public:
  // Keeps a reference, so the list has to be created before this object and outlive it.
  explicit RecordingController(Calls& calls) : calls_(calls) {}
  void reorderDevices(const std::vector<model::RdmDeviceChain>& chains,
                      const std::string& requestId) override {
    // Notes only whether a request id came along, because its value is not something a table row
    // could name.
    calls_.push_back("reorder " + std::to_string(chains.size()) +
                     (requestId.empty() ? " without id" : " with id"));
  }
  void rediscoverNetwork() override { calls_.push_back("rediscover"); }

 private:
  Calls& calls_;
};

class RecordingManagers : public FakeDiscoveryManagers {
 public:
  explicit RecordingManagers(Calls& calls) : calls_(calls) {}
  // Off by default; a row switches it on to see the extra refresh step.
  bool tolvex = false;
  void startDiscoveryWindow(int64_t durationNanos, bool promotePassive) override {
    // Nanoseconds are cut down to whole seconds, so 40,000,000,000 is written as "window 40 s".
    calls_.push_back("window " + std::to_string(durationNanos / 1'000'000'000) + " s" +
                     (promotePassive ? " with passive" : ""));
  }
  void stopDiscoveryWindow() override { calls_.push_back("stop window"); }
  bool isTolvexEnabled() override { return tolvex; }
  void refreshTolvexDevice(const std::string& requestId) override {
    calls_.push_back(requestId.empty() ? "tolvex refresh without id" : "tolvex refresh");
  }

 private:
  Calls& calls_;
};

class CountingBuilds : public NetworkApiOV {
 public:
  using NetworkApiOV::NetworkApiOV;
  // Null until the Fixture constructor sets it, so no build may run before that.
  Calls* calls = nullptr;
  void buildNetworkLiveData(LiveDataResponse& reply) override {
    // Puts the build into the shared list, which shows that the operations rebuild the live data
    // only after their other steps.
    calls->push_back("build");
    reply.setSessionId("s");
  }
};

// Refuses only the marking as deleted. A row that expects success with this repository therefore
// proves that the operation never got as far as clearing.
struct RefusingDevices : IDeviceRepository {
  bool loadDevices(const std::string&, std::vector<StoredDevice>&) override { return true; }
  bool markDevicesDeleted(const std::string&) override { return false; }
  bool upsertDevices(const std::string&, const std::vector<StoredDevice>&) override { return true; }
};

struct RefusingReset : IDatabaseResetRepository {
  bool resetRig(const std::string&) override { return false; }
};

// With an empty key, the device's own id becomes its member key.
UIDevice deviceWithKey(const std::string& id, const std::string& key) {
  UIDevice row(id);
  row.stableKey = key;
  return row;
}

// One complete server core on a store of its own. The order of the members matters: the folder
// comes before the store that lives in it, the store before its repositories, and the call list
// before the fakes that refer to it. Destruction runs the other way round.
struct Fixture {
  store_test::TempFolder root;
  Keldra keldra{store_test::optionsIn(root.path())};
  RigRepository rigs{keldra};
  GroupRepository groups{keldra};
  DeviceRepository devices{keldra};
  DatabaseResetRepository resets{keldra};
  RefusingDevices refusingDevices;
  RefusingReset refusingReset;
  Calls calls;
  RecordingController controller{calls};
  RecordingManagers managers{calls};
  FakeSettingsRepository settings;
  ObservedUniverseRegistry universes{[] { return int64_t(1'000'000'000); }};
  FakeControllerSource noControllers;
  CountingBuilds api{controller, managers, settings, groups, &universes, &noControllers};
  RecordingPublisher publisher;
  // Creates a real rig in the store, so the group, device and reset operations have rows to work
  // on. A row clears this string to act as if no rig were open.
  std::string rigId = rigs.create({"Main", "all", {}}).id;

  Fixture() {
    api.calls = &calls;
    // Reads rigId at each call, so clearing it in a row takes effect with the next operation. It
    // captures this, so a Fixture must stay where it was made.
    api.sessionInfo = [this] { return core::LiveSessionInfo{"s", rigId}; };
    api.deviceRepository = &devices;
    api.databaseResetRepository = &resets;
  }

  // Remembers the newest group, so a row can still name it after it has been deleted from the
  // store.
  std::string lastGroupId;

  std::string createGroup(const std::string& name, const std::string& color = "") {
    model::CreateDeviceGroup body;
    body.setName(name);
    // An empty colour is not sent at all, which is different from sending an empty string.
    if (!color.empty()) body.setColor(color);
    lastGroupId = api.networkGroupsPost(body).getId();
    return lastGroupId;
  }
  // Reads the repository directly and not through the API, so a row sees what was really stored.
  // Null means that the group is not there.
  json storedGroup(const std::string& id) {
    const json all = groups.loadGroups(rigId);
    for (const json& group : all)
      if (group.at("id") == id) return group;
    return nullptr;
  }
};

// The four parts of a log record that the table compares. The generated comparison lets whole
// lists be checked at once.
struct Record {
  std::string event;
  std::string status;
  OVLogging::Severity level;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Lets a failed comparison print the records in readable form.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.event << ", " << r.status << ", " << OVLogging::severityName(r.level)
             << ", " << r.message << "}";
}

// The structured records of the network operations, read back from their JSON lines.
std::vector<Record> operationRecords(const CapturedLogLines& log) {
  std::vector<Record> out;
  for (const OVLogging::Record& record : log.records()) {
    // Lines that are not structured are plain text, and parsing them as JSON would throw.
    if (!record.structured) continue;
    const json line = json::parse(record.message);
    // A record without a function name becomes an empty string here and is dropped by the next
    // test, as are the records of the live data builder.
    const std::string function = line.value("fn", "");
    if (function.find("NetworkApiOV::") == std::string::npos ||
        function.find("buildNetworkLiveData") != std::string::npos)
      continue;
    out.push_back({line.value("event", ""), line.value("status", ""), record.severity,
                   line.value("message", "")});
  }
  return out;
}

constexpr auto kInfo = OVLogging::Severity::info;
constexpr auto kWarn = OVLogging::Severity::warning;
constexpr auto kError = OVLogging::Severity::error;

// Stands for the exception type, so that the expected outcome fits in a column. Nothing means that
// the operation returned.
enum class Thrown { Nothing, InvalidArgument, NotFound, Runtime };

// One operation with all that it must leave behind. The before step prepares the world, act runs
// the operation and returns a text, and check looks at the store afterwards where the reply does
// not tell enough.
struct Row {
  const char* name;
  std::function<void(Fixture&)> before;  // not captured in records or calls
  std::function<std::string(Fixture&)> act;
  Thrown thrown;
  std::string text;  // the reply's message or the error's text
  std::vector<Record> records;
  Calls calls;
  std::function<void(Fixture&)> check = nullptr;
};

// The caller fills in only the fields it wants to send, so a row can show that fields left out
// stay as they were.
model::MessageStatusResponse updateGroup(Fixture& f, const std::string& id,
                                         std::function<void(model::UpdateDeviceGroup&)> fill) {
  model::UpdateDeviceGroup body;
  fill(body);
  return f.api.networkGroupsGroupIdPost(id, body);
}

// Sets both switches explicitly, so no row depends on the defaults of the request.
std::string discovery(Fixture& f, bool clear, bool passive) {
  model::FasterDiscoveryRequest body;
  body.setClearDevices(clear);
  body.setIncludePassiveProtocols(passive);
  return f.api.networkRediscoverPost(body).getMessage();
}

// Both records come from a single create; they are shared by the rows in which it succeeds.
const std::vector<Record> kCreated = {
    {"api.group.create", "requested", kInfo, "Create group requested"},
    {"api.group.create", "succeeded", kInfo, "Group created"}};
const std::vector<Record> kDiscoveryRecords = {
    {"api.network.rediscover", "requested", kInfo, "Faster discovery requested"},
    {"api.network.rediscover", "succeeded", kInfo, "Faster discovery started"}};
const char* kBadColor = "Group color must be empty or a #RRGGBB hex value";

// Builds the table. Rows do not depend on each other, since the test gives each one a new Fixture;
// the colour rows are generated at the end.
std::vector<Row> rows() {
  std::vector<Row> table = {
      {"create A without colour",
       {},
       [](Fixture& f) {
         model::CreateDeviceGroup body;
         body.setName("A");
         const model::DeviceGroup group = f.api.networkGroupsPost(body);
         // The id is made by the store, so only its presence can be checked.
         EXPECT_FALSE(group.getId().empty());
         EXPECT_EQ(group.getName(), "A");
         EXPECT_TRUE(group.getDeviceIds().empty());
         EXPECT_TRUE(group.getStableDeviceIds().empty());
         EXPECT_EQ(group.getPresentCount(), 0);
         EXPECT_EQ(group.getMissingCount(), 0);
         // Without a colour in the request, the reply leaves the member unset and does not send an
         // empty text.
         EXPECT_FALSE(group.colorIsSet());
         return group.getName();
       },
       Thrown::Nothing,
       "A",
       kCreated,
       {}},
      {"create with an empty name",
       {},
       [](Fixture& f) { return f.createGroup(""); },
       Thrown::InvalidArgument,
       "Group name is required",
       {{"api.group.create", "requested", kInfo, "Create group requested"},
        {"api.group.create", "rejected", kWarn, "Group name is required"}},
       {}},
      {"create with a name of spaces is accepted as it is",
       {},
       [](Fixture& f) { return f.storedGroup(f.createGroup("  ")).at("name").get<std::string>(); },
       Thrown::Nothing,
       "  ",
       kCreated,
       {}},
      {"mended: create while no rig is open refuses before the store",
       [](Fixture& f) { f.rigId.clear(); },
       [](Fixture& f) { return f.createGroup("A"); },
       Thrown::NotFound,
       "No active Rig to create a group in",
       {{"api.group.create", "requested", kInfo, "Create group requested"},
        {"api.group.create", "rejected", kWarn, "Group creation requires an active Rig"}},
       {}},
      {"update: members translated, sorted, absent ones kept, known ones replaced",
       [](Fixture& f) {
         const std::string id = f.createGroup("G");
         // Written straight into the repository, so the members are stored as given, without the
         // translation that the API does.
         ASSERT_TRUE(
             f.groups.updateGroup(f.rigId, id, {{"deviceIds", {"gone-key", "kc", "ka", "dev-x"}}}));
         // From here on ka, kb and kc belong to known devices, while gone-key and dev-x match
         // nothing that the controller knows.
         f.controller.present = {deviceWithKey("a", "ka"), deviceWithKey("b", "kb"),
                                 deviceWithKey("c", "kc")};
         f.controller.absent = {deviceWithKey("x", "")};  // member key: its id "x"
       },
       [](Fixture& f) {
         // The store is new and holds one group, so the first entry is the one made above.
         const std::string id = f.groups.loadGroups(f.rigId).at(0).at("id");
         return updateGroup(f, id,
                            [](auto& body) {
                              // The ids a and b are turned into their keys ka and kb, the repeated
                              // a counts once, and an id that no device has is passed on as it is.
                              body.setDeviceIds({"b", "a", "a", "unknown-id"});
                            })
             .getMessage();
       },
       Thrown::Nothing,
       "Group updated",
       {{"api.group.update", "requested", kInfo, "Update group requested"},
        {"api.group.update", "succeeded", kInfo, "Group updated"}},
       {},
       [](Fixture& f) {
         // Traced through: gone-key and dev-x stay because their devices are not known now, kc is
         // known but not in the request and so goes, and ka, kb and unknown-id come from the
         // request. The result is sorted.
         EXPECT_EQ(f.groups.loadGroups(f.rigId).at(0).at("deviceIds"),
                   json({"dev-x", "gone-key", "ka", "kb", "unknown-id"}));
       }},
      {"update with only a colour leaves name and members",
       [](Fixture& f) {
         const std::string id = f.createGroup("G", "#000000");
         ASSERT_TRUE(f.groups.updateGroup(f.rigId, id, {{"deviceIds", {"k1"}}}));
       },
       [](Fixture& f) {
         const std::string id = f.groups.loadGroups(f.rigId).at(0).at("id");
         // Mixed letter case on purpose; the check below expects it back exactly as it was sent.
         return updateGroup(f, id, [](auto& body) { body.setColor("#00ff7F"); }).getMessage();
       },
       Thrown::Nothing,
       "Group updated",
       {{"api.group.update", "requested", kInfo, "Update group requested"},
        {"api.group.update", "succeeded", kInfo, "Group updated"}},
       {},
       [](Fixture& f) {
         const json stored = f.groups.loadGroups(f.rigId).at(0);
         // The name and the members were not in the request, so they must survive the update.
         EXPECT_EQ(stored.at("name"), "G");
         EXPECT_EQ(stored.at("deviceIds"), json({"k1"}));
         EXPECT_EQ(stored.at("color"), "#00ff7F");
       }},
      {"update with an empty list keeps only members of devices not known now",
       [](Fixture& f) {
         const std::string id = f.createGroup("G");
         // One member belongs to a device that the controller will know and one does not, so both
         // outcomes appear in one row.
         ASSERT_TRUE(f.groups.updateGroup(f.rigId, id, {{"deviceIds", {"ka", "away"}}}));
         f.controller.present = {deviceWithKey("a", "ka")};
       },
       [](Fixture& f) {
         const std::string id = f.groups.loadGroups(f.rigId).at(0).at("id");
         // An empty list that is sent counts as a request to remove members, unlike a list that is
         // not sent, which leaves them alone.
         return updateGroup(f, id, [](auto& body) { body.setDeviceIds({}); }).getMessage();
       },
       Thrown::Nothing,
       "Group updated",
       {{"api.group.update", "requested", kInfo, "Update group requested"},
        {"api.group.update", "succeeded", kInfo, "Group updated"}},
       {},
       [](Fixture& f) {
         // The known member ka is removed. The other one stays because its device is not known now
         // and the client could not have listed it by a current device.
         EXPECT_EQ(f.groups.loadGroups(f.rigId).at(0).at("deviceIds"), json({"away"}));
       }},
      {"update of an unknown group",
       {},
       [](Fixture& f) {
         // Carries a valid name, so the missing group is the only reason to refuse.
         return updateGroup(f, "no-such-group", [](auto& body) { body.setName("N"); }).getMessage();
       },
       Thrown::NotFound,
       "Group not found",
       {{"api.group.update", "requested", kInfo, "Update group requested"},
        {"api.group.update", "rejected", kWarn, "Group not found"}},
       {}},
      {"delete twice: the second is not found",
       [](Fixture& f) {
         // The first delete belongs to the preparation, so its records are not in the row; only
         // the second one is judged.
         EXPECT_EQ(f.api.networkGroupsGroupIdDelete(f.createGroup("G")).getMessage(),
                   "Group deleted");
         EXPECT_TRUE(f.groups.loadGroups(f.rigId).empty());
       },
       [](Fixture& f) { return f.api.networkGroupsGroupIdDelete(f.lastGroupId).getMessage(); },
       Thrown::NotFound,
       "Group not found",
       {{"api.group.delete", "requested", kInfo, "Delete group requested"},
        {"api.group.delete", "rejected", kWarn, "Group not found"}},
       {}},
      {"faster discovery without clearing never touches the device store",
       [](Fixture& f) { f.api.deviceRepository = &f.refusingDevices; },
       [](Fixture& f) { return discovery(f, false, true); },
       Thrown::Nothing,
       "Faster discovery started",
       kDiscoveryRecords,
       {"window 40 s with passive", "build"}},
      {"faster discovery clearing devices, Tolvex on",
       [](Fixture& f) { f.managers.tolvex = true; },
       [](Fixture& f) { return discovery(f, true, false); },
       Thrown::Nothing,
       "Faster discovery started",
       kDiscoveryRecords,
       {"rediscover", "window 40 s", "tolvex refresh", "build"}},
      {"clearing without an active rig ends before any window",
       [](Fixture& f) { f.rigId.clear(); },
       [](Fixture& f) { return discovery(f, true, false); },
       Thrown::NotFound,
       "No active Rig to clear devices for",
       {{"api.network.rediscover", "requested", kInfo, "Faster discovery requested"},
        {"api.network.rediscover", "rejected", kWarn, "Clearing devices requires an active Rig"}},
       {}},
      {"clearing without a device repository",
       [](Fixture& f) { f.api.deviceRepository = nullptr; },
       [](Fixture& f) { return discovery(f, true, false); },
       Thrown::Runtime,
       "Clearing devices is not available on this server",
       {{"api.network.rediscover", "requested", kInfo, "Faster discovery requested"},
        {"api.network.rediscover", "failed", kError,
         "Clearing devices unavailable: no repository configured"}},
       {}},
      {"the store refuses to mark the devices deleted",
       [](Fixture& f) { f.api.deviceRepository = &f.refusingDevices; },
       [](Fixture& f) { return discovery(f, true, false); },
       Thrown::Runtime,
       "Failed to clear the detected devices",
       {{"api.network.rediscover", "requested", kInfo, "Faster discovery requested"},
        {"api.network.rediscover", "failed", kError, "Clearing devices failed"}},
       {}},
      {"stop discovery without a window still answers",
       {},
       [](Fixture& f) { return f.api.networkStopDiscoveryPost().getMessage(); },
       Thrown::Nothing,
       "Faster discovery interrupted",
       {},
       {"stop window", "build"}},
      {"reorder passes the chains on with the scope's request id, then a notice",
       [](Fixture& f) { f.api.setNotificationPublisher(&f.publisher); },
       [](Fixture& f) {
         model::EditDeviceOrder order;
         // Two empty chains are enough, because the recording controller notes their number and
         // not their contents.
         order.setData({model::RdmDeviceChain(), model::RdmDeviceChain()});
         const std::string answer = f.api.networkReorderDevices(order).getMessage();
         // Checked as soon as the call returns, so the notice has to be out before the answer is
         // given. The expected calls hold no build, so a reorder does not rebuild the live data
         // here.
         EXPECT_EQ(f.publisher.messages, std::vector<std::string>{"Device order applied"});
         return answer;
       },
       Thrown::Nothing,
       "Reordering successful",
       {{"api.device.chain_reorder", "requested", kInfo, "Applying device chain reorder"},
        {"api.device.chain_reorder", "succeeded", kInfo, "Device chain reorder applied"}},
       {"reorder 2 with id"}},
      {"reset with a publisher",
       [](Fixture& f) {
         f.api.setNotificationPublisher(&f.publisher);
         // Gives the reset something to delete; without it, the check for an empty group list
         // would pass even if nothing had been reset.
         f.createGroup("G");
       },
       [](Fixture& f) {
         // After the rig's rows are deleted, the reset searches again: the calls show a
         // rediscovery, a 40 s window without passive protocols and then one build.
         const std::string answer = f.api.networkResetPost().getMessage();
         EXPECT_EQ(f.publisher.messages, std::vector<std::string>{"Rig reset"});
         EXPECT_TRUE(f.groups.loadGroups(f.rigId).empty()) << "the rig's rows are gone";
         return answer;
       },
       Thrown::Nothing,
       "Database reset",
       {{"api.network.reset", "requested", kInfo, "Rig reset requested"},
        {"api.network.reset", "succeeded", kInfo, "Rig reset complete"}},
       {"rediscover", "window 40 s", "build"}},
      {"reset without a publisher publishes nothing",
       {},
       [](Fixture& f) {
         // No publisher was set on this API, so the fixture's own one must stay empty while the
         // other steps run as before.
         const std::string answer = f.api.networkResetPost().getMessage();
         EXPECT_TRUE(f.publisher.messages.empty());
         return answer;
       },
       Thrown::Nothing,
       "Database reset",
       {{"api.network.reset", "requested", kInfo, "Rig reset requested"},
        {"api.network.reset", "succeeded", kInfo, "Rig reset complete"}},
       {"rediscover", "window 40 s", "build"}},
      {"reset without a reset repository",
       [](Fixture& f) { f.api.databaseResetRepository = nullptr; },
       [](Fixture& f) { return f.api.networkResetPost().getMessage(); },
       Thrown::Runtime,
       "Rig reset is not available on this server",
       {{"api.network.reset", "requested", kInfo, "Rig reset requested"},
        {"api.network.reset", "failed", kError, "Rig reset unavailable: no repository configured"}},
       {}},
      {"reset without an active rig",
       [](Fixture& f) { f.rigId.clear(); },
       [](Fixture& f) { return f.api.networkResetPost().getMessage(); },
       Thrown::NotFound,
       "No active Rig to reset",
       {{"api.network.reset", "requested", kInfo, "Rig reset requested"},
        {"api.network.reset", "rejected", kWarn, "Rig reset requires an active Rig"}},
       {}},
      {"the store refuses the reset",
       [](Fixture& f) { f.api.databaseResetRepository = &f.refusingReset; },
       [](Fixture& f) { return f.api.networkResetPost().getMessage(); },
       Thrown::Runtime,
       "Failed to reset the Rig",
       {{"api.network.reset", "requested", kInfo, "Rig reset requested"},
        {"api.network.reset", "failed", kError, "Rig reset failed"}},
       {}},
  };
  // The colour check, on create and on update.
  for (const char* bad : {"#00FF7", "00FF7F0", "#00FG7F", "#00FF7F "}) {
    // The four texts fail in different ways: one digit short, seven characters without the #, a
    // letter that is no hex digit, and a space at the end. Each is captured by value, because the
    // loop variable is gone by the time the row runs. Only the "requested" record is expected,
    // unlike the empty name, which also gets a "rejected" one.
    table.push_back({"create with a bad colour",
                     {},
                     [bad](Fixture& f) { return f.createGroup("A", bad); },
                     Thrown::InvalidArgument,
                     kBadColor,
                     {{"api.group.create", "requested", kInfo, "Create group requested"}},
                     {}});
    // The group exists before the update, so the colour alone can be the reason for the refusal.
    table.push_back(
        {"update with a bad colour",
         [](Fixture& f) { f.createGroup("G"); },
         [bad](Fixture& f) {
           const std::string id = f.groups.loadGroups(f.rigId).at(0).at("id");
           return updateGroup(f, id, [bad](auto& body) { body.setColor(bad); }).getMessage();
         },
         Thrown::InvalidArgument,
         kBadColor,
         {{"api.group.update", "requested", kInfo, "Update group requested"}},
         {}});
  }
  return table;
}

TEST(NetworkOperations, Table) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // A new store and new fakes for each row, so nothing carries over from the row before.
    Fixture f;
    if (row.before) row.before(f);
    // The preparation may have caused calls of its own; they are removed so that the list holds
    // only what act did.
    f.calls.clear();
    // Created after the preparation for the same reason: its records must not be mixed with those
    // of act.
    CapturedLogLines log;
    Thrown thrown = Thrown::Nothing;
    std::string text;
    try {
      text = row.act(f);
    } catch (const NetworkNotFoundError& e) {
      // This type is caught first, so that it is told apart from the two standard types whichever
      // of them it may derive from. An exception of another kind leaves the loop and fails the
      // test.
      thrown = Thrown::NotFound;
      text = e.what();
    } catch (const std::invalid_argument& e) {
      thrown = Thrown::InvalidArgument;
      text = e.what();
    } catch (const std::runtime_error& e) {
      thrown = Thrown::Runtime;
      text = e.what();
    }
    EXPECT_EQ(thrown, row.thrown);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(operationRecords(log), row.records);
    // The whole list is compared, so an extra call or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(f.calls, row.calls);
    // Runs last, when the records and calls have already been compared.
    if (row.check) row.check(f);
  }
}

TEST(NetworkOperations, ColourRule) {
  // An empty text is allowed and means no colour. Otherwise it takes a # and six hex digits, in
  // upper case, lower case or a mixture.
  for (const char* good : {"", "#00ff7F", "#ABCDEF", "#000000"})
    EXPECT_TRUE(NetworkApiOV::isValidGroupColor(good)) << good;
  // Besides the texts used in the table, this covers a lone # and one digit too many.
  for (const char* bad : {"#00FF7", "00FF7F0", "#00FG7F", "#00FF7F ", "#", "#00FF7F0"})
    EXPECT_FALSE(NetworkApiOV::isValidGroupColor(bad)) << bad;
}

TEST(NetworkOperations, TolvexDictionariesByName) {
  Fixture f;
  const NetworkApiOV::TolvexEnums dictionaries = f.api.networkTolvexEnumsGet();
  // Without this, an empty result would pass, because the loop below would have nothing to check.
  ASSERT_FALSE(dictionaries.empty());
  for (const auto& [name, values] : dictionaries) {
    EXPECT_FALSE(name.empty());
    // Only the shape is fixed here, a named array for each dictionary; the entries inside are not
    // compared.
    EXPECT_TRUE(values.is_array()) << name;
  }
}

}  // namespace
}  // namespace mx::test
