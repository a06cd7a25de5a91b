#pragma once

// What every API model record shares: its members with their is-set flags and accessors,
// enumeration wrappers, and the JSON reading and writing rules.
//
// A record lists its members once, in record order, as a member list macro:
//
//   #define MX_PORT_MEMBERS(required, optional)
//     required(int32_t, Index, index)
//     optional(std::string, PortName, portName)
//
// (one member a line, each line but the last ending in a backslash).
//
// The class body expands it with MX_MODEL_RECORD(Port, MX_PORT_MEMBERS): getIndex/setIndex,
// and for an optional member also portNameIsSet/unsetPortName; setting marks it set. The
// record's .cpp defines its reader and writer with MX_MODEL_JSON (required keys first, then
// the optional ones) or MX_MODEL_JSON_IN_ORDER (one pass in record order); the JSON key is the
// member's lower-camel name. A record the system only sends has a writer alone
// (MX_MODEL_WRITTEN_RECORD, MX_MODEL_WRITER); a request body has a reader alone
// (MX_MODEL_READ_RECORD, MX_MODEL_READER). A request part that has exactly the keys of a state
// record is that record's twin (MX_MODEL_TWIN) and shares its reader and writer.
//
// Reading: a required key is taken with a strict lookup (missing: "key 'x' not found"; not an
// object: "cannot use at() with ..."), an optional key only when present, and then its flag is
// set. A present null fails like any value of the wrong kind, except where a record whose keys
// are all optional is read from it: such a record reads anything that is not an object as
// nothing set. 32-bit integers come from any number (a fraction cut toward zero) or a boolean,
// 64-bit integers from numbers only; a number outside the member's range is refused, never
// wrapped ("number out of range for a 32-bit integer: 10000000000.0" for 1e10). Doubles take
// numbers only; a list must be an array and replaces the member (a failed list read leaves it
// as it was). The first failing key ends the read; members read before it keep their new
// values. Readers throw only nlohmann::json::exception or std::invalid_argument (enumeration
// texts) and catch nothing; what() is the text an error reply carries. Models never log.
//
// Writing: every required key, each optional key whose flag is set, and an optional list or
// map also when it is not empty. nlohmann::json keeps keys sorted.
//
// The templates below are written over the JSON type so that this header needs only
// json_fwd.hpp; they are instantiated in .cpp files that include nlohmann/json.hpp. Records'
// JSON functions are defined a group per .cpp (DeviceModelJson.cpp, TolvexModelJson.cpp), so
// that nlohmann/json.hpp is compiled a few times rather than once per record.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace org::openapitools::server::model {

// A map from text to JSON values (the device's RDM device map). A copy shares nothing.
class JsonMap {
 public:
  using Map = std::map<std::string, nlohmann::json>;

  JsonMap();
  explicit JsonMap(Map entries);
  JsonMap(const JsonMap& other);
  JsonMap(JsonMap&& other) noexcept;
  JsonMap& operator=(const JsonMap& other);
  JsonMap& operator=(JsonMap&& other) noexcept;
  ~JsonMap();

  const Map& entries() const;
  Map& entries();
  bool empty() const;
  size_t size() const;

  friend bool operator==(const JsonMap& a, const JsonMap& b);

 private:
  std::unique_ptr<Map> entries_;  // null while empty
};

namespace support {

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

// Lists and maps are written when they hold something, whatever their flag says.
template <class T>
bool holdsEntries(const T& value) {
  if constexpr (IsList<T>::value || std::is_same_v<T, JsonMap>) {
    return !value.empty();
  } else {
    (void)value;
    return false;
  }
}

template <class Json>
[[noreturn]] void throwTypeError(const Json& j, std::string_view expected) {
  throw Json::type_error::create(
      302, "type must be " + std::string(expected) + ", but is " + j.type_name(), &j);
}

template <class Json>
[[noreturn]] void throwOutOfIntegerRange(const Json& j, int bits) {
  throw Json::out_of_range::create(
      406, "number out of range for a " + std::to_string(bits) + "-bit integer: " + j.dump(), &j);
}

// A signed integer member from a JSON number: a fraction is cut toward zero, and a number that
// then lies outside the member's range is refused, never wrapped or cast (a cast of a double out
// of range is undefined).
template <class Int, class Json>
Int readInteger(const Json& j) {
  static_assert(std::is_signed_v<Int> && std::is_integral_v<Int>);
  constexpr int bits = std::numeric_limits<Int>::digits + 1;
  constexpr int64_t low = std::numeric_limits<Int>::min();
  constexpr int64_t high = std::numeric_limits<Int>::max();
  using Kind = typename Json::value_t;
  switch (j.type()) {
    case Kind::number_integer: {
      const int64_t value = j.template get<int64_t>();
      if (value < low || value > high) throwOutOfIntegerRange(j, bits);
      return static_cast<Int>(value);
    }
    case Kind::number_unsigned: {
      const uint64_t value = j.template get<uint64_t>();
      if (value > static_cast<uint64_t>(high)) throwOutOfIntegerRange(j, bits);
      return static_cast<Int>(value);
    }
    case Kind::number_float: {
      // The range is [-2^(bits-1), 2^(bits-1)); both ends are exact doubles. NaN fails too.
      const double value = std::trunc(j.template get<double>());
      const double limit = -static_cast<double>(low);
      if (!(value >= -limit && value < limit)) throwOutOfIntegerRange(j, bits);
      return static_cast<Int>(value);
    }
    default:
      throwTypeError(j, "number");
  }
}

// 32-bit members also take true and false, as 1 and 0.
template <class Json>
int32_t readInt32(const Json& j) {
  if (j.is_boolean()) return j.template get<bool>() ? 1 : 0;
  return readInteger<int32_t>(j);
}

template <class Json>
double readDouble(const Json& j) {
  if (!j.is_number()) throwTypeError(j, "number");
  return j.template get<double>();
}

template <class Json, class T>
void readValue(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    out = j.template get<T>();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    out = readInt32(j);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = readInteger<int64_t>(j);
  } else if constexpr (std::is_same_v<T, double>) {
    out = readDouble(j);
  } else if constexpr (IsList<T>::value) {
    if (!j.is_array()) throwTypeError(j, "array");
    T list;
    list.reserve(j.size());
    for (const Json& element : j) {
      readValue(element, list.emplace_back());
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    out = JsonMap(j.template get<JsonMap::Map>());
  } else {
    from_json(j, out);
  }
}

template <class Json, class T>
void writeValue(Json& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, double>) {
    out = value;
  } else if constexpr (IsList<T>::value) {
    out = Json::array();
    for (const auto& element : value) {
      Json written;
      writeValue(written, element);
      out.push_back(std::move(written));
    }
  } else if constexpr (std::is_same_v<T, JsonMap>) {
    out = Json::object();
    for (const auto& [key, entry] : value.entries()) out[key] = entry;
  } else {
    to_json(out, value);
  }
}

// Members that count something (a DMX address, a port index) take whole numbers only: the
// readers above would cut 1.5 to 1 or take true as 1, so such a value is refused by name.
template <class Json>
void requireWholeNumbers(const Json& j, std::initializer_list<const char*> keys) {
  if (!j.is_object()) return;
  for (const char* key : keys) {
    const auto found = j.find(key);
    if (found == j.end()) continue;
    bool whole = !found->is_boolean();
    if (found->is_number_float()) {
      const double value = found->template get<double>();
      whole = std::isfinite(value) && std::trunc(value) == value;
    }
    // Other kinds keep the library's type error.
    if (!whole) throw std::invalid_argument(std::string(key) + " must be a whole number");
  }
}

template <class Json, class T>
void readRequired(const Json& j, const char* key, T& member) {
  readValue(j.at(key), member);
}

// True when the key was there and read.
template <class Json, class T>
bool readOptional(const Json& j, const char* key, T& member) {
  const auto found = j.find(key);
  if (found == j.end()) return false;
  readValue(*found, member);
  return true;
}

// The index of `text` in `texts`; any other text is refused with the generated models' words.
// A strict enumeration refuses the invalid value's own text too.
template <class Json, size_t N>
size_t readEnumeration(const Json& j, const std::string_view (&texts)[N], std::string_view enumName,
                       bool strict = false) {
  const std::string text = j.template get<std::string>();
  for (size_t index = strict ? 1 : 0; index < N; ++index) {
    if (texts[index] == text) return index;
  }
  throw std::invalid_argument("Unexpected value " + text + " in json" +
                              " cannot be converted to enum of type" + " " + std::string(enumName));
}

// Value 0 and anything outside the table are written as the invalid value's text.
template <size_t N>
std::string_view enumerationText(const std::string_view (&texts)[N], int value) {
  return value > 0 && static_cast<size_t>(value) < N ? texts[value] : texts[0];
}

}  // namespace support
}  // namespace org::openapitools::server::model

// ---- members ----

#define MX_MODEL_REQUIRED_ACCESSORS(Type, Name, name) \
  Type get##Name() const { return m_##Name; }         \
  void set##Name(Type value) { m_##Name = std::move(value); }

#define MX_MODEL_OPTIONAL_ACCESSORS(Type, Name, name)  \
  Type get##Name() const { return m_##Name; }          \
  void set##Name(Type value) {                         \
    m_##Name = std::move(value);                       \
    m_##Name##IsSet = true;                            \
  }                                                    \
  bool name##IsSet() const { return m_##Name##IsSet; } \
  void unset##Name() { m_##Name##IsSet = false; }

#define MX_MODEL_REQUIRED_STORAGE(Type, Name, name) Type m_##Name{};
#define MX_MODEL_OPTIONAL_STORAGE(Type, Name, name) \
  Type m_##Name{};                                  \
  bool m_##Name##IsSet = false;

// The common part of a record's class body: copy and move, the virtual destructor (its only
// virtual operation), accessors, equality and storage. The class declares its own default
// constructor.
#define MX_MODEL_RECORD_BODY(Class, MEMBERS)                        \
 public:                                                            \
  Class(const Class&) = default;                                    \
  Class(Class&&) = default;                                         \
  Class& operator=(const Class&) = default;                         \
  Class& operator=(Class&&) = default;                              \
  virtual ~Class() = default;                                       \
  MEMBERS(MX_MODEL_REQUIRED_ACCESSORS, MX_MODEL_OPTIONAL_ACCESSORS) \
  bool operator==(const Class&) const = default;                    \
                                                                    \
 private:                                                           \
  MEMBERS(MX_MODEL_REQUIRED_STORAGE, MX_MODEL_OPTIONAL_STORAGE)

// A record with a reader and a writer.
#define MX_MODEL_RECORD(Class, MEMBERS)                          \
  MX_MODEL_RECORD_BODY(Class, MEMBERS)                           \
  friend void to_json(nlohmann::json& j, const Class& record);   \
  friend void from_json(const nlohmann::json& j, Class& record); \
                                                                 \
 public:

// A record the system only sends: a writer, no reader.
#define MX_MODEL_WRITTEN_RECORD(Class, MEMBERS)                \
  MX_MODEL_RECORD_BODY(Class, MEMBERS)                         \
  friend void to_json(nlohmann::json& j, const Class& record); \
                                                               \
 public:

// A request body: a reader, no writer.
#define MX_MODEL_READ_RECORD(Class, MEMBERS)                     \
  MX_MODEL_RECORD_BODY(Class, MEMBERS)                           \
  friend void from_json(const nlohmann::json& j, Class& record); \
                                                                 \
 public:

// A plain reply record: only required members, no virtual operations, a writer alone.
#define MX_MODEL_PLAIN_WRITTEN_RECORD(Class, MEMBERS)          \
 public:                                                       \
  MEMBERS(MX_MODEL_REQUIRED_ACCESSORS, MX_MODEL_SKIP)          \
  bool operator==(const Class&) const = default;               \
  friend void to_json(nlohmann::json& j, const Class& record); \
                                                               \
 private:                                                      \
  MEMBERS(MX_MODEL_REQUIRED_STORAGE, MX_MODEL_SKIP)            \
                                                               \
 public:

// A request part with exactly the keys, member types and optionality of the state record
// `State`: the same record under its own name, read and written by the state's functions.
#define MX_MODEL_TWIN(Twin, State) \
  class Twin final : public State {};

// ---- reading and writing, expanded in a record's .cpp ----

#define MX_MODEL_SKIP(Type, Name, name)
#define MX_MODEL_READ_REQUIRED(Type, Name, name) \
  ::org::openapitools::server::model::support::readRequired(j, #name, record.m_##Name);
#define MX_MODEL_READ_OPTIONAL(Type, Name, name)                                            \
  if (::org::openapitools::server::model::support::readOptional(j, #name, record.m_##Name)) \
    record.m_##Name##IsSet = true;
#define MX_MODEL_WRITE_REQUIRED(Type, Name, name) \
  ::org::openapitools::server::model::support::writeValue(j[#name], record.m_##Name);
#define MX_MODEL_WRITE_OPTIONAL(Type, Name, name)                                 \
  if (record.m_##Name##IsSet ||                                                   \
      ::org::openapitools::server::model::support::holdsEntries(record.m_##Name)) \
    ::org::openapitools::server::model::support::writeValue(j[#name], record.m_##Name);

#define MX_MODEL_WRITER(Class, MEMBERS)                       \
  void to_json(nlohmann::json& j, const Class& record) {      \
    j = nlohmann::json::object();                             \
    MEMBERS(MX_MODEL_WRITE_REQUIRED, MX_MODEL_WRITE_OPTIONAL) \
  }

// Reader taking the required keys first, then the optional ones, each group in record order.
#define MX_MODEL_READER(Class, MEMBERS)                    \
  void from_json(const nlohmann::json& j, Class& record) { \
    MEMBERS(MX_MODEL_READ_REQUIRED, MX_MODEL_SKIP)         \
    MEMBERS(MX_MODEL_SKIP, MX_MODEL_READ_OPTIONAL)         \
  }

// Reader taking every key in record order.
#define MX_MODEL_READER_IN_ORDER(Class, MEMBERS)            \
  void from_json(const nlohmann::json& j, Class& record) {  \
    MEMBERS(MX_MODEL_READ_REQUIRED, MX_MODEL_READ_OPTIONAL) \
  }

#define MX_MODEL_JSON(Class, MEMBERS) \
  MX_MODEL_READER(Class, MEMBERS)     \
  MX_MODEL_WRITER(Class, MEMBERS)

#define MX_MODEL_JSON_IN_ORDER(Class, MEMBERS) \
  MX_MODEL_READER_IN_ORDER(Class, MEMBERS)     \
  MX_MODEL_WRITER(Class, MEMBERS)

// ---- enumerations ----
//
//   #define MX_NODE_TYPE_VALUES(value) value(Controller) value(ExternalController)
//   MX_MODEL_ENUMERATION(NodeType, MX_NODE_TYPE_VALUES)
//
// declares NodeType with NodeType::eNodeType (INVALID_VALUE_OPENAPI_GENERATED = 0, then the
// values in order), getValue/setValue and its JSON functions; the JSON text of a value is its
// name. Where the texts are not C++ names, MX_MODEL_ENUMERATION_TEXTS takes value(NAME, "text")
// lines. The .cpp defines the functions with MX_MODEL_ENUMERATION_JSON(NodeType). An enumeration
// the system only sends (MX_MODEL_WRITTEN_ENUMERATION_TEXTS) has its writer alone
// (MX_MODEL_ENUMERATION_WRITER).

#define MX_MODEL_ENUM_VALUE(value) value,
#define MX_MODEL_ENUM_TEXT(value) #value,
#define MX_MODEL_ENUM_NAMED_VALUE(value, text) value,
#define MX_MODEL_ENUM_NAMED_TEXT(value, text) text,

#define MX_MODEL_ENUMERATION(Class, VALUES)                                         \
  MX_MODEL_ENUMERATION_TYPE(Class, VALUES, MX_MODEL_ENUM_VALUE, MX_MODEL_ENUM_TEXT) \
  MX_MODEL_ENUMERATION_DECLARATIONS(Class)

#define MX_MODEL_ENUMERATION_TEXTS(Class, VALUES)                                               \
  MX_MODEL_ENUMERATION_TYPE(Class, VALUES, MX_MODEL_ENUM_NAMED_VALUE, MX_MODEL_ENUM_NAMED_TEXT) \
  MX_MODEL_ENUMERATION_DECLARATIONS(Class)

// An enumeration the system only sends: a writer, no reader.
#define MX_MODEL_WRITTEN_ENUMERATION_TEXTS(Class, VALUES)                                       \
  MX_MODEL_ENUMERATION_TYPE(Class, VALUES, MX_MODEL_ENUM_NAMED_VALUE, MX_MODEL_ENUM_NAMED_TEXT) \
  void to_json(nlohmann::json& j, const Class& value);

#define MX_MODEL_ENUMERATION_DECLARATIONS(Class)       \
  void to_json(nlohmann::json& j, const Class& value); \
  void from_json(const nlohmann::json& j, Class& value);

#define MX_MODEL_ENUMERATION_TYPE(Class, VALUES, VALUE, TEXT)                        \
  class Class {                                                                      \
   public:                                                                           \
    enum class e##Class{INVALID_VALUE_OPENAPI_GENERATED = 0, VALUES(VALUE)};         \
    static constexpr std::string_view kTexts[] = {"INVALID_VALUE_OPENAPI_GENERATED", \
                                                  VALUES(TEXT)};                     \
    static constexpr std::string_view kEnumName = #Class "::e" #Class;               \
                                                                                     \
    Class() = default;                                                               \
    Class(e##Class value) : m_value(value) {}                                        \
    Class(const Class&) = default;                                                   \
    Class(Class&&) = default;                                                        \
    Class& operator=(const Class&) = default;                                        \
    Class& operator=(Class&&) = default;                                             \
    virtual ~Class() = default;                                                      \
                                                                                     \
    e##Class getValue() const { return m_value; }                                    \
    void setValue(e##Class value) { m_value = value; }                               \
    bool operator==(const Class&) const = default;                                   \
                                                                                     \
   private:                                                                          \
    e##Class m_value = e##Class::INVALID_VALUE_OPENAPI_GENERATED;                    \
  };

#define MX_MODEL_ENUMERATION_WRITER(Class)                            \
  void to_json(nlohmann::json& j, const Class& value) {               \
    j = ::org::openapitools::server::model::support::enumerationText( \
        Class::kTexts, static_cast<int>(value.getValue()));           \
  }

#define MX_MODEL_ENUMERATION_READER(Class, strict)                                                 \
  void from_json(const nlohmann::json& j, Class& value) {                                          \
    value.setValue(                                                                                \
        static_cast<Class::e##Class>(::org::openapitools::server::model::support::readEnumeration( \
            j, Class::kTexts, Class::kEnumName, strict)));                                         \
  }

#define MX_MODEL_ENUMERATION_JSON(Class) \
  MX_MODEL_ENUMERATION_WRITER(Class)     \
  MX_MODEL_ENUMERATION_READER(Class, false)

// The same, but "INVALID_VALUE_OPENAPI_GENERATED" is not read: only real values are.
#define MX_MODEL_STRICT_ENUMERATION_JSON(Class) \
  MX_MODEL_ENUMERATION_WRITER(Class)            \
  MX_MODEL_ENUMERATION_READER(Class, true)

// Declares a record's JSON functions at namespace scope (after its class).
#define MX_MODEL_JSON_DECLARATIONS(Class) \
  MX_MODEL_WRITER_DECLARATION(Class)      \
  MX_MODEL_READER_DECLARATION(Class)
#define MX_MODEL_WRITER_DECLARATION(Class) void to_json(nlohmann::json& j, const Class& record);
#define MX_MODEL_READER_DECLARATION(Class) void from_json(const nlohmann::json& j, Class& record);
