#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <type_traits>

#include "KeyDerivation.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using test::fromHex;
using test::toHex;

template <typename T>
concept Streamable = requires(std::ostream& os, const T& value) {
  os << value;
};

// A key must not reach a log line by accident.
static_assert(!Streamable<SecretKey>);
static_assert(!fmt::is_formattable<SecretKey>::value);
static_assert(!std::is_copy_constructible_v<SecretKey>);
static_assert(std::is_nothrow_move_constructible_v<SecretKey>);

constexpr Tuid kManagerTuid = {0x00, 0x12, 0xAB, 0x34, 0xCD, 0x56};

SecretKey countingKey() {
  std::array<uint8_t, 32> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  return SecretKey(bytes);
}

TEST(KeyDerivationTest, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(roleKeyLabel(KeyRole::Sender, nullptr), "Sig-Net-Sender-v1");
  EXPECT_EQ(roleKeyLabel(KeyRole::Citizen, nullptr), "Sig-Net-Citizen-v1");
  EXPECT_EQ(roleKeyLabel(KeyRole::ManagerGlobal, nullptr), "Sig-Net-Manager-v1");
  const std::string local = roleKeyLabel(KeyRole::ManagerLocal, &kManagerTuid);
  EXPECT_EQ(local, "Sig-Net-Manager-v1-0012AB34CD56");
  EXPECT_EQ(local.size(), kManagerLocalLabelLength);
  EXPECT_EQ(roleKeyLabel(KeyRole::ManagerLocal, nullptr), "");
  EXPECT_EQ(roleKeyLabel(KeyRole(4), &kManagerTuid), "");
}

TEST(KeyDerivationTest, RoleKeysKnownAnswers) {
  const SecretKey k0 = countingKey();
  struct Case {
    KeyRole role;
    const char* key;
  };
  const Case cases[] = {
      {KeyRole::Sender, "471aa5aa96df8a45e591e92fc66b61555e1ce20e1c9c28c7a68d4954c5d2a59e"},
      {KeyRole::Citizen, "48ddbdf31bb4c63ce70da9a881bd1bd053603f2bfb7f5dda0d7bf922184a3cb3"},
      {KeyRole::ManagerGlobal, "5c96468695935e87bc97f787143ef758be51b513ed9a3b1af46557dd1fe1138a"},
      {KeyRole::ManagerLocal, "88a3d43395e241d1b8ce3aa2873ff2d21617377c065193deee64448dbc6cd13b"},
  };
  for (const Case& c : cases) {
    std::optional<SecretKey> key = deriveRoleKey(k0, c.role, &kManagerTuid);
    ASSERT_TRUE(key) << int(c.role);
    EXPECT_EQ(toHex(key->bytes()), c.key) << int(c.role);
    std::array<uint8_t, 32> viaAlias{};
    ASSERT_TRUE(deriveSignetRoleKey(k0.bytes(), uint8_t(c.role), viaAlias, &kManagerTuid));
    EXPECT_EQ(toHex(viaAlias), c.key);
  }
}

TEST(KeyDerivationTest, ManagerLocalKeyFollowsTheTuid) {
  const SecretKey k0 = countingKey();
  Tuid other = kManagerTuid;
  other[5] ^= 1;
  const auto local = deriveRoleKey(k0, KeyRole::ManagerLocal, &kManagerTuid);
  const auto localOther = deriveRoleKey(k0, KeyRole::ManagerLocal, &other);
  const auto global = deriveRoleKey(k0, KeyRole::ManagerGlobal);
  ASSERT_TRUE(local && localOther && global);
  EXPECT_FALSE(local->equals(*localOther));
  EXPECT_FALSE(local->equals(*global));
}

TEST(KeyDerivationTest, RoleWithoutLabelWritesNothing) {
  const SecretKey k0 = countingKey();
  std::array<uint8_t, 32> out;
  out.fill(0xA5);
  const std::array<uint8_t, 32> before = out;
  EXPECT_FALSE(deriveRoleKey(k0.bytes(), KeyRole::ManagerLocal, out, nullptr));
  EXPECT_FALSE(deriveRoleKey(k0.bytes(), KeyRole(7), out, &kManagerTuid));
  EXPECT_EQ(out, before);
  EXPECT_FALSE(deriveRoleKey(k0, KeyRole(7)));
}

TEST(KeyDerivationTest, LabelCoreReproducesRfc5869Case1FirstBlock) {
  const auto prk = fromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const auto info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(deriveKeyFromLabel(prk, info, out));
  EXPECT_EQ(toHex(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  EXPECT_FALSE(deriveKeyFromLabel(prk, {}, out));
}

TEST(KeyDerivationTest, K0FromAcceptedPassphrase) {
  std::optional<SecretKey> k0 = deriveK0FromPassphrase(asBytes("Marlix-Show#2026"));
  ASSERT_TRUE(k0);
  EXPECT_EQ(toHex(k0->bytes()), "e8b9133f5588b5e80d42b70baa3e71f9eb10637340e9cba7df4e0b4d0688a70a");
}

TEST(KeyDerivationTest, RefusedPassphraseLeavesTheOutputUntouched) {
  std::array<uint8_t, 32> out;
  out.fill(0x5A);
  const std::array<uint8_t, 32> before = out;
  for (const char* refused : {"", "short1A!", "passwordpassword", "Abcd-efgh-12"})
    EXPECT_FALSE(deriveK0FromPassphrase(asBytes(refused), out)) << refused;
  EXPECT_EQ(out, before);
}

TEST(SecretKeyTest, MoveWipesTheSource) {
  SecretKey source = countingKey();
  SecretKey moved(std::move(source));
  EXPECT_TRUE(source.isZero());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_TRUE(moved.equals(countingKey()));

  SecretKey target = *SecretKey::fromHex(std::string(64, 'f'));
  target = std::move(moved);
  EXPECT_TRUE(moved.isZero());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(target.equals(countingKey()));

  SecretKey copy = target.copy();
  target.wipe();
  EXPECT_TRUE(target.isZero());
  EXPECT_FALSE(copy.isZero());
}

TEST(SecretKeyTest, FromHexNeedsExactly64HexDigits) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  std::optional<SecretKey> key = SecretKey::fromHex(hex);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->equals(countingKey()));
  EXPECT_FALSE(SecretKey::fromHex(hex.substr(1)));
  EXPECT_FALSE(SecretKey::fromHex(hex + "0"));
  EXPECT_FALSE(SecretKey::fromHex("g" + hex.substr(1)));
}

}  // namespace
}  // namespace signet
