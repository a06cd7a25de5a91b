#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "CapturedLogLines.h"
#include "RdmParameterSets.h"
#include "RuntimeContainers.h"
#include "StrictParse.h"
#include "StringFunctions.h"

namespace {

using StringFunctions::parseUuid;
using StringFunctions::strToRdmUid;

TEST(Ipv4Text, FormsAndMasks) {
  EXPECT_EQ(StringFunctions::ipv4ToString(IPv4(0xC0A8010A)), "192.168.1.10");
  EXPECT_EQ(StringFunctions::ipv4ToString(IPv4(0)), "0.0.0.0");
  EXPECT_EQ(StringFunctions::parseIpv4("10.0.0.255"), IPv4(0x0A0000FF));
  EXPECT_THROW(StringFunctions::parseIpv4("10.0.0"), boost::system::system_error);

  for (const char* good : {"1.2.3.4", "255.255.255.255", "0.0.0.0"}) {
    EXPECT_TRUE(StringFunctions::isValidIpv4Address(good)) << good;
    EXPECT_EQ(StringFunctions::tryParseIpv4(good), StringFunctions::parseIpv4(good));
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1.2.3.4 "}) {
    EXPECT_FALSE(StringFunctions::isValidIpv4Address(bad)) << bad;
    EXPECT_FALSE(StringFunctions::tryParseIpv4(bad)) << bad;
  }

  const std::pair<uint8_t, const char*> masks[] = {{0, "0.0.0.0"},
                                                   {1, "128.0.0.0"},
                                                   {24, "255.255.255.0"},
                                                   {31, "255.255.255.254"},
                                                   {32, "255.255.255.255"}};
  for (auto [prefix, text] : masks)
    EXPECT_EQ(StringFunctions::ipv4ToString(StringFunctions::prefixLengthToMask(prefix)), text);

  EXPECT_EQ(IPv4::broadcastFor(IPv4(0xC0A80105), IPv4(0xFFFFFF00)), IPv4(0xC0A801FF));
  EXPECT_EQ(IPv4::compare(IPv4(0x80000000), IPv4(1)), 1);  // unsigned order
  EXPECT_EQ(StringFunctions::ipModeName(true), "dhcp");
  EXPECT_EQ(StringFunctions::ipModeName(false), "static");
}

TEST(RdmUidText, RoundTripAndRefusals) {
  EXPECT_EQ(StringFunctions::rdmUidToString(RdmUid(0x7FF0, 0x00001234)), "7ff0:1234");
  EXPECT_EQ(StringFunctions::rdmUidToString(RdmUid(0x4D43, 1)), "4d43:1");

  struct Case {
    const char* text;
    bool ok;
    RdmUid uid;
    const char* warning;
  };
  const Case cases[] = {
      {"7ff0:1234", true, RdmUid(0x7FF0, 0x1234), nullptr},
      {"0x7ff0:0x1234", true, RdmUid(0x7FF0, 0x1234), nullptr},
      {"ffff:ffffffff", true, RdmUid(0xFFFF, 0xFFFFFFFF), nullptr},
      {"7ff01234", false, {}, "strToRdmUid: missing colon separator"},
      {"7ff0:", false, {}, "strToRdmUid: empty estaMan or deviceId part"},
      {":1234", false, {}, "strToRdmUid: empty estaMan or deviceId part"},
      {"12345:1", false, {}, "strToRdmUid: invalid estaMan"},
      {"7ff0:12zz", false, {}, "strToRdmUid: invalid deviceId"},
      {"7ff0:1:2", false, {}, "strToRdmUid: invalid deviceId"},
  };
  for (const Case& c : cases) {
    mx::test::CapturedLogLines log;
    RdmUid out(1, 1);
    EXPECT_EQ(strToRdmUid(c.text, out), c.ok) << c.text;
    const auto lines = log.messages();
    if (c.ok) {
      EXPECT_EQ(out, c.uid) << c.text;
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(out, RdmUid(1, 1)) << "out must stay untouched for " << c.text;
      ASSERT_EQ(lines.size(), 1u) << c.text;
      auto record = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(record["message"], c.warning);
      EXPECT_EQ(record["metadata"]["input"], c.text);
      EXPECT_EQ(record["fn"].get<std::string>().rfind("StringFunctions::strToRdmUid@", 0), 0u);
    }
  }

  RdmUid out;
  EXPECT_THROW(strToRdmUid("zz:1", out), std::invalid_argument);
  EXPECT_THROW(strToRdmUid("1:zz", out), std::invalid_argument);
  // A 32-bit limit on every platform, not only where unsigned long is 32 bits.
  EXPECT_THROW(strToRdmUid("1:100000000", out), std::out_of_range);
}

// strtoull skips blanks and takes a second sign after the first: "- 5" would be 0xFFFFFFFB.
TEST(NumberPrefix, ADigitOfTheBaseMustFollowTheSign) {
  struct Case {
    const char* text;
    int base;
    uint32_t value;
    size_t consumed;
  };
  const Case accepted[] = {
      {"12", 10, 12, 2},          {"  12x", 10, 12, 4},
      {"-5", 10, 0xFFFFFFFBu, 2}, {"+7", 10, 7, 2},
      {"0x1f", 16, 31, 4},        {"-0x1", 16, 0xFFFFFFFFu, 4},
      {"0xg", 16, 0, 1},          {"ffffffff", 16, 0xFFFFFFFFu, 8},
      {"010", 0, 8, 3},           {"z", 36, 35, 1},
  };
  for (const Case& c : accepted) {
    size_t consumed = 99;
    EXPECT_EQ(parseUnsigned32Prefix(c.text, c.base, &consumed), c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
  const std::pair<const char*, int> refused[] = {
      {"- 5", 10},   {"+ -5", 10}, {"+-5", 10}, {"--5", 10}, {"-", 10},  {"", 10},
      {"- 0x5", 16}, {"g", 16},    {"8", 8},    {"12", 1},   {"12", 37}, {"12", -1},
  };
  for (auto [text, base] : refused) {
    size_t consumed = 99;
    EXPECT_THROW(parseUnsigned32Prefix(text, base, &consumed), std::invalid_argument)
        << text << " base " << base;
    EXPECT_EQ(consumed, 99u) << text;
  }
  EXPECT_THROW(parseUnsigned32Prefix("100000000", 16), std::out_of_range);

  RdmUid out(1, 1);
  EXPECT_THROW(strToRdmUid("7ff0:- 5", out), std::invalid_argument);
  EXPECT_THROW(strToRdmUid("- 1:5", out), std::invalid_argument);
  EXPECT_EQ(out, RdmUid(1, 1));
  EXPECT_THROW(MacAddress::fromString("- 1:2:03:04:05:06"), std::invalid_argument);
  EXPECT_THROW(MacAddress::fromString("1:2:3:4:5:- 67890"), std::invalid_argument);
}

// The address parser reads a C string; a zero byte must not end the text early.
TEST(Ipv4Text, AZeroByteIsNotPartOfAnAddress) {
  for (const std::string& text :
       {std::string("0.5.0.1\0xyz", 11), std::string("1.2.3.4\0", 8), std::string("\0", 1)}) {
    EXPECT_FALSE(StringFunctions::tryParseIpv4(text));
    EXPECT_FALSE(StringFunctions::isValidIpv4Address(text));
    EXPECT_THROW(StringFunctions::parseIpv4(text), boost::system::system_error);
  }
}

TEST(UuidText, ParseFormAndGenerate) {
  const Uuid expected = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                         0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  for (const char* text :
       {"{0123456789ABCDEF0123456789abcdef}", "01234567-89ab-cdef-0123-456789abcdef",
        "0123-4567-89ab-cdef-0123-4567-89ab-cdef"}) {
    auto parsed = parseUuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  for (const char* bad :
       {"", "{0123456789abcdef0123456789abcdef", "{}", "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg"})
    EXPECT_FALSE(parseUuid(bad)) << bad;

  EXPECT_EQ(StringFunctions::uuidToString(expected), "01234567-89ab-cdef-0123-456789abcdef");

  auto hasForm = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-'
               : !std::isxdigit(static_cast<unsigned char>(id[i])) ||
                     std::isupper(static_cast<unsigned char>(id[i])))
        return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = StringFunctions::generateUuidString();
    EXPECT_TRUE(hasForm(id)) << id;
    ASSERT_TRUE(parseUuid(id));
    EXPECT_EQ(StringFunctions::uuidToString(*parseUuid(id)), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MacText, StrictLenientAndNormalised) {
  EXPECT_EQ(StringFunctions::macToString({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
            "0A:1B:2C:3D:4E:5F");

  EXPECT_EQ(MacAddress::fromString("0a:1b:2c:3d:4e:5f").toString(), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(MacAddress::fromString("0a-1b-2c-3d-4e-5f").toString(), "0a:00:00:00:00:00");
  EXPECT_TRUE(MacAddress::fromString("0a:1b:2c:3d:4e:5").isZero());  // 16 characters
  EXPECT_TRUE(MacAddress::fromString("0a:1:2:3:4:5:6:7").isZero());  // more than six parts
  EXPECT_EQ(MacAddress::fromString("1:2:3:4:5:6789abc").toString(), "01:02:03:04:05:bc");
  EXPECT_THROW(MacAddress::fromString("zz:1b:2c:3d:4e:5f"), std::invalid_argument);

  EXPECT_EQ(normalizeMacText("0a:1b:2c:3d:4e:5f"), "0A:1B:2C:3D:4E:5F");
  for (const char* bad : {"00:00:00:00:00:00", "0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e:5f:60",
                          "0a-1b-2c-3d-4e-5f", " 0a:1b:2c:3d:4e:5", "0a:1b:2c:3d:4e:5g"})
    EXPECT_FALSE(parseMacText(bad)) << bad;
}

// Text from devices: a control byte inside a name is dropped and the rest kept, a broken
// UTF-8 sequence becomes U+FFFD, NUL still ends a fixed-width field, trailing blanks go.
TEST(SanitizeText, DropsControlBytesReplacesBrokenUtf8AndEndsAtNul) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"B\xC3\xBChne\x01S\xC3\xBC"
       "d",
       "B\xC3\xBChneS\xC3\xBC"
       "d"},
      {"Name\tRest", "NameRest"},
      {"Caf\xFF", "Caf" + fffd},
      {"Label   ", "Label"},
      {"Label\t\r\n", "Label"},
      {"  Lead and inner  spaces ", "  Lead and inner  spaces"},
      {"Caf\xC3\xA9 ok", "Caf\xC3\xA9 ok"},  // two-byte code point kept
      {"\xF0\x9F\x8E\xAD stage", "\xF0\x9F\x8E\xAD stage"},
      {"A\xC0\x80z", "A" + fffd + "z"},          // overlong NUL
      {"B\xED\xA0\x80z", "B" + fffd + "z"},      // surrogate
      {"C\xF4\x90\x80\x80z", "C" + fffd + "z"},  // above U+10FFFF
      {"D\xE2\x82z", "D" + fffd + "z"},          // cut sequence
      {"\x80\x80x", fffd + fffd + "x"},          // stray continuation bytes
      {std::string("E\x7F"
                   "F"),
       "EF"},  // DEL
      {std::string("Zero\0tail", 9), "Zero"},
      {std::string("\0tail", 5), ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(StringFunctions::sanitizeText(input), expected) << input;
}

TEST(SmallRoutines, JsonValueJoinLowerCrc) {
  using nlohmann::json;
  EXPECT_EQ(StringFunctions::jsonValueToString(json("text")), "text");
  EXPECT_EQ(StringFunctions::jsonValueToString(json(true)), "true");
  EXPECT_EQ(StringFunctions::jsonValueToString(json(-7)), "-7");
  EXPECT_EQ(StringFunctions::jsonValueToString(json(4294967296ull)), "0");
  EXPECT_EQ(StringFunctions::jsonValueToString(json(1.5)), "");
  EXPECT_EQ(StringFunctions::jsonValueToString(json(nullptr)), "");
  EXPECT_EQ(StringFunctions::jsonValueToString(json::parse(R"({"a": 1})")), R"({"a":1})");
  EXPECT_EQ(StringFunctions::jsonValueToString(json::parse(R"(["\u00e9"])")), "[\"\xC3\xA9\"]");

  EXPECT_EQ(StringFunctions::joinStrings({}, ", "), "");
  EXPECT_EQ(StringFunctions::joinStrings({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(StringFunctions::toLower("MiXeD 12"), "mixed 12");

  EXPECT_EQ(computeCrc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(computeCrc32(""), 0u);
}

struct Handler {
  int id;
};

TEST(FindHandlerByKey, BinarySearchOnSortedTable) {
  Handler a{1}, b{2}, c{3};
  const HandlerTableEntry<Handler> table[] = {{0x10, &a}, {0x20, &b}, {0x8000, &c}};
  std::span<const HandlerTableEntry<Handler>> span(table);
  EXPECT_EQ(findHandlerByKey(span, 0x10), &a);
  EXPECT_EQ(findHandlerByKey(span, 0x20), &b);
  EXPECT_EQ(findHandlerByKey(span, 0x8000), &c);
  for (uint32_t missing : {0u, 0x11u, 0x7FFFu, 0xFFFFFFFFu})
    EXPECT_EQ(findHandlerByKey(span, missing), nullptr) << missing;
  EXPECT_EQ(findHandlerByKey(std::span<const HandlerTableEntry<Handler>>(), 0x10), nullptr);
}

}  // namespace

namespace {

// Handlers that hold their own key, like the LLRP vectors and the sACN vector pairs.
struct KeyedHandler {
  uint32_t ownKey;
  uint32_t key() const { return ownKey; }
};

TEST(HandlerTables, BuiltFromTheirHandlersAndSorted) {
  KeyedHandler rdmCommand{3}, probeRequest{1}, probeReply{2};
  const auto llrp = makeHandlerTable<KeyedHandler, 3>({&rdmCommand, &probeRequest, &probeReply});
  std::span<const HandlerTableEntry<KeyedHandler>> llrpSpan(llrp);
  EXPECT_EQ(findHandlerByKey(llrpSpan, 1), &probeRequest);
  EXPECT_EQ(findHandlerByKey(llrpSpan, 2), &probeReply);
  EXPECT_EQ(findHandlerByKey(llrpSpan, 3), &rdmCommand);
  EXPECT_EQ(findHandlerByKey(llrpSpan, 0), nullptr);
  EXPECT_EQ(findHandlerByKey(llrpSpan, 4), nullptr);

  // sACN: root vector * 65536 + framing vector.
  KeyedHandler sync{8 * 65536 + 1}, data{4 * 65536 + 2};
  const auto sacn = makeHandlerTable<KeyedHandler, 2>({&sync, &data});
  std::span<const HandlerTableEntry<KeyedHandler>> sacnSpan(sacn);
  EXPECT_EQ(findHandlerByKey(sacnSpan, 0x00040002), &data);
  EXPECT_EQ(findHandlerByKey(sacnSpan, 0x00080001), &sync);
  EXPECT_EQ(findHandlerByKey(sacnSpan, 0x00040001), nullptr);
}

TEST(StartupObjects, ParameterSetsAndRuntimeContainers) {
  EXPECT_TRUE(rdm::kIdentityParameterIds.contains(rdm::DEVICE_LABEL));
  EXPECT_TRUE(rdm::kIdentityParameterIds.contains(rdm::DEVICE_INFO));
  EXPECT_FALSE(rdm::kIdentityParameterIds.contains(rdm::LIST_INTERFACES));
  EXPECT_EQ(rdm::kIdentityParameterIds.size(), 4u);
  EXPECT_TRUE(rdm::kInterfaceParameterIds.contains(rdm::LIST_INTERFACES));
  EXPECT_EQ(rdm::kInterfaceParameterIds.size(), 2u);

  EXPECT_EQ(kMebibyte, 1048576.0);
}

// The runtime containers are empty when the process starts: checked before any test can
// have filled them.
class RuntimeContainersStartEmpty : public ::testing::Environment {
 public:
  void SetUp() override {
    EXPECT_TRUE(lastUploadDigests().with([](auto& cache) { return cache.empty(); }));
    EXPECT_TRUE(systemMetadata().with([](auto& values) { return values.empty(); }));
  }
};
[[maybe_unused]] ::testing::Environment* const runtimeContainersStartEmpty =
    ::testing::AddGlobalTestEnvironment(new RuntimeContainersStartEmpty);

}  // namespace

namespace {

struct DeviceView {
  std::vector<std::pair<std::string, std::string>> writes;
  void setLastPolled(const std::string& text) { writes.emplace_back("lastPolled", text); }
  void setLastSeen(const std::string& text) { writes.emplace_back("lastSeen", text); }
};

TEST(SetDeviceSeenAt, WritesPolledThenSeenAsUtcText) {
  auto view = std::make_shared<DeviceView>();
  setDeviceSeenAt(view, std::chrono::system_clock::time_point(std::chrono::milliseconds(1900)));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"lastPolled", "1970-01-01T00:00:01Z"}, {"lastSeen", "1970-01-01T00:00:01Z"}};
  EXPECT_EQ(view->writes, expected);
}

}  // namespace
