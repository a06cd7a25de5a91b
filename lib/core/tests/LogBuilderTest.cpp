#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "CapturedLogLines.h"
#include "LogRecordsFixture.h"
#include "OVLogging.h"
#include "Uuid.h"

namespace {

using logtest::builder;
using logtest::LogRecords;
using nlohmann::json;
using OVLogging::LogBuilder;
using OVLogging::LogContext;
using OVLogging::ScopedLogContext;

TEST(QualifiedFunctionName, DerivedFromGccSignatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"void OVLogging::LogBuilder::message(std::string_view)", "OVLogging::LogBuilder::message"},
      {"int main()", "main"},
      {"static std::optional<Uuid> StringFunctions::parseUuid(std::string_view)",
       "StringFunctions::parseUuid"},
      {"std::map<int, std::basic_string<char> > ns::Table::entries() const", "ns::Table::entries"},
      {"PeriodicTask::PeriodicTask(std::function<void()>, int64_t, std::string)",
       "PeriodicTask::PeriodicTask"},
      {"PeriodicTask::~PeriodicTask()", "PeriodicTask::~PeriodicTask"},
      {"void PeriodicTask::runLoop()", "PeriodicTask::runLoop"},
      {"ServerBootstrap::run()::<lambda()>", "ServerBootstrap::run::<lambda>::operator ()"},
      {"auto ns::A::f(int)::<lambda(int)>::<lambda()> mutable",
       "ns::A::f::<lambda>::<lambda>::operator ()"},
      {"void ns::apply(T) [with T = int]", "ns::apply"},
      {"bool ns::Key::operator()(const ns::Key&) const", "ns::Key::operator()"},
      {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
      {"void {anonymous}::helper(int)", "{anonymous}::helper"},
  };
  for (const auto& [pretty, expected] : cases)
    EXPECT_EQ(OVLogging::qualifiedFunctionName(pretty), expected) << pretty;

  struct Probe {
    std::string method() { return OVLogging::qualifiedFunctionName(__PRETTY_FUNCTION__); }
    std::string inLambda() {
      return [] { return OVLogging::qualifiedFunctionName(__PRETTY_FUNCTION__); }();
    }
  };
  EXPECT_TRUE(Probe().method().ends_with("Probe::method")) << Probe().method();
  EXPECT_TRUE(Probe().inLambda().ends_with("Probe::inLambda::<lambda>::operator ()"))
      << Probe().inLambda();
}

TEST_F(LogRecords, ContextsMergeOwnOverScopedOverDefault) {
  OVLogging::defaultContext() = LogContext().requestId("default").deviceId("dev-default");
  OVLogging::defaultContext().metadata = {{"from", "default"}, {"", "dropped"}};

  {
    ScopedLogContext scope(LogContext().requestId("scoped").origin("scoped-origin"));
    LogContext ownScope;
    ownScope.metadata = {{"from", "scoped"}};
    ScopedLogContext inner(LogContext(ownScope).requestId("inner"));

    LogContext own;
    own.event("own.event").userId("user");
    own.metadata = {{"from", "own"}, {"", "also dropped"}};
    OVLogging::LogBuilder(own, __FILE__, "void f()", 1)
        .requestId("builder")
        .deviceId("")  // ignored: the context's device id shows through
        .metadata("from", "builder")
        .metadata("", "never added")
        .message("m");
    json r = lastRecord();
    EXPECT_EQ(r["request_id"], "builder");
    EXPECT_EQ(r["event"], "own.event");
    EXPECT_EQ(r["user_id"], "user");
    // The inner guard replaces the outer scoped context rather than merging with it.
    EXPECT_FALSE(r.contains("origin"));
    EXPECT_EQ(r["device_id"], "dev-default");
    // Metadata accumulates default, scoped, own, builder; duplicates are kept.
    std::vector<std::string> order;
    const std::string line = lastLine();
    for (size_t at = line.find("\"from\":\""); at != std::string::npos;
         at = line.find("\"from\":\"", at + 1)) {
      size_t start = at + 8;
      order.push_back(line.substr(start, line.find('"', start) - start));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"default", "scoped", "own", "builder"}));
    EXPECT_EQ(line.find("dropped"), std::string::npos);
    EXPECT_EQ(line.find("never added"), std::string::npos);

    builder().message("no own request id");
    EXPECT_EQ(lastRecord()["request_id"], "inner");
  }
  builder().message("after the scopes");
  EXPECT_EQ(lastRecord()["request_id"], "default");

  OVLogging::defaultContext() = LogContext();
  OVLogging::defaultContext().metadata = {{"", "x"}};
  builder().message("");
  json r = lastRecord();
  EXPECT_FALSE(r.contains("request_id"));
  ASSERT_TRUE(r.contains("metadata"));
  EXPECT_TRUE(r["metadata"].empty());
  EXPECT_FALSE(r.contains("message"));
}

TEST_F(LogRecords, ScopedContextsNestAndStayOnTheirThread) {
  EXPECT_FALSE(LogContext::fromEffective().request_id);
  {
    ScopedLogContext outer(LogContext().requestId("outer"));
    {
      ScopedLogContext inner(LogContext().requestId("inner"));
      EXPECT_EQ(LogContext::fromEffective().request_id, "inner");
      std::optional<std::string> seenElsewhere = "unset";
      std::thread([&] { seenElsewhere = LogContext::fromEffective().request_id; }).join();
      EXPECT_FALSE(seenElsewhere);
    }
    EXPECT_EQ(LogContext::fromEffective().request_id, "outer");
  }
  EXPECT_FALSE(LogContext::fromEffective().request_id);
  EXPECT_FALSE(LogContext::exchangeThreadContext(std::nullopt));
}

TEST_F(LogRecords, OnlyLevelsZeroToFiveAreWrittenAndFilteredBySeverity) {
  const std::pair<int, OVLogging::Severity> mapped[] = {
      {0, OVLogging::Severity::verbose}, {1, OVLogging::Severity::debug},
      {2, OVLogging::Severity::info},    {3, OVLogging::Severity::warning},
      {4, OVLogging::Severity::error},   {5, OVLogging::Severity::fatal}};
  for (auto [level, severity] : mapped) {
    log.take();
    builder().withLevel(level).message("x");
    const std::vector<OVLogging::Record> records = log.records();
    ASSERT_EQ(records.size(), 1u) << level;
    EXPECT_EQ(records[0].severity, severity);
    EXPECT_EQ(records[0].function, "OVLogging::LogBuilder::message");
  }
  log.take();
  builder().withLevel(6).message("off");
  builder().withLevel(9).message("unknown");
  builder().withLevel(-1).message("negative");
  EXPECT_TRUE(log.records().empty());

  OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::info);
  builder().withLevel(1).message("debug is filtered");
  builder().withLevel(2).message("info passes");
  OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::verbose);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(lastRecord()["message"], "info passes");
}

TEST_F(LogRecords, MetadataValueTexts) {
  const AcnCid cid = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  builder()
      .metadata("text", std::string("t"))
      .metadata("cstr", static_cast<const char*>(nullptr))
      .metadata("i32", int32_t(-7))
      .metadata("u16", uint16_t(65535))
      .metadata("u32", uint32_t(4000000000u))
      .metadata("i64", int64_t(-9000000000))
      .metadata("u64", uint64_t(18000000000000000000ull))
      .metadata("yes", true)
      .metadata("no", false)
      .metadata("ch", 'x')
      .metadata("ip", IPv4::fromOctets(192, 168, 0, 1))
      .metadata("uid", RdmUid(0x4D43, 1))
      .metadata("pid", rdm::DISC_UNIQUE_BRANCH)
      .metadata("unknown_pid", rdm::RDMParameterID(0x8000))
      .metadata("cid", cid)
      .metadata("speed", 2.0)
      .metadata("ratio", 0.1234567)
      .metadata("big", 1234567.0)
      .message("types");
  json m = lastRecord()["metadata"];
  const std::pair<const char*, const char*> expected[] = {{"text", "t"},
                                                          {"cstr", ""},
                                                          {"i32", "-7"},
                                                          {"u16", "65535"},
                                                          {"u32", "4000000000"},
                                                          {"i64", "-9000000000"},
                                                          {"u64", "18000000000000000000"},
                                                          {"yes", "1"},
                                                          {"no", "0"},
                                                          {"ch", "x"},
                                                          {"ip", "192.168.0.1"},
                                                          {"uid", "4d43:1"},
                                                          {"pid", "DISC_UNIQUE_BRANCH"},
                                                          {"unknown_pid", "UNKNOWN_PARAMETER_ID"},
                                                          {"cid", "CID{0123-45-67-89-abcdef}"},
                                                          {"speed", "2"},
                                                          {"ratio", "0.123457"},
                                                          {"big", "1.23457e+06"}};
  for (auto [key, value] : expected) EXPECT_EQ(m[key], value) << key;

  const std::pair<int, const char*> statuses[] = {
      {0, "requested"}, {1, "succeeded"}, {2, "failed"},  {3, "rejected"},
      {4, "fallback"},  {5, "timeout"},   {6, "unknown"}, {-1, "unknown"}};
  for (auto [outcome, text] : statuses) {
    builder().status(outcome).message("");
    EXPECT_EQ(lastRecord()["status"], text) << outcome;
  }
}

TEST_F(LogRecords, PlainRecordsAndHexDump) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0xab};
  OVPLOG_WARNING << "dump " << OVLogging::writeHexDump(bytes) << " then " << std::dec << 10;
  const std::vector<OVLogging::Record> records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
  EXPECT_EQ(records[0].message, "dump 00 0a ff 10 01 02 03 04  05 ab then 10");
  EXPECT_TRUE(records[0].function.ends_with("PlainRecordsAndHexDump_Test::TestBody"))
      << records[0].function;

  std::ostringstream noBreaks;
  noBreaks << OVLogging::writeHexDump(bytes, ":", "|", 0);
  EXPECT_EQ(noBreaks.str(), "00:0a:ff:10:01:02:03:04:05:ab");
  std::ostringstream everyThird;
  everyThird << OVLogging::writeHexDump(std::span(bytes, 7), "", "\n", 3) << 255;
  EXPECT_EQ(everyThird.str(), "000aff\n100102\n03ff") << "leaves the stream in hex";

  OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::error);
  int evaluated = 0;
  OVPLOG_INFO << "filtered " << ++evaluated;
  OVLogging::Logger::get()->setMaxSeverity(OVLogging::Severity::verbose);
  EXPECT_EQ(evaluated, 0) << "a filtered plain record builds no text";
}

// The pid is cached: a forked child must still write its own.
TEST(LogRecordPid, ParentAndForkedChildEachWriteTheirOwn) {
  auto pidOf = [] {
    LogBuilder record(__FILE__, __PRETTY_FUNCTION__, __LINE__);
    return json::parse(record.buildLine("pid")).at("pid").get<pid_t>();
  };
  ASSERT_EQ(pidOf(), getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(pidOf() == getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child wrote its parent's pid";
  EXPECT_EQ(pidOf(), getpid());
}

TEST(LogTimestamp, LocalTimeWithMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto time = OVLogging::SystemTime(std::chrono::milliseconds(1741944413048));
  EXPECT_EQ(OVLogging::formatIsoTimestamp(time), "2025-03-14T09:26:53.048");
  EXPECT_EQ(OVLogging::threadHash(0), 5558979605539197941);
  EXPECT_EQ(OVLogging::threadHash(0x01020304), -5528975179494658635);
}

}  // namespace
