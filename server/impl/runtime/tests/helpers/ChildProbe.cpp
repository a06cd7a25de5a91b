// A child for the process tests: reports what it was given on standard output, then exits,
// sleeps, or sleeps ignoring SIGTERM (MARLIX_PROBE_MODE "exit", "sleep", "ignore-term").

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* mode = std::getenv("MARLIX_PROBE_MODE");
  std::string how = mode ? mode : "exit";
  if (how == "ignore-term") signal(SIGTERM, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::printf("arg ");
    for (const char* c = argv[i]; *c; ++c) std::printf("%02x", static_cast<unsigned char>(*c));
    std::printf("\n");
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(fds)) continue;
      char target[PATH_MAX] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) target[0] = 0;
      std::printf("fd %s %s\n", entry->d_name, target);
    }
    closedir(fds);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
      std::printf("%s\n", line.c_str());
  std::printf("own-group %d\n", getpgid(0) == getpid() ? 1 : 0);
  char cwd[PATH_MAX] = {};
  std::printf("cwd %s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "");
  const char* token = std::getenv("MARLIX_DEMO_READINESS_TOKEN");
  std::printf("token %s\n", token ? token : "");
  std::fflush(stdout);

  if (how == "exit") return 0;
  sleep(30);
  return 0;
}
