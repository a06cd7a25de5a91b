// The key file opened by python3's cryptography package with nothing but master.key, the
// layout and the fixed label: the keys really are AES-256-GCM sealed, and only there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "ProcessRunner.h"
#include "ResponderCredentialStore.h"
#include "SourceTree.h"

namespace {

namespace fs = std::filesystem;

TEST(ResponderKeyFilePeer, PythonCryptographyOpensTheKeyFile) {
  if (!mx::test::runProcess({"python3", "-c", "import cryptography"}).ok())
    GTEST_SKIP() << "python3 with the cryptography package is not installed";
  const fs::path folder =
      fs::temp_directory_path() / ("responder-key-file-peer-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  std::array<uint8_t, ResponderCredentialStore::kKeyBlockSize> keys;
  std::string expected;
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = uint8_t(0xC3 ^ (i * 7));
    static const char* digits = "0123456789abcdef";
    expected += digits[keys[i] >> 4];
    expected += digits[keys[i] & 15];
  }
  std::string error;
  const auto paths = ResponderCredentialStore::pathsFor(folder);
  ASSERT_EQ(ResponderCredentialStore::install(paths, keys, false, error), 0) << error;

  const mx::test::ProcessResult opened = mx::test::runProcess(
      {"python3", mx::test::sourceTreePath("app/responder/tests/peer/decrypt_key_file.py").string(),
       folder.string()});
  EXPECT_TRUE(opened.ok()) << opened.output;
  EXPECT_EQ(opened.output, expected + "\n");
  fs::remove_all(folder);
}

}  // namespace
