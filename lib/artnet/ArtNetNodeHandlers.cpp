#include "ArtNetNodeHandlers.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "ArtAddressMembers.h"
#include "ArtNetDeviceInfoManager.h"
#include "ArtNetScheduler.h"
#include "OVLogging.h"
#include "StringFunctions.h"

namespace {

// ArtIpProg fields.
constexpr size_t IP_PROG_COMMAND = 14;
constexpr size_t PROG_IP = 16;
constexpr size_t PROG_SM = 20;
constexpr size_t PROG_DG = 26;
// ArtIpProgReply fields.
constexpr size_t REPLY_PROG_IP = 16;
constexpr size_t REPLY_PROG_SM = 20;
constexpr size_t REPLY_PROG_PORT = 24;
constexpr size_t REPLY_STATUS = 26;
constexpr size_t REPLY_PROG_DG = 28;
constexpr size_t ART_INPUT_BIND_INDEX = 13;

// ArtAddress Command values the node acts on.
constexpr uint8_t AC_LED_MUTE = 0x03;
constexpr uint8_t AC_RESET_RX_FLAGS = 0x05;
constexpr uint8_t AC_ANALYSIS_ON = 0x06;
constexpr uint8_t AC_ANALYSIS_OFF = 0x07;
constexpr uint8_t AC_FAIL_HOLD = 0x08;
constexpr uint8_t AC_FAIL_SCENE = 0x0B;
constexpr uint8_t AC_FIRST_UNHANDLED = 0x0D;
constexpr uint8_t AC_FIRST_PORT_COMMAND = 0x10;
constexpr uint8_t AC_MERGE_LTP = 0x10;
constexpr uint8_t AC_MERGE_HTP = 0x50;
constexpr uint8_t AC_STYLE_DELTA = 0xA0;
constexpr uint8_t AC_STYLE_CONST = 0xB0;
constexpr uint8_t AC_RDM_ENABLE = 0xC0;
constexpr uint8_t AC_RDM_DISABLE = 0xD0;
// GoodInput keeps its data-received and disabled bits (7, 3, 1, 0) on AcResetRxFlags.
constexpr uint8_t GOOD_INPUT_KEPT_ON_RESET = 0x8B;
// Status1 bits 7-6: 1 locate, 2 mute, 3 normal.
constexpr uint8_t INDICATOR_LOCATE = 1;
constexpr uint8_t INDICATOR_MUTE = 2;
constexpr uint8_t INDICATOR_NORMAL = 3;

std::string text(IPv4 ip) { return StringFunctions::ipv4ToString(ip); }

std::string hexText(uint8_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02x", value);
  return buffer;
}

template <size_t Size>
std::array<uint8_t, Size> paddedCopy(std::span<const uint8_t> packet) {
  std::array<uint8_t, Size> copy{};
  std::copy_n(packet.begin(), std::min(packet.size(), Size), copy.begin());
  return copy;
}

size_t nodePortCount(ArtNetDeviceInfoManager& manager) {
  std::array<ArtNetPort, 4 * ArtNetDeviceInfo::MAX_BIND_INDEXES> ports;
  return manager.localDevice().listPorts(ports);
}

bool acceptsBindIndex(uint8_t bindIndex) {
  return bindIndex == 0 || bindIndex == artnet::NODE_BIND_INDEX;
}

}  // namespace

namespace artnet {

std::array<uint8_t, ART_IP_PROG_LENGTH> buildArtIpProgReply(IPv4 ip, IPv4 mask, IPv4 gateway,
                                                            bool dhcp) {
  std::array<uint8_t, ART_IP_PROG_LENGTH> image{};
  writeArtNetHeader(image, OP_IP_PROG_REPLY);
  writeIpv4(&image[REPLY_PROG_IP], ip);
  writeIpv4(&image[REPLY_PROG_SM], mask);
  writeBigEndian16(&image[REPLY_PROG_PORT], IP_PROG_REPLY_PORT);
  image[REPLY_STATUS] = dhcp ? IP_PROG_REPLY_STATUS_DHCP : 0;
  writeIpv4(&image[REPLY_PROG_DG], gateway);
  return image;
}

std::string receivedName(std::span<const uint8_t> field, size_t characters) {
  std::string name;
  for (size_t i = 0; i < field.size() && i < characters && field[i] != 0; ++i) {
    const uint8_t c = field[i];
    name.push_back(c >= 0x20 && c < 0x7F ? char(c) : ' ');
  }
  return name;
}

}  // namespace artnet

void ArtAddressHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                               const ConnectionInfo& connection, ArtNetScheduler* scheduler) {
  const ArtAddressMembers address = ArtAddressMembers::fromBytes(packet);
  const std::span<const uint8_t> image(address.data());
  OVPLOG_INFO << "ArtAddress from " << text(connection.sourceIp) << " with universe "
              << int(address.getSwOutByte(0));
  if (!acceptsBindIndex(address.bindIndex())) return;

  if (image[ArtAddressMembers::LONG_NAME] != 0) {
    manager.setLongName(artnet::receivedName(
        image.subspan(ArtAddressMembers::LONG_NAME, ArtAddressMembers::LONG_NAME_SIZE),
        LONG_NAME_CHARACTERS));
  }
  if (image[ArtAddressMembers::SHORT_NAME] != 0) {
    manager.setShortName(artnet::receivedName(
        image.subspan(ArtAddressMembers::SHORT_NAME, ArtAddressMembers::SHORT_NAME_SIZE),
        SHORT_NAME_CHARACTERS));
  }

  bool switched = false;
  if (address.netSwitch() & ArtAddressMembers::PROGRAM_FLAG) {
    const uint8_t net = address.netSwitch() & 0x7F;
    OVPLOG_INFO << "netSwitchChangeRequested to " << int(net);
    switched |= manager.setNetSwitch(net);
  }
  if (address.subSwitch() & ArtAddressMembers::PROGRAM_FLAG)
    switched |= manager.setSubSwitch(address.subSwitch() & 0x0F);
  // The node has one net and sub-net: every port reports the programmed ones.
  if (switched) manager.getLocalDevice()->storePortAddressBaseInReplies();

  const size_t ports = nodePortCount(manager);
  const uint16_t base = manager.localDevice().portAddressBase;
  for (size_t i = 0; i < 4; ++i) {
    if (address.isSwInByteChangeRequested(i)) {
      const uint8_t universe = address.getSwInByte(i);
      OVPLOG_INFO << "changeRequested: swIn port " << i << " universe=" << int(universe);
      if (i < ports) {
        manager.changePort(
            i, [&](ArtNetPort& port) { return port.setInputUniverse(uint16_t(base | universe)); });
      }
    }
    if (address.isSwOutByteChangeRequested(i)) {
      const uint8_t universe = address.getSwOutByte(i);
      OVPLOG_INFO << "changeRequested: swOut port " << i << " universe=" << int(universe);
      if (i < ports) {
        manager.changePort(
            i, [&](ArtNetPort& port) { return port.setOutputUniverse(uint16_t(base | universe)); });
      }
    }
  }
  // The node keeps its sACN priority.
  if (address.acnPriority() != artnet::ACN_PRIORITY_NO_CHANGE) {
    OVPLOG_INFO << "changeRequested: acnPriority=" << int(address.acnPriority());
  }

  handleCommand(address.command(), manager);

  if (scheduler == nullptr) return;
  std::array<ArtPollReplyMembers, ArtNetDeviceInfo::MAX_BIND_INDEXES> replies;
  const size_t count = manager.buildPollReplies(replies);
  const uint64_t due = scheduler->now() + REPLY_DELAY_MICROS;
  for (size_t i = 0; i < count; ++i)
    scheduler->schedule(due, replies[i].data, connection.sourceIp, connection.link);
}

void ArtAddressHandler::handleCommand(uint8_t command, ArtNetDeviceInfoManager& manager) {
  if (command < AC_FIRST_PORT_COMMAND) {
    switch (command) {
      case artnet::AC_LED_NORMAL:
        manager.setIndicatorState(INDICATOR_NORMAL);
        return;
      case AC_LED_MUTE:
        manager.setIndicatorState(INDICATOR_MUTE);
        return;
      case artnet::AC_LED_LOCATE:
        manager.setIndicatorState(INDICATOR_LOCATE);
        return;
      case AC_RESET_RX_FLAGS: {
        const size_t ports = nodePortCount(manager);
        for (size_t i = 0; i < ports; ++i) {
          manager.changePort(i, [](ArtNetPort& port) {
            port.goodInput &= GOOD_INPUT_KEPT_ON_RESET;
            return true;
          });
        }
        return;
      }
      case AC_ANALYSIS_ON:
      case AC_ANALYSIS_OFF:
        manager.setAnalysisMode(command == AC_ANALYSIS_ON);
        return;
      default:
        break;
    }
    if (command >= AC_FAIL_HOLD && command <= AC_FAIL_SCENE) {
      manager.setFailsafeMode(uint8_t(command - AC_FAIL_HOLD));
    } else if (command >= AC_FIRST_UNHANDLED) {
      OVPLOG_INFO << "ArtAddress Command not handled: " << hexText(command);
    }
    // AcNone, AcCancelMerge and AcClearOp: nothing to do.
    return;
  }
  const size_t index = command & 0x03;
  if (index >= nodePortCount(manager)) return;
  std::function<bool(ArtNetPort&)> change;
  switch (command & 0xFC) {
    case AC_MERGE_LTP:
      change = [](ArtNetPort& port) { return port.setMergeLtp(true); };
      break;
    case AC_MERGE_HTP:
      change = [](ArtNetPort& port) { return port.setMergeLtp(false); };
      break;
    case AC_STYLE_DELTA:
      change = [](ArtNetPort& port) { return port.setOutputStyleContinuous(false); };
      break;
    case AC_STYLE_CONST:
      change = [](ArtNetPort& port) { return port.setOutputStyleContinuous(true); };
      break;
    case AC_RDM_ENABLE:
      change = [](ArtNetPort& port) { return port.setRdmEnabled(true); };
      break;
    case AC_RDM_DISABLE:
      change = [](ArtNetPort& port) { return port.setRdmEnabled(false); };
      break;
    default:
      OVPLOG_INFO << "ArtAddress Port Command not handled: " << hexText(command);
      return;
  }
  manager.changePort(index, change);
}

void ArtIpProgHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& manager,
                              const ConnectionInfo& connection, ArtNetScheduler* scheduler) {
  const auto image = paddedCopy<artnet::ART_IP_PROG_LENGTH>(packet);
  const uint8_t command = image[IP_PROG_COMMAND];
  const ArtNetNetworkIdentity& network = manager.localDevice().network;
  if (command & artnet::IP_PROG_ENABLE) {
    if (command & artnet::IP_PROG_DHCP) {
      manager.requestDhcpChange(true);
    } else {
      if (network.dhcp) manager.requestDhcpChange(false);
      // A node that stays on DHCP takes no fixed address.
      if (!network.dhcp) {
        if (command & artnet::IP_PROG_RESET) manager.requestNetworkReset();
        if (command & artnet::IP_PROG_GATEWAY)
          manager.requestGatewayChange(artnet::readIpv4(&image[PROG_DG]));
        if (command & artnet::IP_PROG_IP)
          manager.requestIpAddressChange(artnet::readIpv4(&image[PROG_IP]));
        if (command & artnet::IP_PROG_MASK)
          manager.requestSubnetMaskChange(artnet::readIpv4(&image[PROG_SM]));
      }
    }
    manager.networkProgrammingRequestFinished();
  }
  // Every ArtIpProg is answered with what the node has now.
  if (scheduler == nullptr) return;
  const auto reply =
      artnet::buildArtIpProgReply(network.ip, network.mask, network.gateway, network.dhcp);
  scheduler->schedule(scheduler->now(), reply, connection.sourceIp, connection.link,
                      ArtNetScheduler::Spacing::PerDestination);
}

void ArtInputHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                             const ConnectionInfo& connection, ArtNetScheduler*) {
  if (packet.size() <= ART_INPUT_BIND_INDEX || !acceptsBindIndex(packet[ART_INPUT_BIND_INDEX]))
    return;
  OVPLOG_DEBUG << "ArtInput from " << text(connection.sourceIp) << " taken; inputs unchanged";
}
