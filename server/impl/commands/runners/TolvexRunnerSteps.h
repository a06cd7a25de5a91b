#pragma once

// What the device-family runner's operations carry from step to step, shared by the files
// that hold its operations. Not part of the runner's interface.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Command.h"
#include "IdentifyStateUpdate.h"
#include "OVLogging.h"
#include "TolvexCommandRunner.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "TolvexEndpoint.h"
#include "TolvexManager.h"
#include "Uuid.h"

struct TolvexCommandRunner::Step {
  std::string commandId;
  std::string requestId;
  std::string deviceId;
  std::string nodeIp;  // as the client held it when the command was made
  std::optional<Uuid> uuid;
  // Weak: the node's own pending requests hold these steps, and the node must still be free
  // to go; the command's send step holds it strongly.
  std::weak_ptr<tolvex::TolvexDevice> client;
  IdentifyStateTables tables;
  int64_t deadlineNs = 0;
  int64_t clientLimitNs = 0;
  uint8_t state = 0;
};

struct TolvexCommandRunner::Submission {
  Command command;
  std::shared_ptr<Step> step;
  std::shared_ptr<tolvex::TolvexDevice> client;
};

namespace tolvex_runner {

// The fixed texts of one page change.
struct PageTexts {
  const char* label;           // of its HTTP failures
  const char* sendLog;         // null: the operation logs its own send record
  const char* fetchLog;        // read-back start
  const char* matchLog;        //
  const char* mismatchResult;  // the PartialSuccess message
  const char* mismatchLog;     //
  const char* readFailLog;     // the read-back GET failed
  tolvex::TolvexEndpoint endpoint;
  const char* event = "api.device.property_change";
};

// How a read-back compares: `observed` is what the command reports it found, `expected` what
// a mismatch reports as asked for.
struct Verdict {
  bool match = false;
  nlohmann::json observed;
  nlohmann::json expected;
  // A match that still ends as PartialSuccess, with this message.
  std::string partialMessage;
};

constexpr int kLevelDebug = 1, kLevelInfo = 2, kLevelWarning = 3, kLevelError = 4;
constexpr int kStatusRequested = 0, kStatusFallback = 4;

// The read-back's scoped context: request, device, and the event as its origin too.
OVLogging::LogContext makeCommandLogContext(const std::string& requestId,
                                            const std::string& deviceId, const std::string& event);

// Runs `read` on the node's record under the manager's lock; false when there is none.
template <class Read>
bool withNodeInfo(const IdentifyStateTables& tables, const std::string& nodeIp, Read read) {
  if (tables.tolvex == nullptr) return false;
  auto lock = tables.tolvex->lock();
  tolvex::TolvexDeviceInfo* info = tables.tolvex->getDeviceInfo(nodeIp);
  if (info == nullptr) return false;
  read(*info);
  return true;
}

template <class Model>
nlohmann::json modelJson(const Model& model) {
  nlohmann::json out;
  to_json(out, model);
  return out;
}

template <class Model>
nlohmann::json modelList(const std::vector<Model>& models) {
  nlohmann::json out = nlohmann::json::array();
  for (const Model& model : models) out.push_back(modelJson(model));
  return out;
}

}  // namespace tolvex_runner

template <class Record, class Judge>
void TolvexCommandRunner::verifyPage(
    StepPtr step, const PageTexts& texts, const JsonValue& expected,
    void (tolvex::TolvexDevice::*get)(const std::function<void(tolvex::HttpResult, const Record&)>&)
        const,
    Judge judge) {
  using namespace tolvex_runner;
  OVLogging::ScopedLogContext scope(
      makeCommandLogContext(step->requestId, step->deviceId, texts.event));
  const std::shared_ptr<tolvex::TolvexDevice> client = step->client.lock();
  // Without room for a whole client limit before the deadline the read-back could only be cut
  // off by it: it ends now as a read-back that timed out.
  if (!client || !limitFits(*step)) {
    OVLOG(kLevelWarning).deviceId(step->deviceId).message(texts.readFailLog);
    complete(*step,
             verificationFailureResult(
                 client ? tolvex::HttpResult::Timeout : tolvex::HttpResult::Unreachable, expected));
    return;
  }
  OVLOG(kLevelInfo).deviceId(step->deviceId).message(texts.fetchLog);
  ((*client).*
   get)([this, step, &texts, expected, judge](tolvex::HttpResult result, const Record& fresh) {
    OVLogging::ScopedLogContext inner(
        makeCommandLogContext(step->requestId, step->deviceId, texts.event));
    if (result != tolvex::HttpResult::Success) {
      OVLOG(kLevelWarning).deviceId(step->deviceId).message(texts.readFailLog);
      complete(*step, verificationFailureResult(result, expected));
      return;
    }
    finishVerify(*step, texts, judge(fresh));
  });
}

template <class Record, class Store, class Use>
void TolvexCommandRunner::withPage(
    StepPtr step, tolvex::TolvexDevice& client, std::function<void(tolvex::HttpResult)> failed,
    const std::optional<Record>& cached,
    void (tolvex::TolvexDevice::*get)(const std::function<void(tolvex::HttpResult, const Record&)>&)
        const,
    Store store, Use use) {
  if (cached) {
    use(*cached);
    return;
  }
  (client.*get)([step, failed, store, use](tolvex::HttpResult result, const Record& fresh) {
    if (result != tolvex::HttpResult::Success) {
      failed(result);
      return;
    }
    tolvex_runner::withNodeInfo(step->tables, step->nodeIp,
                                [&](tolvex::TolvexDeviceInfo& info) { store(info, fresh); });
    use(fresh);
  });
}
