/*
 * Builds a complete DeviceController for tests, with its collaborators replaced by fakes that
 * write down what they were asked. A test makes a ControllerWorld, fills in rows, devices or
 * answers, calls the controller, and then compares the log lines and the stored arguments. The
 * coordinator, tracker, network controller and runners share one CallLog, so order can be checked
 * across them; the managers keep their quiet-session calls in a log of their own. Commands and
 * completions are stored but not run, so the test decides when, and whether, they happen.
 */
#pragma once

// A device controller over real device tables and recording fakes of its collaborators:
// the coordinator, the tracker, the network controller and the three runners.

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtIpProgReplyMembers.h"
#include "ArtNetRemoteDeviceManager.h"
#include "Command.h"
#include "DeviceController.h"
#include "IArtNetCommandRunner.h"
#include "ICommandCoordinator.h"
#include "IDeviceActivityLogger.h"
#include "IDeviceProfileRegistry.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "IRdmCommandRunner.h"
#include "ITolvexCommandRunner.h"
#include "LlrpDeviceManager.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "NetworkManagersStub.h"
#include "OVControllerRdmDeviceInfoManager.h"
#include "OVSystemTimeInterface.h"
#include "PropertyUpdateTracker.h"
#include "RdmDeviceInfoManager.h"
#include "RdmDispatchResult.h"
#include "SignetControllerSupport.h"
#include "StringFunctions.h"
#include "TolvexManager.h"
#include "UnifiedDeviceManager.h"

namespace mx::test {

// Every call a fake saw, as "name" or "name:detail", in call order, across threads.
struct CallLog {
  // Guards `calls`. Use add and take where other threads may still be logging, since reading the
  // vector directly bypasses the lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Hands over the calls so far and leaves the log empty, so a second take shows only what
  // happened in between. A test can take once after its setup to drop the setup's calls.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// A successful result that carries the given text as its request id.
inline CommandResult answer(const std::string& requestId) { return CommandResult(requestId); }
inline std::string ipText(IPv4 address) { return StringFunctions::ipv4ToString(address); }

// The real device tables behind a mutex tick lock; Sig-Net writes are kept for the test to
// confirm.
class WorldManagers : public NetworkManagersStub {
 public:
  // The table is built without a time source and gets the fixed clock here, so its idea of the
  // time does not move during a test.
  WorldManagers() : artNet(nullptr) { artNet.setTimeInterface(&artNetClock); }
  // The returned TickLock owns the mutex until it is destroyed. std::mutex is not recursive, so a
  // thread that still holds one must not ask for another.
  TickLock lockTick() override { return TickLock(std::unique_lock(tickMutex)); }
  UnifiedDeviceManager& unifiedDeviceManager() override { return unified; }
  tolvex::TolvexManager& tolvexManager() override { return tolvex; }
  bool isTolvexEnabled() override { return tolvexEnabled; }
  ArtNetRemoteDeviceManager& artNetRemoteDeviceManager() override { return artNet; }
  OVControllerRdmDeviceInfoManager& rdmDeviceInfoManager() override { return rdm; }
  OV::LLRP::LlrpDeviceManager& llrpDeviceManager() override { return llrp; }
  OV::LLRP::LlrpUnifiedDeviceBridge& llrpUnifiedDeviceBridge() override { return llrpBridge; }
  // The request and its completion are stored at the same index, so confirmations[i] answers
  // signetSets[i]. Both are stored even when queueSignetSets is false and the caller is told that
  // nothing was queued.
  bool sendSignetRdm(const ovcontroller::signet_support::SignetSetRequest& request,
                     SignetSetCompletion completion) override {
    signetSets.push_back(request);
    confirmations.push_back(std::move(completion));
    return queueSignetSets;
  }

  // Listeners are kept for the test to call with a response of its choice; nothing in this class
  // calls them.
  void addRdmResponseListener(RdmResponseListener listener) override {
    rdmResponseListeners.push_back(std::move(listener));
  }

  // The quiet session's calls, in order.
  void suspendTickMonitoring() override { quietCalls.add("suspend"); }
  void resumeTickMonitoring() override { quietCalls.add("resume"); }
  // Logs the length in nanoseconds and a suffix only when passive devices are promoted: 5000 with
  // true gives "window:5000:promote", with false "window:5000".
  void startDiscoveryWindow(int64_t durationNs, bool promotePassive) override {
    quietCalls.add("window:" + std::to_string(durationNs) + (promotePassive ? ":promote" : ""));
  }
  void enterRdmBurstMode() override { quietCalls.add("burst"); }
  void refreshTolvexDevice(const std::string& ip) override { quietCalls.add("refresh:" + ip); }
  // Separate from the world's shared log, so the order between a call here and a runner's call
  // cannot be read from the two logs.
  CallLog quietCalls;

  std::vector<RdmResponseListener> rdmResponseListeners;
  std::vector<ovcontroller::signet_support::SignetSetRequest> signetSets;
  std::vector<SignetSetCompletion> confirmations;
  // Set to false to have sendSignetRdm report that the request was not queued.
  bool queueSignetSets = true;
  // What isTolvexEnabled answers; a test clears it to see the controller with TOLVEX switched off.
  bool tolvexEnabled = true;

  struct Clock : OVSystemTimeInterface {
    // Fixed at 1,000,000,000 microseconds, which is 1000 seconds. Being well above zero, it leaves
    // room for timestamps that lie earlier.
    int64_t nowMicros() const override { return 1'000'000'000; }
  } artNetClock;
  std::mutex tickMutex;
  UnifiedDeviceManager unified;
  tolvex::TolvexManager tolvex;
  OVControllerRdmDeviceInfoManager rdm;
  OV::LLRP::LlrpDeviceManager llrp;
  // Built from `llrp`, so it has to stay declared after it: members are initialised in declaration
  // order.
  OV::LLRP::LlrpUnifiedDeviceBridge llrpBridge{llrp};
  // Declared after artNetClock, and therefore destroyed before it, so the clock it was given
  // outlives it.
  ArtNetRemoteDeviceManager artNet;
};

// Drops the activity events, for tests that do not look at them.
class NullActivityLogger : public IDeviceActivityLogger {
 public:
  void onEvent(DeviceActivityEvent) override {}
};

// Answers single-device lookups from `rows` and logs the two calls that change a device. The list
// calls answer empty whatever `rows` holds, so a test that needs a device must have it looked up
// by id.
class WorldNetworkController : public INetworkController {
 public:
  explicit WorldNetworkController(CallLog& log) : log_(log) {}
  // Reports a running server from the start, so a test needs no start-up step.
  int32_t state() override { return kServerRunning; }
  std::vector<UIDevice> devices() override { return {}; }
  std::vector<UIDevice> snapshot() override { return {}; }
  // An unknown id gives null. A known one shares the stored row, so changes made through the
  // pointer show up in `rows` too.
  std::shared_ptr<UIDevice> device(const std::string& id) override {
    auto found = rows.find(id);
    return found == rows.end() ? nullptr : found->second;
  }
  std::shared_ptr<UIDevice> deviceByAlternateId(const std::string&) override { return nullptr; }
  // Only logged: the row stays in `rows`, and a later device(id) still finds it.
  void removeDevice(const std::string& id) override { log_.add("removeDevice:" + id); }
  // The mode is logged as its number, so an expected line reads "setConnectionStatus:" plus the
  // id, a colon and the enum's integer value.
  void setConnectionStatus(const std::string& id, DisconnectMode mode) override {
    log_.add("setConnectionStatus:" + id + ":" + std::to_string(int(mode)));
  }
  std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces()
      override {
    return {};
  }
  void refreshNetwork() override {}
  void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                      const std::string&) override {}
  void rediscoverNetwork() override {}
  IDeviceActivityLogger& activityLogger() override { return activity; }

  std::map<std::string, std::shared_ptr<UIDevice>> rows;
  NullActivityLogger activity;

 private:
  // Refers to the log of the ControllerWorld that owns this object; that log has to be built first
  // and destroyed last.
  CallLog& log_;
};

class FakeProfiles : public IDeviceProfileRegistry {
 public:
  // Gives the same answer for whichever device is asked about, so one test cannot give two devices
  // different orders without changing `order` in between.
  std::optional<std::vector<RdmTransport>> lookup(const UnifiedDevice&,
                                                  RdmDeviceInfoManager&) override {
    return order;
  }
  // Empty until a test sets it, which makes lookup answer that it has no order. An empty vector is
  // a different answer from no value.
  std::optional<std::vector<RdmTransport>> order;
};

// Stands in for command execution: it accepts what it is given and leaves the timing to the test.
// Because nothing completes by itself, a test can look at the state between submission and
// completion.
class RecordingCoordinator : public ICommandCoordinator {
 public:
  explicit RecordingCoordinator(CallLog& log) : log_(log) {}
  // Kept for the test to start; answers the command's request id.
  CommandResult submit(Command command) override {
    // The command is moved into the list first, so the id is read from the stored copy and not
    // from the emptied parameter.
    submitted.push_back(std::move(command));
    return answer(submitted.back().requestId);
  }
  // The batch itself is dropped and the fixed id "submitted" returned; a test cannot see from
  // `submitted` which commands it held.
  CommandResult submitBatch(std::vector<Command>) override { return answer("submitted"); }
  // Kept apart from the call log: every chain opens and closes its request.
  void openRequest(const std::string& id) override { requests.push_back("open:" + id); }
  void closeRequest(const std::string& id) override { requests.push_back("close:" + id); }
  void onArtPollReply(const ArtPollReplyMembers&) override { log_.add("onArtPollReply"); }
  // Both addresses are logged as plain numbers, unlike the runners' lines, which use ipText.
  void onArtIpProgReply(const ArtIpProgReplyMembers& reply, IPv4 sender) override {
    log_.add("onArtIpProgReply:" + std::to_string(reply.progIp().value()) + ":" +
             std::to_string(sender.value()));
  }
  void onRdmResponse(const RdmResponseDetails&) override { log_.add("onRdmResponse"); }
  // Answers true whatever the id, as if the command had been waiting. The kind's name and the
  // message go into the log line, so a test checks the outcome's wording too.
  bool completeCommand(const std::string& id, const CommandCheckResult& result) override {
    log_.add("completeCommand:" + id + ":" + checkKindName(result.kind) + ":" + result.message);
    return true;
  }
  // The pointers are kept without ownership and are not called by this fake; a test that wants an
  // observer to hear something calls it through `observers`.
  void addObserver(ICommandObserver* observer) override { observers.push_back(observer); }
  void checkTimeouts() override { log_.add("checkTimeouts"); }

  std::vector<ICommandObserver*> observers;
  // In submission order. A test starts a stored command itself, which is how it drives the work
  // that follows.
  std::vector<Command> submitted;
  // Holds entries such as "open:" plus the id and "close:" plus the id in call order, so a test
  // can check that a request was closed after it was opened, or is still open.
  std::vector<std::string> requests;

 private:
  CallLog& log_;
};

// Plays two roles with one object, the tracker and a command observer, which is why
// ControllerWorld hands it to the controller twice. Only the two housekeeping calls are logged.
class RecordingTracker : public IPropertyUpdateTracker, public ICommandObserver {
 public:
  explicit RecordingTracker(CallLog& log) : log_(log) {}
  std::vector<PropertyUpdateRecord> requestsForDevice(const std::string&) override { return {}; }
  // Answers a copy of what the test put in `completed`. pruneCompleted just logs its call, so the
  // list does not shrink.
  std::vector<PropertyUpdateRecord> completedRequests() override { return completed; }
  void updateRequestStatus(const std::string&, const std::string&, const std::string&) override {}
  void sweepTimeouts(int64_t seconds) override {
    log_.add("sweepTimeouts:" + std::to_string(seconds));
  }
  void pruneCompleted(int64_t seconds) override {
    log_.add("pruneCompleted:" + std::to_string(seconds));
  }
  // Observer calls are accepted and ignored, so they leave no trace in the log.
  void onCommandStarted(const Command&) override {}
  void onCommandCompleted(const Command&, const CommandCheckResult&) override {}
  void onRequestCompleted(const RequestOutcome&) override {}

  std::vector<PropertyUpdateRecord> completed;

 private:
  CallLog& log_;
};

// The runners answer "<operation>" as the request id unless `refusal` is set.
struct RunnerScript {
  // A reference, so the struct needs a log when it is created and must not outlive it.
  CallLog& log;
  // While set, replies through this script are refused with this error. The three runners share
  // one script, so it affects them all until it is reset.
  std::optional<CommandError> refusal;
  CommandResult reply(const std::string& call, const std::string& operation) {
    // Logged before the refusal is looked at, so a test can see that a refused operation did reach
    // the runner.
    log.add(call);
    if (refusal) return Unexpected<CommandError>(*refusal);
    return answer(operation);
  }
};

// Turns each operation into one log line and answers through the shared script. Optional values
// that were not given show as "-", which keeps the fields in the same places.
class FakeArtNetRunner : public IArtNetCommandRunner {
 public:
  explicit FakeArtNetRunner(RunnerScript& script) : script_(script) {}
  void setCallback(DeviceCallback callback) override { deviceCallback = std::move(callback); }
  CommandResult identify(const ResolvedDevice& device, uint8_t on,
                         const std::optional<std::string>& requestId,
                         Completion onComplete) override {
    // Stored before the reply is made, so it is there even when the script refuses. Each operation
    // that takes a completion overwrites the last one; without a request id, device "d1" switched
    // on logs "artnet.identify:d1:1:-".
    completion = std::move(onComplete);
    return script_.reply("artnet.identify:" + device.deviceId + ":" + std::to_string(on) + ":" +
                             requestId.value_or("-"),
                         "artnet.identify");
  }
  CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                            const std::optional<std::string>& requestId) override {
    return script_.reply(
        "artnet.setLongName:" + device.deviceId + ":" + name + ":" + requestId.value_or("-"),
        "artnet.setLongName");
  }
  CommandResult setPortName(const ResolvedDevice& device, uint16_t port,
                            const std::string& name) override {
    return script_.reply(
        "artnet.setPortName:" + device.deviceId + ":" + std::to_string(port) + ":" + name,
        "artnet.setPortName");
  }
  CommandResult setPortUniverse(const ResolvedDevice& device, uint16_t port,
                                uint16_t universe) override {
    return script_.reply("artnet.setPortUniverse:" + device.deviceId + ":" + std::to_string(port) +
                             ":" + std::to_string(universe),
                         "artnet.setPortUniverse");
  }
  CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port,
                                bool useSacn) override {
    // The flag is logged as 1 for sACN and 0 otherwise, since std::to_string promotes the bool to
    // int.
    return script_.reply("artnet.setPortProtocol:" + device.deviceId + ":" + std::to_string(port) +
                             ":" + std::to_string(useSacn),
                         "artnet.setPortProtocol");
  }
  CommandResult setPort(const ResolvedDevice& device, uint16_t port,
                        const std::optional<std::string>& name, std::optional<uint16_t> universe,
                        std::optional<bool> useSacn) override {
    // An optional that was not given is told apart from a zero or a false: port 2 of "d1" with no
    // name, universe 0 and sACN on logs "artnet.setPort:d1:2:-:0:1".
    return script_.reply("artnet.setPort:" + device.deviceId + ":" + std::to_string(port) + ":" +
                             name.value_or("-") + ":" +
                             (universe ? std::to_string(*universe) : "-") + ":" +
                             (useSacn ? std::to_string(*useSacn) : "-"),
                         "artnet.setPort");
  }
  // The device is left out of the line, so a test that must know which device was addressed cannot
  // learn it here.
  CommandResult setIpAndSubnet(const ResolvedDevice&, IPv4 ip, IPv4 mask,
                               std::optional<IPv4> gateway,
                               const std::optional<std::string>& requestId,
                               Completion onComplete) override {
    completion = std::move(onComplete);
    return script_.reply("artnet.setIpAndSubnet:" + ipText(ip) + ":" + ipText(mask) + ":" +
                             (gateway ? ipText(*gateway) : "-") + ":" + requestId.value_or("-"),
                         "artnet.setIpAndSubnet");
  }
  // Shares the completion slot with identify and setIpAndSubnet, so a test has to use the stored
  // completion before triggering the next of these.
  CommandResult enableDhcp(const ResolvedDevice&, const std::optional<std::string>& requestId,
                           Completion onComplete) override {
    completion = std::move(onComplete);
    return script_.reply("artnet.enableDhcp:" + requestId.value_or("-"), "artnet.enableDhcp");
  }

  DeviceCallback deviceCallback;
  Completion completion;

 private:
  RunnerScript& script_;
};

// Follows the same scheme as the Art-Net fake and adds the transport to the lines where one can be
// chosen, with "-" when the choice was left open.
class FakeRdmRunner : public IRdmCommandRunner {
 public:
  explicit FakeRdmRunner(RunnerScript& script) : script_(script) {}
  // Reads the device's record as the real runner does, under the tick lock.
  CommandResult identify(const ResolvedDevice& device, uint8_t state,
                         const std::optional<std::string>& requestId, Completion onComplete,
                         std::optional<RdmTransport> transport) override {
    completion = std::move(onComplete);
    // The answer is dropped because the read itself is the point: it lets a test notice a
    // controller that still holds the tick lock when it calls the runner, since tickMutex cannot
    // be taken twice by one thread.
    device.hasRdmInfo();
    return script_.reply("rdm.identify:" + device.deviceId + ":" + std::to_string(state) + ":" +
                             requestId.value_or("-") + ":" +
                             (transport ? rdmTransportName(*transport) : "-"),
                         "rdm.identify");
  }
  CommandResult setDeviceLabel(const ResolvedDevice& device, const std::string& label,
                               const std::optional<std::string>& requestId) override {
    return script_.reply(
        "rdm.setDeviceLabel:" + device.deviceId + ":" + label + ":" + requestId.value_or("-"),
        "rdm.setDeviceLabel");
  }
  CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override {
    return script_.reply(
        "rdm.setDmxStartAddress:" + device.deviceId + ":" + std::to_string(address),
        "rdm.setDmxStartAddress");
  }
  CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override {
    return script_.reply(
        "rdm.setDmxPersonality:" + device.deviceId + ":" + std::to_string(personality),
        "rdm.setDmxPersonality");
  }
  // The reset kind is logged as a number; std::to_string promotes the uint8_t, so it does not
  // appear as a character.
  CommandResult resetDevice(const ResolvedDevice& device, uint8_t kind,
                            const std::optional<std::string>& requestId) override {
    return script_.reply("rdm.resetDevice:" + device.deviceId + ":" + std::to_string(kind) + ":" +
                             requestId.value_or("-"),
                         "rdm.resetDevice");
  }
  CommandResult setIpAndSubnet(const ResolvedDevice&, IPv4 address, IPv4 mask,
                               std::optional<RdmTransport> transport, bool gatewayGiven,
                               const std::optional<std::string>& requestId,
                               Completion onComplete) override {
    // The log line holds address, mask, transport, whether a gateway was given, and the request
    // id. The gateway itself is not a parameter, so the line shows just the word "gateway" or "-".
    completion = std::move(onComplete);
    return script_.reply("rdm.setIpAndSubnet:" + ipText(address) + ":" + ipText(mask) + ":" +
                             (transport ? rdmTransportName(*transport) : "-") + ":" +
                             (gatewayGiven ? "gateway" : "-") + ":" + requestId.value_or("-"),
                         "rdm.setIpAndSubnet");
  }
  CommandResult setDhcp(const ResolvedDevice&, std::optional<RdmTransport> transport,
                        const std::optional<std::string>& requestId,
                        Completion onComplete) override {
    completion = std::move(onComplete);
    // The explicit std::string makes the first sum a string sum; the later operands can then be
    // plain literals.
    return script_.reply(
        "rdm.setDhcp:" + std::string(transport ? rdmTransportName(*transport) : "-") + ":" +
            requestId.value_or("-"),
        "rdm.setDhcp");
  }

  Completion completion;

 private:
  RunnerScript& script_;
};

class FakeTolvexRunner : public ITolvexCommandRunner {
 public:
  // Answers "tolvex.<operation>" and logs it with the device id (and the request id given).

  explicit FakeTolvexRunner(RunnerScript& script) : script_(script) {}
  // Kept for the test to call, so it can play the runner reporting back to the controller.
  void setCallbacks(TolvexRunnerCallbacks given) override { callbacks = std::move(given); }
  CommandResult identify(const ResolvedDevice& device, uint8_t state,
                         const std::optional<std::string>& requestId,
                         Completion onComplete) override {
    completion = std::move(onComplete);
    return script_.reply("tolvex.identify:" + device.deviceId + ":" + std::to_string(state) + ":" +
                             requestId.value_or("-"),
                         "tolvex.identify");
  }
  // The update that was passed is not stored or logged; a test sees just that the call was made,
  // and for which device.
  CommandResult setIpConfig(const ResolvedDevice& device,
                            const TolvexRunnerCallbacks::IpConfigUpdate&) override {
    return script_.reply("tolvex.setIpConfig:" + device.deviceId, "tolvex.setIpConfig");
  }
  CommandResult rebootDevice(const ResolvedDevice& device,
                             const std::optional<std::string>& requestId) override {
    return script_.reply("tolvex.rebootDevice:" + device.deviceId + ":" + requestId.value_or("-"),
                         "tolvex.rebootDevice");
  }
  CommandResult factoryResetDevice(const ResolvedDevice& device,
                                   const std::optional<std::string>& requestId) override {
    return script_.reply(
        "tolvex.factoryResetDevice:" + device.deviceId + ":" + requestId.value_or("-"),
        "tolvex.factoryResetDevice");
  }

  // The page operations keep a copy of what they were given, for the test to compare.
  CommandResult setSettings(const ResolvedDevice& device, const SettingsUpdate& update,
                            const std::optional<std::string>& requestId) override {
    // Stored in std::any under its exact type, so the test must any_cast to that same type. It is
    // stored before the reply, so a refused call leaves its argument too.
    argument = update;
    // Passes "-" for a missing request id, so the line keeps a third field:
    // "tolvex.setSettings:d1:-". The other page operations pass nothing and end after the device
    // id.
    return page("setSettings", device, requestId.value_or("-"));
  }
  CommandResult setDmxPorts(const ResolvedDevice& device,
                            const std::vector<DmxPortUpdate>& given) override {
    // The std::any then holds a std::vector<DmxPortUpdate>, so the whole list can be compared,
    // order included.
    argument = given;
    return page("setDmxPorts", device);
  }
  CommandResult setDmxInputs(const ResolvedDevice& device,
                             const std::vector<DmxInputUpdate>& given) override {
    argument = given;
    return page("setDmxInputs", device);
  }
  CommandResult setDmxMerge(const ResolvedDevice& device, const DmxMergeUpdate& given) override {
    argument = given;
    return page("setDmxMerge", device);
  }
  CommandResult setRemoteInputs(const ResolvedDevice& device,
                                const std::vector<RemoteInputUpdate>& given) override {
    argument = given;
    return page("setRemoteInputs", device);
  }
  CommandResult setRemoteInputSettings(const ResolvedDevice& device,
                                       const RemoteInputSettingsUpdate& given) override {
    argument = given;
    return page("setRemoteInputSettings", device);
  }
  CommandResult setNetworkPorts(const ResolvedDevice& device,
                                const std::vector<NetworkPort>& given) override {
    argument = given;
    return page("setNetworkPorts", device);
  }
  CommandResult setNetworkQoS(const ResolvedDevice& device, const NetworkQoS& given) override {
    argument = given;
    return page("setNetworkQoS", device);
  }
  CommandResult setNetworkVlan(const ResolvedDevice& device, const NetworkVlan& given) override {
    argument = given;
    return page("setNetworkVlan", device);
  }
  CommandResult setNetworkIgmp(const ResolvedDevice& device, const NetworkIgmp& given) override {
    argument = given;
    return page("setNetworkIgmp", device);
  }
  CommandResult saveCueSettings(const ResolvedDevice& device, const CueSettings& given) override {
    argument = given;
    return page("saveCueSettings", device);
  }
  CommandResult runCue(const ResolvedDevice& device, const RunCue& given) override {
    argument = given;
    return page("runCue", device);
  }
  CommandResult saveCue(const ResolvedDevice& device, const SaveCue& given) override {
    argument = given;
    return page("saveCue", device);
  }
  CommandResult setCueOption(const ResolvedDevice& device, const CueOption& given) override {
    argument = given;
    return page("setCueOption", device);
  }
  CommandResult loadUserPreset(const ResolvedDevice& device, const LoadUserPreset& given) override {
    argument = given;
    return page("loadUserPreset", device);
  }
  CommandResult loadFactoryPreset(const ResolvedDevice& device,
                                  const LoadFactoryPreset& given) override {
    argument = given;
    return page("loadFactoryPreset", device);
  }
  CommandResult saveUserPreset(const ResolvedDevice& device, const SaveUserPreset& given) override {
    argument = given;
    return page("saveUserPreset", device);
  }
  CommandResult setOutputPorts(const ResolvedDevice& device,
                               const std::vector<OutputPortUpdate>& given) override {
    argument = given;
    return page("setOutputPorts", device);
  }
  CommandResult setEmergencyCue(const ResolvedDevice& device,
                                const EmergencyCueUpdate& given) override {
    argument = given;
    return page("setEmergencyCue", device);
  }
  CommandResult testEmergencyCue(const ResolvedDevice& device) override {
    // This operation takes no argument, so the slot is emptied; otherwise a test would find the
    // argument of an earlier call and take it for this one's.
    argument.reset();
    return page("testEmergencyCue", device);
  }

  TolvexRunnerCallbacks callbacks;
  Completion completion;
  // Holds the argument of the latest page operation alone. A test that makes several calls must
  // read it after each.
  std::any argument;

 private:
  RunnerScript& script_;
  // The common end of the page operations. An empty request id drops the last field together with
  // its colon: "runCue" for "d1" logs "tolvex.runCue:d1" and answers with the id "tolvex.runCue".
  CommandResult page(const std::string& operation, const ResolvedDevice& device,
                     const std::string& requestId = "") {
    return script_.reply(
        "tolvex." + operation + ":" + device.deviceId + (requestId.empty() ? "" : ":" + requestId),
        "tolvex." + operation);
  }
};

struct ControllerWorld {
  // 480,000,000,000 ns is 480 seconds, or 8 minutes. Tests can count from this constant instead of
  // repeating the number.
  static constexpr int64_t kWatchdogNs = 480'000'000'000;

  // A test passes its own clock to move time by hand; the default is an empty Clock, handed on to
  // the controller as it is. The tracker appears twice because it fills both the tracker and the
  // observer parameter.
  explicit ControllerWorld(DeviceController::Clock clock = {})
      : controller(managers, network, profiles, coordinator, tracker, tracker, artNetRunner,
                   rdmRunner, tolvexRunner, kWatchdogNs, std::move(clock)) {}

  // Declared first because the fakes below are built with references to it, and destroyed last for
  // the same reason. Moving it down would hand them a log that does not exist yet.
  CallLog log;
  WorldManagers managers;
  WorldNetworkController network{log};
  FakeProfiles profiles;
  RecordingCoordinator coordinator{log};
  RecordingTracker tracker{log};
  // One script for the three runners: it must come after the log and before them. Setting
  // script.refusal during a test takes effect at the next call, as the runners hold references to
  // it.
  RunnerScript script{log, std::nullopt};
  FakeArtNetRunner artNetRunner{script};
  FakeRdmRunner rdmRunner{script};
  FakeTolvexRunner tolvexRunner{script};
  // Stays last, so that the objects passed to it are complete when it is constructed and still
  // alive while it is destroyed.
  DeviceController controller;
};

}  // namespace mx::test
