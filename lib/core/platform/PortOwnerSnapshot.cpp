#include "PortOwnerSnapshot.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

// /proc/net/tcp state column value of a listening socket.
constexpr unsigned kTcpListenState = 0x0A;

struct TableRow {
  PortOwnerSnapshot::Entry entry;
  uint64_t inode = 0;
};

std::optional<uint32_t> parseHex32(std::string_view text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit
// word of the address as it lies in memory, so the parsed word is already in network order;
// the port is printed as a plain number. IPv6 counts only as the any-address or as an
// IPv4-mapped address, the two forms through which it can hold an IPv4 port.
std::optional<std::pair<uint32_t, uint16_t>> parseLocalAddress(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  auto port = parseHex32(text.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  uint16_t networkPort = htons(uint16_t(*port));
  if (address.size() == 8) {
    auto value = parseHex32(address);
    if (!value) return std::nullopt;
    return std::make_pair(*value, networkPort);
  }
  if (address.size() != 32) return std::nullopt;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    auto word = parseHex32(address.substr(size_t(i) * 8, 8));
    if (!word) return std::nullopt;
    words[i] = *word;
  }
  if (words[0] != 0 || words[1] != 0) return std::nullopt;
  if (words[2] == 0 && words[3] == 0) return std::make_pair(uint32_t(0), networkPort);
  if (words[2] == htonl(0x0000FFFF)) return std::make_pair(words[3], networkPort);
  return std::nullopt;
}

// Rows of one socket table; nothing when the file cannot be read.
std::optional<std::vector<TableRow>> readTable(const std::string& path, bool listenersOnly) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<TableRow> rows;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (listenersOnly) {
      auto stateValue = parseHex32(state);
      if (!stateValue || *stateValue != kTcpListenState) continue;
    }
    auto parsed = parseLocalAddress(local);
    if (!parsed) continue;
    TableRow row;
    row.entry.localAddress = parsed->first;
    row.entry.localPort = parsed->second;
    auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), row.inode);
    if (error != std::errc()) continue;
    rows.push_back(row);
  }
  return rows;
}

// Both tables of a protocol; nothing when the IPv4 one cannot be read (the IPv6 one is
// missing on hosts without IPv6).
std::optional<std::vector<TableRow>> readTables(const std::string& netDir, const char* name,
                                                bool listenersOnly) {
  auto rows = readTable(netDir + "/" + name, listenersOnly);
  if (!rows) return std::nullopt;
  if (auto v6 = readTable(netDir + "/" + name + "6", listenersOnly)) {
    rows->insert(rows->end(), v6->begin(), v6->end());
  }
  return rows;
}

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Adds the wanted socket inodes among the "socket:[inode]" links of `fdDir` with `pid` as
// their owner; false when the folder cannot be read.
bool collectSockets(const std::string& fdDir, uint32_t pid,
                    const std::unordered_set<uint64_t>& wanted,
                    std::unordered_map<uint64_t, uint32_t>& owners) {
  DIR* fds = opendir(fdDir.c_str());
  if (!fds) return false;
  while (dirent* fd = readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    std::string link = fdDir + "/" + fd->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    std::string_view text(target, size_t(length));
    constexpr std::string_view prefix = "socket:[";
    if (!text.starts_with(prefix) || !text.ends_with(']')) continue;
    text = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    uint64_t inode = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (error != std::errc() || !wanted.contains(inode)) continue;
    owners.emplace(inode, pid);
  }
  closedir(fds);
  return true;
}

// Owner pid of each wanted socket inode, from the descriptors under /proc/<pid>/fd.
// Processes whose descriptors cannot be read are skipped.
std::unordered_map<uint64_t, uint32_t> findOwners(const std::string& procRoot,
                                                  const std::unordered_set<uint64_t>& wanted) {
  std::unordered_map<uint64_t, uint32_t> owners;
  if (wanted.empty()) return owners;
  DIR* proc = opendir(procRoot.c_str());
  if (!proc) return owners;
  while (dirent* process = readdir(proc)) {
    if (!isNumber(process->d_name)) continue;
    collectSockets(procRoot + "/" + process->d_name + "/fd",
                   uint32_t(std::strtoul(process->d_name, nullptr, 10)), wanted, owners);
  }
  closedir(proc);
  return owners;
}

}  // namespace

PortOwnerSnapshot& PortOwnerSnapshot::instance() {
  static PortOwnerSnapshot snapshot;
  return snapshot;
}

PortOwnerSnapshot::PortOwnerSnapshot(std::string procRoot, MonotonicNanos clock,
                                     OwnerScan ownerScan)
    : procRoot_(std::move(procRoot)),
      clock_(clock ? std::move(clock) : monotonicNanos),
      ownerScan_(std::move(ownerScan)) {
  if (!ownerScan_) {
    ownerScan_ = [root = procRoot_](const std::unordered_set<uint64_t>& wanted) {
      return findOwners(root, wanted);
    };
  }
}

uint32_t PortOwnerSnapshot::ownPid() const {
  char target[32];
  ssize_t length = readlink((procRoot_ + "/self").c_str(), target, sizeof(target) - 1);
  if (length <= 0) return 0;
  uint32_t pid = 0;
  auto [end, error] = std::from_chars(target, target + length, pid);
  return error == std::errc() && end == target + length ? pid : 0;
}

void PortOwnerSnapshot::refresh() {
  int64_t now = clock_();
  if (!udpFresh_.due(now, true) && !tcpFresh_.due(now, true)) return;
  read(now, true, true, true);
}

void PortOwnerSnapshot::refreshOwnSockets(Table table) {
  int64_t now = clock_();
  const bool udp = table == Table::Udp;
  if (!(udp ? udpFresh_ : tcpFresh_).due(now, false)) return;
  read(now, false, udp, !udp);
}

void PortOwnerSnapshot::read(int64_t now, bool everyProcess, bool udpWanted, bool tcpWanted) {
  // The calling thread's namespace: a thread that entered another network namespace sees
  // that namespace's sockets.
  std::string netDir = procRoot_ + "/thread-self/net";
  if (access((netDir + "/udp").c_str(), R_OK) != 0) netDir = procRoot_ + "/net";

  using Rows = std::optional<std::vector<TableRow>>;
  auto readUdp = [&]() -> Rows { return udpWanted ? readTables(netDir, "udp", false) : Rows(); };
  auto readTcp = [&]() -> Rows { return tcpWanted ? readTables(netDir, "tcp", true) : Rows(); };
  auto udp = readUdp();
  auto tcp = readTcp();
  std::unordered_set<uint64_t> inodes;
  for (const auto* rows : {&udp, &tcp}) {
    if (!*rows) continue;
    for (const auto& row : **rows) inodes.insert(row.inode);
  }
  std::unordered_map<uint64_t, uint32_t> owners;
  const uint32_t self = everyProcess ? 0 : ownPid();
  // Without our own descriptors every socket would look foreign: scan them all instead.
  if (self == 0 ||
      !collectSockets(procRoot_ + "/" + std::to_string(self) + "/fd", self, inodes, owners)) {
    everyProcess = true;
  }
  if (everyProcess && !inodes.empty()) owners = ownerScan_(inodes);
  for (auto* fresh : {udpWanted ? &udpFresh_ : nullptr, tcpWanted ? &tcpFresh_ : nullptr}) {
    if (fresh) *fresh = Freshness{true, everyProcess, now + kRefreshIntervalNanos};
  }

  // A socket closed while the descriptors were scanned would look ownerless, and so
  // foreign; only sockets still listed after the scan are kept.
  auto udpAfter = readUdp();
  auto tcpAfter = readTcp();
  auto settle = [&owners](const std::optional<std::vector<TableRow>>& before,
                          const std::optional<std::vector<TableRow>>& after,
                          std::vector<Entry>& out) {
    if (!before || !after) return;
    std::unordered_set<uint64_t> stillThere;
    for (const auto& row : *after) stillThere.insert(row.inode);
    std::vector<Entry> entries;
    for (const auto& row : *before) {
      if (!stillThere.contains(row.inode)) continue;
      Entry entry = row.entry;
      auto owner = owners.find(row.inode);
      entry.owningPid = owner == owners.end() ? 0 : owner->second;
      entries.push_back(entry);
    }
    out = std::move(entries);
  };
  settle(udp, udpAfter, udp_);
  settle(tcp, tcpAfter, tcpListeners_);
}

bool hasForeignPortOwner(const std::vector<PortOwnerSnapshot::Entry>& entries, uint32_t address,
                         uint16_t port, uint32_t ownPid) {
  return std::any_of(entries.begin(), entries.end(), [&](const PortOwnerSnapshot::Entry& entry) {
    return entry.localPort == port && entry.owningPid != ownPid &&
           (entry.localAddress == address || entry.localAddress == 0 || address == 0);
  });
}

namespace {

void refreshFor(PortOwnerSnapshot& snapshot, PortOwnerSnapshot::Table table, uint32_t ownPid) {
  if (ownPid != 0 && ownPid == snapshot.ownPid()) {
    snapshot.refreshOwnSockets(table);
  } else {
    snapshot.refresh();
  }
}

}  // namespace

bool findForeignPortOwner(PortOwnerSnapshot& snapshot, uint32_t address, uint16_t port,
                          uint32_t ownPid) {
  std::lock_guard lock(snapshot.mutex());
  refreshFor(snapshot, PortOwnerSnapshot::Table::Tcp, ownPid);
  return hasForeignPortOwner(snapshot.tcpListeners(), address, port, ownPid);
}

bool findForeignUdpPortOwner(PortOwnerSnapshot& snapshot, uint32_t address, uint16_t port,
                             uint32_t ownPid) {
  std::lock_guard lock(snapshot.mutex());
  refreshFor(snapshot, PortOwnerSnapshot::Table::Udp, ownPid);
  return hasForeignPortOwner(snapshot.udpEntries(), address, port, ownPid);
}
