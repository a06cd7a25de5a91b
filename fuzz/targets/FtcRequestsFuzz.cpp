// The file-transfer responder: a run of FTC requests (each: one byte PID and class, one
// length byte, that many data bytes) through the RDM engine's request entry. Every reply must
// be a well-formed RDM frame with an FTC answer of its layout's length.

#include <cstdint>

#include "FtcMessages.h"
#include "FtcResponderState.h"
#include "FuzzSupport.h"
#include "OVConcreteSystemTime.h"
#include "RdmDevice.h"
#include "RdmManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1;
  RdmDeviceInfoManager devices([&now] { return now; });
  OVConcreteSystemTime clock;
  RdmEngine engine(devices, clock);
  devices.withLock([&] {
    auto& ftc = devices.getLocalDevice()->ftc;
    ftc.maxUploadSize = 2048;
    ftc.files.resize(7);
    for (size_t i = 0; i < ftc.files.size(); ++i) {
      ftc.files[i].fileId = uint8_t(i + 1);
      ftc.files[i].capabilities = uint32_t(0x7F >> i);
      ftc.files[i].corruptFirstDownloadPacket = i % 2;
    }
    ftc.loadDownload = [](uint8_t id, std::vector<uint8_t>& out) {
      out.assign(size_t(id) * 150, id);
      return true;
    };
  });
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const std::span<const uint8_t> pd(data + at + 2, std::min<size_t>(length, 231));
    at += 2 + length;
    const uint16_t pid = uint16_t(0x1200 + selector % 6);
    RdmRequestFields fields;
    fields.destination = devices.localUid();
    fields.source = RdmUid(0x7FF0, 2);
    fields.commandClass = (selector & 0x40) ? rdm::SET_COMMAND : rdm::GET_COMMAND;
    fields.parameterId = pid;
    fields.data = pd;
    std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
    const auto request = writeRdmRequest(buffer, fields);
    MX_FUZZ_CHECK(!request.empty());
    if (selector & 0x80) now += int64_t(selector) * 10'000'000'000;
    RdmFrame reply;
    RdmDispatchResult result;
    result.response = &reply;
    MX_FUZZ_CHECK(engine.handleRequest(request, result, RdmTransport::ART_RDM));
    MX_FUZZ_CHECK(isRdmChecksumValid(reply));
    MX_FUZZ_CHECK(reply.isPdlConsistent());
    const size_t n = reply.parameterDataLength();
    if (reply.responseType() == rdm::RESPONSE_TYPE_NACK_REASON) {
      MX_FUZZ_CHECK(n == 2);
      continue;
    }
    switch (pid) {
      case rdm::FTC_INITIATE:
        MX_FUZZ_CHECK(n == E137_4::FTC_INITIATE_RESPONSE_LENGTH);
        break;
      case rdm::FTC_TRANSFER_UPLOAD:
        MX_FUZZ_CHECK(n == E137_4::FTC_UPLOAD_RESPONSE_LENGTH);
        break;
      case rdm::FTC_COMMIT:
        MX_FUZZ_CHECK(n == E137_4::FTC_COMMIT_RESPONSE_LENGTH);
        break;
      case rdm::FTC_CANCEL:
        MX_FUZZ_CHECK(n == E137_4::FTC_CANCEL_RESPONSE_LENGTH);
        break;
      case rdm::FTC_FILELIST:
        MX_FUZZ_CHECK(n > 0 && n % E137_4::FTC_FILE_RECORD_LENGTH == 0);
        break;
      default:
        MX_FUZZ_CHECK(n >= E137_4::FTC_DOWNLOAD_OVERHEAD);
        break;
    }
    const RdmDevice local = devices.copyLocalDevice();
    const FtcSession& session = local.ftc.session;
    MX_FUZZ_CHECK(session.uploadData.size() <= session.fileSize);
  }
  return 0;
}
