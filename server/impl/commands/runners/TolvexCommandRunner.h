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
namespace tolvex_runner {
struct PageTexts;
struct Verdict;
}  // namespace tolvex_runner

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
  CommandResult setSettings(const ResolvedDevice& device, const SettingsUpdate& update,
                            const std::optional<std::string>& requestId) override;
  CommandResult setDmxPorts(const ResolvedDevice& device,
                            const std::vector<DmxPortUpdate>& ports) override;
  CommandResult setDmxInputs(const ResolvedDevice& device,
                             const std::vector<DmxInputUpdate>& inputs) override;
  CommandResult setDmxMerge(const ResolvedDevice& device, const DmxMergeUpdate& merge) override;
  CommandResult setIpConfig(const ResolvedDevice& device,
                            const Callbacks::IpConfigUpdate& update) override;
  CommandResult rebootDevice(const ResolvedDevice& device,
                             const std::optional<std::string>& requestId) override;
  CommandResult factoryResetDevice(const ResolvedDevice& device,
                                   const std::optional<std::string>& requestId) override;
  CommandResult setRemoteInputs(const ResolvedDevice& device,
                                const std::vector<RemoteInputUpdate>& inputs) override;
  CommandResult setRemoteInputSettings(const ResolvedDevice& device,
                                       const RemoteInputSettingsUpdate& settings) override;
  CommandResult setNetworkPorts(const ResolvedDevice& device,
                                const std::vector<NetworkPort>& ports) override;
  CommandResult setNetworkQoS(const ResolvedDevice& device, const NetworkQoS& qos) override;
  CommandResult setNetworkVlan(const ResolvedDevice& device, const NetworkVlan& vlan) override;
  CommandResult setNetworkIgmp(const ResolvedDevice& device, const NetworkIgmp& igmp) override;
  CommandResult saveCueSettings(const ResolvedDevice& device, const CueSettings& settings) override;
  CommandResult runCue(const ResolvedDevice& device, const RunCue& cue) override;
  CommandResult saveCue(const ResolvedDevice& device, const SaveCue& cue) override;
  CommandResult setCueOption(const ResolvedDevice& device, const CueOption& option) override;
  CommandResult loadUserPreset(const ResolvedDevice& device, const LoadUserPreset& preset) override;
  CommandResult loadFactoryPreset(const ResolvedDevice& device,
                                  const LoadFactoryPreset& preset) override;
  CommandResult saveUserPreset(const ResolvedDevice& device, const SaveUserPreset& preset) override;
  CommandResult setOutputPorts(const ResolvedDevice& device,
                               const std::vector<OutputPortUpdate>& ports) override;
  CommandResult setEmergencyCue(const ResolvedDevice& device,
                                const EmergencyCueUpdate& cue) override;
  CommandResult testEmergencyCue(const ResolvedDevice& device) override;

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

  // The apply-then-verify steps every page change shares; defined in TolvexPageOperations.cpp.
  using PageTexts = tolvex_runner::PageTexts;
  using Verdict = tolvex_runner::Verdict;
  using StepPtr = std::shared_ptr<const Step>;
  using Post = std::function<void(tolvex::TolvexDevice&, std::function<void(tolvex::HttpResult)>)>;
  using Verify = std::function<void(StepPtr)>;
  // Logs the send record and posts; on success asks for the page's refresh and runs `verify`.
  void sendChange(StepPtr step, const PageTexts& texts, const Post& post, const Verify& verify);
  // Reads the page back: `judge` stores the fresh record and gives the verdict.
  template <class Record, class Judge>
  void verifyPage(StepPtr step, const PageTexts& texts, const JsonValue& expected,
                  void (tolvex::TolvexDevice::*get)(
                      const std::function<void(tolvex::HttpResult, const Record&)>&) const,
                  Judge judge);
  // Hands `use` the node's page as cached, reading it first (and `store`-ing it) when it was
  // never read; a failed first read goes to `failed`, as a failed POST would.
  template <class Record, class Store, class Use>
  void withPage(StepPtr step, tolvex::TolvexDevice& client,
                std::function<void(tolvex::HttpResult)> failed, const std::optional<Record>& cached,
                void (tolvex::TolvexDevice::*get)(
                    const std::function<void(tolvex::HttpResult, const Record&)>&) const,
                Store store, Use use);
  void finishVerify(const Step& step, const PageTexts& texts, const Verdict& verdict);
  // The change's command once submitted, with the POST's failure label and its read-back.
  CommandResult submitPage(Submission made, const PageTexts& texts, Post post, Verify verify);
  // A cue form: the send record, the refresh paused until the POST answers, then `answered`.
  CommandResult submitCueForm(Submission made, const char* sendLog,
                              std::optional<std::pair<const char*, int32_t>> pair, Post post,
                              std::function<void(StepPtr, tolvex::HttpResult)> answered);
  void presetLoadAnswered(StepPtr step, tolvex::HttpResult result, bool user, int32_t number);
  // A list change with no entry to send: Success once the command is active.
  CommandResult submitNothingToSend(Submission made);

  ITolvexGateway& gateway_;
  ICommandCoordinator& coordinator_;
  MonotonicNanos steadyClock_;
  Callbacks callbacks_;
};
