// The kernel's socket tables, read from a proc folder of our own: the input holds the text of
// net/udp, net/tcp, net/udp6 and net/tcp6, separated by zero bytes. One process there owns the
// socket inodes 1000 to 1003.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FuzzSupport.h"
#include "PortOwnerSnapshot.h"

namespace {

// A plain array: it outlives the exit handler that removes the folder.
char procFolder[] = "/tmp/marlix-fuzz-proc-XXXXXX";

std::filesystem::path procRoot() {
  static const bool made = [] {
    if (mkdtemp(procFolder) == nullptr) std::abort();
    const std::filesystem::path root(procFolder);
    std::filesystem::create_directories(root / "net");
    std::filesystem::create_directories(root / "4242" / "fd");
    for (int i = 0; i < 4; ++i) {
      std::error_code ignored;
      std::filesystem::create_symlink("socket:[" + std::to_string(1000 + i) + "]",
                                      root / "4242" / "fd" / std::to_string(3 + i), ignored);
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(procFolder, ignored);
    });
    return true;
  }();
  (void)made;
  return procFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = mx::fuzz::textOf(data, size);
  for (const char* table : {"udp", "tcp", "udp6", "tcp6"}) {
    auto [text, after] = mx::fuzz::splitAt(rest, '\0');
    rest = after;
    std::ofstream out(procRoot() / "net" / table, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  int64_t now = 0;
  PortOwnerSnapshot snapshot(procRoot().string(), [&now] { return now += 3'000'000'000; });
  std::lock_guard lock(snapshot.mutex());
  snapshot.refresh();
  for (const auto* entries : {&snapshot.udpEntries(), &snapshot.tcpListeners()}) {
    for (const auto& entry : *entries)
      MX_FUZZ_CHECK(entry.owningPid == 0 || entry.owningPid == 4242);
    hasForeignPortOwner(*entries, 0, 0x1F90, 1);
  }
  return 0;
}
