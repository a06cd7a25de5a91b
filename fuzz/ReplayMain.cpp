// Runs a fuzz target over its committed corpus with the normal compiler:
//   replay_corpora_N TARGET CORPUS...
// picks TARGET from the harnesses this program holds, and hands every file under the folders
// (or the files) named after it to the harness once, in name order. A crash, a sanitizer report
// or a failed check fails the run.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ReplayTargets.h"

int main(int argc, char** argv) {
  const mx::fuzz::ReplayTarget* target = nullptr;
  if (argc > 1) {
    for (std::size_t i = 0; i < mx::fuzz::kReplayTargetCount; ++i) {
      if (std::string_view(argv[1]) == mx::fuzz::kReplayTargets[i].name) {
        target = &mx::fuzz::kReplayTargets[i];
      }
    }
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS...\nthe targets here:", argv[0]);
    for (std::size_t i = 0; i < mx::fuzz::kReplayTargetCount; ++i) {
      std::fprintf(stderr, " %s", mx::fuzz::kReplayTargets[i].name);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The harness sees the command line libFuzzer would give it: the program and the corpora.
  std::vector<char*> arguments{argv[0]};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  arguments.push_back(nullptr);
  int harness_argc = static_cast<int>(arguments.size()) - 1;
  char** harness_argv = arguments.data();
  if (target->initialize) target->initialize(&harness_argc, &harness_argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < harness_argc; ++i) {
    const char* name = harness_argv[i];
    const std::filesystem::path path(name);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(path)) {
      inputs.push_back(path);
    } else {
      std::fprintf(stderr, "no such corpus: %s\n", name);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "the corpus holds no input\n");
    return 2;
  }
  for (const auto& path : inputs) {
    std::fprintf(stderr, "replaying %s\n", path.c_str());
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly its size, as libFuzzer hands it: a read past the end is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    target->testOneInput(input.empty() ? nullptr : input.data(), input.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
