#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "HexBytes.h"
#include "ModelSchemaChecks.h"
#include "ServerModelSchemas.h"

namespace mx::test::model {
namespace {

// Bodies that carry secrets or come from clients are read only: nothing can write them back.
template <class T>
constexpr bool kReadOnly = !std::is_constructible_v<json, const T&> && !Writable<T> && Readable<T>;
template <class T>
concept Streamable = requires(std::ostream& out, const T& record) {
  out << record;
};
static_assert(!Streamable<api::OfflineAccountRegistration>);
static_assert(!Streamable<api::OfflineLoginRequest>);
static_assert(!Streamable<api::OfflineResumeRequest>);
static_assert(kReadOnly<api::OfflineAccountRegistration>);
static_assert(kReadOnly<api::OfflineLoginRequest>);
static_assert(kReadOnly<api::OfflineResumeRequest>);
static_assert(kReadOnly<api::CreateDeviceGroup>);
static_assert(kReadOnly<api::UpdateDeviceGroup>);
static_assert(kReadOnly<api::EditDeviceOrder>);
static_assert(kReadOnly<api::FasterDiscoveryRequest>);
static_assert(kReadOnly<api::NetworkInterfaceSetEnabledRequest>);
static_assert(kReadOnly<api::FirmwareUpdateBatchStartRequest>);
// The batch result's records are plain.
static_assert(!std::has_virtual_destructor_v<api::FirmwareUpdateBatchResult>);
static_assert(!std::has_virtual_destructor_v<api::FirmwareBatchAcceptance>);
static_assert(!std::has_virtual_destructor_v<api::FirmwareBatchRejection>);

template <class T>
json written(const T& record) {
  json j;
  to_json(j, record);
  return j;
}

// The reader's error text after "[json.exception.<kind>.<n>] " (empty when it read), and the
// record as its getters and flags show it afterwards, a failed read included.
struct Partly {
  std::string error;
  json shown;
};

template <class T>
Partly readPartly(const json& input) {
  T record;
  Partly result;
  try {
    from_json(input, record);
  } catch (const json::exception& e) {
    const std::string what = e.what();
    result.error = what.substr(what.find("] ") + 2);
  } catch (const std::invalid_argument& e) {
    result.error = e.what();
  }
  result.shown = Members<T>::observe(record);
  return result;
}

TEST(ServerModelSchema, EveryServerRecordKeepsItsTable) {
  for (const Binding& binding : serverModelBindings()) {
    checkRecord(binding);
    checkReadOrder(binding);
  }
}

TEST(ServerModelSchema, ReaderCases) {
  struct Case {
    const char* what;
    std::function<Partly(const json&)> read;
    json input;
    std::string error;  // empty: read
    json shown;
  };
  const auto registration = readPartly<api::OfflineAccountRegistration>;
  const auto signIn = readPartly<api::OfflineLoginRequest>;
  const auto resume = readPartly<api::OfflineResumeRequest>;
  const auto sessionUser = readPartly<api::SessionUserUpdate>;
  const auto create = readPartly<api::CreateDeviceGroup>;
  const auto update = readPartly<api::UpdateDeviceGroup>;
  const auto discovery = readPartly<api::FasterDiscoveryRequest>;
  const auto enable = readPartly<api::NetworkInterfaceSetEnabledRequest>;
  const auto order = readPartly<api::EditDeviceOrder>;
  const auto batch = readPartly<api::FirmwareUpdateBatchStartRequest>;
  const json chainWithoutIds = {{"artnetDeviceId", "a"}, {"portIndex", 1}};
  const Case cases[] = {
      {"registration without a password",
       registration,
       {{"registrationProof", "p"}},
       "",
       {{"registrationProof", "p"}}},
      {"registration with an empty password",
       registration,
       {{"registrationProof", "p"}, {"password", ""}},
       "",
       {{"registrationProof", "p"}, {"password", ""}}},
      {"registration without a proof",
       registration,
       {{"password", "pw"}},
       "key 'registrationProof' not found",
       {{"registrationProof", ""}}},
      {"sign-in without a password",
       signIn,
       {{"email", "a@b.c"}},
       "key 'password' not found",
       {{"email", "a@b.c"}, {"password", ""}}},
      {"resume with a numeric ticket",
       resume,
       {{"offlineTicket", 5}},
       "type must be string, but is number",
       {{"offlineTicket", ""}}},
      {"guest as text",
       sessionUser,
       {{"id", "u"}, {"guest", "true"}},
       "type must be boolean, but is string",
       {{"id", "u"}}},
      {"guest false", sessionUser, {{"guest", false}}, "", {{"guest", false}}},
      // Neither clears the session user: only an update, or the empty object, may.
      {"session user from a text", sessionUser, "x",
       "The session-user update must be a JSON object, not string", json::object()},
      {"session user from an array", sessionUser, json::array({1}),
       "The session-user update must be a JSON object, not array", json::object()},
      {"session user naming no member",
       sessionUser,
       {{"user", {{"id", "u1"}}}},
       "The session-user update names none of id, email, name or guest",
       json::object()},
      {"session user cleared", sessionUser, json::object(), "", json::object()},
      {"session user with an extra member",
       sessionUser,
       {{"id", "u1"}, {"team", "A"}},
       "",
       {{"id", "u1"}}},
      {"session user from null", sessionUser, nullptr,
       "The session-user update must be a JSON object, not null", json::object()},
      {"new group with a colour and no name",
       create,
       {{"color", "#00ff00"}},
       "key 'name' not found",
       {{"name", ""}}},
      {"group update {}", update, json::object(), "", json::object()},
      {"group update with an empty member list",
       update,
       {{"deviceIds", json::array()}},
       "",
       {{"deviceIds", json::array()}}},
      {"group members as text",
       update,
       {{"deviceIds", "a"}},
       "type must be array, but is string",
       json::object()},
      {"group members with a number",
       update,
       {{"name", "n"}, {"deviceIds", json::array({"a", 1})}, {"color", "#000000"}},
       "type must be string, but is number",
       {{"name", "n"}}},
      {"discovery clearing devices",
       discovery,
       {{"clearDevices", true}},
       "",
       {{"clearDevices", true}}},
      {"enabled as text",
       enable,
       {{"enabled", "true"}},
       "type must be boolean, but is string",
       {{"enabled", false}}},
      {"order data as an object",
       order,
       {{"data", json::object()}},
       "type must be array, but is object",
       {{"data", json::array()}}},
      {"order chain without its device ids",
       order,
       {{"data", json::array({chainWithoutIds})}},
       "key 'rdmDeviceIds' not found",
       {{"data", json::array()}}},
      {"batch of none", batch, {{"deviceIds", json::array()}}, "", {{"deviceIds", json::array()}}},
      {"batch without device ids",
       batch,
       {{"onlyIfOutdated", true}},
       "key 'deviceIds' not found",
       {{"deviceIds", json::array()}}},
      {"batch with a numeric flag",
       batch,
       {{"deviceIds", json::array({"a", "b"})}, {"onlyIfOutdated", 1}},
       "type must be boolean, but is number",
       {{"deviceIds", json::array({"a", "b"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Partly result = c.read(c.input);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.shown.dump(), c.shown.dump());
  }

  // The getters give the defaults of members left unset.
  api::FasterDiscoveryRequest request;
  from_json(json{{"clearDevices", true}}, request);
  EXPECT_FALSE(request.includePassiveProtocolsIsSet());
  EXPECT_FALSE(request.getIncludePassiveProtocols());
  EXPECT_TRUE(request.getClearDevices());
}

TEST(ServerModelSchema, AccountReaderErrorsNeverCarryAMembersValue) {
  const std::string secret = "s3cret-value";
  const std::vector<json> values = {json::array({secret}), json{{secret, secret}}, 7, nullptr};
  const std::vector<std::pair<std::function<Partly(const json&)>, json>> bodies = {
      {readPartly<api::OfflineAccountRegistration>,
       {{"registrationProof", secret}, {"password", secret}}},
      {readPartly<api::OfflineLoginRequest>, {{"email", secret}, {"password", secret}}},
      {readPartly<api::OfflineResumeRequest>, {{"offlineTicket", secret}}},
  };
  for (const auto& [read, full] : bodies) {
    for (const auto& [key, unused] : full.items()) {
      for (const json& value : values) {
        json input = full;
        input[key] = value;
        const Partly result = read(input);
        EXPECT_FALSE(result.error.empty()) << input.dump();
        EXPECT_EQ(result.error.find(secret), std::string::npos) << result.error;
      }
    }
  }
}

TEST(ServerModelSchema, DefaultAndFilledReplies) {
  const std::string empty7 =
      R"({"email":"","message":"","offlineExpiresAt":"","offlineTicket":"","status":"",)"
      R"("ticketExpiresAt":"","uid":""})";
  EXPECT_EQ(written(api::OfflineAccountRegistrationResponse{}).dump(), empty7);

  api::OfflineSessionResponse session;
  EXPECT_EQ(written(session).size(), 7u);
  EXPECT_FALSE(written(session).contains("name"));
  session.setName("");
  EXPECT_EQ(written(session).size(), 8u);
  EXPECT_EQ(written(session)["name"], "");

  EXPECT_EQ(written(api::ServerAuthState{}).dump(),
            R"({"hasOfflineAccount":false,"offlinePasswordAvailable":false,)"
            R"("singleUserLockHeld":false,"userAccountsEnabled":false})");

  api::SessionUserUpdate user;
  EXPECT_EQ(written(user).dump(), "{}");
  from_json(json{{"guest", false}}, user);
  EXPECT_TRUE(user.guestIsSet());
  EXPECT_EQ(written(user).dump(), R"({"guest":false})");

  api::FirmwareUpdateBatchResult result;
  EXPECT_EQ(written(result).dump(),
            R"({"accepted":[],"batchId":"","rejected":[],"skipped":[],"totalRequested":0})");

  auto acceptance = [](std::string device, std::string request) {
    api::FirmwareBatchAcceptance item;
    item.setDeviceId(std::move(device));
    item.setRequestId(std::move(request));
    return item;
  };
  auto rejection = [](std::string device, std::string reason) {
    api::FirmwareBatchRejection item;
    item.setDeviceId(std::move(device));
    item.setReason(reason);
    item.setMessage(reason + " message");
    return item;
  };
  result.setBatchId("b1");
  result.setTotalRequested(5);
  result.setAccepted({acceptance("z", "r1"), acceptance("a", "r2")});
  result.setSkipped({rejection("m", "current")});
  result.setRejected({rejection("y", "offline"), rejection("b", "paused")});
  EXPECT_EQ(written(result).dump(),
            R"({"accepted":[{"deviceId":"z","requestId":"r1"},{"deviceId":"a","requestId":"r2"}],)"
            R"("batchId":"b1",)"
            R"("rejected":[{"deviceId":"y","message":"offline message","reason":"offline"},)"
            R"({"deviceId":"b","message":"paused message","reason":"paused"}],)"
            R"("skipped":[{"deviceId":"m","message":"current message","reason":"current"}],)"
            R"("totalRequested":5})");
}

// ---- hexadecimal keys ----

using Bytes = std::vector<std::uint8_t>;

TEST(HexBytes, KeysAcceptedAndRefused) {
  const std::string digits32 = "00112233445566778899aAbBcCdDeEfF";
  const Bytes bytes16 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const std::vector<Case> cases = {
      {"", Bytes{}},
      {" \t\r\n-:_", Bytes{}},
      {digits32, bytes16},
      {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\n", bytes16},
      {digits32 + "0", std::nullopt},
      {digits32 + "00", std::nullopt},
      {digits32 + "-0-0-", std::nullopt},
      {"0-a", Bytes{10}},
      {"aB", Bytes{171}},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {"0x00", std::nullopt},
      {"0\va", std::nullopt},
      {"\xC2\xA0"
       "0a",
       std::nullopt},
      {"0a\xC2\xA0", std::nullopt},
      {std::string("0\0a", 3), std::nullopt},
      {std::string("0a\0", 3), std::nullopt},
      {"0a\f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.text).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(org::openapitools::server::model::parseHexBytes(c.text), c.bytes);
  }

  // Each separator at each place of a two-byte key, between the digits of a byte too.
  for (const char separator : std::string(" \t\r\n-:_")) {
    for (size_t at = 0; at <= 4; ++at) {
      std::string text = "0a1F";
      text.insert(at, 1, separator);
      SCOPED_TRACE(json(text).dump());
      EXPECT_EQ(org::openapitools::server::model::parseHexBytes(text), (Bytes{0x0a, 0x1f}));
    }
  }
}

}  // namespace
}  // namespace mx::test::model
