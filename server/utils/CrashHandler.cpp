/*
 * Turns fatal signals into a small text dump and then lets the signal end the process.
 * installCrashHandler copies the path, the build id and the earlier handlers into the static
 * `prepared`, because onCrash may neither allocate nor lock when it reads them. The output helpers
 * format into stack buffers and use write(2) alone. removeCrashHandler restores what the
 * installation saved in `prepared`.
 */
#include "CrashHandler.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;

// Everything the handler reads is prepared here at installation: it may not allocate.
struct Prepared {
  char dumpPath[4096] = {};
  char buildId[128] = {};
  struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])] = {};
  stack_t previousStack = {};
  bool installed = false;
};
Prepared prepared;
// One alternate stack for the life of the process: a thread may still be on it when the
// handlers are removed.
alignas(16) char alternateStack[256 * 1024];
std::mutex installMutex;

// Async-signal-safe output helpers.
void writeAll(int fd, const char* data, size_t size) {
  // A write can be partial or interrupted, so the remainder is tried again; on any other error the
  // remainder is dropped, as the handler has nobody to report to.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}
void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }
// Fixed width with leading zeros: with 8-byte addresses the first digit is shifted by 60 and the
// last by 0, so 0x1f is written as 0x000000000000001f.
void writeHex(int fd, uintptr_t value) {
  char buffer[2 + 2 * sizeof(value)];
  buffer[0] = '0';
  buffer[1] = 'x';
  for (size_t i = 0; i < 2 * sizeof(value); ++i) {
    buffer[2 + i] = "0123456789abcdef"[(value >> (4 * (2 * sizeof(value) - 1 - i))) & 0xF];
  }
  writeAll(fd, buffer, sizeof buffer);
}
// Digits come out lowest first, so the buffer fills from its end. Negating as unsigned also covers
// the smallest long: -6 gives magnitude 6, then '6' and '-' are stored right to left.
void writeDecimal(int fd, long value) {
  char buffer[24];
  size_t at = sizeof buffer;
  const bool negative = value < 0;
  unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    buffer[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) buffer[--at] = '-';
  writeAll(fd, buffer + at, sizeof buffer - at);
}

void registers(void* context, uintptr_t& pc, uintptr_t& sp) {
  pc = sp = 0;
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
}

void onCrash(int signal, siginfo_t* info, void* context) {
  const int fd =
      ::open(prepared.dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    uintptr_t pc = 0, sp = 0;
    registers(context, pc, sp);
    writeText(fd, "marlix-crash-dump 1\nsignal ");
    writeDecimal(fd, signal);
    writeText(fd, "\ncode ");
    writeDecimal(fd, info != nullptr ? info->si_code : 0);
    writeText(fd, "\naddress ");
    writeHex(fd, info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    writeText(fd, "\npc ");
    writeHex(fd, pc);
    writeText(fd, "\nsp ");
    writeHex(fd, sp);
    writeText(fd, "\nbuild_id ");
    writeText(fd, prepared.buildId);
    writeText(fd, "\nframes\n");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
      writeHex(fd, reinterpret_cast<uintptr_t>(frames[i]));
      writeText(fd, "\n");
    }
    // The return addresses above are absolute; the map allows each to be turned into a module and
    // an offset.
    writeText(fd, "maps\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(maps, buffer, sizeof buffer)) > 0) writeAll(fd, buffer, size_t(n));
      ::close(maps);
    }
    ::close(fd);
  }
  // The signal is blocked while its handler runs, so the raised one stays pending and takes the
  // default action when onCrash returns. With onCrash still registered it would be entered again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

// A non-zero return ends dl_iterate_phdr, which confines the search to the first object. Without a
// build-id note `out` keeps the text it came with.
int findBuildId(dl_phdr_info* info, size_t, void* out) {
  // The first object is the program itself.
  auto* text = static_cast<char*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
    const char* end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const char* name = at + sizeof(ElfW(Nhdr));
      // Names and descriptors are padded to 4 bytes but their sizes leave the padding out: a size
      // of 5 advances by 8, one of 20 by 20.
      const char* desc = name + ((note->n_namesz + 3) & ~3U);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        size_t length = 0;
        // Two digits per byte with room for the NUL: 20 bytes give 40 characters, and a longer id
        // is cut after 63 bytes. The 128 must match Prepared::buildId.
        for (uint32_t b = 0; b < note->n_descsz && length + 2 < 128; ++b) {
          const auto byte = static_cast<unsigned char>(desc[b]);
          text[length++] = "0123456789abcdef"[byte >> 4];
          text[length++] = "0123456789abcdef"[byte & 0xF];
        }
        text[length] = '\0';
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3U);
    }
  }
  return 1;
}

}  // namespace

bool installCrashHandler(const std::filesystem::path& dumpPath) {
  std::lock_guard lock(installMutex);
  const std::string path = dumpPath.string();
  // Checked before any change, so a path that is too long leaves an earlier installation working.
  if (path.size() >= sizeof prepared.dumpPath) return false;
  // Without this, `previous` would record onCrash itself as the handler to restore.
  // removeCrashHandler takes no lock, so it can be called with installMutex held.
  if (prepared.installed) removeCrashHandler();
  std::memcpy(prepared.dumpPath, path.c_str(), path.size() + 1);
  std::strcpy(prepared.buildId, "unknown");
  ::dl_iterate_phdr(findBuildId, prepared.buildId);
  void* warm[2];
  ::backtrace(warm, 2);  // loads the unwinder now, not inside the handler

  // After a stack overflow the normal stack has no room for a handler. sigaltstack acts on the
  // calling thread alone.
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  if (::sigaltstack(&stack, &prepared.previousStack) != 0) return false;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &prepared.previous[i]);
  }
  prepared.installed = true;
  return true;
}

void removeCrashHandler() {
  if (!prepared.installed) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &prepared.previous[i], nullptr);
  }
  ::sigaltstack(&prepared.previousStack, nullptr);
  prepared.installed = false;
}
