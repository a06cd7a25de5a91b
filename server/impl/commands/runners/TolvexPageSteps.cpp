/*
 * Carries a page change from its submission to the command's final result. submitPage attaches the
 * sending to the command and hands it to the coordinator. When that send runs, sendChange posts to
 * the node, and a successful answer leads to a gateway refresh request and then the operation's
 * own verify step. The read-back that verify starts ends in finishVerify, which completes the
 * command as a full or partial success.
 */
#include <utility>

#include "ICommandCoordinator.h"
#include "ITolvexGateway.h"
#include "TolvexRunnerSteps.h"

using nlohmann::json;
using tolvex::HttpResult;
using Kind = CommandCheckResult::Kind;
using namespace tolvex_runner;

OVLogging::LogContext tolvex_runner::makeCommandLogContext(const std::string& requestId,
                                                           const std::string& deviceId,
                                                           const std::string& event) {
  return OVLogging::LogContext().requestId(requestId).deviceId(deviceId).event(event).origin(event);
}

void TolvexCommandRunner::sendChange(StepPtr step, const PageTexts& texts, const Post& post,
                                     const Verify& verify) {
  if (texts.sendLog != nullptr) {
    OVLOG(kLevelInfo)
        .deviceId(step->deviceId)
        .requestId(step->requestId)
        .event("api.device.property_change")
        .status(kStatusRequested)
        .message(texts.sendLog);
  }
  const std::shared_ptr<tolvex::TolvexDevice> client = step->client.lock();
  if (!client) {
    complete(*step, makeFailureCheck(httpFailureText(HttpResult::Unreachable, texts.label)));
    return;
  }
  // The answer may arrive after this call has returned, so step is held by value. texts is held by
  // reference and must outlive the request, as a namespace-scope constant does.
  post(*client, [this, step, &texts, verify](HttpResult result) {
    if (result != HttpResult::Success) {
      complete(*step, makeFailureCheck(httpFailureText(result, texts.label)));
      return;
    }
    gateway_.requestRefresh(step->nodeIp, uint32_t(texts.endpoint));
    verify(step);
  });
}

void TolvexCommandRunner::finishVerify(const Step& step, const PageTexts& texts,
                                       const Verdict& verdict) {
  if (verdict.match) {
    if (verdict.partialMessage.empty()) {
      complete(step, makeCheck(Kind::Success, verdict.observed, JsonValue(), "Update successful"));
    } else {
      complete(step, makeCheck(Kind::PartialSuccess, verdict.observed, verdict.expected,
                               verdict.partialMessage));
    }
    OVLOG(kLevelInfo).deviceId(step.deviceId).message(texts.matchLog);
    return;
  }
  // The node accepted the change, so a read-back that differs ends as a partial success, not a
  // failure, and reports both values.
  complete(step, makeCheck(Kind::PartialSuccess, verdict.observed, verdict.expected,
                           texts.mismatchResult));
  OVLOG(kLevelWarning).deviceId(step.deviceId).message(texts.mismatchLog);
}

CommandResult TolvexCommandRunner::submitPage(Submission made, const PageTexts& texts, Post post,
                                              Verify verify) {
  // client is held strongly here, so the step's weak pointer can still be locked when the send
  // runs.
  made.command.send = [this, step = StepPtr(made.step), client = made.client, &texts,
                       post = std::move(post), verify = std::move(verify)]() {
    sendChange(step, texts, post, verify);
    return CommandSendResult();
  };
  return coordinator_.submit(std::move(made.command));
}
