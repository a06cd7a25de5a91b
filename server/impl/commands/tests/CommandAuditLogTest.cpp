/*
 * Checks the audit log, which appends each finished command to a file as one line of JSON. The
 * line format is tested on its own through lineOf, without a file; the other tests write through a
 * log object and read the file or the captured warnings. They hold the log to whole lines: after a
 * cut last line, with two threads writing at once, and when the file cannot be opened or written.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "ActivityTestSupport.h"
#include "CapturedLogLines.h"
#include "CommandAuditLog.h"
#include "StructuredLogRecords.h"

namespace {

using mx::test::ScratchDir;

// The session id is left unset, so lines made from this entry show that an empty one is omitted.
CommandAuditEntry identifyEntry() {
  CommandAuditEntry entry;
  entry.ts = "2026-12-17T07:40:35Z";
  entry.event = "api.device.identify";
  entry.result = "succeeded";
  entry.requestId = "r1";
  entry.commandId = "c1";
  entry.deviceId = "0a1b";
  entry.property = "identify";
  entry.errorMessage = "Request completed";
  entry.durationMs = 1234;
  return entry;
}

TEST(CommandAuditLog, LinesAreCompactSortedAndOmitEmptyOptionalMembers) {
  EXPECT_EQ(CommandAuditLog::lineOf(identifyEntry()),
            R"({"command_id":"c1","device_id":"0a1b","duration_ms":1234,)"
            R"("error_message":"Request completed","event":"api.device.identify",)"
            R"("property":"identify","request_id":"r1","result":"succeeded",)"
            R"("ts":"2026-12-17T07:40:35Z"})");

  CommandAuditEntry bare;  // the always-present members stay, even empty
  bare.sessionId = "";
  // A duration of zero is left out just like an empty text, and so is the negative one below.
  bare.durationMs = 0;
  EXPECT_EQ(CommandAuditLog::lineOf(bare),
            R"({"command_id":"","device_id":"","event":"","request_id":"","result":"","ts":""})");
  bare.durationMs = -5;
  bare.sessionId = "s";
  bare.errorMessage = "Grüße";
  EXPECT_EQ(CommandAuditLog::lineOf(bare),
            R"({"command_id":"","device_id":"","error_message":"Grüße","event":"",)"
            R"("request_id":"","result":"","session_id":"s","ts":""})");
}

TEST(CommandAuditLog, InvalidUtf8IsReplacedNotThrown) {
  CommandAuditEntry entry = identifyEntry();
  // The bytes FF and FE occur nowhere in valid UTF-8. The first is expected to come out as EF BF
  // BD, the encoding of the replacement character U+FFFD.
  entry.deviceId = "ab\xff\xfe";
  std::string line;
  EXPECT_NO_THROW(line = CommandAuditLog::lineOf(entry));
  EXPECT_NE(line.find("\"device_id\":\"ab\xEF\xBF\xBD"), std::string::npos) << line;
}

TEST(CommandAuditLog, AppendsOneLinePerEntryAndEndsACutLineFirst) {
  ScratchDir dir;
  const auto file = dir.path / "commands.log";
  // The file ends in the middle of a line with no newline. Without a newline added first, the new
  // entry would be glued to the fragment and both would be unreadable.
  std::ofstream(file, std::ios::binary) << R"({"command_id":"old"})"
                                           "\n"
                                           R"({"comm)";
  {
    // The inner block closes the first log before the next one opens the same file, so the second
    // sees a complete last line.
    CommandAuditLog log(file.string());
    ASSERT_TRUE(log.isOpen());
    log.write(identifyEntry());
  }
  {
    CommandAuditLog again(file.string());  // a whole last line needs nothing
    again.write(identifyEntry());
  }
  const std::string line = CommandAuditLog::lineOf(identifyEntry());
  EXPECT_EQ(ScratchDir::read(file), R"({"command_id":"old"})"
                                    "\n"
                                    R"({"comm)"
                                    "\n" +
                                        line + "\n" + line + "\n");
}

TEST(CommandAuditLog, TwoWritersProduceWholeLines) {
  ScratchDir dir;
  const auto file = dir.path / "commands.log";
  CommandAuditLog log(file.string());
  // Both threads share one log object. The request ids run from a0 to a999 and from b0 to b999, so
  // each line can be traced to one write.
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) {
      CommandAuditEntry entry = identifyEntry();
      entry.requestId = prefix + std::to_string(i);
      entry.errorMessage = std::string(200, 'x');
      log.write(entry);
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  std::istringstream lines(ScratchDir::read(file));
  std::string line;
  int count = 0;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    ++count;
    // With exceptions turned off, a broken line yields a discarded value that the next check can
    // report with its number.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << count << ": " << line;
    ASSERT_EQ(parsed["error_message"], std::string(200, 'x'));
    seen.insert(parsed["request_id"].get<std::string>());
  }
  // 2000 different ids in 2000 lines mean that no entry was lost and none was written twice.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(count, 2000);
}

TEST(CommandAuditLog, AnUnopenablePathWarnsAndWritesNothing) {
  mx::test::CapturedLogLines captured;
  ScratchDir dir;
  const std::string path = (dir.path / "missing" / "commands.log").string();
  CommandAuditLog log(path);
  EXPECT_FALSE(log.isOpen());
  // Writing to a log that never opened is allowed and does nothing; the warning below still
  // appears only once, from opening.
  log.write(identifyEntry());
  const auto warnings =
      mx::test::structuredRecords(captured, "CommandAuditLog: failed to open log file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["metadata"]["path"], path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CommandAuditLog, AFailedWriteIsReportedAndTheNextOneIsTriedAgain) {
  mx::test::CapturedLogLines captured;
  // On Linux /dev/full opens normally but refuses writes as if the disk were full, so the error
  // shows up only when an entry is flushed.
  CommandAuditLog log("/dev/full");
  ASSERT_TRUE(log.isOpen());
  CommandAuditEntry first = identifyEntry();
  log.write(first);
  first.requestId = "r2";
  log.write(first);
  const auto errors =
      mx::test::structuredRecords(captured, "CommandAuditLog: flush failed, entry may be lost");
  // One error for each entry shows that the failure of the first does not make the second be
  // skipped in silence.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["request_id"], "r1");
  EXPECT_EQ(errors[1]["request_id"], "r2");
}

}  // namespace
