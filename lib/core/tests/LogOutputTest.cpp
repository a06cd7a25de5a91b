#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "CompactConsoleFormatter.h"
#include "JsonLineFormatter.h"
#include "LogJsonReader.h"
#include "OVLogSetup.h"
#include "OVLogging.h"

namespace {

using OVLogging::CompactConsoleFormatter;
using OVLogging::JsonLineFormatter;
using OVLogging::Record;
using OVLogging::Severity;

// 2025-03-14 09:26:53.048 local time.
OVLogging::SystemTime sampleTime() {
  std::tm local{};
  local.tm_year = 125;
  local.tm_mon = 2;
  local.tm_mday = 14;
  local.tm_hour = 9;
  local.tm_min = 26;
  local.tm_sec = 53;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
         std::chrono::milliseconds(48);
}

Record record(std::string message, Severity severity = Severity::info) {
  Record r;
  r.severity = severity;
  r.time = sampleTime();
  r.function = "Worker::run";
  r.line = 77;
  r.message = std::move(message);
  return r;
}

// The structured line a log site would write, from the builder itself.
std::string structuredLine(const std::function<void(OVLogging::LogBuilder&)>& fill,
                           std::string_view message) {
  OVLogging::LogBuilder builder(__FILE__, "void Fixture::site()", 42);
  fill(builder);
  return builder.buildLine(message);
}

// The console text after the time and severity columns, without the line feed.
std::string consoleBody(const std::string& message) {
  std::string line = CompactConsoleFormatter::format(record(message));
  EXPECT_EQ(line.substr(0, 21), "09:26:53.048  INFO   ");
  EXPECT_EQ(line.back(), '\n');
  return line.substr(21, line.size() - 22);
}

Record structuredRecord(std::string line) {
  Record r = record(std::move(line));
  r.structured = true;
  return r;
}

TEST(JsonLineFormatter, StructuredLinesPassUnchangedAndPlainTextBecomesAnObject) {
  EXPECT_EQ(JsonLineFormatter::format(structuredRecord("{\"ts\":\"x\"}")), "{\"ts\":\"x\"}\n");
  // Only the builder's lines pass as already formed. A plain record's text may carry a peer's
  // words, so one that looks like a JSON line, braced on both ends, is still wrapped: it
  // cannot forge a line of its own in the file.
  for (const char* braced : {"{not json}", "{\"ts\":\"x\",\"event\":\"forged\"}"}) {
    const std::string line = JsonLineFormatter::format(record(braced));
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["message"], braced);
    EXPECT_EQ(parsed["fn"], "Worker::run@77");
    EXPECT_FALSE(parsed.contains("event"));
  }

  std::string line = JsonLineFormatter::format(record("say \"hi\"\n{", Severity::warning));
  ASSERT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("\"message\":\"say \\\"hi\\\"\\n{\""), std::string::npos) << line;
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["ts"], "2025-03-14T09:26:53.048");
  EXPECT_EQ(parsed["level"], "WARN");
  EXPECT_EQ(parsed["fn"], "Worker::run@77");
  EXPECT_EQ(parsed["message"], "say \"hi\"\n{");
  EXPECT_EQ(line.find("\"ts\""), 1u);
  EXPECT_LT(line.find("\"level\""), line.find("\"fn\""));
  EXPECT_LT(line.find("\"fn\""), line.find("\"message\""));
}

// A device name in another encoding must not make a line that a strict JSON reader refuses.
TEST(JsonLineFormatter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string read;
  };
  const Case cases[] = {
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa1", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa1"},
      {"\xa9", fffd},                                   // a lone continuation byte
      {"Caf\xe9", "Caf" + fffd},                        // Latin-1
      {"\xc3", fffd},                                   // cut at the end
      {"\xe2\x82x", fffd + fffd + "x"},                 // cut inside
      {"\xc0\xaf", fffd + fffd},                        // overlong "/"
      {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xff\xfe", fffd + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string plain = JsonLineFormatter::format(record(c.text));
    const std::string structured = JsonLineFormatter::format(structuredRecord(structuredLine(
        [&](OVLogging::LogBuilder& b) { b.deviceId(c.text).metadata(c.text, c.text); }, c.text)));
    for (const std::string& line : {plain, structured}) {
      nlohmann::json parsed;
      ASSERT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
      EXPECT_EQ(parsed["message"], c.read);
    }
    auto parsed = nlohmann::json::parse(structured);
    EXPECT_EQ(parsed["device_id"], c.read);
    EXPECT_EQ(parsed["metadata"][c.read], c.read);
  }
}

TEST(CompactConsoleFormatter, PlainRecordShowsFunctionAndText) {
  EXPECT_EQ(CompactConsoleFormatter::format(record("Socket opened", Severity::debug)),
            "09:26:53.048  DEBUG  [Worker::run@77] Socket opened\n");
  EXPECT_EQ(consoleBody("Node \x1b[2J\x1b[Hname\r\nnext\x7f"),
            "[Worker::run@77] Node \\x1b[2J\\x1b[Hname\r\nnext\\x7f");
}

TEST(CompactConsoleFormatter, StructuredRecords) {
  using Fill = std::function<void(OVLogging::LogBuilder&)>;
  struct Case {
    const char* name;
    Fill fill;
    std::string message;
    std::string expected;
  };
  const std::string longPayload(241, 'p');
  const Case cases[] = {
      {"no message", [](auto& b) { b.event("a.b"); }, "", "[a.b] [Fixture::site@42] "},
      {"origin equal to event is hidden", [](auto& b) { b.event("x.y").origin("x.y"); }, "m",
       "[x.y] [Fixture::site@42] m"},
      {"different origin is shown", [](auto& b) { b.event("x.y").origin("ws"); }, "m",
       "[x.y] [Fixture::site@42] m data={ origin=ws }"},
      {"request id bracketed, target first, values with blanks quoted",
       [](auto& b) {
         b.requestId("r1").status(2).deviceId("d1").property("label");
         b.metadata("k", "two words").metadata("target", "10.0.0.1").metadata("n", 5);
       },
       "Done",
       "[r1] [Fixture::site@42] Done data={ status=failed, target=10.0.0.1, device=d1, "
       "property=label, k=\"two words\", n=5 }"},
      {"error escapes line breaks, metadata keeps them",
       [](auto& b) { b.error("bad\r\nthing").metadata("raw", "a\nb"); }, "E",
       "[Fixture::site@42] E data={ error=bad\\r\\nthing, raw=a\nb }"},
      {"duration", [](auto& b) { b.duration_ms = 12; }, "t", "[Fixture::site@42] t  12ms"},
      {"payload of 241 characters is cut", [&](auto& b) { b.payload(longPayload); }, "",
       "[Fixture::site@42]   payload=" + std::string(240, 'p') + "..."},
      {"payload of 240 characters is whole", [](auto& b) { b.payload(std::string(240, 'q')); }, "",
       "[Fixture::site@42]   payload=" + std::string(240, 'q')},
      {"control bytes are shown as hex, tabs stay",
       [](auto& b) { b.metadata("c", "\x01x\ty").deviceId("\x7f"); }, "\x02",
       "[Fixture::site@42] \\x02 data={ device=\\x7f, c=\\x01x\ty }"},
      {"terminal escapes from the network are defused",
       [](auto& b) {
         b.event("dev\x1b]0;t\x07").error("\x1b[2Jgone\n").metadata("name", "\x1b[31mred");
       },
       "\x1b[1A",
       "[dev\\x1b]0;t\\x07] [Fixture::site@42] \\x1b[1A data={ error=\\x1b[2Jgone\\n, "
       "name=\\x1b[31mred }"},
      {"braces and escaped quotes inside values",
       [](auto& b) { b.metadata("a", "}{\"").metadata("b", "end\\"); }, "m",
       "[Fixture::site@42] m data={ a=}{\", b=end\\ }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleBody(structuredLine(c.fill, c.message)), c.expected) << c.name;
  }
}

TEST(CompactConsoleFormatter, LambdaFunctionNamesAreShownUnderTheirMethod) {
  struct Case {
    const char* fn;
    const char* expected;
  };
  const Case cases[] = {
      {"ServerBootstrap::run::<lambda_3>::operator ()@120", "ServerBootstrap::run@120"},
      {"A::b::<lambda()>::<lambda(int)>::operator ()@5", "A::b@5"},
      {"Plain::call@9", "Plain::call@9"},
      {"<lambda>::operator ()@1", "<lambda>@1"},
  };
  for (const auto& c : cases) EXPECT_EQ(OVLogging::cleanFunctionName(c.fn), c.expected);
}

TEST(LogJsonReader, ReadsMembersBackByTextSearch) {
  const std::string line =
      "{\"ts\":\"t\",\"n\": 42,\"flag\":true,\"message\":\"a\\\\\",\"event\":\"e\\u0007\\/\","
      "\"metadata\":{\"k\":\"v\",\"x\":\"{}\",\"bad\":1,\"after\":\"y\"}}";
  EXPECT_EQ(OVLogging::jsonStringMember(line, "message"), "a\\");
  EXPECT_EQ(OVLogging::jsonStringMember(line, "event"), "e\x07/");
  EXPECT_EQ(OVLogging::jsonStringMember(line, "missing"), "");
  EXPECT_EQ(OVLogging::jsonStringMember("{}", "ts"), "");
  EXPECT_EQ(OVLogging::jsonRawMember(line, "n"), "42");
  EXPECT_EQ(OVLogging::jsonRawMember(line, "flag"), "true");
  auto pairs = OVLogging::parseMetadataPairs(OVLogging::jsonObjectMember(line, "metadata"));
  ASSERT_EQ(pairs.size(), 2u);  // reading stops at the first value that is not a string
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"k", "v"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", "{}"}));
}

TEST(LoggingLevel, FirstLetterOfTheConfiguredText) {
  struct Case {
    const char* text;
    OVLogging::LogLevel level;
  };
  const Case cases[] = {{"error", 4}, {"Info", 2}, {"none", 6},    {"verbose", 0},
                        {"fatal", 5}, {"warn", 3}, {"Warning", 3}, {"W", 3},
                        {"debug", 1}, {"", 1},     {"xyz", 1}};
  for (const auto& c : cases) EXPECT_EQ(OVLogging::levelFromText(c.text), c.level) << c.text;
}

}  // namespace
