#pragma once

// Device-family operations as commands: the send step starts the node's HTTP request and the
// HTTP completion (on the tick thread) completes the command by its command id, so that a late
// answer can only ever find its own command. A command waits at least the HTTP client's own
// limit plus a margin, and a further step (a repetition, a read-back) starts only while a whole
// client limit still fits before that deadline. Nothing is kept in the runner: each step's
// state travels in the next completion.

#include <memory>

#include "ITolvexCommandRunner.h"
#include "JsonValue.h"
#include "MonotonicClock.h"

class ICommandCoordinator;
class ITolvexGateway;
namespace tolvex {
class TolvexDevice;
}

class TolvexCommandRunner : public ITolvexCommandRunner {
 public:
  using Callbacks = TolvexRunnerCallbacks;

  // Added to the client's limit, so that an answer that takes the whole limit still finds
  // its command.
  static constexpr int64_t kDeadlineMarginMs = 2000;

  TolvexCommandRunner(ITolvexGateway& gateway, ICommandCoordinator& coordinator,
                      MonotonicNanos steadyClock = monotonicNanos);

  void setCallbacks(Callbacks callbacks) override;
  CommandResult identify(const ResolvedDevice& device, uint8_t state,
                         const std::optional<std::string>& requestId,
                         Completion onComplete) override;
  CommandResult setIpConfig(const ResolvedDevice& device,
                            const Callbacks::IpConfigUpdate& update) override;
  CommandResult rebootDevice(const ResolvedDevice& device,
                             const std::optional<std::string>& requestId) override;
  CommandResult factoryResetDevice(const ResolvedDevice& device,
                                   const std::optional<std::string>& requestId) override;

  // "Success" for 0; otherwise the label and " failed: " with the result's reason.
  static std::string httpFailureText(tolvex::HttpResult result, const std::string& label);
  // A read-back that failed after the change was accepted: unreachable and timed out are
  // PartialSuccess with the expected value as both values, the rest Failure "Verification".
  static CommandCheckResult verificationFailureResult(tolvex::HttpResult result,
                                                      const JsonValue& expected);
  static std::string commandKindName(DevicePropertyType property);

 private:
  struct Step;
  struct Submission;

  Submission makeCommand(const ResolvedDevice& device, DevicePropertyType property,
                         const std::optional<std::string>& requestId, int64_t timeoutSeconds);
  bool limitFits(const Step& step) const;
  void complete(const Step& step, const CommandCheckResult& result);
  void sendIdentifyWithRetry(std::shared_ptr<const Step> step, int retriesLeft);
  void verifyIdentify(std::shared_ptr<const Step> step);
  void identifyReadBackFailed(const Step& step, tolvex::HttpResult result);

  ITolvexGateway& gateway_;
  ICommandCoordinator& coordinator_;
  MonotonicNanos steadyClock_;
  Callbacks callbacks_;
};
