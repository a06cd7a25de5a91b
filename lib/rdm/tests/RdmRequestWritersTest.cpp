#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "RdmDeviceInfoManager.h"
#include "RdmIpv4StaticAddressHandler.h"
#include "RdmRequestWriterCases.h"
#include "RdmSlotInfoHandler.h"
#include "RdmTestSupport.h"

// Every request writer of the parameter handlers, byte for byte.

namespace {

using namespace rdm;
using rdm_test::kDevice;

TEST(RdmRequestWritersTest, EveryWriterGivesTheExactBytes) {
  RdmDeviceInfoManager devices;
  devices.setLocalUid(rdm_test::kWriterSource);
  for (const rdm_test::WriterCase& c : rdm_test::writerCases(devices)) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 257> buffer{};
    const std::span<uint8_t> written = c.write(buffer, 0x5A);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()),
              rdm_test::expectedRequest(c, 0x5A));
    EXPECT_EQ(written.size(), size_t(c.messageLength) + 2);
    EXPECT_EQ(written.data(), buffer.data());
  }
}

TEST(RdmRequestWritersTest, AShortBufferGetsNothingWritten) {
  RdmDeviceInfoManager devices;
  std::array<uint8_t, 28> buffer{};
  EXPECT_TRUE(
      RdmIpv4StaticAddressHandler::buildSetRequest(kDevice, 1, 0x0A000001, 8, devices, buffer, 1)
          .empty());
  EXPECT_EQ(RdmSlotInfoHandler::buildGetRequest(kDevice, devices, buffer, 1).size(), 26u);
}

}  // namespace
