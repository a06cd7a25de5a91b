#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "PortOwnerSnapshot.h"

namespace {

namespace fs = std::filesystem;
using Entry = PortOwnerSnapshot::Entry;

constexpr const char* kUdpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n";
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

std::string row(const std::string& local, const std::string& state, uint64_t inode) {
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 2 0000000000000000 0\n";
}

uint32_t ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// A stand-in for /proc with the four socket tables and a few processes' descriptors.
class PortOwnerTables : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("marlix-proc-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "net");
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(root / "net" / name) << text;
  }
  void ownSocket(uint32_t pid, int fd, uint64_t inode) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                       root / std::to_string(pid) / "fd" / std::to_string(fd));
  }

  fs::path root;
  int64_t now = 0;
  MonotonicNanos clock = [this] { return now; };
};

bool same(const Entry& a, const Entry& b) {
  return std::tie(a.localAddress, a.localPort, a.owningPid) ==
         std::tie(b.localAddress, b.localPort, b.owningPid);
}

TEST_F(PortOwnerTables, ReadsIpv4AndIpv4ReachableIpv6SocketsWithTheirOwners) {
  // 127.0.0.1:6454, 0.0.0.0:5568, [::]:5569, [::ffff:10.0.0.7]:5683, [2001:db8::1]:5684.
  write("udp", std::string(kUdpHeader) + row("0100007F:1936", "07", 101) +
                   row("00000000:15C0", "07", 102));
  write("udp6", std::string(kUdpHeader) + row("00000000000000000000000000000000:15C1", "07", 103) +
                    row("0000000000000000FFFF00000700000A:1633", "07", 104) +
                    row("B80D0120000000000000000001000000:1634", "07", 105));
  // A listener on 127.0.0.1:3080 and an established connection on the same port.
  write("tcp", std::string(kTcpHeader) + row("0100007F:0C08", "0A", 201) +
                   row("0100007F:0C08", "01", 202));
  write("tcp6", std::string(kTcpHeader) + row("00000000000000000000000000000000:0C08", "0A", 203));
  ownSocket(40, 3, 101);
  ownSocket(40, 4, 201);
  ownSocket(41, 7, 103);
  ownSocket(41, 8, 999);  // a socket that is in no table

  PortOwnerSnapshot snapshot(root.string(), clock);
  std::lock_guard lock(snapshot.mutex());
  snapshot.refresh();

  std::vector<Entry> udp{{ip("127.0.0.1"), htons(6454), 40},
                         {0, htons(5568), 0},
                         {0, htons(5569), 41},
                         {ip("10.0.0.7"), htons(5683), 0}};
  ASSERT_EQ(snapshot.udpEntries().size(), udp.size());
  for (size_t i = 0; i < udp.size(); ++i) {
    EXPECT_TRUE(same(snapshot.udpEntries()[i], udp[i])) << "udp entry " << i;
  }
  std::vector<Entry> tcp{{ip("127.0.0.1"), htons(3080), 40}, {0, htons(3080), 0}};
  ASSERT_EQ(snapshot.tcpListeners().size(), tcp.size());
  for (size_t i = 0; i < tcp.size(); ++i) {
    EXPECT_TRUE(same(snapshot.tcpListeners()[i], tcp[i])) << "tcp entry " << i;
  }
}

TEST_F(PortOwnerTables, RereadsOnlyAfterTwoSecondsAndKeepsAListThatCannotBeRead) {
  write("udp", std::string(kUdpHeader) + row("00000000:1936", "07", 1));
  write("tcp", std::string(kTcpHeader));
  PortOwnerSnapshot snapshot(root.string(), clock);
  std::lock_guard lock(snapshot.mutex());
  snapshot.refresh();
  ASSERT_EQ(snapshot.udpEntries().size(), 1u);

  write("udp", std::string(kUdpHeader));
  now = PortOwnerSnapshot::kRefreshIntervalNanos - 1;
  snapshot.refresh();
  EXPECT_EQ(snapshot.udpEntries().size(), 1u) << "read again within 2 s";

  now = PortOwnerSnapshot::kRefreshIntervalNanos;
  snapshot.refresh();
  EXPECT_TRUE(snapshot.udpEntries().empty());

  write("udp", std::string(kUdpHeader) + row("00000000:1936", "07", 1));
  now += PortOwnerSnapshot::kRefreshIntervalNanos;
  snapshot.refresh();
  ASSERT_EQ(snapshot.udpEntries().size(), 1u);

  fs::remove(root / "net" / "udp");
  now += PortOwnerSnapshot::kRefreshIntervalNanos;
  snapshot.refresh();
  EXPECT_EQ(snapshot.udpEntries().size(), 1u) << "a failed read replaced the list";
}

// Questions a process asks about itself read only its own descriptors: the scan of every
// process (tens of milliseconds on a busy host) runs only when asked for another pid.
TEST_F(PortOwnerTables, OwnQuestionsReadOnlyOurDescriptors) {
  // Ours: 0.0.0.0:6454 and 0.0.0.0:5568; pid 41: 127.0.0.1:6454 and a listener on 3080.
  write("udp", std::string(kUdpHeader) + row("00000000:1936", "07", 101) +
                   row("0100007F:1936", "07", 102) + row("00000000:15C0", "07", 103));
  write("tcp", std::string(kTcpHeader) + row("00000000:0C08", "0A", 201));
  ownSocket(40, 3, 101);
  ownSocket(40, 4, 103);
  ownSocket(41, 3, 102);
  ownSocket(41, 4, 201);
  fs::create_directory_symlink("40", root / "self");
  int scans = 0;
  PortOwnerSnapshot snapshot(root.string(), clock, [&](const std::unordered_set<uint64_t>&) {
    ++scans;
    return std::unordered_map<uint64_t, uint32_t>{{101, 40}, {102, 41}, {103, 40}, {201, 41}};
  });
  EXPECT_EQ(snapshot.ownPid(), 40u);

  EXPECT_FALSE(findForeignUdpPortOwner(snapshot, 0, htons(5568), 40));
  EXPECT_TRUE(findForeignUdpPortOwner(snapshot, 0, htons(6454), 40));
  EXPECT_FALSE(findForeignUdpPortOwner(snapshot, ip("127.0.0.2"), htons(6454), 40));
  {
    // The kernel walks its whole connection hash for a TCP table: not for a UDP question.
    std::lock_guard lock(snapshot.mutex());
    EXPECT_TRUE(snapshot.tcpListeners().empty());
  }
  EXPECT_TRUE(findForeignPortOwner(snapshot, ip("127.0.0.1"), htons(3080), 40));
  EXPECT_EQ(scans, 0);
  auto ownerOf = [&](uint16_t port, uint32_t address) {
    std::lock_guard lock(snapshot.mutex());
    for (const auto& entry : snapshot.udpEntries()) {
      if (entry.localPort == htons(port) && entry.localAddress == address) return entry.owningPid;
    }
    return uint32_t(~0u);
  };
  EXPECT_EQ(ownerOf(6454, 0), 40u);
  EXPECT_EQ(ownerOf(6454, ip("127.0.0.1")), 0u) << "another process's owner was looked up";

  // Another pid's question needs every owner, even within the 2 s.
  EXPECT_TRUE(findForeignUdpPortOwner(snapshot, 0, htons(5568), 41));
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(ownerOf(6454, ip("127.0.0.1")), 41u);

  // The full read serves our own questions for its 2 s; then they read our descriptors again.
  now = PortOwnerSnapshot::kRefreshIntervalNanos - 1;
  EXPECT_TRUE(findForeignUdpPortOwner(snapshot, 0, htons(6454), 40));
  EXPECT_EQ(ownerOf(6454, ip("127.0.0.1")), 41u);
  now = PortOwnerSnapshot::kRefreshIntervalNanos;
  EXPECT_TRUE(findForeignUdpPortOwner(snapshot, 0, htons(6454), 40));
  EXPECT_EQ(ownerOf(6454, ip("127.0.0.1")), 0u);
  EXPECT_EQ(scans, 1);
}

// Without our own descriptors (no "self", or its folder unreadable) every socket would look
// foreign, so the owners of every process are read instead.
TEST_F(PortOwnerTables, OwnQuestionsScanEveryProcessWhenOurDescriptorsCannotBeRead) {
  write("udp", std::string(kUdpHeader) + row("00000000:1936", "07", 101));
  write("tcp", std::string(kTcpHeader));
  int scans = 0;
  PortOwnerSnapshot snapshot(root.string(), clock, [&](const std::unordered_set<uint64_t>&) {
    ++scans;
    return std::unordered_map<uint64_t, uint32_t>{{101, 40}};
  });
  EXPECT_EQ(snapshot.ownPid(), 0u);
  EXPECT_FALSE(findForeignUdpPortOwner(snapshot, 0, htons(6454), 40));
  EXPECT_EQ(scans, 1);

  fs::create_directory_symlink("40", root / "self");  // but no folder 40/fd
  now = PortOwnerSnapshot::kRefreshIntervalNanos;
  EXPECT_FALSE(findForeignUdpPortOwner(snapshot, 0, htons(6454), 40));
  EXPECT_EQ(scans, 2);
}

// A socket that closes while the descriptors are scanned has no owner left; it is dropped,
// not reported as foreign.
TEST_F(PortOwnerTables, SocketClosedDuringTheScanIsNotForeign) {
  write("udp", std::string(kUdpHeader) + row("00000000:1936", "07", 101) +
                   row("00000000:15C0", "07", 102));
  write("tcp", std::string(kTcpHeader));
  PortOwnerSnapshot snapshot(root.string(), clock, [&](const std::unordered_set<uint64_t>&) {
    write("udp", std::string(kUdpHeader) + row("00000000:15C0", "07", 102));
    return std::unordered_map<uint64_t, uint32_t>{{102, 40}};
  });
  EXPECT_FALSE(findForeignUdpPortOwner(snapshot, 0, htons(6454), 40));
  std::lock_guard lock(snapshot.mutex());
  ASSERT_EQ(snapshot.udpEntries().size(), 1u);
  EXPECT_EQ(snapshot.udpEntries()[0].owningPid, 40u);
}

TEST(PortOwnerMatch, ForeignOwnersOnTheSameOrTheAnyAddress) {
  const uint32_t own = 100;
  const uint16_t port = htons(3080);
  struct Case {
    const char* name;
    Entry entry;
    uint32_t address;
    bool foreign;
  };
  const Case cases[] = {
      {"same address", {ip("127.0.0.1"), port, 7}, ip("127.0.0.1"), true},
      {"other listens on any", {0, port, 7}, ip("127.0.0.1"), true},
      {"we listen on any", {ip("127.0.0.1"), port, 7}, 0, true},
      {"other specific address", {ip("127.0.0.2"), port, 7}, ip("127.0.0.1"), false},
      {"other port", {ip("127.0.0.1"), htons(3081), 7}, ip("127.0.0.1"), false},
      {"own process", {0, port, own}, 0, false},
      {"owner unknown", {0, port, 0}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasForeignPortOwner({c.entry}, c.address, port, own), c.foreign) << c.name;
  }
}

// The real tables: a child process's UDP socket and TCP listener are found with its pid,
// and this process's own socket with ours.
TEST(PortOwnerSnapshotHost, FindsAnotherProcessesSocketsOnLoopback) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t ownPort = address.sin_port;

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int childUdp = socket(AF_INET, SOCK_DGRAM, 0);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    uint16_t ports[2] = {0, 0};
    if (bind(childUdp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) _exit(1);
    socklen_t size = sizeof(any);
    getsockname(childUdp, reinterpret_cast<sockaddr*>(&any), &size);
    ports[0] = any.sin_port;
    sockaddr_in loopback = address;
    loopback.sin_port = 0;
    if (bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0) _exit(1);
    if (listen(listener, 1) != 0) _exit(1);
    size = sizeof(loopback);
    getsockname(listener, reinterpret_cast<sockaddr*>(&loopback), &size);
    ports[1] = loopback.sin_port;
    if (::write(ready[1], ports, sizeof(ports)) != sizeof(ports)) _exit(1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    _exit(0);
  }
  uint16_t childPorts[2] = {0, 0};
  ASSERT_EQ(::read(ready[0], childPorts, sizeof(childPorts)), ssize_t(sizeof(childPorts)));

  PortOwnerSnapshot snapshot;
  const uint32_t self = uint32_t(getpid());
  EXPECT_TRUE(findForeignUdpPortOwner(snapshot, htonl(INADDR_LOOPBACK), childPorts[0], self));
  EXPECT_TRUE(findForeignPortOwner(snapshot, 0, childPorts[1], self));
  EXPECT_FALSE(findForeignUdpPortOwner(snapshot, 0, ownPort, self));
  EXPECT_TRUE(findForeignUdpPortOwner(snapshot, 0, ownPort, self + 1));
  {
    std::lock_guard lock(snapshot.mutex());
    bool childFound = false;
    for (const auto& entry : snapshot.udpEntries()) {
      if (entry.localPort == childPorts[0]) childFound = entry.owningPid == uint32_t(child);
    }
    EXPECT_TRUE(childFound);
  }

  (void)!::write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1], udp}) close(fd);
}

}  // namespace
