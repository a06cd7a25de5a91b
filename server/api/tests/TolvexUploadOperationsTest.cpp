// The device-family image uploads over the fake controller, with real spool files: the
// refusals of the upload checks, the empty uploads, the hand-over of the shared file and the
// upload's own records.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ApiDeviceFixture.h"
#include "DeviceOperationRows.h"
#include "TolvexUploadFile.h"

namespace mx::test {
namespace {

using namespace rows;
using UploadFile = mx::core::TolvexUploadApi::UploadFile;

// Describes one of the two uploads, so that the same cases can run against both: the controller
// method it must reach, the API method to call, and its message texts under keys that the cases
// refer to with '$'.
struct Kind {
  const char* name;
  const char* operation;
  // Expected value of the disconnect field in a successful reply: set for firmware, not set for
  // the web interface.
  bool willDisconnect;
  Reply (DeviceApiOV::*upload)(const std::string&, UploadFile);
  std::map<std::string, std::string> texts;
};

// The start and outcome texts are written for a file named node.bin with 5 bytes, which is the
// "node.bin:12345" of the cases; changing one means changing the other. The failed texts stop
// after "error=" so that a case can append its own error.
const Kind kKinds[] = {
    {"firmware",
     "uploadFirmwareFile",
     true,
     &DeviceApiOV::uploadTolvexFirmwareFile,
     {{"emptyDataRecord", "Empty firmware data received"},
      {"emptyData", "Empty firmware data"},
      {"emptyNameRecord", "Empty firmware filename received"},
      {"emptyName", "Empty firmware filename"},
      {"start", "Uploading firmware file 'node.bin' (5 bytes)"},
      {"accepted",
       "Firmware upload command accepted filename='node.bin' "
       "commandRequestId='id:uploadFirmwareFile'"},
      {"failed", "Firmware upload command failed filename='node.bin' error="}}},
    {"web interface",
     "uploadWebInterfaceFile",
     false,
     &DeviceApiOV::uploadTolvexWebInterfaceFile,
     {{"emptyDataRecord", "Empty web interface data received"},
      {"emptyData", "Empty web interface data"},
      {"emptyNameRecord", "Empty web interface filename received"},
      {"emptyName", "Empty web interface filename"},
      {"start", "Uploading web interface file 'node.bin' (5 bytes)"},
      {"accepted",
       "Web interface upload command accepted filename='node.bin' "
       "commandRequestId='id:uploadWebInterfaceFile'"},
      {"failed", "Web interface upload command failed filename='node.bin' error="}}},
};

// A spooled upload: a real file, deleted with the last handle, as the upload routes make it.
class Spool {
 public:
  // A random folder name keeps tests that run at the same time out of each other's files.
  Spool()
      : folder_(std::filesystem::temp_directory_path() /
                ("mx-upload-" + StringFunctions::generateUuidString())) {
    std::filesystem::create_directories(folder_);
  }
  ~Spool() { std::filesystem::remove_all(folder_); }

  // The file on disk gets a random name, while the upload's own name travels only in the struct.
  // That allows an empty name, or the same name twice, without a clash on disk.
  UploadFile make(const std::string& fileName, const std::string& bytes) {
    const std::filesystem::path path = folder_ / StringFunctions::generateUuidString();
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a handle exists.
    std::ofstream(path, std::ios::binary) << bytes;
    return UploadFile(new mx::core::TolvexUploadFile{path, fileName, bytes.size()},
                      [](const mx::core::TolvexUploadFile* file) {
                        // The file must be removed before the struct is deleted, because the path
                        // is read from the struct.
                        std::filesystem::remove(file->path);
                        delete file;
                      });
  }

 private:
  std::filesystem::path folder_;
};

// One situation with its expected outcome, run for both kinds. The defaults at the end describe
// the usual state: a known device, not paused, Tolvex enabled, and a controller without prepared
// results.
struct Case {
  const char* name;
  Links links;
  std::string file;  // "none", or "name:bytes"
  // Reply status and message ("$..." names a text of the kind), and records
  // ("status: message", "+" after a "$text" appending the error).
  std::string status;
  std::string message;
  std::vector<std::string> records;
  // True when the upload must reach the controller; the test then also follows the lifetime of the
  // spooled file.
  bool called = false;
  // Keyed by controller method. A failing case lists both upload methods, since it runs for both
  // kinds.
  std::map<std::string, CommandResult> results = {};
  std::string deviceId = ApiWorld::kId;
  bool paused = false;
  bool tolvexEnabled = true;
};

// Replaces the "$key" in a text with the kind's own wording. For firmware, "failed:
// $failed+Request already pending" has '$' at 8 and '+' at 15, so the key is "failed" and the
// result is "failed: Firmware upload command failed filename='node.bin' error=Request already
// pending". Text without '$' comes back unchanged, and an unknown key throws from at().
std::string expand(const Kind& kind, std::string text) {
  const size_t at = text.find('$');
  if (at == std::string::npos) return text;
  const size_t end = text.find('+', at);
  // Without a '+' the count stays npos and the key runs to the end of the text.
  const std::string key = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
  const std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
  return text.substr(0, at) + kind.texts.at(key) + rest;
}

TEST(TolvexUploads, ChecksRecordsAndHandOver) {
  const Links readOnly = with([](Links& l) { l.tolvex = l.readOnly = true; });
  // Sets the Tolvex record but no client, which must give a different message from a device that
  // is not a Tolvex device at all.
  const Links recordNoClient = with([](Links& l) { l.tolvexRecord = true; });
  const std::string paused = DeviceApiOV::kPausedMessage;
  // The records show how far an upload got. Refusals for pause, protocol, id, device, read-only or
  // missing client write none; empty data or an empty name writes one rejected record; an upload
  // handed to the controller writes a requested record and its outcome.
  const Case cases[] = {
      {"paused, even with no UUID",
       kTolvex,
       "node.bin:12345",
       "409",
       paused,
       {},
       false,
       {},
       "not-a-uuid",
       true},
      {"Tolvex disabled",
       kTolvex,
       "node.bin:12345",
       "400",
       "TOLVEX protocol is disabled",
       {},
       false,
       {},
       ApiWorld::kId,
       false,
       false},
      {"no UUID", kTolvex, "node.bin:12345", "400", "Invalid uuid", {}, false, {}, "not-a-uuid"},
      {"unknown device",
       kTolvex,
       "node.bin:12345",
       "404",
       "Device not found",
       {},
       false,
       {},
       ApiWorld::kUnknownId},
      {"read-only", readOnly, "node.bin:12345", "403", "Device is in read-only mode", {}},
      {"Tolvex record without a client",
       recordNoClient,
       "node.bin:12345",
       "400",
       "Tolvex connection is not currently available for this device",
       {}},
      {"not a Tolvex device",
       kRdm,
       "node.bin:12345",
       "400",
       "Device does not support this operation",
       {}},
      {"no upload", kTolvex, "none", "400", "$emptyData", {"rejected: $emptyDataRecord"}},
      {"zero bytes tested before the name",
       kTolvex,
       ":",
       "400",
       "$emptyData",
       {"rejected: $emptyDataRecord"}},
      {"zero bytes with a name",
       kTolvex,
       "node.bin:",
       "400",
       "$emptyData",
       {"rejected: $emptyDataRecord"}},
      {"empty name", kTolvex, ":12345", "400", "$emptyName", {"rejected: $emptyNameRecord"}},
      {"accepted",
       kTolvex,
       "node.bin:12345",
       "200",
       "Command executed successfully",
       {"requested: $start", "succeeded: $accepted"},
       true},
      {"pipeline paused",
       kTolvex,
       "node.bin:12345",
       "409",
       paused,
       {"requested: $start", "failed: $failed+" + paused},
       true,
       {{"uploadFirmwareFile", failure(DeviceError::PausedForFirmwareUpdate)},
        {"uploadWebInterfaceFile", failure(DeviceError::PausedForFirmwareUpdate)}}},
      {"pipeline refused",
       kTolvex,
       "node.bin:12345",
       "400",
       "Request already pending",
       {"requested: $start", "failed: $failed+Request already pending"},
       true,
       {{"uploadFirmwareFile", failure(DeviceError::AlreadyPending)},
        {"uploadWebInterfaceFile", failure(DeviceError::AlreadyPending)}}},
  };
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      // Declared before the world and the file handle, so it is destroyed after them and the
      // folder is still there when the last handle deletes its file.
      Spool spool;
      ApiWorld w;
      w.controller.results = c.results;
      w.controller.paused = c.paused;
      w.controller.tolvexEnabled = c.tolvexEnabled;
      w.setDevice(c.links);
      // Stays null for "none", the case of a request that brought no upload.
      UploadFile file;
      if (c.file != "none") {
        // Splits at the first colon: ":" gives an empty name and no bytes, "node.bin:" a name
        // without bytes, and ":12345" bytes without a name.
        const size_t colon = c.file.find(':');
        file = spool.make(c.file.substr(0, colon), c.file.substr(colon + 1));
      }
      // The handle is passed by value, so the test keeps its own share for the ownership checks
      // below.
      const Reply reply = (w.api.*kind.upload)(c.deviceId, file);

      EXPECT_EQ(reply.getStatus(), c.status);
      EXPECT_EQ(reply.getMessage(), expand(kind, c.message));
      EXPECT_EQ(reply.getType(), c.status == "200" ? "success" : "error");
      // A refused or failed upload carries no request id, even when the controller was called.
      EXPECT_EQ(reply.getRequestId(), c.status == "200" ? std::string("id:") + kind.operation : "");
      if (c.status == "200") {
        EXPECT_EQ(reply.deviceWillDisconnectIsSet(), kind.willDisconnect);
      }
      std::vector<std::string> seen;
      for (const json& line : w.lines()) {
        seen.push_back(line.value("status", "") + ": " + line.value("message", ""));
        // Built from the upload's context: its own request id and the canonical id, no scope.
        EXPECT_EQ(line.value("device_id", ""), ApiWorld::kId);
        // 36 characters is the length of a UUID written with its hyphens.
        EXPECT_EQ(line.value("request_id", "").size(), 36u);
        EXPECT_FALSE(line.contains("event"));
      }
      std::vector<std::string> expected;
      for (const std::string& record : c.records) expected.push_back(expand(kind, record));
      // Compares the whole list, so the number and the order of the records count as well as their
      // texts.
      EXPECT_EQ(seen, expected);
      EXPECT_TRUE(w.activity.events.empty()) << "the uploads write no activity entry";
      if (c.called) {
        ASSERT_EQ(w.controller.uploads.size(), 1u);
        // Compares the pointers and not the contents, so an equal copy of the upload would fail.
        EXPECT_EQ(w.controller.uploads[0], file) << "the same shared upload is handed on";
        EXPECT_EQ(w.controller.operations().back(), kind.operation);
        // The pipeline's copy keeps the spool file; the last one deletes it.
        const std::filesystem::path path = file->path;
        // The path was copied out first, since it cannot be read through the handle after this
        // reset.
        file.reset();
        EXPECT_TRUE(std::filesystem::exists(path));
        w.controller.uploads.clear();
        EXPECT_FALSE(std::filesystem::exists(path));
      } else {
        EXPECT_TRUE(w.controller.uploads.empty());
      }
    }
  }
}

// The records of one upload share one new request id; two uploads get different ones.
TEST(TolvexUploads, EachUploadHasItsOwnRequestId) {
  Spool spool;
  ApiWorld w;
  w.setDevice(kTolvex);
  (void)w.api.uploadTolvexFirmwareFile(ApiWorld::kId, spool.make("a.bin", "abc"));
  (void)w.api.uploadTolvexFirmwareFile(ApiWorld::kId, spool.make("b.bin", "abc"));
  const auto lines = w.lines();
  // Two accepted uploads with a requested and a succeeded record each.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["request_id"], lines[1]["request_id"]);
  EXPECT_EQ(lines[2]["request_id"], lines[3]["request_id"]);
  EXPECT_NE(lines[0]["request_id"], lines[2]["request_id"]);
}

}  // namespace
}  // namespace mx::test
