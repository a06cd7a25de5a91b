// The file-transfer responder's edge cases, driven through real RDM frames.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "FtcResponder.h"
#include "FtcTestSupport.h"

using namespace E137_4;
using ftc_test::FtcLoop;
using ftc_test::patternBytes;

namespace {

// Wraps the loop in short helpers that build a request, send it and return the answer or its
// status byte. The tests reach into loop.ftc() to set the configuration and to inspect the
// session.
class FtcResponderTest : public ::testing::Test {
 protected:
  ClientResponse send(uint8_t cc, uint16_t pid, const std::vector<uint8_t>& data) {
    auto response = loop.exchange(rdm::RDMCommandClass(cc), rdm::RDMParameterID(pid), data);
    EXPECT_TRUE(response.has_value());
    // EXPECT does not stop the test, so a missing answer becomes a default response here instead
    // of an access to an empty optional.
    return response.value_or(ClientResponse{});
  }
  uint8_t statusOf(uint8_t cc, uint16_t pid, const std::vector<uint8_t>& data) {
    const auto r = send(cc, pid, data);
    EXPECT_EQ(r.responseType, rdm::RESPONSE_TYPE_ACK);
    // Expects an ACK, since refusals by the file-transfer layer arrive as a status in an ordinary
    // answer. 0xEE marks an answer without data, so that the comparison in the caller fails
    // without reading past the end.
    return r.parameterData.empty() ? 0xEE : r.parameterData[0];
  }
  uint8_t openUpload(uint8_t session, uint8_t fileId, uint32_t size, uint16_t fileCrc = 0) {
    return statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE,
                    buildInitiateRequest(session, fileId, 0, size, {}, fileCrc));
  }
  // The option bit selects the direction; size and file CRC are sent as 0 because the responder
  // supplies the file.
  uint8_t openDownload(uint8_t session, uint8_t fileId, std::vector<uint8_t> key = {}) {
    return statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE,
                    buildInitiateRequest(session, fileId, FTC_OPTION_DOWNLOAD, 0, key, 0));
  }
  ClientResponse packet(uint8_t session, uint32_t offset, const std::vector<uint8_t>& bytes) {
    return send(rdm::SET_COMMAND, rdm::FTC_TRANSFER_UPLOAD,
                buildUploadPacket(session, offset, bytes));
  }

  FtcLoop loop;
};

// This is the peak of the process, in kilobytes on Linux, and it never falls. A difference of two
// readings therefore shows growth beyond the earlier peak, even if the memory has been freed
// since.
long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

TEST_F(FtcResponderTest, FileIdZeroOnOneFileGetsEveryCheckOfThatFile) {
  bool permissionAsked = false;
  loop.ftc().uploadPermission = [&](uint8_t id, uint32_t, uint16_t, std::span<const uint8_t, 16>) {
    // The request carries id 0, yet the callback must see 1: with one file configured, 0 is
    // resolved to it before any check runs.
    EXPECT_EQ(id, 1);
    permissionAsked = true;
    return true;
  };
  loop.ftc().defaultFile.writeProtected = true;
  // Write protection is judged before the permission callback, which is why permissionAsked must
  // still be false below.
  EXPECT_EQ(openUpload(4, 0, 10), FTC_STATUS_WRITE_PROTECTED);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);
  EXPECT_FALSE(permissionAsked);

  loop.ftc().defaultFile.writeProtected = false;
  EXPECT_EQ(openUpload(4, 0, 10), FTC_STATUS_UPLOAD_INITIALIZED);
  EXPECT_TRUE(permissionAsked);
  EXPECT_EQ(loop.ftc().session.fileId, 1) << "the session names the resolved file";

  // A reference into the live configuration, so the changes below apply to the next request.
  FtcFileEntry& file = loop.ftc().defaultFile;
  file.capabilities |= FTC_CAP_DOWNLOAD_KEY;
  file.downloadKey = {'s', 'e', 'c', 'r', 'e', 't'};
  file.downloadKeyLength = 6;
  // No key was sent, so the field holds zeros. The upload opened as session 4 has to survive this
  // refusal.
  EXPECT_EQ(openDownload(5, 0), FTC_STATUS_KEY_REQUIRED);
  EXPECT_EQ(loop.ftc().session.sessionId, 4) << "a refused initiate leaves the running session";
  // Differs from the configured key in the sixth and last byte, so a comparison that stops early
  // would let it through.
  EXPECT_EQ(openDownload(5, 0, {'s', 'e', 'c', 'r', 'e', 'x'}), FTC_STATUS_KEY_REQUIRED);
  int loads = 0;
  loop.ftc().loadDownload = [&](uint8_t id, std::vector<uint8_t>& out) {
    EXPECT_EQ(id, 1);
    ++loads;
    out = {1, 2, 3};
    return true;
  };
  // A successful initiate replaces the running upload session 4 and loads the file once, at this
  // point and not at the first packet.
  EXPECT_EQ(openDownload(5, 0, {'s', 'e', 'c', 'r', 'e', 't'}), FTC_STATUS_DOWNLOAD_INITIALIZED);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(loop.ftc().session.downloadData, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(loop.ftc().session.fileId, 1);

  // Key required but none configured: no key opens it.
  file.downloadKeyLength = 0;
  // A length of 0 must not turn into an empty comparison that any key would pass.
  EXPECT_EQ(openDownload(6, 0, {}), FTC_STATUS_KEY_REQUIRED);
}

TEST_F(FtcResponderTest, UploadSizesAboveTheLimitAreRefusedWithoutAllocation) {
  const long before = maxRssKb();
  // The largest 32-bit size. The refusal reports the limit in bytes 1 to 4, so the client learns
  // what would be accepted.
  const auto r =
      send(rdm::SET_COMMAND, rdm::FTC_INITIATE, buildInitiateRequest(3, 1, 0, 0xFFFFFFFFu, {}, 0));
  ASSERT_EQ(r.parameterData.size(), FTC_INITIATE_RESPONSE_LENGTH);
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_SIZE_REJECTED);
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), FtcResponderState::kDefaultMaxUploadSize);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);
  // One byte above the limit is refused and the limit itself is accepted, which fixes the
  // comparison as inclusive.
  EXPECT_EQ(openUpload(3, 1, FtcResponderState::kDefaultMaxUploadSize + 1),
            FTC_STATUS_SIZE_REJECTED);
  EXPECT_EQ(openUpload(3, 1, FtcResponderState::kDefaultMaxUploadSize),
            FTC_STATUS_UPLOAD_INITIALIZED);
  EXPECT_EQ(loop.ftc().session.uploadData.capacity(), 0u) << "grows only as packets arrive";
  // Allows 64 MB of growth, 64 * 1024 being in kilobytes. An allocation of the announced 4 GB that
  // was actually touched would exceed it by far.
  EXPECT_LT(maxRssKb() - before, 64 * 1024);
  // The limit is read at each initiate, so lowering it takes effect at once, here even with
  // session 3 still open.
  loop.ftc().maxUploadSize = 100;
  EXPECT_EQ(openUpload(3, 1, 101), FTC_STATUS_SIZE_REJECTED);
  EXPECT_EQ(openUpload(3, 1, 0), FTC_STATUS_SIZE_REJECTED);
}

TEST_F(FtcResponderTest, UploadPacketRules) {
  const uint8_t whole[] = {1, 2, 3, 4, 5, 6};
  // Announces six bytes and their CRC. The packets below take the session from position 0 to 6,
  // with refused ones in between that must not move it.
  ASSERT_EQ(openUpload(9, 1, 6, ftcCrc16(whole)), FTC_STATUS_UPLOAD_INITIALIZED);
  auto r = packet(9, 0, {1, 2, 3});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_COMPLETED);
  // The value at offset 5 is the position reached: three bytes taken, so 3.
  EXPECT_EQ(readRdmUint32(r.parameterData, 5), 3u);
  r = packet(9, 0, {1, 2, 3});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_OFFSET_REJECTED) << "a repeated offset";
  // On a wrong offset the detail value names the expected one, 3, from which the client can carry
  // on.
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 3u);
  r = packet(8, 3, {4});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_SESSION_MISMATCH);
  // The detail value packs two ids: the one sent in the high half and the running one in the low
  // half, 8 * 65536 + 9 = 524297.
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 8u * 65536 + 9);
  // Offset 3 plus four bytes makes 7, one more than the announced 6. The whole packet is refused,
  // not cut, and the detail value gives the announced size.
  r = packet(9, 3, {4, 5, 6, 7});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_SIZE_REJECTED);
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 6u);
  auto bad = buildUploadPacket(9, 3, std::vector<uint8_t>{4, 5, 6});
  // Flips one bit of the trailing CRC and leaves the data intact.
  bad.back() ^= 1;
  r = send(rdm::SET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, bad);
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_PACKET_CRC_FAILED) << "the default file checks CRCs";
  // Accepted at offset 3, which shows that none of the refused packets stored anything. It fills
  // the file, and the file CRC matches.
  r = packet(9, 3, {4, 5, 6});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_TRANSFER_COMPLETE);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::UPLOAD_READY);
  // The status query repeats the last answer.
  EXPECT_EQ(statusOf(rdm::GET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, {9}),
            FTC_STATUS_TRANSFER_COMPLETE);
  // A check-only commit judges without ending the session; the real one ends it.
  EXPECT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_COMMIT, buildCommitRequest(9, 1)), FTC_STATUS_BUSY)
      << "options bit 0 differs from the session's options";
  // Sent as GET, the commit runs its checks and leaves the session ready, so the SET below can
  // still finish it.
  EXPECT_EQ(statusOf(rdm::GET_COMMAND, rdm::FTC_COMMIT, buildCommitRequest(9, 0)),
            FTC_STATUS_COMPLETED);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::UPLOAD_READY);
  const auto commit = send(rdm::SET_COMMAND, rdm::FTC_COMMIT, buildCommitRequest(9, 0));
  ASSERT_EQ(commit.parameterData.size(), FTC_COMMIT_RESPONSE_LENGTH);
  EXPECT_EQ(commit.parameterData[0], FTC_STATUS_COMPLETED);
  // The commit answer holds the file CRC at offset 7 and a device UID at offset 9. With no
  // commitUpload installed, that UID is the device's own.
  EXPECT_EQ(readRdmUint16(commit.parameterData, 7), ftcCrc16(whole));
  EXPECT_EQ(readRdmUid(commit.parameterData, 9), loop.deviceTable().localUid());
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);
  // After the commit no session is open. A late packet then gets the busy status, not a session
  // mismatch, although its id is the one just used.
  EXPECT_EQ(packet(9, 6, {1}).parameterData[0], FTC_STATUS_BUSY);
}

TEST_F(FtcResponderTest, CheckOnlyCommitKeepsTheUpload) {
  const uint8_t data[] = {7, 7, 7};
  auto init = buildInitiateRequest(2, 1, FTC_OPTION_CHECK_ONLY, 3, data, ftcCrc16(data));
  ASSERT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE, init), FTC_STATUS_UPLOAD_INITIALIZED);
  ASSERT_EQ(packet(2, 0, {7, 7, 7}).parameterData[0], FTC_STATUS_TRANSFER_COMPLETE);
  int commits = 0;
  loop.ftc().commitUpload = [&](uint8_t, std::span<const uint8_t>, uint16_t) {
    ++commits;
    return CommitResult{true, false, 0, 0x1234, 0x7FF0};
  };
  // The options now match those given at initiate, so the commit is accepted as a check. The
  // callback, which would do the real work, must not run, and the upload stays ready.
  EXPECT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_COMMIT, buildCommitRequest(2, 1)),
            FTC_STATUS_COMPLETED);
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::UPLOAD_READY);
}

TEST_F(FtcResponderTest, UploadFileCrcValidationAndCommitOutcomes) {
  // Accepts exactly three bytes, the size of the uploads in this test, so validation passes and
  // the outcomes depend on the CRC and the commit callback.
  loop.ftc().validateUpload = [](uint8_t, std::span<const uint8_t> data) {
    return data.size() == 3;
  };
  // Wrong expected CRC: 12 on the last packet, state stays 3 and the status query checks again.
  auto init = buildInitiateRequest(2, 1, 0, 3, {}, 0x1111);
  ASSERT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE, init), FTC_STATUS_UPLOAD_INITIALIZED);
  auto r = packet(2, 0, {1, 2, 3});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_FILE_CRC_FAILED);
  const uint8_t data[] = {1, 2, 3};
  // The expected CRC is in the high half and the computed one in the low half, so both can be
  // compared from one answer.
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 0x1111u * 65536 + ftcCrc16(data));
  EXPECT_EQ(statusOf(rdm::GET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, {2}), FTC_STATUS_FILE_CRC_FAILED);
  const auto pending = send(rdm::SET_COMMAND, rdm::FTC_COMMIT, buildCommitRequest(2, 0));
  // A file that failed its CRC is not ready, so the commit reports a transfer in progress and does
  // not call the commit action.
  EXPECT_EQ(pending.parameterData[0], FTC_STATUS_IN_PROGRESS);

  struct Case {
    const char* name;
    CommitResult result;
    uint8_t status;
  };
  // The CommitResult values are success, validation failure, the number returned in bytes 1 to 4,
  // and the two UID parts, device before manufacturer: 0x99, 0x7FF0 comes back as RdmUid(0x7FF0,
  // 0x99).
  for (const Case& c : {Case{"fails", {false, false, 0, 0, 0}, FTC_STATUS_UNRESOLVED_ERROR},
                        Case{"invalid", {false, true, 0, 0, 0}, FTC_STATUS_VALIDATION_FAILED},
                        Case{"new uid", {true, false, 42, 0x99, 0x7FF0}, FTC_STATUS_COMPLETED}}) {
    SCOPED_TRACE(c.name);
    // Captures the loop variable by reference, which works because the callback is replaced in the
    // next pass and no commit is sent after the loop.
    loop.ftc().commitUpload = [&](uint8_t, std::span<const uint8_t>, uint16_t) { return c.result; };
    init = buildInitiateRequest(3, 1, 0, 3, data, ftcCrc16(data));
    // Opens over whatever the previous pass left: first the session with the failed CRC, then an
    // upload still ready after a failed commit.
    ASSERT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE, init), FTC_STATUS_UPLOAD_INITIALIZED);
    ASSERT_EQ(packet(3, 0, {1, 2, 3}).parameterData[0], FTC_STATUS_TRANSFER_COMPLETE);
    r = send(rdm::SET_COMMAND, rdm::FTC_COMMIT, buildCommitRequest(3, 0));
    EXPECT_EQ(r.parameterData[0], c.status);
    if (c.status == FTC_STATUS_COMPLETED) {
      EXPECT_EQ(readRdmUint32(r.parameterData, 1), 42u);
      EXPECT_EQ(readRdmUid(r.parameterData, 9), RdmUid(0x7FF0, 0x99));
      EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);
    } else {
      // A failed commit keeps the received data, so the session stays ready and the commit could
      // be sent again.
      EXPECT_EQ(loop.ftc().session.state, FtcSession::UPLOAD_READY);
    }
  }
}

TEST_F(FtcResponderTest, InitiateRefusalsAndQueries) {
  loop.ftc().files = {FtcFileEntry{}, FtcFileEntry{}};
  loop.ftc().files[1].fileId = 7;
  // This file can be downloaded but not uploaded, so the two directions give different answers
  // below.
  loop.ftc().files[1].capabilities = FTC_CAP_DOWNLOADABLE;
  loop.ftc().files[1].downloadSize = 555;
  // With two files, id 0 cannot be resolved to one of them. The request still gets a completed
  // status, so the session state has to be checked as well.
  auto r = send(rdm::SET_COMMAND, rdm::FTC_INITIATE, buildInitiateRequest(3, 0, 0, 10, {}, 0));
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_COMPLETED);
  EXPECT_EQ(r.parameterData[6], FTC_NO_PARTICULAR_FILE);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE) << "file id 0 of two files opens nothing";
  // 0 and 255 cannot name a session; 255 is the value a cancel uses to match any session.
  EXPECT_EQ(openUpload(0, 1, 10), FTC_STATUS_SESSION_MISMATCH);
  EXPECT_EQ(openUpload(255, 1, 10), FTC_STATUS_SESSION_MISMATCH);
  r = send(rdm::SET_COMMAND, rdm::FTC_INITIATE, buildInitiateRequest(3, 9, 0, 10, {}, 0));
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_FILE_ID_UNSUPPORTED);
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 1u * 65536 + 9);
  EXPECT_EQ(openUpload(3, 7, 10), FTC_STATUS_DIRECTION_INVALID);
  auto badCrc = buildInitiateRequest(3, 1, 0, 10, {}, 0);
  // Byte 29 is the last one of the 30-byte request, the low half of its packet CRC.
  badCrc[29] ^= 0xFF;
  EXPECT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE, badCrc), FTC_STATUS_PACKET_CRC_FAILED);
  auto badVersion = buildInitiateRequest(3, 1, 0, 10, {}, 0);
  // The packet CRC is not recomputed and so no longer fits, yet the version status comes back: the
  // version is checked before the CRC.
  badVersion[3] = 1;
  EXPECT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_INITIATE, badVersion),
            FTC_STATUS_VERSION_UNSUPPORTED);

  r = send(rdm::GET_COMMAND, rdm::FTC_INITIATE, buildInitiateQuery(7, FTC_OPTION_DOWNLOAD));
  ASSERT_EQ(r.parameterData.size(), FTC_INITIATE_RESPONSE_LENGTH);
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_COMPLETED);
  EXPECT_EQ(readRdmUint32(r.parameterData, 9), 555u);
  // Byte 21 is the block size for the direction asked. An RDM message holds 231 bytes of data; a
  // download packet spends 8 on its own fields and leaves 223, an upload packet spends 7 and
  // leaves 224.
  EXPECT_EQ(r.parameterData[21], 223);
  r = send(rdm::GET_COMMAND, rdm::FTC_INITIATE, buildInitiateQuery(7, 0));
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_DIRECTION_INVALID);
  EXPECT_EQ(r.parameterData[21], 224);

  // Wrong PDLs and unsupported classes.
  r = send(rdm::SET_COMMAND, rdm::FTC_INITIATE, {1, 2, 3});
  EXPECT_EQ(r.responseType, rdm::RESPONSE_TYPE_NACK_REASON);
  EXPECT_EQ(r.nackReason, rdm::NR_FORMAT_ERROR);
  r = send(rdm::GET_COMMAND, rdm::FTC_CANCEL, {1});
  EXPECT_EQ(r.nackReason, rdm::NR_UNSUPPORTED_COMMAND_CLASS);
  r = send(rdm::SET_COMMAND, rdm::FTC_FILELIST, {});
  EXPECT_EQ(r.nackReason, rdm::NR_UNSUPPORTED_COMMAND_CLASS);
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, {1, 2});
  EXPECT_EQ(r.nackReason, rdm::NR_FORMAT_ERROR);
  // Six bytes are one short of the smallest upload packet: one for the session, four for the
  // offset and two for the CRC.
  r = send(rdm::SET_COMMAND, rdm::FTC_TRANSFER_UPLOAD, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.nackReason, rdm::NR_FORMAT_ERROR);
}

TEST_F(FtcResponderTest, CancelRules) {
  EXPECT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_CANCEL, {77}), FTC_STATUS_COMPLETED)
      << "any id when idle";
  ASSERT_EQ(openUpload(9, 1, 6), FTC_STATUS_UPLOAD_INITIALIZED);
  const auto r = send(rdm::SET_COMMAND, rdm::FTC_CANCEL, {8});
  // A cancel with the wrong id changes nothing and reports both ids, packed as for upload packets.
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_SESSION_MISMATCH);
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 8u * 65536 + 9);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::UPLOAD_OPENED);
  // 255 ends the running session whatever its id, so a client that has lost its id can still clear
  // the device.
  EXPECT_EQ(statusOf(rdm::SET_COMMAND, rdm::FTC_CANCEL, {255}), FTC_STATUS_COMPLETED);
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);
}

TEST_F(FtcResponderTest, SessionsExpireAfterSixHundredSecondsWithoutActivity) {
  ASSERT_EQ(openUpload(9, 1, 6), FTC_STATUS_UPLOAD_INITIALIZED);
  loop.nowNanos += kFtcSessionExpiryNanos;
  // The packet also renews the activity time, so the second jump is measured from here and not
  // from the initiate.
  EXPECT_EQ(packet(9, 0, {1}).parameterData[0], FTC_STATUS_COMPLETED) << "exactly 600 s: alive";
  // One nanosecond over the limit is enough, so the comparison is strict. The expired session then
  // answers like an idle device.
  loop.nowNanos += kFtcSessionExpiryNanos + 1;
  EXPECT_EQ(packet(9, 1, {2}).parameterData[0], FTC_STATUS_BUSY) << "just over: gone";
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);
}

TEST_F(FtcResponderTest, DownloadCommands) {
  // Small blocks split the six-byte file into packets of 4 and 2 bytes.
  loop.ftc().timing.downloadBlockSize = 4;
  loop.ftc().defaultFile.corruptFirstDownloadPacket = true;
  loop.ftc().loadDownload = [](uint8_t, std::vector<uint8_t>& out) {
    out = {1, 2, 3, 4, 5, 6};
    return true;
  };
  ASSERT_EQ(openDownload(4, 1), FTC_STATUS_DOWNLOAD_INITIALIZED);
  const auto crcOk = [](const std::vector<uint8_t>& pd) {
    return readRdmUint16(pd, pd.size() - 2) == ftcCrc16(std::span(pd).first(pd.size() - 2));
  };
  // Command 1 asks for the next packet. Its 12 bytes are 6 of header, 4 of data and 2 of CRC.
  auto r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {4, 1, 0, 0, 0, 0});
  EXPECT_EQ(r.parameterData.size(), 12u);
  EXPECT_FALSE(crcOk(r.parameterData)) << "the first packet is spoiled";
  // Command 2 sends the last packet again without moving on, which is how a client recovers from a
  // bad CRC. The same bytes 1 to 4 must come back.
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {4, 2, 0, 0, 0, 0});
  EXPECT_TRUE(crcOk(r.parameterData)) << "its repeat is not";
  EXPECT_EQ(std::vector<uint8_t>(r.parameterData.begin() + 6, r.parameterData.end() - 2),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  // Moves on to the remaining bytes 5 and 6, and the status marks the end of the file.
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {4, 1, 0, 0, 0, 0});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_TRANSFER_COMPLETE);
  EXPECT_TRUE(crcOk(r.parameterData));
  // Command 3 asks for the CRC of the whole file. It is 16 bits wide and sits in the low half of
  // the 32-bit detail value.
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {4, 3, 0, 0, 0, 0});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_FILE_CRC_AVAILABLE);
  const uint8_t whole[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), ftcCrc16(whole));
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {4, 9, 0, 0, 0, 0});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_COMMAND_REJECTED);
  // An unknown command is returned in the detail value, and the session stays open.
  EXPECT_EQ(readRdmUint32(r.parameterData, 1), 9u);
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {5, 1, 0, 0, 0, 0});
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_SESSION_MISMATCH);

  // Without capability bit 5 the CRC field is zero.
  loop.ftc().defaultFile.capabilities &= ~(FTC_CAP_DOWNLOAD_PACKET_CRC | FTC_CAP_DOWNLOAD_FILE_CRC);
  ASSERT_EQ(openDownload(6, 1), FTC_STATUS_DOWNLOAD_INITIALIZED);
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {6, 1, 0, 0, 0, 0});
  // The field keeps its place in the packet. It has to read zero although
  // corruptFirstDownloadPacket is still set and this is a first packet.
  EXPECT_EQ(readRdmUint16(r.parameterData, r.parameterData.size() - 2), 0);
  r = send(rdm::GET_COMMAND, rdm::FTC_TRANSFER_DOWNLOAD, {6, 3, 0, 0, 0, 0});
  // The file CRC bit was cleared too, so command 3, which worked above, is now refused.
  EXPECT_EQ(r.parameterData[0], FTC_STATUS_CRC_REQUEST_UNSUPPORTED);

  // A loader that returns false is reported at initiate, so the client learns of a missing file
  // before it asks for packets.
  loop.ftc().loadDownload = [](uint8_t, std::vector<uint8_t>&) { return false; };
  EXPECT_EQ(openDownload(7, 1), FTC_STATUS_FILE_UNAVAILABLE);
}
