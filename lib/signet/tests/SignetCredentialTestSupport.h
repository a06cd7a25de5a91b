#pragma once

// What the credential and settings tests share: a folder removed at the end, whole-file
// helpers, and running a check in a child process (for limits and identities that must not
// touch the test process).

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace signet::test {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/mx-signet-credentials-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Names in `folder` that end in `suffix` (or begin with it, when `prefix` is set).
inline std::vector<std::string> namesIn(const std::filesystem::path& folder,
                                        const std::string& part, bool prefix = false) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const bool match = prefix ? name.rfind(part, 0) == 0
                              : name.size() >= part.size() &&
                                    name.compare(name.size() - part.size(), part.size(), part) == 0;
    if (match) names.push_back(name);
  }
  return names;
}

// Runs `check` in a forked child; true when it returned true. The child ends with _exit, so
// nothing of the test process runs twice.
inline bool passesInChild(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace signet::test
