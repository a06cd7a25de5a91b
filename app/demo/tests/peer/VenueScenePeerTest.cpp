// The shipped venue scene against python3: the script that writes it writes the same bytes
// again, and Python's own JSON reader counts the rig it describes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../DemoSceneFixtures.h"
#include "ProcessRunner.h"

namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Reads up to the default iterator, which marks end of stream. A file that cannot be opened
  // yields an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class VenueScenePeer : public ::testing::Test {
 protected:
  void SetUp() override { MX_SKIP_WITHOUT_PROGRAM("python3"); }
};

TEST_F(VenueScenePeer, TheScriptWritesTheShippedSceneAgainByteForByte) {
  const std::filesystem::path output =
      std::filesystem::temp_directory_path() / ("mx-venue-" + std::to_string(::getpid()) + ".json");
  const auto run = mx::test::runProcess(
      {"python3", demotest::sourcePath("scripts/make-venue-scene.py").string(), output.string()});
  ASSERT_TRUE(run.ok()) << run.output;
  const std::string written = contents(output);
  std::filesystem::remove(output);
  // Two unreadable files would both come back empty and compare equal, so the written one is
  // checked on its own first.
  EXPECT_FALSE(written.empty());
  // Compared inside EXPECT_TRUE so that a mismatch prints the hint below and not both files in
  // full.
  EXPECT_TRUE(written == contents(demotest::shippedScenePath()))
      << "app/demo/data/venue.json is not what scripts/make-venue-scene.py writes: rerun it";
}

TEST_F(VenueScenePeer, PythonCountsTenGatewaysFiveFixturesAnd200DownstreamDevices) {
  const auto run = mx::test::runProcess(
      {"python3", demotest::sourcePath("app/demo/tests/peer/venue_counts.py").string(),
       demotest::shippedScenePath().string()});
  ASSERT_TRUE(run.ok()) << run.output;
  // The first three numbers are those in the test's name. The match is on the complete output,
  // including its newline.
  EXPECT_EQ(run.output, "10 5 200 4 5\n");
}

}  // namespace
