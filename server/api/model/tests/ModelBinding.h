#pragma once

// Ties a schema table (ModelSchema.h) to its C++ record, through nothing but the record's public
// face: its reader and writer where it has them, and its getters, setters, is-set tests and
// unset operations, reached from the record's member list macro.
//
//   MX_TEST_MODEL_MEMBERS(Port, MX_PORT_MEMBERS)   // once per record, parts before wholes
//   bind<Port>(kPort)                              // a Binding for the checks and fuzz targets
//
// "Shown" is what a record gives back as JSON: its writer's output, or for a request body
// without a writer the value of each required member and of each optional member whose flag is
// set, through the getters.

#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ModelSchema.h"
#include "ModelSupport.h"

namespace mx::test::model {

namespace api = org::openapitools::server::model;
// Member list macros name their types unqualified.
using namespace org::openapitools::server::model;

template <class T>
concept Readable = requires(const json& j, T& record) {
  from_json(j, record);
};
template <class T>
concept Writable = requires(json& j, const T& record) {
  to_json(j, record);
};

struct MemberInfo {
  std::string key;
  bool required;
};

// Specialised per record by MX_TEST_MODEL_MEMBERS.
template <class T>
struct Members;

template <class T>
constexpr bool kPlain =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, int64_t> || std::is_same_v<T, double>;

template <class T>
json show(const T& value) {
  if constexpr (kPlain<T>) {
    return value;
  } else if constexpr (api::support::IsList<T>::value) {
    json list = json::array();
    for (const auto& element : value) list.push_back(show(element));
    return list;
  } else if constexpr (std::is_same_v<T, api::JsonMap>) {
    json map = json::object();
    for (const auto& [key, entry] : value.entries()) map[key] = entry;
    return map;
  } else if constexpr (Writable<T>) {
    json j;
    to_json(j, value);
    return j;
  } else {
    return Members<T>::observe(value);
  }
}

// A member value from JSON: through the readers where there are any, else through setters.
template <class T>
T convert(const json& j) {
  if constexpr (api::support::IsList<T>::value) {
    T list;
    for (const json& element : j) list.push_back(convert<typename T::value_type>(element));
    return list;
  } else if constexpr (kPlain<T> || std::is_same_v<T, api::JsonMap> || Readable<T>) {
    T value;
    api::support::readValue(j, value);
    return value;
  } else if constexpr (requires { T::kTexts; }) {
    // An enumeration without a reader: the value whose text it is.
    T value;
    for (size_t index = 0; index < std::size(T::kTexts); ++index) {
      if (T::kTexts[index] == j.template get<std::string>()) {
        value.setValue(static_cast<decltype(value.getValue())>(index));
      }
    }
    return value;
  } else {
    T record;
    Members<T>::setAll(record, j);
    return record;
  }
}

#define MX_TEST_MEMBER_INFO_REQUIRED(Type, Name, name) list.push_back({#name, true});
#define MX_TEST_MEMBER_INFO_OPTIONAL(Type, Name, name) list.push_back({#name, false});
#define MX_TEST_SHOW_REQUIRED(Type, Name, name) j[#name] = show(record.get##Name());
#define MX_TEST_SHOW_OPTIONAL(Type, Name, name) \
  if (record.name##IsSet()) j[#name] = show(record.get##Name());
#define MX_TEST_SET_MEMBER(Type, Name, name) \
  if (key == #name) {                        \
    record.set##Name(convert<Type>(value));  \
    return true;                             \
  }
#define MX_TEST_NO_UNSET(Type, Name, name)
#define MX_TEST_UNSET_MEMBER(Type, Name, name) \
  if (key == #name) {                          \
    record.unset##Name();                      \
    return true;                               \
  }

#define MX_TEST_MODEL_MEMBERS(Class, MEMBERS)                                                 \
  template <>                                                                                 \
  struct Members<api::Class> {                                                                \
    static std::vector<MemberInfo> list() {                                                   \
      std::vector<MemberInfo> list;                                                           \
      MEMBERS(MX_TEST_MEMBER_INFO_REQUIRED, MX_TEST_MEMBER_INFO_OPTIONAL)                     \
      return list;                                                                            \
    }                                                                                         \
    static json observe(const api::Class& record) {                                           \
      json j = json::object();                                                                \
      MEMBERS(MX_TEST_SHOW_REQUIRED, MX_TEST_SHOW_OPTIONAL)                                   \
      return j;                                                                               \
    }                                                                                         \
    static bool set(api::Class& record, const std::string& key, const json& value) {          \
      MEMBERS(MX_TEST_SET_MEMBER, MX_TEST_SET_MEMBER)                                         \
      return false;                                                                           \
    }                                                                                         \
    static void setAll(api::Class& record, const json& j) {                                   \
      for (const auto& [key, value] : j.items()) {                                            \
        if (!set(record, key, value)) throw std::logic_error(#Class " has no member " + key); \
      }                                                                                       \
    }                                                                                         \
    static bool unset(api::Class& record, const std::string& key) {                           \
      MEMBERS(MX_TEST_NO_UNSET, MX_TEST_UNSET_MEMBER)                                         \
      (void)record;                                                                           \
      (void)key;                                                                              \
      return false;                                                                           \
    }                                                                                         \
  };

// A record's schema with what its C++ class does, type-erased so that a group's records sit in
// one list.
struct Binding {
  const Schema* schema = nullptr;
  bool readable = false;
  bool writable = false;
  std::vector<MemberInfo> members;
  std::function<json()> fresh;             // a new record, shown
  std::function<json(const json&)> read;   // read into a new record, shown; throws
  std::function<json(const json&)> build;  // every key of the object through its setter
  std::function<json(const json&, const std::string&)> unset;  // taken in, one key unset, shown
  // Reads (throwing the reader's errors); then a writer's JSON must read back into an equal
  // record and be written the same again, and a body's getters must show. Empty when all held.
  std::function<std::string(const json&)> readBack;

  // The outcome of reading `input`, any exception caught.
  Outcome outcome(const json& input) const {
    try {
      return Outcome::accepted(read(input));
    } catch (const std::exception& e) {
      return outcomeOf(e);
    }
  }
};

template <class T>
json showRecord(const T& record) {
  if constexpr (Writable<T>) {
    return show(record);
  } else {
    return Members<T>::observe(record);
  }
}

template <class T>
Binding bind(const Schema& schema) {
  Binding binding;
  binding.schema = &schema;
  binding.readable = Readable<T>;
  binding.writable = Writable<T>;
  binding.members = Members<T>::list();
  binding.fresh = [] { return showRecord(T{}); };
  if constexpr (Readable<T>) {
    binding.read = [](const json& input) {
      T record;
      from_json(input, record);
      return showRecord(record);
    };
    binding.readBack = [](const json& input) -> std::string {
      T record;
      from_json(input, record);
      if constexpr (Writable<T>) {
        json written;
        to_json(written, record);
        T again;
        try {
          from_json(written, again);
        } catch (const std::exception& e) {
          return std::string("the written record does not read back: ") + e.what();
        }
        if (!(again == record)) return "the record read back differs: " + written.dump();
        json rewritten;
        to_json(rewritten, again);
        if (rewritten.dump() != written.dump()) return "written again differs: " + rewritten.dump();
      } else {
        (void)Members<T>::observe(record).dump();
      }
      return {};
    };
  }
  binding.build = [](const json& input) {
    T record;
    Members<T>::setAll(record, input);
    return showRecord(record);
  };
  binding.unset = [](const json& input, const std::string& key) {
    T record;
    if constexpr (Readable<T>) {
      from_json(input, record);
    } else {
      Members<T>::setAll(record, input);
    }
    if (!Members<T>::unset(record, key)) throw std::logic_error("no optional member " + key);
    return showRecord(record);
  };
  return binding;
}

// An enumeration's schema with its wrapper's reader and writer.
struct EnumerationBinding {
  const Schema* schema = nullptr;
  std::function<int(const json&)> read;  // throws the reader's errors
  std::function<json(int)> write;
  std::function<int()> fresh;
};

template <class E>
EnumerationBinding bindEnumeration(const Schema& schema) {
  using Value = decltype(E{}.getValue());
  EnumerationBinding binding;
  binding.schema = &schema;
  binding.read = [](const json& j) {
    E wrapper;
    from_json(j, wrapper);
    return static_cast<int>(wrapper.getValue());
  };
  binding.write = [](int value) {
    E wrapper;
    wrapper.setValue(static_cast<Value>(value));
    json j;
    to_json(j, wrapper);
    return j;
  };
  binding.fresh = [] { return static_cast<int>(E{}.getValue()); };
  return binding;
}

}  // namespace mx::test::model
