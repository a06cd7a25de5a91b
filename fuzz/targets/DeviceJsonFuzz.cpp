// Device records as the store and the API hand them over: JSON of any shape through the model
// readers and the stored-row reader. A refused record is one of the readers' own errors; a record
// that reads is written, and what is written must read back and be written the same again.

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ActivityLogEntryMetadata.h"
#include "BoundedJson.h"
#include "Device.h"
#include "FuzzSupport.h"
#include "PropertyUpdateOperation.h"
#include "TolvexInfo.h"
#include "TolvexSummary.h"
#include "UIDeviceJson.h"

namespace {

namespace model = org::openapitools::server::model;
using nlohmann::json;

template <class Record>
void readWriteRead(const json& input) {
  Record record;
  try {
    from_json(input, record);
  } catch (const json::exception&) {
    return;
  } catch (const std::invalid_argument&) {
    return;
  }
  json written;
  to_json(written, record);
  Record again;
  from_json(written, again);  // a written record never fails to read
  MX_FUZZ_CHECK(again == record);
  json rewritten;
  to_json(rewritten, again);
  MX_FUZZ_CHECK(rewritten == written);
}

void storedRow(const json& input) {
  UIDevice row("");
  try {
    row = uiDeviceFromJson(input);
  } catch (const json::exception&) {
    return;
  } catch (const std::invalid_argument&) {
    return;
  }
  stableDeviceKey(row);
  const json stored = uiDeviceToJson(row);
  const json again = uiDeviceToJson(uiDeviceFromJson(stored));
  MX_FUZZ_CHECK(again == stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json input = mx::parseJsonOrDiscarded(mx::fuzz::textOf(data, size));
  if (input.is_discarded()) return 0;
  readWriteRead<model::Device>(input);
  readWriteRead<model::TolvexInfo>(input);
  readWriteRead<model::TolvexSummary>(input);
  readWriteRead<model::PropertyUpdateOperation>(input);
  readWriteRead<model::ActivityLogEntryMetadata>(input);
  readWriteRead<model::NodeType>(input);
  storedRow(input);
  return 0;
}
