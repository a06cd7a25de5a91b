// Structured log lines read back by an independent JSON parser, Python's json module.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "LogRecordsFixture.h"
#include "ProcessRunner.h"

namespace {

using logtest::builder;
using logtest::LogRecords;
using nlohmann::json;
using OVLogging::LogBuilder;
using OVLogging::LogContext;
using OVLogging::ScopedLogContext;

// Member names of every line, in order, as Python's json module reads them; the file is read
// as strict UTF-8, as every line must be.
std::vector<std::vector<std::string>> keysByPython(const std::vector<std::string>& lines) {
  // mkstemp writes the chosen name over the six X characters, so the path has to be a writable
  // array and not a string constant.
  char path[] = "/tmp/marlix-log-lines-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  {
    // The stream lives in its own block so that its destructor flushes and closes the file before
    // python3 opens it.
    std::ofstream out(path);
    for (const auto& line : lines) out << line << '\n';
  }
  close(fd);
  // The script prints one JSON array of member names per log line. The path goes in as an argument
  // of its own and arrives as sys.argv[1], so it needs no quoting inside the script.
  const mx::test::ProcessResult python =
      mx::test::runProcess({"python3", "-c",
                            "import json, sys\n"
                            "for l in open(sys.argv[1], encoding='utf-8'):\n"
                            "  print(json.dumps(list(json.loads(l).keys())))\n",
                            path});
  unlink(path);
  EXPECT_EQ(python.exitCode, 0) << "python3 could not read every line as JSON: " << python.output;
  std::vector<std::vector<std::string>> result;
  size_t start = 0;
  // A failed run yields an empty result, which the size check in the test then catches. An output
  // without a final newline still gives its last line, because the end falls back to the output
  // size.
  while (python.ok() && start < python.output.size()) {
    size_t end = python.output.find('\n', start);
    if (end == std::string::npos) end = python.output.size();
    result.push_back(json::parse(python.output.substr(start, end - start)));
    start = end + 1;
  }
  return result;
}

TEST_F(LogRecords, MemberOrderReadBackByIndependentParser) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  struct Case {
    std::function<void()> emit;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> head = {"ts", "pid", "tid", "fn"};
  // Puts the four members that start every line before the ones a case adds, so a case lists just
  // its own.
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> keys = head;
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
  };
  // The default context puts session_id into every case below, even those that never set it.
  OVLogging::defaultContext() = LogContext().sessionId("session-1");

  std::vector<Case> cases = {
      {[] { builder().message(""); }, with({"session_id"})},
      {[] { builder().message("plain"); }, with({"message", "session_id"})},
      {[] {
         // The setters run in another order than the expected keys: message comes last here yet
         // second after the head, right before event. The order therefore belongs to the writer
         // and not to the caller.
         LogBuilder b = builder();
         b.event("a.b").origin("o").requestId("r").deviceId("d").deviceIp("1.2.3.4");
         b.property("p").error("e").payload("{}");
         b.command_id.emplace(1, 'c');
         b.status(1);
         b.duration_ms = -5;
         b.timeout_ms = 100;
         b.group_size = 3;
         // This is 2^64 - 1, which has the same bits as -1 in a signed 64-bit number; the check on
         // payload_bytes below expects that.
         b.payload_bytes = 18446744073709551615ull;
         b.payload_logged_bytes = 2;
         b.payload_truncated = true;
         b.metadata("k", "v");
         b.message("all");
       },
       with({"message", "event", "origin", "request_id", "session_id", "device_id", "device_ip",
             "command_id", "property", "status", "error_message", "payload", "duration_ms",
             "timeout_ms", "group_size", "payload_bytes", "payload_logged_bytes",
             "payload_truncated", "metadata"})},
      {[] {
         ScopedLogContext scope(LogContext().userId("u").status("scoped"));
         builder().message("ctx");
       },
       with({"message", "session_id", "user_id", "status"})},
      {[] {
         // The message length of 13 covers the 12 bytes of the literal plus its terminating zero,
         // so a zero byte inside a string is tested too.
         builder()
             .metadata("quote\"key", "line\nbreak")
             .message(std::string("ctl\x01\x1f\"\\\t\r\x7f\xc3\xa9", 13));
       },
       with({"message", "session_id", "metadata"})},
  };
  std::vector<std::string> lines;
  for (auto& c : cases) {
    c.emit();
    lines.push_back(lastLine());
  }
  auto parsed = keysByPython(lines);
  // This must stop the test on a mismatch, since the loop after it indexes parsed by case number.
  ASSERT_EQ(parsed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parsed[i], cases[i].keys) << lines[i];

  json all = json::parse(lines[2]);
  EXPECT_EQ(all["status"], "succeeded");
  EXPECT_EQ(all["duration_ms"], -5);
  EXPECT_EQ(all["payload_bytes"], -1) << "numbers are written as signed 64-bit";
  EXPECT_EQ(all["payload_truncated"], true);
  EXPECT_EQ(all["fn"], "Fixture::site@42");
  EXPECT_EQ(all["pid"], getpid());
  EXPECT_EQ(all["tid"], OVLogging::threadHash(OVLogging::currentThreadId()));

  json escaped = json::parse(lines[4]);
  EXPECT_EQ(escaped["message"], std::string("ctl\x01\x1f\"\\\t\r\x7f\xc3\xa9", 13));
  EXPECT_EQ(escaped["metadata"]["quote\"key"], "line\nbreak");
  // A parser accepts several spellings of the same character, so the raw text is searched to pin
  // down the escapes themselves.
  EXPECT_NE(lines[4].find(R"(ctl\u0001\u001f\"\\\t\r)"), std::string::npos) << lines[4];
}

}  // namespace
