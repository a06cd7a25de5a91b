// The device controller's IPv4 configuration operations: which transport carries a static
// address or DHCP to a device, in which order they are tried, and what each successful
// attempt hands to the address-change follow-up.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "DeviceController.h"
#include "IArtNetCommandRunner.h"
#include "ICommandCoordinator.h"
#include "IRdmCommandRunner.h"
#include "ITolvexCommandRunner.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "SignetControllerSupport.h"
#include "StringFunctions.h"
#include "TolvexDevice.h"
#include "UnifiedDevice.h"

using org::openapitools::server::model::TolvexIpConfigUpdate;
using ovcontroller::signet_support::SignetSetTlv;

namespace {

constexpr int32_t kWarning = 3;

// These tags serve twice: they are tested with supports() to see whether a device takes the
// setting, and then written. The mode tag is written as 0 along with a static address and as 1 for
// DHCP.
constexpr uint16_t kTlvIpv4Mode = 0x0502;
constexpr uint16_t kTlvIpv4Address = 0x0503;
constexpr uint16_t kTlvIpv4Netmask = 0x0504;
constexpr uint16_t kTlvIpv4Gateway = 0x0505;

// Wraps the error so that the result tests false, which is how setIpConfig and the retry step tell
// a refusal from an accepted command.
CommandResult refused(DeviceError error) { return Unexpected<CommandError>(error); }

std::vector<uint8_t> addressBytes(IPv4 address) {
  return {address.octet(0), address.octet(1), address.octet(2), address.octet(3)};
}

// An unset flag and an explicit false both mean no DHCP, so either one sends the update down the
// static address path.
bool dhcpAsked(const TolvexIpConfigUpdate& update) {
  return update.isDhcpIsSet() && update.getIsDhcp();
}

// A partial success counts too, so the address follow-up still runs when a device took only part
// of the change.
bool succeeded(const CommandCheckResult& result) {
  return result.kind == CommandCheckResult::Kind::Success ||
         result.kind == CommandCheckResult::Kind::PartialSuccess;
}

// Text that does not parse becomes a default IPv4, so a caller cannot tell bad text from no
// address. setIpConfig relies on this to skip its subnet test.
IPv4 parsedOrZero(const std::string& text) {
  return StringFunctions::tryParseIpv4(text).value_or(IPv4());
}

// An empty address becomes an empty string rather than dotted zeros, so the follow-up code gets
// blank text when the address is unknown.
std::string dotted(IPv4 address) {
  return address.isEmpty() ? std::string() : StringFunctions::ipv4ToString(address);
}

// True when one of the host's links shares the address's subnet.
bool onLocalSubnet(OVNetworkLinkManagerInterface& links, IPv4 address) {
  for (const OVNetworkLinkInterface* link : links.getAllLinks()) {
    const uint32_t mask = link->getSubnetMask().value();
    const uint32_t own = link->getIp().value();
    // Without the zero tests, a link with no mask would reduce both sides to 0 and match every
    // address.
    if (mask != 0 && own != 0 && (mask & own) == (mask & address.value())) return true;
  }
  return false;
}

}  // namespace

// The names label the attempts and are also compared: submitIpConfigChain recognises an ArtIpProg
// attempt by this text, so each name must stay distinct.
const char* DeviceController::ipTransportName(IpTransport transport) {
  switch (transport) {
    case IpTransport::ArtNetIpProg:
      return "ARTNET_IPPROG";
    case IpTransport::RdmArtRdm:
      return "RDM_ART_RDM";
    case IpTransport::RdmLlrp:
      return "RDM_LLRP";
  }
  return "UNKNOWN";
}

// Copies what the follow-up needs into plain values while holding the tick lock, so completion
// callbacks can use them later without touching the device. A null device leaves the id and
// address blank.
DeviceController::IpFacts DeviceController::ipFacts(const ResolvedDevice& device) {
  IpFacts facts;
  if (device.unifiedDevice == nullptr) return facts;
  TickLock tickLock = networkManagers_.lockTick();
  facts.deviceId = device.unifiedDevice->getId().getUuidString();
  facts.address = dotted(device.unifiedDevice->getId().getIp());
  facts.isTolvex = device.unifiedDevice->hasProtocol(UnifiedDevice::Protocol::TOLVEX);
  return facts;
}

// Builds the ordered list of transports the chains will try. The scope limits the candidates, and
// only routes the device has right now are added. An empty result means nothing can carry the
// change, and both chains refuse it.
std::vector<DeviceController::IpTransport> DeviceController::resolveIpTransports(
    const ResolvedDevice& device, IpTransportScope scope, bool artNetFirst) {
  const bool llrpLive = bool(device.lockLlrpInfo());
  const bool artNet = device.artNetNode != nullptr;
  std::vector<IpTransport> order;
  // Keeps the first position of a transport and ignores repeats, which lets addRdm offer the same
  // route twice.
  auto add = [&](IpTransport transport) {
    if (std::find(order.begin(), order.end(), transport) == order.end()) order.push_back(transport);
  };
  // The device's own transport list sets the order, then usable routes missing from it are
  // appended. With a list holding only ART_RDM and both routes usable, the result is RdmArtRdm,
  // then RdmLlrp.
  auto addRdm = [&] {
    for (RdmTransport transport : device.rdmTransports) {
      if (transport == RdmTransport::LLRP && llrpLive) add(IpTransport::RdmLlrp);
      if (transport == RdmTransport::ART_RDM && device.hasArtRdmRoute) add(IpTransport::RdmArtRdm);
    }
    if (llrpLive) add(IpTransport::RdmLlrp);
    if (device.hasArtRdmRoute) add(IpTransport::RdmArtRdm);
  };
  switch (scope) {
    // This scope still falls back to RDM over ArtRdm, but never to LLRP, and it ignores
    // artNetFirst.
    case IpTransportScope::ArtNet:
      if (artNet) add(IpTransport::ArtNetIpProg);
      if (device.hasArtRdmRoute) add(IpTransport::RdmArtRdm);
      break;
    case IpTransportScope::Llrp:
      if (llrpLive) add(IpTransport::RdmLlrp);
      break;
    case IpTransportScope::Auto:
      // Art-Net leads when the caller asks for it or when the device lists no RDM transports. If
      // neither RDM route is usable, addRdm adds nothing and both branches give the same list.
      if (artNetFirst || device.rdmTransports.empty() || (!device.hasArtRdmRoute && !llrpLive)) {
        if (artNet) add(IpTransport::ArtNetIpProg);
        addRdm();
      } else {
        addRdm();
        if (artNet) add(IpTransport::ArtNetIpProg);
      }
      break;
  }
  return order;
}

CommandResult DeviceController::submitDhcpChain(const ResolvedDevice& device,
                                                IpTransportScope scope) {
  const IpFacts facts = ipFacts(device);
  // No gateway is involved in DHCP, so there is no reason to force Art-Net to the front.
  const std::vector<IpTransport> transports = resolveIpTransports(device, scope, false);
  if (transports.empty()) {
    OVLOG(kWarning).deviceId(facts.deviceId).message("Device does not support enabling DHCP");
    return refused(DeviceError::Unsupported);
  }
  const std::string requestId = StringFunctions::generateUuidString();
  std::vector<TransportAttempt> attempts;
  for (IpTransport transport : transports) {
    // The lambda holds its own copy of the device, because a fallback attempt may start after this
    // call has returned and the caller's reference is gone.
    attempts.push_back(
        {ipTransportName(transport),
         [this, device, transport](const std::string& id, TransportAttempt::Completion done) {
           switch (transport) {
             case IpTransport::ArtNetIpProg:
               return artNetRunner_.enableDhcp(device, id, std::move(done));
             case IpTransport::RdmArtRdm:
               return rdmRunner_.setDhcp(device, RdmTransport::ART_RDM, id, std::move(done));
             case IpTransport::RdmLlrp:
               return rdmRunner_.setDhcp(device, RdmTransport::LLRP, id, std::move(done));
           }
           // Reached only by a value outside the enum, since every named transport returns from
           // the switch.
           return refused(DeviceError::Unsupported);
         }});
  }
  TransportChainOptions options;
  options.label = "DHCP config";
  // The address in facts was read before the chain started, so the follow-up receives the one the
  // device had before DHCP, not one it may have moved to since.
  options.onAttemptComplete = [this, facts](const std::string&, const CommandCheckResult& result) {
    if (succeeded(result)) trackPendingDhcpChange(facts.deviceId, facts.address, facts.isTolvex);
  };
  // Gives the chain a way to hand its steps to post() instead of running them directly in the
  // place where an attempt completes.
  options.defer = [this](std::function<void()> step) { post(std::move(step)); };
  return runTransportFallbackChain(coordinator_, facts.deviceId, requestId, std::move(attempts),
                                   std::move(options));
}

CommandResult DeviceController::submitIpConfigChain(const ResolvedDevice& device,
                                                    IpTransportScope scope, IPv4 address, IPv4 mask,
                                                    std::optional<IPv4> gateway,
                                                    bool gatewayGiven) {
  const IpFacts facts = ipFacts(device);
  // The flag is separate from the value so that a caller can pass no gateway yet still report that
  // one was requested, as the Tolvex route over LLRP does. A real value always sets it.
  gatewayGiven = gatewayGiven || gateway.has_value();
  // A real gateway puts ArtIpProg first, as it is the one transport here that can carry it. For a
  // device listing LLRP with an Art-Net node, the order is ArtNetIpProg, RdmLlrp with a gateway
  // and the reverse without. The flag alone does not change the order.
  const std::vector<IpTransport> transports =
      resolveIpTransports(device, scope, gateway.has_value());
  if (transports.empty()) {
    OVLOG(kWarning)
        .deviceId(facts.deviceId)
        .message("Device does not support setting network settings");
    return refused(DeviceError::Unsupported);
  }
  const std::string requestId = StringFunctions::generateUuidString();
  std::vector<TransportAttempt> attempts;
  for (IpTransport transport : transports) {
    attempts.push_back(
        {ipTransportName(transport),
         [this, device, transport, address, mask, gateway, gatewayGiven](
             const std::string& id, TransportAttempt::Completion done) {
           switch (transport) {
             case IpTransport::ArtNetIpProg:
               return artNetRunner_.setIpAndSubnet(device, address, mask, gateway, id,
                                                   std::move(done));
             // RDM cannot carry the gateway; the runner is told one was asked.
             case IpTransport::RdmArtRdm:
               return rdmRunner_.setIpAndSubnet(device, address, mask, RdmTransport::ART_RDM,
                                                gatewayGiven, id, std::move(done));
             case IpTransport::RdmLlrp:
               return rdmRunner_.setIpAndSubnet(device, address, mask, RdmTransport::LLRP,
                                                gatewayGiven, id, std::move(done));
           }
           return refused(DeviceError::Unsupported);
         }});
  }
  TransportChainOptions options;
  options.label = "IP config";
  options.onAttemptComplete = [this, facts, newIp = dotted(address), newMask = dotted(mask),
                               requestId](const std::string& transport,
                                          const CommandCheckResult& result) {
    // A good ArtIpProg is followed up by the Art-Net runner's deletion hook.
    if (!succeeded(result) || transport == ipTransportName(IpTransport::ArtNetIpProg)) return;
    // The follow-up is tied to the chain's request id, wrapped as a successful result, whichever
    // RDM transport got through.
    registerPendingIpChange(facts.deviceId, facts.address, newIp, newMask, facts.isTolvex, false,
                            CommandResult(requestId));
  };
  options.defer = [this](std::function<void()> step) { post(std::move(step)); };
  return runTransportFallbackChain(coordinator_, facts.deviceId, requestId, std::move(attempts),
                                   std::move(options));
}

CommandResult DeviceController::setIpAndSubnet(const ResolvedDevice& device, IPv4 address,
                                               IPv4 mask, std::optional<IPv4> gateway) {
  if (device.unifiedDevice == nullptr) return refused(DeviceError::Unsupported);
  const std::optional<SignetTarget> target = signetTarget(device, std::nullopt);
  // The set below writes all four tags in one go, so a device missing any of them takes the
  // transport chain instead.
  if (target && target->hasIpv4Config && target->supports(kTlvIpv4Mode) &&
      target->supports(kTlvIpv4Address) && target->supports(kTlvIpv4Netmask) &&
      target->supports(kTlvIpv4Gateway)) {
    const IpFacts facts = ipFacts(device);
    // When no gateway is given, the one the device last reported is sent back, so that changing
    // the address and mask does not alter it.
    std::vector<SignetSetTlv> tlvs{
        {kTlvIpv4Mode, std::vector<uint8_t>{0}},
        {kTlvIpv4Address, addressBytes(address)},
        {kTlvIpv4Netmask, addressBytes(mask)},
        {kTlvIpv4Gateway, addressBytes(gateway.value_or(target->reportedGateway))}};
    // Only the address and mask are listed as expected values; the gateway is sent but not
    // included here.
    nlohmann::json expected = {{"ip", StringFunctions::ipv4ToString(address)},
                               {"subnetMask", StringFunctions::ipv4ToString(mask)}};
    return submitSignetSet(device, 0, std::move(tlvs), DevicePropertyType::ipConfig,
                           nlohmann::json{{"ip", facts.address}}, std::move(expected), std::nullopt,
                           {});
  }
  return submitIpConfigChain(device, IpTransportScope::Auto, address, mask, gateway, false);
}

// Switching to DHCP writes the mode tag alone, so this needs less support from the device than
// setIpAndSubnet does. Other devices go through the transport chain.
CommandResult DeviceController::enableDhcp(const ResolvedDevice& device) {
  const std::optional<SignetTarget> target = signetTarget(device, std::nullopt);
  if (target && target->hasIpv4Config && target->supports(kTlvIpv4Mode)) {
    std::vector<SignetSetTlv> tlvs{{kTlvIpv4Mode, std::vector<uint8_t>{1}}};
    return submitSignetSet(device, 0, std::move(tlvs), DevicePropertyType::ipConfig,
                           nlohmann::json{{"ipMode", target->reportedDhcp ? "dhcp" : "static"}},
                           nlohmann::json{{"ipMode", "dhcp"}}, std::nullopt, {});
  }
  return submitDhcpChain(device, IpTransportScope::Auto);
}

CommandResult DeviceController::setIpAndSubnetArtNet(const ResolvedDevice& device, IPv4 address,
                                                     IPv4 mask, std::optional<IPv4> gateway) {
  // Checked here because the ArtNet scope also accepts an ArtRdm route: without this test, a
  // device with that route but no node would be accepted.
  if (device.artNetNode == nullptr) {
    OVLOG(kWarning)
        .deviceId(ipFacts(device).deviceId)
        .message("Device does not support Art-Net IP configuration");
    return refused(DeviceError::Unsupported);
  }
  return submitIpConfigChain(device, IpTransportScope::ArtNet, address, mask, gateway, false);
}

CommandResult DeviceController::enableDhcpArtNet(const ResolvedDevice& device) {
  // As for the static address, the node is required even if an ArtRdm route alone could carry the
  // request.
  if (device.artNetNode == nullptr) {
    OVLOG(kWarning)
        .deviceId(ipFacts(device).deviceId)
        .message("Device does not support Art-Net DHCP configuration");
    return refused(DeviceError::Unsupported);
  }
  return submitDhcpChain(device, IpTransportScope::ArtNet);
}

// LLRP carries no gateway, whatever the request held.
CommandResult DeviceController::setIpAndSubnetLlrp(const ResolvedDevice& device, IPv4 address,
                                                   IPv4 mask, std::optional<IPv4>) {
  if (!device.lockLlrpInfo()) {
    OVLOG(kWarning)
        .deviceId(ipFacts(device).deviceId)
        .message("Device does not support LLRP IP configuration");
    return refused(DeviceError::Unsupported);
  }
  return submitIpConfigChain(device, IpTransportScope::Llrp, address, mask, std::nullopt, false);
}

CommandResult DeviceController::enableDhcpLlrp(const ResolvedDevice& device) {
  // The info is locked again when the transports are resolved. If it goes away in between, the
  // list comes back empty and the chain still refuses with Unsupported.
  if (!device.lockLlrpInfo()) {
    OVLOG(kWarning)
        .deviceId(ipFacts(device).deviceId)
        .message("Device does not support LLRP DHCP configuration");
    return refused(DeviceError::Unsupported);
  }
  return submitDhcpChain(device, IpTransportScope::Llrp);
}

CommandResult DeviceController::setIpConfig(const ResolvedDevice& device,
                                            const TolvexIpConfigUpdate& update) {
  const bool llrpLive = bool(device.lockLlrpInfo());
  if (device.tolvexDevice && llrpLive) {
    const IPv4 address = parsedOrZero(device.tolvexDevice->ip());
    OVNetworkLinkManagerInterface* links = OVNetworkLinkManagerInterface::getInstance();
    // An unknown device address or a missing link manager gives no proof that the device is off
    // the subnet, so the update stays with the Tolvex runner.
    if (!address.isEmpty() && links != nullptr && !onLocalSubnet(*links, address))
      return routeTolvexIpConfigViaLlrpTransport(device, update);
  }
  const IpFacts facts = ipFacts(device);
  if (!facts.deviceId.empty()) {
    // A failed HTTP write arrives where nothing may be resolved: remember the other routes.
    std::lock_guard lock(ipRetryRoutesMutex_);
    // Stored before the runner is called, so that the entry is in place whenever the failure
    // arrives. A later update for the same device replaces it.
    ipRetryRoutes_[facts.deviceId] = IpRetryRoutes{llrpLive, device.hasArtRdmRoute};
  }
  CommandResult result = tolvexRunner_.setIpConfig(device, update);
  // Tracking begins only once the runner has accepted the command; a refused one must not leave a
  // DHCP change pending.
  if (dhcpAsked(update) && result) trackPendingDhcpChangeForDevice(device);
  return result;
}

CommandResult DeviceController::routeTolvexIpConfigViaLlrpTransport(
    const ResolvedDevice& device, const TolvexIpConfigUpdate& update) {
  if (dhcpAsked(update)) return enableDhcpLlrp(device);
  // Both fields are required because the chain sends them as a pair. An update with just one is
  // refused rather than completed from the device's current settings.
  if (!update.ipAddressIsSet() || !update.subnetMaskIsSet()) {
    OVLOG(kWarning)
        .deviceId(ipFacts(device).deviceId)
        .message("Cannot route Tolvex IP config via LLRP: static IP or subnet mask is missing");
    return refused(DeviceError::InvalidParameter);
  }
  if (!device.lockLlrpInfo()) {
    OVLOG(kWarning)
        .deviceId(ipFacts(device).deviceId)
        .message("Device does not support LLRP IP configuration");
    return refused(DeviceError::Unsupported);
  }
  // The gateway cannot go over LLRP; saying it was asked for lets the result show that.
  const bool gatewayGiven = update.gatewayIsSet() && !update.getGateway().empty();
  return submitIpConfigChain(device, IpTransportScope::Llrp, parsedOrZero(update.getIpAddress()),
                             parsedOrZero(update.getSubnetMask()), std::nullopt, gatewayGiven);
}

// Makes a single RDM call, without the fallback chain and without naming a transport. The caller's
// request id is passed on so that the retry joins the request already open.
CommandResult DeviceController::routeTolvexIpConfigViaGenericTransport(
    const ResolvedDevice& device, const TolvexIpConfigUpdate& update,
    const std::optional<std::string>& requestId) {
  if (!device.lockLlrpInfo() && !device.hasArtRdmRoute) return refused(DeviceError::Unsupported);
  if (dhcpAsked(update)) return rdmRunner_.setDhcp(device, std::nullopt, requestId, {});
  if (update.ipAddressIsSet() && update.subnetMaskIsSet())
    return rdmRunner_.setIpAndSubnet(device, parsedOrZero(update.getIpAddress()),
                                     parsedOrZero(update.getSubnetMask()), std::nullopt, false,
                                     requestId, {});
  OVLOG(kWarning)
      .deviceId(ipFacts(device).deviceId)
      .message("Cannot fall back Tolvex IP config: static IP or subnet mask is missing");
  return refused(DeviceError::InvalidParameter);
}

// Arrives in the runner's HTTP completion, inside the controller core's tick: nothing is
// resolved here. The request stays open past the runner's failed command, so the retry's
// outcome and that failure decide it together.
bool DeviceController::onTolvexIpChangeFailed(const std::string& deviceId,
                                              const TolvexIpConfigUpdate& update,
                                              tolvex::HttpResult result,
                                              const std::string& requestId) {
  IpRetryRoutes routes;
  {
    // The entry is copied out so that the lock covers only the lookup and is released before
    // anything is logged or posted.
    std::lock_guard lock(ipRetryRoutesMutex_);
    auto found = ipRetryRoutes_.find(deviceId);
    if (found == ipRetryRoutes_.end()) return false;
    routes = found->second;
  }
  // Returning false tells the caller that no retry was started, and here no request has been
  // opened yet.
  if (!routes.llrpLive && !routes.artRdmRoute) return false;
  OVLOG(kWarning)
      .deviceId(deviceId)
      .metadata("httpResult", int32_t(result))
      .message("Retrying Tolvex IP config via generic transport after TOLVEX HTTP failure");
  // An empty id means there is no request to join, so the retry runs without one and both the open
  // and the close are skipped.
  const std::optional<std::string> retryId =
      requestId.empty() ? std::nullopt : std::optional<std::string>(requestId);
  // Must happen here and not in the posted step, which may run only after the failed command has
  // finished with the request. It is paired with closeRequest at the end of that step.
  if (retryId) coordinator_.openRequest(*retryId);
  post([this, deviceId, update, retryId] {
    // Looked up afresh by id, since the device may have gone by the time the step runs. In that
    // case the retry counts as refused with Unsupported.
    const ResolvedDevice device = resolveDevice(deviceId);
    CommandResult retried = device.unifiedDevice != nullptr
                                ? routeTolvexIpConfigViaGenericTransport(device, update, retryId)
                                : refused(DeviceError::Unsupported);
    // Only an accepted DHCP retry is tracked as such. Static changes, and any retry that was
    // refused, go to the other branch, which passes the error along in the result.
    if (dhcpAsked(update) && retried) {
      trackPendingDhcpChangeForDevice(device);
    } else {
      const std::string clientIp = device.tolvexDevice ? device.tolvexDevice->ip() : std::string();
      // Keyed by the request that closes, the one the retry joined.
      registerPendingTolvexIpChange(deviceId, clientIp, update,
                                    retried && retryId ? CommandResult(*retryId) : retried);
    }
    // Comes after the follow-up is registered, and both branches reach it. An early return added
    // above would leave the request open.
    if (retryId) coordinator_.closeRequest(*retryId);
  });
  // True means that a retry has been queued, not that it succeeded.
  return true;
}
