#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "PortConflictWatch.h"
#include "PortOwnerSnapshot.h"

namespace {

namespace fs = std::filesystem;
using PortConflict = PortConflictWatch::PortConflict;

TEST(ParseListenAddress, NetworkOrderOrAnError) {
  EXPECT_EQ(parseListenAddress("127.0.0.1").address, htonl(0x7F000001));
  EXPECT_FALSE(parseListenAddress("127.0.0.1").error);
  EXPECT_EQ(parseListenAddress("255.255.255.255").address, 0xFFFFFFFFu);
  EXPECT_EQ(parseListenAddress("0.0.0.0").address, 0u);
  for (const char* bad : {"", "localhost", "127.0.0", "::1", "127.0.0.256"}) {
    EXPECT_TRUE(parseListenAddress(bad).error) << bad;
    EXPECT_EQ(parseListenAddress(bad).address, 0u) << bad;
  }
}

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// A stand-in for /proc: this process is pid 40 and owns the sockets with inodes below 100.
class PortConflictTables : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("marlix-conflict-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "net");
    fs::create_directories(root / "40" / "fd");
    fs::create_directory_symlink("40", root / "self");
    snapshot = std::make_unique<PortOwnerSnapshot>(root.string(), [this] { return now; });
  }
  void TearDown() override { fs::remove_all(root); }

  // Listeners as {hex address:port, inode}; the table is read again on the next check.
  void listeners(const std::vector<std::pair<std::string, int>>& rows) {
    std::string text = kTcpHeader;
    for (const auto& [local, inode] : rows) {
      text += "   0: " + local + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     " +
              "0        0 " + std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
      fs::path fd = root / "40" / "fd" / std::to_string(inode);
      if (inode < 100 && !fs::is_symlink(fd))
        fs::create_symlink("socket:[" + std::to_string(inode) + "]", fd);
    }
    std::ofstream(root / "net" / "tcp") << text;
    now += 3'000'000'000;
  }

  fs::path root;
  int64_t now = 0;
  std::unique_ptr<PortOwnerSnapshot> snapshot;
};

TEST_F(PortConflictTables, ReportsOnceAndClearsOnce) {
  // 3080 is 0C08; 127.0.0.1 is 0100007F, 127.0.0.2 is 0200007F.
  struct Step {
    const char* what;
    std::vector<std::pair<std::string, int>> rows;
    const char* expectedLog;  // nullptr: nothing logged and the sink not called
  };
  const std::vector<Step> steps = {
      {"own listener only", {{"0100007F:0C08", 1}}, nullptr},
      {"another on the any-address",
       {{"0100007F:0C08", 1}, {"00000000:0C08", 200}},
       "Another Marlix server is listening on this port"},
      {"persists", {{"00000000:0C08", 200}}, nullptr},
      {"moves to another address", {{"0200007F:0C08", 201}}, "Marlix server port conflict cleared"},
      {"another port", {{"0100007F:0C09", 202}}, nullptr},
      {"same address and port",
       {{"0100007F:0C08", 203}},
       "Another Marlix server is listening on this port"},
      {"gone", {}, "Marlix server port conflict cleared"},
  };
  for (const char* listenIp : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(listenIp);
    auto api = std::make_shared<int>(0);
    std::vector<std::optional<PortConflict>> handed;
    PortConflictWatch watch(
        api, [&](const std::optional<PortConflict>& c) { handed.push_back(c); }, listenIp, 3080,
        [&](uint32_t address, uint16_t port) {
          return findForeignPortOwner(*snapshot, address, port, 40);
        },
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(86400)); });
    for (const auto& step : steps) {
      // Listening on the any-address, any other address on the port conflicts.
      bool anyAddress = std::string(listenIp) == "0.0.0.0";
      if (anyAddress && std::string(step.what) == "another port") continue;
      SCOPED_TRACE(step.what);
      mx::test::CapturedLogLines logs;
      listeners(step.rows);
      size_t before = handed.size();
      watch.checkHttpPortConflict();
      const char* expected = step.expectedLog;
      if (anyAddress && std::string(step.what) == "moves to another address") expected = nullptr;
      if (anyAddress && std::string(step.what) == "same address and port") expected = nullptr;
      if (!expected) {
        EXPECT_EQ(handed.size(), before);
        EXPECT_TRUE(logs.messages().empty());
        continue;
      }
      ASSERT_EQ(handed.size(), before + 1);
      auto lines = logs.linesWith(expected);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("3080"), std::string::npos);
      if (handed.back()) {
        EXPECT_EQ(handed.back()->getId(), "conflict:marlix:3080");
        EXPECT_EQ(handed.back()->getPort(), 3080);
        EXPECT_EQ(handed.back()->getProtocol(), "marlix");
        EXPECT_EQ(handed.back()->getTimestamp(), "1970-01-02T00:00:00Z");
      }
    }
  }
}

TEST_F(PortConflictTables, SinkGoneOrAddressUnreadable) {
  auto api = std::make_shared<int>(0);
  int calls = 0;
  auto lookup = [&](uint32_t address, uint16_t port) {
    return findForeignPortOwner(*snapshot, address, port, 40);
  };
  PortConflictWatch watch(
      api, [&](const std::optional<PortConflict>&) { ++calls; }, "127.0.0.1", 3080, lookup);
  listeners({{"00000000:0C08", 200}});
  watch.checkHttpPortConflict();
  EXPECT_EQ(calls, 1);
  api.reset();
  mx::test::CapturedLogLines logs;
  listeners({});
  watch.checkHttpPortConflict();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.messages().empty());

  // An address that does not parse never conflicts.
  auto api2 = std::make_shared<int>(0);
  PortConflictWatch unparsed(
      api2, [&](const std::optional<PortConflict>&) { ++calls; }, "not-an-ip", 3080, lookup);
  listeners({{"00000000:0C08", 200}});
  unparsed.checkHttpPortConflict();
  EXPECT_EQ(calls, 1);
}

}  // namespace
