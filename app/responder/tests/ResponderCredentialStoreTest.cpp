// The responder's encrypted key file: round trip with the modes the files are made with, every
// kind of damage refused, the master key never replaced under a key file, fresh nonces, and
// erase.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "ResponderCredentialStore.h"

namespace {

namespace fs = std::filesystem;
using Store = ResponderCredentialStore;
using Block = std::array<uint8_t, Store::kKeyBlockSize>;

std::vector<uint8_t> bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

Block sampleKeys(uint8_t seed) {
  Block keys;
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = uint8_t(seed + i);
  return keys;
}

class ResponderCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() /
           ("responder-credentials-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    paths = Store::pathsFor(base / "nested" / "device.signet-credentials");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  int install(const Block& keys, bool replace = false) {
    error.clear();
    return Store::install(paths, keys, replace, error);
  }
  int inspect(Block& keys) {
    error.clear();
    return Store::inspect(paths, keys, error);
  }

  fs::path base;
  Store::Paths paths;
  std::string error;
};

TEST_F(ResponderCredentialStoreTest, InstallCreatesOwnerOnlyFilesThatInspectReadsBack) {
  Block loaded{};
  EXPECT_EQ(inspect(loaded), Store::kAbsent);

  const Block keys = sampleKeys(1);
  ASSERT_EQ(install(keys), Store::kOk) << error;
  EXPECT_EQ(modeOf(paths.folder), 0700u);
  EXPECT_EQ(modeOf(paths.masterKey), 0600u);
  EXPECT_EQ(modeOf(paths.keyFile), 0600u);
  EXPECT_EQ(fs::file_size(paths.masterKey), 32u);
  const std::vector<uint8_t> image = bytesOf(paths.keyFile);
  ASSERT_EQ(image.size(), 164u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "TMSIG001");
  // Nothing in clear: the key block does not appear in the file.
  EXPECT_EQ(std::search(image.begin(), image.end(), keys.begin(), keys.begin() + 16), image.end());
  // Only the two files: no staging file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.folder), fs::directory_iterator()), 2);

  ASSERT_EQ(inspect(loaded), Store::kOk) << error;
  EXPECT_EQ(loaded, keys);
}

TEST_F(ResponderCredentialStoreTest, InspectWarnsWhenOthersCanReachTheKeys) {
  ASSERT_EQ(install(sampleKeys(1)), Store::kOk) << error;
  Block loaded;
  {
    mx::test::CapturedLogLines log;
    ASSERT_EQ(inspect(loaded), Store::kOk);
    EXPECT_TRUE(log.linesWith("accessible to other users").empty());
  }
  fs::permissions(paths.folder, fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
  fs::permissions(paths.masterKey, fs::perms::others_read, fs::perm_options::add);
  mx::test::CapturedLogLines log;
  ASSERT_EQ(inspect(loaded), Store::kOk);
  const auto warnings = log.linesWith("accessible to other users");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(paths.folder.string()), std::string::npos);
  EXPECT_NE(warnings[1].find("master.key"), std::string::npos);
}

TEST_F(ResponderCredentialStoreTest, AnyDamageFailsAuthenticationAndLeavesTheFile) {
  ASSERT_EQ(install(sampleKeys(7)), Store::kOk) << error;
  const std::vector<uint8_t> good = bytesOf(paths.keyFile);
  struct Damage {
    const char* what;
    std::vector<uint8_t> image;
  };
  std::vector<Damage> cases;
  for (size_t offset : {0, 7, 8, 19, 20, 147, 148, 163}) {
    std::vector<uint8_t> flipped = good;
    flipped[offset] ^= 0x01;
    cases.push_back({"flipped byte", flipped});
  }
  cases.push_back({"163 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  cases.push_back({"165 bytes", longer});
  cases.push_back({"empty", {}});

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].what) + " #" + std::to_string(i));
    writeBytes(paths.keyFile, cases[i].image);
    Block loaded;
    loaded.fill(0xAA);
    EXPECT_EQ(inspect(loaded), Store::kFailed);
    EXPECT_EQ(error, "Sig-Net operational credential is unavailable or failed authentication");
    EXPECT_EQ(loaded, Block{});
    EXPECT_TRUE(fs::exists(paths.keyFile));
  }

  // Another master key opens nothing either.
  writeBytes(paths.keyFile, good);
  std::vector<uint8_t> otherMaster(32, 0x5A);
  writeBytes(paths.masterKey, otherMaster);
  Block loaded;
  EXPECT_EQ(inspect(loaded), Store::kFailed);
}

TEST_F(ResponderCredentialStoreTest, KeyFileWithoutMasterKeyIsNeverResealed) {
  ASSERT_EQ(install(sampleKeys(3)), Store::kOk) << error;
  fs::remove(paths.masterKey);
  Block loaded;
  EXPECT_EQ(inspect(loaded), Store::kFailed);
  EXPECT_EQ(error, "Sig-Net operational credential is unavailable or failed authentication");
  EXPECT_EQ(install(sampleKeys(4), true), Store::kFailed);
  EXPECT_EQ(error, "Sig-Net credential master key is missing");
  EXPECT_FALSE(fs::exists(paths.masterKey));
}

TEST_F(ResponderCredentialStoreTest, ExistingKeyFileIsKeptUnlessReplacingIsAsked) {
  ASSERT_EQ(install(sampleKeys(1)), Store::kOk) << error;
  const std::vector<uint8_t> first = bytesOf(paths.keyFile);
  EXPECT_EQ(install(sampleKeys(2)), Store::kFailed);
  EXPECT_EQ(error, "Sig-Net operational credential already exists");
  EXPECT_EQ(bytesOf(paths.keyFile), first);

  ASSERT_EQ(install(sampleKeys(2), true), Store::kOk) << error;
  Block loaded;
  ASSERT_EQ(inspect(loaded), Store::kOk);
  EXPECT_EQ(loaded, sampleKeys(2));
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.folder), fs::directory_iterator()), 2);
}

TEST_F(ResponderCredentialStoreTest, EveryWriteDrawsAFreshNonce) {
  const Block keys = sampleKeys(9);
  const std::array<uint8_t, 32> master{1, 2, 3};
  const auto a = Store::write(keys, master);
  const auto b = Store::write(keys, master);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  Block loaded;
  ASSERT_TRUE(Store::read(*b, master, loaded));
  EXPECT_EQ(loaded, keys);
}

TEST_F(ResponderCredentialStoreTest, EraseRemovesBothFilesAndTheEmptyFolder) {
  fs::create_directories(paths.folder);
  EXPECT_EQ(Store::erase(paths, error), Store::kAbsent);
  EXPECT_FALSE(fs::exists(paths.folder));

  ASSERT_EQ(install(sampleKeys(5)), Store::kOk) << error;
  EXPECT_EQ(Store::erase(paths, error), Store::kOk);
  EXPECT_FALSE(fs::exists(paths.folder));
  EXPECT_EQ(Store::erase(paths, error), Store::kAbsent);
}

TEST_F(ResponderCredentialStoreTest, UndeletableFilesAndABadFolderAreReported) {
  // A non-empty folder in place of a file cannot be unlinked, even by root.
  fs::create_directories(paths.keyFile / "x");
  EXPECT_EQ(Store::erase(paths, error), Store::kFailed);
  EXPECT_EQ(error, "Sig-Net operational credential could not be erased");
  fs::remove_all(paths.keyFile);
  fs::create_directories(paths.masterKey / "x");
  EXPECT_EQ(Store::erase(paths, error), Store::kFailed);
  EXPECT_EQ(error, "Sig-Net credential master key could not be erased");

  fs::remove_all(paths.folder);
  writeBytes(paths.folder, {1});
  EXPECT_EQ(install(sampleKeys(1)), Store::kFailed);
  EXPECT_EQ(error, "Sig-Net credential directory is unavailable");
}

}  // namespace
