// The device's script requests: every refusal with its log line, and the RDM hooks that
// ask for them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "CapturedLogLines.h"
#include "RdmParameterId.h"
#include "ResponderTestDevice.h"

namespace {

using namespace responder_test;
using namespace rdm;
using nlohmann::json;

// Counts what reaches it and answers as told.
class RecordingExecutor : public ScriptExecutor {
 public:
  // The call is noted before the answer is given, so runs told to fail are recorded too. The last
  // field tells this method, which does not wait, from `executeAndWait`.
  bool executeDetached(const std::string& path, const std::vector<std::string>& arguments,
                       const char* label) override {
    runs.push_back({path, arguments, label, false});
    return result;
  }
  bool executeAndWait(const std::string& path, const std::vector<std::string>& arguments,
                      const char* label) override {
    runs.push_back({path, arguments, label, true});
    return result;
  }
  struct Run {
    std::string path;
    std::vector<std::string> arguments;
    std::string label;
    bool waited;
  };
  std::vector<Run> runs;
  // The same answer is given to both methods until a test changes it.
  bool result = true;
};

class ScriptDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three kinds of path the checks must tell apart are laid out here: a regular file, a
    // folder, and a link that leads to the regular file.
    script = device.folder / "script.sh";
    std::ofstream(script) << "#!/bin/sh\n";
    std::filesystem::create_directories(device.folder / "dir");
    std::filesystem::create_symlink(script, device.folder / "link.sh");
  }
  // One path serves both shutdown and factory reset, while the update script has its own. A test
  // may call this again to run the same device with other paths; an executor set before has to be
  // set anew.
  bool start(const std::string& shutdown, const std::string& update = "") {
    return device.start(json{{"integration",
                              {{"ip_request_file_path", (device.folder / "ip").string()},
                               {"shutdown_script_path", shutdown},
                               {"factory_reset_script_path", shutdown},
                               {"software_update_script_path", update}}}});
  }
  TestDevice device;
  std::filesystem::path script;
};

TEST_F(ScriptDevice, EachPathCheckWithItsLine) {
  struct Row {
    const char* name;
    std::string path;
    std::string line;
  };
  const std::string folder = device.folder.string();
  // The third path uses a regular file as if it were a folder, and is reported as missing. The
  // last two pass the path checks, so their refusal comes from the step that would run the script;
  // the link is judged by what it points to.
  const std::vector<Row> rows = {
      {"empty", "", "TOLVEX Reboot_Device: integration.shutdown_script_path is empty"},
      {"missing", folder + "/none.sh",
       "TOLVEX Reboot_Device: script does not exist: " + folder + "/none.sh"},
      {"under a file", script.string() + "/x",
       "TOLVEX Reboot_Device: script does not exist: " + script.string() + "/x"},
      {"directory", folder + "/dir",
       "TOLVEX Reboot_Device: script path is not a regular file: " + folder + "/dir"},
      {"regular file", script.string(),
       "TOLVEX Reboot_Device: script execution is not supported on this platform (" +
           script.string() + ")"},
      {"link to a regular file", folder + "/link.sh",
       "TOLVEX Reboot_Device: script execution is not supported on this platform (" + folder +
           "/link.sh)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(start(row.path)) << device.errors.str();
    // Capturing starts after the device is up, so start-up lines stay out of the comparison.
    mx::test::CapturedLogLines log;
    EXPECT_FALSE(device.app->requestShutdownScript("TOLVEX Reboot_Device", 0, false));
    // The full list is compared: the reset mode is logged first, then exactly one reason.
    EXPECT_EQ(log.linesWith("TOLVEX Reboot_Device"),
              (std::vector<std::string>{"TOLVEX Reboot_Device: received reset mode 0", row.line}));
  }
}

TEST_F(ScriptDevice, WhatReachesTheExecutor) {
  ASSERT_TRUE(start(script.string(), script.string())) << device.errors.str();
  auto owned = std::make_unique<RecordingExecutor>();
  // The reference is taken before ownership moves to the device, because `owned` is null
  // afterwards. It stays valid as long as the device keeps this executor.
  RecordingExecutor& executor = *owned;
  device.app->setScriptExecutor(std::move(owned));

  // The last argument asks to wait for the script, which matters before an update; it selects
  // `executeAndWait`.
  EXPECT_TRUE(device.app->requestShutdownScript("TOLVEX upload pre-update shutdown", 0, true));
  EXPECT_TRUE(device.app->requestSoftwareUpdateScript("TOLVEX upload", "/tmp/image.bin"));
  EXPECT_TRUE(device.app->requestFactoryResetScript("TOLVEX Reset_Default"));
  executor.result = false;
  // The executor's failure is passed back to the caller, and the attempt still counts as the
  // fourth run.
  EXPECT_FALSE(device.app->requestFactoryResetScript("TOLVEX Reset_Default"));
  ASSERT_EQ(executor.runs.size(), 4u);
  EXPECT_TRUE(executor.runs[0].waited);
  EXPECT_TRUE(executor.runs[0].arguments.empty());
  // The update script receives the image path as its one argument and is started without waiting.
  EXPECT_EQ(executor.runs[1].arguments, std::vector<std::string>{"/tmp/image.bin"});
  EXPECT_FALSE(executor.runs[1].waited);
  EXPECT_EQ(executor.runs[2].label, "TOLVEX Reset_Default");

  // A directory never reaches the executor.
  ASSERT_TRUE(start((device.folder / "dir").string())) << device.errors.str();
  auto second = std::make_unique<RecordingExecutor>();
  RecordingExecutor& unused = *second;
  device.app->setScriptExecutor(std::move(second));
  EXPECT_FALSE(device.app->requestShutdownScript("RDM RESET_DEVICE", 1, false));
  EXPECT_TRUE(unused.runs.empty());

  device.app->setScriptExecutor(nullptr);
  mx::test::CapturedLogLines log;
  // The configured path is still the folder, yet the line names the executor: a missing executor
  // is noticed before the path is looked at.
  EXPECT_FALSE(device.app->requestFactoryResetScript("RDM FACTORY_DEFAULTS"));
  EXPECT_EQ(log.linesWith("RDM FACTORY_DEFAULTS"),
            std::vector<std::string>{"RDM FACTORY_DEFAULTS: script executor is unavailable"});
}

TEST_F(ScriptDevice, AnUpdateWithoutAFileFailsBeforeAnyCheck) {
  ASSERT_TRUE(start("", "")) << device.errors.str();
  mx::test::CapturedLogLines log;
  EXPECT_FALSE(device.app->requestSoftwareUpdateScript("RDM FTC_COMMIT", ""));
  // The one line logged is about the image file and not about the script path, so the argument is
  // checked first.
  EXPECT_EQ(log.linesWith("RDM FTC_COMMIT"),
            std::vector<std::string>{"RDM FTC_COMMIT: software update file path is empty"});
}

TEST_F(ScriptDevice, RdmResetAndFactoryDefaultsAskForTheirScripts) {
  ASSERT_TRUE(start(script.string())) << device.errors.str();
  mx::test::CapturedLogLines log;
  const RdmUid root = device.rootUid();
  // The mode byte, 255 here, is passed on unchanged and appears in the log line below.
  const auto reset = device.rdm(rdmRequest(root, SET_COMMAND, RESET_DEVICE, {255}));
  ASSERT_EQ(reset.size(), 1u);
  // The controller learns of the failure: a script that cannot be run turns the SET into a NACK
  // instead of an acknowledgement.
  EXPECT_EQ(frameOf(reset[0]).responseType(), RESPONSE_TYPE_NACK_REASON);
  const auto lines = log.linesWith("RDM RESET_DEVICE");
  // Two entries are required before they are indexed, and their order is checked: request first,
  // refusal second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "RDM RESET_DEVICE: received reset mode 255");
  EXPECT_EQ(lines[1], "RDM RESET_DEVICE: script execution is not supported on this platform (" +
                          script.string() + ")");

  // Factory defaults follow the same path with the reset script, so the same refusal must reach
  // both the reply and the log.
  const auto defaults = device.rdm(rdmRequest(root, SET_COMMAND, FACTORY_DEFAULTS, {1}));
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(frameOf(defaults[0]).responseType(), RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(log.linesWith("RDM FACTORY_DEFAULTS: script execution is not supported").size(), 1u);
}

}  // namespace
