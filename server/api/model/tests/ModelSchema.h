#pragma once

// One schema table per API model record: its keys in record order, whether each is required,
// its JSON kind and, for records, enumerations and lists, the element's own table. The tables
// are written from the records' documented key tables, independently of the member lists in
// the model headers, and this header derives from them what a record must do:
//
//   sample(schema)            every key with a value unlike its default;
//   freshRecord(schema)       what a new record writes: its required keys with their defaults;
//   expectRead(schema, json)  what reading any JSON value must give: the record shown back (its
//                             writer's JSON, or for a request body its getters and flags) or the
//                             reader's error text.
//
// The generic checks (ModelSchemaChecks.h) and the model fuzz targets compare the records with
// these. A new record needs only its table and a line in its group's binding list.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mx::test::model {

using nlohmann::json;

enum class Kind { Int32, Int64, Double, Text, Boolean, Enumeration, List, Record, Map };

enum class Direction {
  ReadAndWrite,
  Read,  // a request body: a reader, no writer
  Write  // a reply: a writer, no reader
};

enum class ReadOrder {
  RequiredFirst,  // the required keys in record order, then the optional ones
  RecordOrder     // every key in record order
};

struct Schema;

struct Field {
  std::string key;
  bool required = false;
  Kind kind = Kind::Text;
  const Schema* element = nullptr;  // Record, Enumeration: its table; List: the element's
};

struct Schema {
  std::string name;  // the record's class, or the enumeration's type ("NodeType::eNodeType")
  Kind kind = Kind::Record;  // Record, Enumeration, or the scalar kind of a list element
  std::vector<Field> fields;
  Direction direction = Direction::ReadAndWrite;
  ReadOrder order = ReadOrder::RequiredFirst;
  std::vector<std::string> texts;  // an enumeration's texts, value 0 first
  bool strict = false;             // an enumeration that refuses value 0's text
  // A reader that refuses a value that is not an object: its text, before the value's type.
  std::string notAnObject;
  // Members that count something, checked in this order before any is read: a boolean or a
  // fraction there is refused ("<key> must be a whole number") rather than cut.
  std::vector<std::string> wholeNumbers;
  // A reader that refuses a non-empty object naming none of its members: its text.
  std::string namesNone;

  bool hasRequired() const {
    for (const Field& field : fields) {
      if (field.required) return true;
    }
    return false;
  }
  const Field* find(const std::string& key) const {
    for (const Field& field : fields) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }
};

inline Field required(std::string key, Kind kind, const Schema* element = nullptr) {
  return Field{std::move(key), true, kind, element};
}
inline Field optional(std::string key, Kind kind, const Schema* element = nullptr) {
  return Field{std::move(key), false, kind, element};
}

inline Schema record(std::string name, std::vector<Field> fields,
                     Direction direction = Direction::ReadAndWrite,
                     ReadOrder order = ReadOrder::RequiredFirst) {
  Schema schema;
  schema.name = std::move(name);
  schema.fields = std::move(fields);
  schema.direction = direction;
  schema.order = order;
  return schema;
}

// The schema of a reader that refuses a boolean or a fraction in the counting members `keys`.
inline Schema withWholeNumbers(Schema schema, std::vector<std::string> keys) {
  schema.wholeNumbers = std::move(keys);
  return schema;
}

// A request part with exactly the keys, kinds and optionality of `state`.
inline Schema twinOf(std::string name, const Schema& state) {
  Schema schema = state;
  schema.name = std::move(name);
  return schema;
}

// `state`'s keys, every one optional, less `dropped`.
inline Schema optionalKeysOf(std::string name, const Schema& state,
                             const std::vector<std::string>& dropped = {}) {
  Schema schema = state;
  schema.name = std::move(name);
  schema.fields.clear();
  for (Field field : state.fields) {
    bool drop = false;
    for (const std::string& key : dropped) drop = drop || key == field.key;
    if (drop) continue;
    field.required = false;
    schema.fields.push_back(field);
  }
  return schema;
}

inline Schema enumeration(std::string name, std::vector<std::string> texts) {
  Schema schema;
  schema.name = std::move(name);
  schema.kind = Kind::Enumeration;
  schema.texts = std::move(texts);
  return schema;
}

// An enumeration whose reader takes only its real values' texts.
inline Schema strictEnumeration(std::string name, std::vector<std::string> texts) {
  Schema schema = enumeration(std::move(name), std::move(texts));
  schema.strict = true;
  return schema;
}

inline Schema items(Kind kind) {
  Schema schema;
  schema.name = "items";
  schema.kind = kind;
  return schema;
}

// Elements of lists of plain values.
inline const Schema kTextItems = items(Kind::Text);
inline const Schema kInt32Items = items(Kind::Int32);

inline const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Double:
      return "double";
    case Kind::Text:
      return "text";
    case Kind::Boolean:
      return "boolean";
    case Kind::Enumeration:
      return "enumeration";
    case Kind::List:
      return "list";
    case Kind::Record:
      return "record";
    case Kind::Map:
      return "map";
  }
  return "?";
}

// ---- samples and defaults ----

json sample(const Schema& schema);

// A value of `kind` unlike its default: integers 7 (64-bit ones need more than 32 bits), doubles
// a whole 2.0 (so that writing it as an integer shows), texts the key's name, true, an
// enumeration's first real text, a list of one sample element, a map with keys in and beyond
// ASCII.
inline json sampleValue(Kind kind, const Schema* element, const std::string& key) {
  switch (kind) {
    case Kind::Int32:
      return 7;
    case Kind::Int64:
      return int64_t{4294967297};
    case Kind::Double:
      return 2.0;
    case Kind::Text:
      return key + " text";
    case Kind::Boolean:
      return true;
    case Kind::Enumeration:
      return element->texts.at(1);
    case Kind::List:
      return json::array({sampleValue(element->kind, element, key)});
    case Kind::Record:
      return sample(*element);
    case Kind::Map:
      return {{"7ff0:12c", {{"label", "Spot"}, {"port", 1}}},
              {"Z\xC3\xBCrich", json::array({"\xC3\xBC", 2.5})},
              {"zone", nullptr}};
  }
  return nullptr;
}

inline json sample(const Schema& schema) {
  json j = json::object();
  for (const Field& field : schema.fields) {
    j[field.key] = sampleValue(field.kind, field.element, field.key);
  }
  return j;
}

// The sample's required keys only.
inline json requiredSample(const Schema& schema) {
  json j = json::object();
  for (const Field& field : schema.fields) {
    if (field.required) j[field.key] = sampleValue(field.kind, field.element, field.key);
  }
  return j;
}

json freshRecord(const Schema& schema);

inline json defaultValue(const Field& field) {
  switch (field.kind) {
    case Kind::Int32:
    case Kind::Int64:
      return 0;
    case Kind::Double:
      return 0.0;
    case Kind::Text:
      return "";
    case Kind::Boolean:
      return false;
    case Kind::Enumeration:
      return field.element->texts.at(0);
    case Kind::List:
      return json::array();
    case Kind::Record:
      return freshRecord(*field.element);
    case Kind::Map:
      return json::object();
  }
  return nullptr;
}

inline json freshRecord(const Schema& schema) {
  json j = json::object();
  for (const Field& field : schema.fields) {
    if (field.required) j[field.key] = defaultValue(field);
  }
  return j;
}

// Whether `value` is written in the JSON kind of `kind` (a whole double still as a float).
inline bool hasKind(Kind kind, const json& value) {
  switch (kind) {
    case Kind::Int32:
    case Kind::Int64:
      return value.is_number_integer();
    case Kind::Double:
      return value.is_number_float();
    case Kind::Text:
    case Kind::Enumeration:
      return value.is_string();
    case Kind::Boolean:
      return value.is_boolean();
    case Kind::List:
      return value.is_array();
    case Kind::Record:
    case Kind::Map:
      return value.is_object();
  }
  return false;
}

// Paths (keys and list positions) of every floating-point member in a value written from
// `schema`, nested records and lists included.
inline void floatingPaths(const Schema& schema, const json& written, json path, json& out) {
  for (const Field& field : schema.fields) {
    if (!written.is_object() || !written.contains(field.key)) continue;
    json at = path;
    at.push_back(field.key);
    const json& value = written[field.key];
    if (field.kind == Kind::Double) {
      out.push_back(at);
    } else if (field.kind == Kind::Record) {
      floatingPaths(*field.element, value, at, out);
    } else if (field.kind == Kind::List && value.is_array()) {
      for (size_t index = 0; index < value.size(); ++index) {
        json element = at;
        element.push_back(index);
        if (field.element->kind == Kind::Double) out.push_back(element);
        if (field.element->kind == Kind::Record) {
          floatingPaths(*field.element, value[index], element, out);
        }
      }
    }
  }
}

// ---- what a reader must give ----

struct Outcome {
  enum class Error { None, Json, InvalidArgument, Other };
  Error error = Error::None;
  std::string text;  // a library error's text after "[json.exception.<kind>.<n>] ", ours whole
  json shown;        // without an error: what the record shows back

  static Outcome accepted(json shown) { return Outcome{Error::None, {}, std::move(shown)}; }
  static Outcome jsonError(std::string text) { return Outcome{Error::Json, std::move(text), {}}; }
  static Outcome invalid(std::string text) {
    return Outcome{Error::InvalidArgument, std::move(text), {}};
  }

  bool ok() const { return error == Error::None; }
  std::string describe() const {
    switch (error) {
      case Error::None:
        return "accepted, shown as " + shown.dump();
      case Error::Json:
        return "json error \"" + text + "\"";
      case Error::InvalidArgument:
        return "invalid argument \"" + text + "\"";
      case Error::Other:
        return "other exception \"" + text + "\"";
    }
    return "?";
  }
  friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.error == b.error && a.text == b.text && (!a.ok() || a.shown.dump() == b.shown.dump());
  }
};

// What a caught reader exception says, in the terms of an Outcome.
inline Outcome outcomeOf(const std::exception& e) {
  const std::string what = e.what();
  if (dynamic_cast<const json::exception*>(&e) != nullptr) {
    const size_t end = what.find("] ");
    return Outcome::jsonError(end == std::string::npos ? what : what.substr(end + 2));
  }
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return Outcome::invalid(what);
  return Outcome{Outcome::Error::Other, what, {}};
}

inline Outcome wrongKind(const char* expected, const json& value) {
  return Outcome::jsonError(std::string("type must be ") + expected + ", but is " +
                            value.type_name());
}

// A whole number of `bits` bits from a JSON number: cut toward zero, refused outside the range.
inline Outcome integerFrom(const json& value, int bits) {
  const std::string refused =
      "number out of range for a " + std::to_string(bits) + "-bit integer: " + value.dump();
  const long double limit = std::ldexp(1.0L, bits - 1);
  long double number = 0;
  if (value.is_number_unsigned()) {
    number = static_cast<long double>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<long double>(value.get<int64_t>());
  } else {
    number = std::trunc(static_cast<long double>(value.get<double>()));
  }
  if (!(number >= -limit && number < limit)) return Outcome::jsonError(refused);
  return Outcome::accepted(static_cast<int64_t>(number));
}

Outcome expectRead(const Schema& schema, const json& input);

inline Outcome expectValue(Kind kind, const Schema* element, const json& value) {
  switch (kind) {
    case Kind::Int32:
      if (value.is_boolean()) return Outcome::accepted(value.get<bool>() ? 1 : 0);
      return value.is_number() ? integerFrom(value, 32) : wrongKind("number", value);
    case Kind::Int64:
      return value.is_number() ? integerFrom(value, 64) : wrongKind("number", value);
    case Kind::Double:
      return value.is_number() ? Outcome::accepted(value.get<double>())
                               : wrongKind("number", value);
    case Kind::Text:
      return value.is_string() ? Outcome::accepted(value) : wrongKind("string", value);
    case Kind::Boolean:
      return value.is_boolean() ? Outcome::accepted(value) : wrongKind("boolean", value);
    case Kind::Enumeration: {
      if (!value.is_string()) return wrongKind("string", value);
      const std::string text = value.get<std::string>();
      for (size_t index = element->strict ? 1 : 0; index < element->texts.size(); ++index) {
        if (element->texts[index] == text) return Outcome::accepted(value);
      }
      return Outcome::invalid("Unexpected value " + text +
                              " in json cannot be converted to enum of type " + element->name);
    }
    case Kind::List: {
      if (!value.is_array()) return wrongKind("array", value);
      json shown = json::array();
      for (const json& item : value) {
        Outcome read = expectValue(element->kind, element, item);
        if (!read.ok()) return read;
        shown.push_back(std::move(read.shown));
      }
      return Outcome::accepted(std::move(shown));
    }
    case Kind::Record:
      return expectRead(*element, value);
    case Kind::Map:
      return value.is_object() ? Outcome::accepted(value) : wrongKind("object", value);
  }
  return Outcome::invalid("no such kind");
}

inline Outcome expectRead(const Schema& schema, const json& input) {
  if (!input.is_object()) {
    if (!schema.notAnObject.empty())
      return Outcome::invalid(schema.notAnObject + input.type_name());
    // Optional keys are looked for and not found; the first required one is looked up.
    if (schema.hasRequired()) {
      return Outcome::jsonError(std::string("cannot use at() with ") + input.type_name());
    }
    return Outcome::accepted(json::object());
  }
  if (!schema.namesNone.empty() && !input.empty() &&
      std::none_of(schema.fields.begin(), schema.fields.end(),
                   [&](const Field& field) { return input.contains(field.key); }))
    return Outcome::invalid(schema.namesNone);
  for (const std::string& key : schema.wholeNumbers) {
    const auto found = input.find(key);
    if (found == input.end()) continue;
    const bool fraction =
        found->is_number_float() && (!std::isfinite(found->get<double>()) ||
                                     std::trunc(found->get<double>()) != found->get<double>());
    if (found->is_boolean() || fraction) return Outcome::invalid(key + " must be a whole number");
  }
  std::vector<const Field*> order;
  for (const Field& field : schema.fields) {
    if (schema.order == ReadOrder::RecordOrder || field.required) order.push_back(&field);
  }
  if (schema.order == ReadOrder::RequiredFirst) {
    for (const Field& field : schema.fields) {
      if (!field.required) order.push_back(&field);
    }
  }
  json shown = json::object();
  for (const Field* field : order) {
    const auto found = input.find(field->key);
    if (found == input.end()) {
      if (field->required) return Outcome::jsonError("key '" + field->key + "' not found");
      continue;
    }
    Outcome read = expectValue(field->kind, field->element, *found);
    if (!read.ok()) return read;
    shown[field->key] = std::move(read.shown);
  }
  return Outcome::accepted(std::move(shown));
}

// ---- inputs that probe a reader ----

// Values swapped in for a member of any kind.
inline std::vector<json> swapValues() {
  return {nullptr, true, 1.9, 1e10, "1", json::array(), json::object()};
}

// The sample with one member swapped for each swap value and, for a list, its element too.
inline std::vector<std::pair<std::string, json>> swappedSamples(const Schema& schema) {
  std::vector<std::pair<std::string, json>> inputs;
  const json full = sample(schema);
  for (const Field& field : schema.fields) {
    for (const json& value : swapValues()) {
      json input = full;
      input[field.key] = value;
      inputs.emplace_back(field.key + " = " + value.dump(), input);
      if (field.kind == Kind::List) {
        input[field.key] = json::array({value});
        inputs.emplace_back(field.key + " = [" + value.dump() + "]", input);
      }
    }
  }
  return inputs;
}

// Values that are not objects, read as a whole record.
inline std::vector<json> nonObjects() { return {nullptr, true, 1.9, 1e10, "1", json::array()}; }

}  // namespace mx::test::model
