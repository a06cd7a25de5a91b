// The IP request file: its two lines, the log record, and writes that fail without touching
// the previous request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CapturedLogLines.h"
#include "ResponderIntegrationFiles.h"
#include "StringFunctions.h"

namespace {

// Binary mode keeps the bytes as they are, so line ends are compared exactly. A missing file reads
// as an empty string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class IntegrationFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side, and tests
    // within one process, out of each other's folders.
    folder = std::filesystem::temp_directory_path() /
             ("responder-integration-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same process id are removed. The folder is not created
    // again, so a test can show that the writer makes it.
    std::filesystem::remove_all(folder);
  }
  void TearDown() override {
    // With an error code passed in, these calls report failure through it instead of throwing, for
    // instance when a test never made the folder.
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path folder;
  const IPv4 address = StringFunctions::parseIpv4("192.168.1.20");
  const IPv4 mask = StringFunctions::parseIpv4("255.255.255.0");
};

TEST_F(IntegrationFilesTest, TheRequestIsTwoDottedLinesInAFolderMadeForIt) {
  mx::test::CapturedLogLines log;
  // Neither `folder` nor `nested` exists yet, so the writer has to create two levels.
  const std::filesystem::path path = folder / "nested" / "ip";
  ASSERT_TRUE(ResponderIntegrationFiles(path.string())
                  .writeIpRequestFile(address, mask, "Art-Net IP_PROG"));
  EXPECT_EQ(contents(path), "192.168.1.20\n255.255.255.0\n");
  // The text goes to a file beside the target, which is then moved into place. A reader therefore
  // never meets a half-written request, and nothing is left behind after success.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(log.linesWith("Art-Net IP_PROG: wrote requested IP 192.168.1.20 mask 255.255.255.0 "
                          "to " +
                          path.string())
                .size(),
            1u);
}

TEST_F(IntegrationFilesTest, FailedWritesReportFailureAndKeepThePreviousRequest) {
  mx::test::CapturedLogLines log;
  EXPECT_FALSE(ResponderIntegrationFiles("").writeIpRequestFile(address, mask, "TOLVEX save_info"));
  EXPECT_EQ(log.linesWith("TOLVEX save_info: integration.ip_request_file_path is empty").size(),
            1u);
  EXPECT_FALSE(ResponderIntegrationFiles("").writeIpRequestFile(address, mask, ""));
  EXPECT_EQ(log.linesWith("(null): integration.ip_request_file_path is empty").size(), 1u);

  // A target that is a folder cannot be replaced by a file.
  const std::filesystem::path path = folder / "ip";
  // Here the temporary file can be written but the move fails, since a file cannot be renamed over
  // a folder. The temporary file must then be removed.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(ResponderIntegrationFiles(path.string()).writeIpRequestFile(address, mask, "T"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(log.linesWith("T: failed to move temp file to '" + path.string()).size(), 1u);

  // The earlier request stays when the folder refuses the temporary file.
  const std::filesystem::path kept = folder / "kept" / "ip";
  ASSERT_TRUE(ResponderIntegrationFiles(kept.string()).writeIpRequestFile(address, mask, "T"));
  // Root is not held back by permission bits, so the write would succeed and this part would prove
  // nothing.
  if (::geteuid() != 0) {
    std::filesystem::permissions(kept.parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    // The address differs from the first request, so an overwrite would show in the text compared
    // next.
    EXPECT_FALSE(ResponderIntegrationFiles(kept.string())
                     .writeIpRequestFile(IPv4::fromOctets(10, 0, 0, 9), mask, "T"));
    EXPECT_EQ(contents(kept), "192.168.1.20\n255.255.255.0\n");
  }
}

TEST(IntegrationFilesMasks, PrefixLengthsAndMasks) {
  // Zero and 32 are the edges: shifting a 32-bit value by 32 is undefined in C++, so a mask built
  // by a shift needs care at prefix 0.
  EXPECT_EQ(maskFromPrefix(0), IPv4());
  EXPECT_EQ(maskFromPrefix(24), IPv4::fromOctets(255, 255, 255, 0));
  EXPECT_EQ(maskFromPrefix(32), IPv4(0xFFFFFFFFu));
  EXPECT_EQ(prefixFromMask(IPv4::fromOctets(255, 255, 255, 0)), 24);
  // A mask with a gap has no prefix length. The answer is 0, not the 16 bits that are set, so 0
  // can mean either an empty or a broken mask.
  EXPECT_EQ(prefixFromMask(IPv4::fromOctets(255, 0, 255, 0)), 0);
  EXPECT_EQ(prefixFromMask(IPv4(0xFFFFFFFFu)), 32);
  EXPECT_EQ(prefixFromMask(IPv4()), 0);
}

}  // namespace
