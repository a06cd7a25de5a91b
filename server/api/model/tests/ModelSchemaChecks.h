#pragma once

// The generic checks of one record against its schema table (ModelSchema.h), through its binding
// (ModelBinding.h). Every group of records runs checkRecord over its bindings:
//
// - the table names exactly the record's members, in order, with their requiredness, and the
//   record has a reader and a writer as its direction says;
// - a new record shows exactly its required keys with their defaults;
// - round trip: the table's sample reads, is written, reads again and is written to the same
//   text (a request body shows it through its getters and flags; a reply is given it through
//   its setters); every written key has its JSON kind;
// - split: without a required key the read fails with "key 'K' not found"; an absent optional
//   key stays unset and unwritten; each optional key alone sets only itself;
// - swaps: each member, and each list's element, given null, true, 1.9, 1e10, "1", [] and {}
//   reads as the kind's rule says or fails with exactly its text; so does the whole record
//   given a value that is not an object;
// - unset: an unset optional member is not written, except a list or map that still holds
//   entries; set and empty it is written empty.
//
// checkReadOrder adds inputs with two faults, where the reader's order of keys decides the
// error.
//
// Library error texts are compared after "[json.exception.<kind>.<n>] ", ours whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelBinding.h"
#include "ModelSchema.h"

namespace mx::test::model {

// How two outcomes differ, short enough to read for a whole device record.
inline std::string difference(const Outcome& expected, const Outcome& actual) {
  if (expected.ok() && actual.ok()) {
    return "shown with the changes " + json::diff(expected.shown, actual.shown).dump();
  }
  auto shorter = [](std::string text) {
    return text.size() > 400 ? text.substr(0, 400) + "..." : text;
  };
  return "\n  expected " + shorter(expected.describe()) + "\n  got      " +
         shorter(actual.describe());
}

inline void expectReadAs(const Binding& binding, const json& input, const std::string& what) {
  const Outcome expected = expectRead(*binding.schema, input);
  const Outcome actual = binding.outcome(input);
  EXPECT_TRUE(actual == expected) << binding.schema->name << ", " << what << ": "
                                  << difference(expected, actual);
}

inline json without(json object, const std::string& key) {
  object.erase(key);
  return object;
}

inline void expectKinds(const Schema& schema, const json& written, const std::string& where) {
  for (const Field& field : schema.fields) {
    if (!written.contains(field.key)) continue;
    const json& value = written[field.key];
    EXPECT_TRUE(hasKind(field.kind, value))
        << where << field.key << " is written as " << value.dump() << ", not as a "
        << kindName(field.kind);
    if (field.kind == Kind::Record && value.is_object()) {
      expectKinds(*field.element, value, where + field.key + ".");
    }
    if (field.kind == Kind::List && value.is_array()) {
      for (const json& element : value) {
        if (field.element->kind == Kind::Record) {
          expectKinds(*field.element, element, where + field.key + "[].");
        } else {
          EXPECT_TRUE(hasKind(field.element->kind, element))
              << where << field.key << " holds " << element.dump();
        }
      }
    }
  }
}

// What the record shows for `input`: read, or (a reply) given through its setters.
inline json taken(const Binding& binding, const json& input) {
  return binding.readable ? binding.read(input) : binding.build(input);
}

// Two faults in one input, so that the order in which the reader takes its keys decides which
// one it reports: each optional member given a value of the wrong kind, with each required key
// that the record lists after it removed.
inline void checkReadOrder(const Binding& binding) {
  if (!binding.readable) return;
  const Schema& schema = *binding.schema;
  SCOPED_TRACE(schema.name);
  const json full = sample(schema);
  for (size_t at = 0; at < schema.fields.size(); ++at) {
    const Field& early = schema.fields[at];
    if (early.required) continue;
    for (size_t later = at + 1; later < schema.fields.size(); ++later) {
      const Field& late = schema.fields[later];
      if (!late.required) continue;
      json input = without(full, late.key);
      input[early.key] = early.kind == Kind::List ? json::object() : json::array();
      expectReadAs(binding, input, early.key + " of the wrong kind, without " + late.key);
    }
  }
}

inline void checkRecord(const Binding& binding) {
  const Schema& schema = *binding.schema;
  SCOPED_TRACE(schema.name);

  // The table and the class.
  ASSERT_EQ(binding.members.size(), schema.fields.size()) << schema.name << ": member count";
  for (size_t index = 0; index < schema.fields.size(); ++index) {
    EXPECT_EQ(binding.members[index].key, schema.fields[index].key) << "member " << index;
    EXPECT_EQ(binding.members[index].required, schema.fields[index].required)
        << schema.fields[index].key << ": requiredness";
  }
  EXPECT_EQ(binding.readable, schema.direction != Direction::Write) << "reader";
  EXPECT_EQ(binding.writable, schema.direction != Direction::Read) << "writer";

  EXPECT_EQ(binding.fresh().dump(), freshRecord(schema).dump()) << "a new record";

  // Round trip.
  const json full = sample(schema);
  try {
    const json shown = taken(binding, full);
    EXPECT_EQ(shown.dump(), full.dump()) << "the sample";
    if (binding.writable) expectKinds(schema, shown, "");
    if (binding.readable) {
      EXPECT_EQ(binding.readBack(full), "") << "the sample read back";
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the sample: " << e.what();
  }

  // Split, and unset.
  const json requiredOnly = requiredSample(schema);
  for (const Field& field : schema.fields) {
    SCOPED_TRACE(field.key);
    if (field.required) {
      if (binding.readable) expectReadAs(binding, without(full, field.key), "without the key");
      continue;
    }
    json alone = requiredOnly;
    alone[field.key] = full[field.key];
    if (binding.readable) {
      expectReadAs(binding, without(full, field.key), "without the key");
      expectReadAs(binding, alone, "the key alone");
    } else {
      EXPECT_EQ(binding.build(without(full, field.key)).dump(), without(full, field.key).dump())
          << "without the key";
      EXPECT_EQ(binding.build(alone).dump(), alone.dump()) << "the key alone";
    }
    // Lists and maps that hold entries are written whatever their flag; nothing else is.
    const bool holdsEntries = field.kind == Kind::List || field.kind == Kind::Map;
    EXPECT_EQ(binding.unset(full, field.key).dump(),
              (binding.writable && holdsEntries ? full : without(full, field.key)).dump())
        << "filled and unset";
    if (holdsEntries) {
      json empty = full;
      empty[field.key] = field.kind == Kind::List ? json::array() : json::object();
      EXPECT_EQ(taken(binding, empty).dump(), empty.dump()) << "set and empty";
      EXPECT_EQ(binding.unset(empty, field.key).dump(), without(full, field.key).dump())
          << "empty and unset";
    }
  }

  if (!binding.readable) return;

  // Swaps, and values that are not objects.
  for (const auto& [what, input] : swappedSamples(schema)) expectReadAs(binding, input, what);
  for (const json& value : nonObjects())
    expectReadAs(binding, value, "the record as " + value.dump());
}

}  // namespace mx::test::model
