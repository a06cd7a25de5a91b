#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../TolvexPageFixtures.h"
#include "ProcessRunner.h"

// The fixture pages stand for what real nodes send, so an independent JSON reader must agree
// on which of them are JSON: python3's json module, with NaN and Infinity refused and duplicate
// members refused as well.

namespace {

const char* const kStrictJsonCheck =
    "import json, sys\n"
    "def no_constants(name): raise ValueError('not JSON: ' + name)\n"
    "def no_duplicates(pairs):\n"
    "    keys = [k for k, _ in pairs]\n"
    "    if len(keys) != len(set(keys)): raise ValueError('duplicate member')\n"
    "    return dict(pairs)\n"
    "for path in sys.argv[1:]:\n"
    "    try:\n"
    "        with open(path, encoding='utf-8') as f:\n"
    "            json.load(f, parse_constant=no_constants, object_pairs_hook=no_duplicates)\n"
    "        print('read', path)\n"
    "    except (ValueError, UnicodeDecodeError) as e:\n"
    "        print('refused', path, e)\n";

bool isNotJsonFixture(const std::filesystem::path& path) {
  return path.filename().string().rfind("not-json.", 0) == 0;
}

TEST(TolvexPageFixtures, Python3ReadsEveryJsonFixtureAndRefusesTheOthers) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  std::vector<std::string> argv = {"python3", "-c", kStrictJsonCheck};
  const auto pages = tolvex::test::allPages();
  ASSERT_GT(pages.size(), 40u);
  for (const auto& path : pages) argv.push_back(path.string());
  const mx::test::ProcessResult result = mx::test::runProcess(argv);
  ASSERT_TRUE(result.ok()) << result.output;
  for (const auto& path : pages) {
    const std::string verdict = (isNotJsonFixture(path) ? "refused " : "read ") + path.string();
    EXPECT_NE(result.output.find(verdict), std::string::npos)
        << path.filename() << ": " << result.output;
  }
}

}  // namespace
