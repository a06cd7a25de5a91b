#include "RdmUidText.h"

#include <stdexcept>

#include "StringFunctions.h"

std::optional<RdmUid> parseRdmUidText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  RdmUid uid;
  try {
    if (StringFunctions::strToRdmUid(text, uid)) return uid;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}
