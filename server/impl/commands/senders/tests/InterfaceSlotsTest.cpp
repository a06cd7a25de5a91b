// The RDM interfaces keep their operations in a fixed slot order, behind one destructor.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "IRdmGateway.h"
#include "IRdmPacketBuilder.h"
#include "IRdmPacketSender.h"
#include "IRdmSender.h"

namespace {

// Itanium C++ ABI (g++): a pointer to a virtual member function holds one plus the byte
// offset of its entry in the virtual table; the destructor takes the first two entries.
template <class Member>
std::ptrdiff_t slotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof words);
  return (words[0] - 1) / std::ptrdiff_t(sizeof(void*)) - 1;
}

template <class... Members>
std::vector<std::ptrdiff_t> slots(Members... members) {
  return {slotOf(members)...};
}

std::vector<std::ptrdiff_t> oneToN(std::ptrdiff_t n) {
  std::vector<std::ptrdiff_t> numbers;
  for (std::ptrdiff_t i = 1; i <= n; ++i) numbers.push_back(i);
  return numbers;
}

// The packet builders and the sender that re-exports them share slots 1 to 15.
template <class I>
std::vector<std::ptrdiff_t> builderSlots() {
  return slots(&I::buildSetIdentify, &I::buildSetDeviceLabel, &I::buildSetDmxStartAddress,
               &I::buildSetDmxPersonality, &I::buildGetIdentify, &I::buildGetDeviceLabel,
               &I::buildGetDmxStartAddress, &I::buildGetDmxPersonality, &I::buildGetQueuedMessage,
               &I::buildGetIpv4CurrentAddress, &I::buildGetIpv4DhcpMode, &I::buildResetDevice,
               &I::buildSetIpv4StaticAddress, &I::buildSetIpv4DhcpMode,
               &I::buildApplyInterfaceConfiguration);
}

TEST(RdmInterfaces, OperationsSitInTheirSlots) {
  EXPECT_EQ(slots(&IRdmGateway::findRdmDevice, &IRdmGateway::artRdmRoute, &IRdmGateway::nodeLink,
                  &IRdmGateway::scheduleArtRdm, &IRdmGateway::sendLlrpRdmByUid,
                  &IRdmGateway::sendSignetRdmByUid),
            oneToN(6));
  EXPECT_EQ(builderSlots<IRdmPacketBuilder>(), oneToN(15));
  EXPECT_EQ(builderSlots<IRdmSender>(), oneToN(15));
  EXPECT_EQ(
      slots(&IRdmSender::sendRdmPacket, &IRdmSender::buildCommand, &IRdmSender::submitCommand),
      (std::vector<std::ptrdiff_t>{16, 17, 18}));
  EXPECT_EQ(slots(&IRdmPacketSender::sendArtRdmCommand, &IRdmPacketSender::sendLlrpRdmCommand,
                  &IRdmPacketSender::sendSignetRdmCommand),
            oneToN(3));
}

}  // namespace
