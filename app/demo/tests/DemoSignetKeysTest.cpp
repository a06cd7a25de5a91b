#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "DemoSignetKeys.h"
#include "SignetCredentialStore.h"
#include "SignetSettings.h"

namespace {

using namespace mx::demo;
namespace fs = std::filesystem;

fs::path demoKeysScratchRoot(const std::string& name) {
  const fs::path root =
      fs::temp_directory_path() / ("demo-signet-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  return root;
}

// The secured venue devices and the seeded manager settings meet on one K0: made once per
// writable root, found again after a restart, and what the settings' key set opens to.
TEST(DemoSignetKeys, OneK0PerRootThatTheSeededSettingsOpen) {
  const fs::path first = demoKeysScratchRoot("a");
  const fs::path second = demoKeysScratchRoot("b");
  const std::string k0 = demoSignetK0Hex(first);
  ASSERT_EQ(k0.size(), 64u);
  EXPECT_EQ(k0.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(demoSignetK0Hex(first), k0) << "kept across restarts";
  EXPECT_NE(demoSignetK0Hex(second), k0) << "each root makes its own";

  mx::signet_credentials::EncryptedFileSignetCredentialStore store(
      mx::signet_credentials::signetCredentialFolder(first));
  const nlohmann::json document = {{"server", {{"protocols", {{"signet", demoSignetSettings()}}}}}};
  std::optional<SignetSettings> settings = parseSignetSettings(document, &store);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->openSecurity);
  ASSERT_EQ(settings->keySets.size(), 1u);
  EXPECT_EQ(settings->keySets[0].name, kDemoSignetKeySetId);
  EXPECT_TRUE(settings->keySets[0].k0.equals(*parseK0Hex(k0)));
  EXPECT_EQ(settings->scopes, std::vector<std::string>{"local"});
  // The stored document names the credential, never the key.
  EXPECT_EQ(document.dump().find(k0), std::string::npos);
  fs::remove_all(first);
  fs::remove_all(second);
}

}  // namespace
