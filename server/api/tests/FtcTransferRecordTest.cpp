// The running-transfer record through which a cancel reaches a transfer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceApiOV.h"
#include "FakeDeviceController.h"

namespace {

// Steps: "begin D U", "end D U", "record D U S" (answers true/false), "cancel D" (answers the
// reply). Devices A and B, UIDs 1 and 2.
std::vector<std::string> run(mx::core::DeviceApiOV& api, const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    std::istringstream in(step);
    std::string verb;
    std::string device;
    int uid = 0;
    int session = 0;
    in >> verb >> device >> uid >> session;
    const RdmUid rdmUid(0x7a70, uint32_t(uid));
    if (verb == "begin") api.beginFtcTransfer(device, rdmUid);
    if (verb == "end") api.endFtcTransfer(device, rdmUid);
    if (verb == "record") {
      out.push_back(api.recordFtcSession(device, rdmUid, uint8_t(session)) ? "true" : "false");
    }
    if (verb == "cancel") out.push_back(api.deviceDeviceIdRdmFtcCancelPost(device).dump());
  }
  return out;
}

TEST(FtcTransferRecordTest, BeginRecordCancelAndEnd) {
  const std::string none = R"({"cancelRequested":false})";
  const std::string noSession = R"({"cancelRequested":true,"sessionId":null})";
  struct Row {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> out;
  };
  const std::vector<Row> rows = {
      {"no transfer: nothing to cancel", {"cancel A", "record A 1 5"}, {none, "false"}},
      {"a cancel before a session id", {"begin A 1", "cancel A"}, {noSession}},
      {"the session id recorded, then cancelled",
       {"begin A 1", "record A 1 5", "cancel A", "record A 1 5"},
       {"false", R"({"cancelRequested":true,"sessionId":5})", "true"}},
      {"a record for another device or UID changes nothing",
       {"begin A 1", "record B 1 5", "record A 2 6", "cancel A"},
       {"false", "false", noSession}},
      {"a cancel for another device leaves the transfer alone",
       {"begin A 1", "cancel B", "record A 1 5"},
       {none, "false"}},
      {"an end by another transfer keeps the record",
       {"begin A 1", "end B 1", "end A 2", "cancel A"},
       {noSession}},
      {"an end clears it", {"begin A 1", "end A 1", "cancel A"}, {none}},
      {"a new begin starts afresh",
       {"begin A 1", "record A 1 5", "cancel A", "begin B 2", "record B 2 9", "cancel A"},
       {"false", R"({"cancelRequested":true,"sessionId":5})", "false", none}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mx::test::FakeDeviceController controller;
    mx::core::DeviceApiOV api(controller, nullptr, nullptr, nullptr);
    EXPECT_EQ(run(api, row.steps), row.out);
  }
}

}  // namespace
