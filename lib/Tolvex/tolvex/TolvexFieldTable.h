#pragma once

// A record's field table: one row per page member, in the order the node's members are read,
// each naming the member as the node spells it, the reading rule and the record field it fills.
// Reading a record walks its table; a member that is absent leaves the field as it stands, so
// a record that starts from its page defaults ends with the page default there.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "TolvexCueRecords.h"
#include "TolvexJsonReading.h"

namespace tolvex::fields {

enum class Rule {
  Plain,            // plain number, low bits of the field's width
  Lenient,          // lenient number, the field's current value as default
  Text,             // text
  DottedText,       // text, then normalizeDottedAddress
  ZeroFlag,         // plain number; the flag is set when the number is 0
  NonZeroFlag,      // plain number; the flag is set when it is not 0
  FillSlots,        // plain number; every slot takes its low 8 bits
  PlainIfPresent,   // plain number into an optional field, which stays absent without the member
  PlainUnlessNull,  // the same, but a null member also leaves it absent
  TextEquals,       // text, absent as empty; 1 when it equals the row's `expected`, else 0
  StringIfString,   // only a string member is taken; any other kind is passed over
  WholeNumber,      // only a whole-number member is taken (low bits); any other kind is passed over
  Derived,          // no member: the row's function computes fields from those read before
};

template <class Record>
using Target = std::variant<uint8_t Record::*, uint16_t Record::*, int32_t Record::*,
                            bool Record::*, std::string Record::*, std::optional<uint8_t> Record::*,
                            std::optional<int32_t> Record::*,
                            std::array<uint8_t, kCueDmxSlots> Record::*, void (*)(Record&)>;

template <class Record>
struct Field {
  std::string_view member;  // empty for a derived row
  Rule rule;
  Target<Record> target;
  std::string_view expected = {};  // TextEquals only
};

template <class Integer>
void storeLowBits(Integer& field, int32_t number) {
  field = static_cast<Integer>(number);
}

template <class Record, class Slot>
void readInto(const nlohmann::json& value, const Field<Record>& field, Slot& slot) {
  const std::string_view member = field.member;
  if constexpr (std::is_same_v<Slot, std::string>) {
    std::optional<std::string> text = field.rule == Rule::StringIfString
                                          ? readStringIfString(value, member)
                                          : readText(value, member);
    if (!text) return;
    slot = field.rule == Rule::DottedText ? normalizeDottedAddress(*text) : std::move(*text);
  } else if constexpr (std::is_same_v<Slot, bool>) {
    if (std::optional<int32_t> number = readPlainNumber(value, member)) {
      slot = field.rule == Rule::ZeroFlag ? *number == 0 : *number != 0;
    }
  } else if constexpr (std::is_same_v<Slot, std::array<uint8_t, kCueDmxSlots>>) {
    if (std::optional<int32_t> number = readPlainNumber(value, member)) {
      slot.fill(static_cast<uint8_t>(*number));
    }
  } else if constexpr (std::is_same_v<Slot, std::optional<uint8_t>> ||
                       std::is_same_v<Slot, std::optional<int32_t>>) {
    std::optional<int32_t> number = field.rule == Rule::PlainUnlessNull
                                        ? readPlainNumberUnlessNull(value, member)
                                        : readPlainNumber(value, member);
    if (number) slot = static_cast<typename Slot::value_type>(*number);
  } else {
    switch (field.rule) {
      case Rule::Lenient:
        storeLowBits(slot, readLenientInt(value, member, static_cast<int32_t>(slot)));
        return;
      case Rule::WholeNumber:
        if (std::optional<int32_t> number = readWholeNumber(value, member)) {
          storeLowBits(slot, *number);
        }
        return;
      case Rule::TextEquals:
        slot = readText(value, member).value_or(std::string()) == field.expected ? 1 : 0;
        return;
      default:
        if (std::optional<int32_t> number = readPlainNumber(value, member)) {
          storeLowBits(slot, *number);
        }
        return;
    }
  }
}

template <class Record>
void read(const nlohmann::json& value, Record& record, std::span<const Field<Record>> rows) {
  for (const Field<Record>& field : rows) {
    std::visit(
        [&](auto target) {
          if constexpr (std::is_same_v<decltype(target), void (*)(Record&)>) {
            target(record);
          } else {
            readInto(value, field, record.*target);
          }
        },
        field.target);
  }
}

template <class Record, size_t N>
void read(const nlohmann::json& value, Record& record, const Field<Record> (&table)[N]) {
  read(value, record, std::span<const Field<Record>>(table));
}

// A record read afresh: `start` (the page defaults), then the table.
template <class Record, size_t N>
void readRecord(const nlohmann::json& value, Record& record, const Field<Record> (&table)[N],
                Record start = Record{}) {
  record = std::move(start);
  read(value, record, table);
}

}  // namespace tolvex::fields
