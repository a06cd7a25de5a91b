/*
 * Checks the rules that turn JSON members and loose text into 32-bit integers, strings and dotted
 * addresses. Most tests are tables: a loop feeds each row to the function and prints the row's
 * input when it fails. The number tables run the same input through readPlainNumber, which reports
 * bad values by throwing, and readLenientInt, which falls back to the caller's default. The
 * remaining tests cover absent members, values that are no objects, and the text helpers
 * decimalPrefix and normalizeDottedAddress.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TolvexJsonReading.h"

namespace {

using nlohmann::json;
using tolvex::decimalPrefix;
using tolvex::normalizeDottedAddress;
using tolvex::readLenientInt;
using tolvex::readPlainNumber;
using tolvex::readText;

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The member "v" of {"v": <value>}, by the plain and the lenient rule (default 77).
struct NumberCase {
  const char* value;
  std::optional<int32_t> plain;  // nothing: the plain rule throws
  int32_t lenient;
};

TEST(TolvexReadingRules, NumbersConvertToSigned32BitsByBothRules) {
  // Integers wrap instead of being clamped: 3000000000 - 4294967296 gives -1294967296, and
  // 2147483648 becomes the smallest int32_t. Strings throw by the plain rule, while the lenient
  // rule takes their leading number, so "12abc" gives 12 and "x" the default 77.
  const NumberCase cases[] = {
      {"5", 5, 5},
      {"-1", -1, -1},
      {"5.9", 5, 5},  // fraction dropped
      {"-5.9", -5, -5},
      {"0.999", 0, 0},
      {"-0.5", 0, 0},
      {"4294967296", 0, 0},  // integers keep their low 32 bits
      {"4294967297", 1, 1},
      {"3000000000", -1294967296, -1294967296},
      {"18446744073709551615", -1, -1},
      {"-9223372036854775808", 0, 0},
      {"2147483648", kInt32Min, kInt32Min},
      {"true", 1, 77},  // booleans are numbers only by the plain rule
      {"false", 0, 77},
      {"\"12abc\"", std::nullopt, 12},
      {"\" -3\"", std::nullopt, -3},
      {"\"x\"", std::nullopt, 77},
      {"null", std::nullopt, 77},
      {"[1]", std::nullopt, 77},
      {"{\"a\":1}", std::nullopt, 77},
  };
  for (const NumberCase& c : cases) {
    // The value is pasted in as raw JSON, which is why the string rows carry their own escaped
    // quotes.
    const json page = json::parse(std::string("{\"v\":") + c.value + "}");
    if (c.plain) {
      EXPECT_EQ(readPlainNumber(page, "v"), c.plain) << c.value;
    } else {
      EXPECT_THROW(readPlainNumber(page, "v"), json::type_error) << c.value;
    }
    EXPECT_EQ(readLenientInt(page, "v", 77), c.lenient) << c.value;
  }
}

// Floating-point values are truncated and then count as the integer they are, as long as a
// signed 64-bit integer can hold them; beyond that the plain rule fails naming the member and
// the lenient rule gives its default. Nothing here may cast out of range (the float-cast
// sanitizer would stop the test).
TEST(TolvexReadingRules, FloatingPointValuesBeyondTheInt64RangeAreRefusedNotCast) {
  // Truncation comes first and the low 32 bits are taken afterwards: 4294967301.5 becomes
  // 4294967301, which is 2^32 + 5, so 5 remains. Likewise -3e9 + 2^32 gives 1294967296. The lower
  // bound -2^63 is accepted because int64_t can hold it, whereas 2^63 is one too large.
  const NumberCase cases[] = {
      {"1e20", std::nullopt, 77},
      {"-1e20", std::nullopt, 77},
      {"1e300", std::nullopt, 77},
      {"-1e300", std::nullopt, 77},
      {"9223372036854775808.0", std::nullopt, 77},  // 2^63, just outside
      {"3e9", -1294967296, -1294967296},            // as the integer 3000000000
      {"-3e9", 1294967296, 1294967296},
      {"4294967301.5", 5, 5},
      {"-9223372036854775808.0", 0, 0},  // -2^63, just inside
      {"9.2e18", static_cast<int32_t>(static_cast<uint32_t>(9200000000000000000ull)),
       static_cast<int32_t>(static_cast<uint32_t>(9200000000000000000ull))},
  };
  for (const NumberCase& c : cases) {
    const json page = json::parse(std::string("{\"ptUniverse\":") + c.value + "}");
    if (c.plain) {
      EXPECT_EQ(readPlainNumber(page, "ptUniverse"), c.plain) << c.value;
    } else {
      // The exception is caught by hand because its text is checked too. ADD_FAILURE covers the
      // case where nothing is thrown, which would otherwise pass unnoticed.
      try {
        readPlainNumber(page, "ptUniverse");
        ADD_FAILURE() << c.value << " was read";
      } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("\"ptUniverse\""), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(readLenientInt(page, "ptUniverse", 77), c.lenient) << c.value;
  }
}

TEST(TolvexReadingRules, AbsentMembersAndValuesThatAreNoObjects) {
  const json object = json::parse(R"({"a":1,"t":"x"})");
  // An absent member is no error for the plain and text rules: they return nothing, and throwing
  // is kept for a value of the wrong type.
  EXPECT_EQ(readPlainNumber(object, "b"), std::nullopt);
  EXPECT_EQ(readText(object, "b"), std::nullopt);
  EXPECT_EQ(readLenientInt(object, "b", -1), -1);
  // Key matching is exact.
  EXPECT_EQ(readPlainNumber(object, "A"), std::nullopt);

  // The array row holds an object that does have "a", which shows that the lookup does not reach
  // into array elements.
  for (const char* notObject : {"7", "\"a\"", "[{\"a\":1}]", "null", "true"}) {
    const json value = json::parse(notObject);
    EXPECT_THROW(readPlainNumber(value, "a"), json::exception) << notObject;
    EXPECT_THROW(readText(value, "a"), json::exception) << notObject;
    EXPECT_EQ(readLenientInt(value, "a", -1), -1) << notObject;
  }
}

TEST(TolvexReadingRules, TextRuleTakesOnlyStrings) {
  const json page = json::parse(R"({"s":"Stage\u0001 Left","n":3,"b":true,"z":null,"o":{}})");
  EXPECT_EQ(readText(page, "s"), std::string("Stage\x01 Left"));
  for (const char* member : {"n", "b", "z", "o"}) {
    try {
      readText(page, member);
      ADD_FAILURE() << member << " was read";
    } catch (const json::type_error& e) {
      // The text stops before the type name because that differs from member to member.
      EXPECT_NE(std::string(e.what()).find("type must be string, but is "), std::string::npos);
    }
  }
  try {
    readPlainNumber(json::parse(R"({"n":"5"})"), "n");
    ADD_FAILURE();
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
  }
}

TEST(TolvexReadingRules, DecimalPrefix) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // Reading stops at the first character that is no digit, so "0x10" gives 0. One sign may follow
  // leading whitespace, but it must touch the digits. A number outside int32_t gives nothing
  // instead of wrapping: "2147483648" is refused here, although the same JSON integer wraps in
  // readPlainNumber.
  const Case cases[] = {
      {"12abc", 12},
      {" -3", -3},
      {"\t\n +7", 7},
      {"007", 7},
      {"0x10", 0},
      {"2147483647", kInt32Max},
      {"-2147483648", kInt32Min},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decimalPrefix(c.text), c.value) << '"' << c.text << '"';
}

TEST(TolvexReadingRules, NormalizeDottedAddress) {
  struct Case {
    const char* text;
    const char* normalized;
  };
  // Each part is reduced to its leading number, so "1a.2b" becomes "1.2", and one trailing dot
  // disappears. Parts are not limited to 255, and the number of parts is not checked. Where a part
  // has no usable number, as in "1..2" or "abc", the whole text comes back unchanged.
  const Case cases[] = {
      {"", ""},
      {"192.168.001.010", "192.168.1.10"},
      {"010.000.000.001", "10.0.0.1"},
      {"1.2.3.4.", "1.2.3.4"},
      {"10.0.0.256", "10.0.0.256"},
      {"abc", "abc"},
      {"1.2.", "1.2"},
      {"1..2", "1..2"},
      {".5", ".5"},
      {"0x10.1", "0.1"},
      {" 7.+8", "7.8"},
      {"239.000.000.001", "239.0.0.1"},
      {"-01.2", "-1.2"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"9999999999.1", "9999999999.1"},  // beyond 32 bits: kept as it is
      {"1a.2b", "1.2"},
      {".", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeDottedAddress(c.text), c.normalized) << '"' << c.text << '"';
  }
}

}  // namespace
