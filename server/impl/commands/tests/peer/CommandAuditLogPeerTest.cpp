// python3's json module reads every audit line, and the members come in ascending key order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ActivityTestSupport.h"
#include "CommandAuditLog.h"

namespace {

TEST(CommandAuditLogPeer, PythonReadsEveryLineWithItsKeysInOrder) {
  mx::test::ScratchDir dir;
  const auto file = dir.path / "commands.log";
  {
    // The block ends the log's life before python3 opens the file.
    CommandAuditLog log(file.string());
    CommandAuditEntry full{"2026-12-17T07:40:35Z",
                           "api.device.identify",
                           "succeeded",
                           "r1",
                           "c1",
                           "dev",
                           "identify",
                           "s1",
                           "Grüße \"quoted\"\n",
                           1234};
    log.write(full);
    // An empty entry may leave members out, so the script checks the order of the keys present.
    log.write(CommandAuditEntry{});
    CommandAuditEntry broken = full;
    // 0xff is not valid UTF-8; copied raw, it would stop the script, which opens the file as
    // utf-8.
    broken.errorMessage = "bad \xff byte";
    log.write(broken);
  }
  const auto script = dir.path / "check.py";
  // The temporary stream is closed at the end of this statement, so the script is complete when it
  // runs.
  std::ofstream(script) << R"(import json, sys
expected = ["command_id", "device_id", "duration_ms", "error_message", "event", "property",
            "request_id", "result", "session_id", "ts"]
count = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        keys = list(json.loads(line).keys())
        assert keys == [k for k in expected if k in keys], keys
        assert keys[0] == "command_id" and keys[-1] == "ts", keys
        count += 1
assert count == 3, count
)";
  const std::string command = "python3 " + script.string() + " " + file.string();
  // A failed assert ends python3 with a nonzero status.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
