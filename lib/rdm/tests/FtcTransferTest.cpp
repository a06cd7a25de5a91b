// The file-transfer client against our own responder, looped in process through real RDM
// frames, with the waits recorded instead of slept.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "FtcResponder.h"
#include "FtcTestSupport.h"

using namespace E137_4;
using ftc_test::FtcLoop;
using ftc_test::patternBytes;

namespace {

// The field is zeroed first and strncpy gets its full size, so a shorter text ends in zeros while
// a text as long as the field is stored without a terminating zero. Readers must therefore bound
// the text by the field size.
FtcFileEntry makeFile(uint8_t id, uint32_t capabilities, const char* description) {
  FtcFileEntry file;
  file.fileId = id;
  file.capabilities = capabilities;
  file.description = {};
  std::strncpy(file.description.data(), description, file.description.size());
  return file;
}

// Every report names a known phase; only "transfer" has no wait; the estimate follows.
void checkReports(const std::vector<TransferProgress>& reports) {
  static const std::set<std::string> phases = {
      "transfer",           "initial-delay",          "status-in-progress",
      "inter-packet-delay", "accumulated-byte-delay", "validation-delay",
      "commit-in-progress"};
  for (const auto& report : reports) {
    SCOPED_TRACE(report.phase);
    EXPECT_TRUE(phases.count(report.phase));
    // The comparison works both ways: a "transfer" report with a wait fails, and so does a delay
    // phase reported with a wait of 0.
    EXPECT_EQ(report.waitMs == 0, report.phase == "transfer");
    if (report.phase == "validation-delay" || report.phase == "commit-in-progress") {
      // In these two phases no file data is left to send, so the time remaining is exactly the
      // wait that was just reported.
      EXPECT_EQ(report.estimatedRemainingMs, report.waitMs);
    } else {
      // The estimate is computed again from the report's own counters, timing and wait, so a
      // report whose fields were taken at different moments fails here.
      EXPECT_EQ(report.estimatedRemainingMs, estimateRemainingMs(report.transferred, report.total,
                                                                 report.timing, report.waitMs));
    }
  }
}

std::vector<std::string> phasesOf(const std::vector<TransferProgress>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.phase);
  return out;
}

}  // namespace

// Eleven files fill pages of 5, 5 and 1, which makes three list requests. The sizes are not taken
// from the pages: the client sends one GET of FTC_INITIATE for each file, eleven in all, and
// copies the sizes from those answers.
TEST(FtcTransferTest, FileListComesInPagesOfFiveWithSizesFromTheDownloadQuery) {
  FtcLoop loop;
  for (uint8_t id = 1; id <= 11; ++id) {
    // The last file's text is 32 characters long, to show that the client reads a description with
    // no terminating zero to its full length and no further.
    FtcFileEntry file = makeFile(id, FTC_CAP_WRITABLE | FTC_CAP_DOWNLOADABLE,
                                 id == 11 ? "An exactly thirty-two byte text!" : "File");
    file.downloadSize = id * 100u;
    // The six characters are copied without a terminating zero, so the client has to find the end
    // of the suffix by itself.
    std::memcpy(file.suffix.data(), "cfgdat", 6);
    loop.ftc().files.push_back(file);
  }
  loop.ftc().files[2].capabilities = FTC_CAP_WRITABLE;  // not downloadable: no size
  loop.ftc().timing.downloadBlockSize = 200;
  auto client = loop.client();
  const FileList list = client.listFiles();
  ASSERT_EQ(list.files.size(), 11u);
  EXPECT_FALSE(list.truncated);
  EXPECT_EQ(loop.countSent(rdm::FTC_FILELIST), 3u);
  EXPECT_EQ(loop.countSent(rdm::FTC_INITIATE, rdm::GET_COMMAND), 11u);
  EXPECT_EQ(list.files[0].downloadSize, 100u);
  EXPECT_EQ(list.files[0].downloadBlockSize, 200);
  EXPECT_EQ(list.files[2].downloadSize, 0u) << "status 19 leaves the sizes 0";
  EXPECT_EQ(list.files[2].downloadBlockSize, 0);
  EXPECT_EQ(list.files[10].downloadSize, 1100u);
  EXPECT_EQ(list.files[10].description, "An exactly thirty-two byte text!");
  EXPECT_EQ(list.files[10].suffix, "cfgdat");
  EXPECT_EQ(list.files[4].description, "File");
  EXPECT_TRUE(list.files[4].writable);
  EXPECT_TRUE(list.files[4].downloadable);
  // After the last page the responder's cursor is back at 0, so no half-read list is left behind.
  EXPECT_EQ(loop.ftc().fileListCursor, 0u);
}

// The sizes are chosen around the 223 data bytes of a download packet: 100 needs one packet, 500
// needs three (223 + 223 + 54), 446 is exactly two, and 0 still needs one request to learn that
// the file has ended.
TEST(FtcTransferTest, DownloadsWithPacketCrcRetryAndFileCrc) {
  struct Case {
    const char* name;
    size_t size;
    bool corrupt;
    uint16_t interPacketMs;
  };
  for (const Case& c : {Case{"one packet", 100, false, 0}, Case{"three packets", 500, false, 7},
                        Case{"corrupt first packet", 500, true, 0},
                        Case{"exact blocks", 446, false, 0}, Case{"empty", 0, false, 0}}) {
    SCOPED_TRACE(c.name);
    FtcLoop loop;
    const auto content = patternBytes(c.size);
    FtcFileEntry& file = loop.ftc().defaultFile;
    file.corruptFirstDownloadPacket = c.corrupt;
    loop.ftc().timing.interPacketDelayMs = c.interPacketMs;
    loop.ftc().timing.initialDelayMs = 12;
    loop.ftc().timing.validationDelayMs = 9;
    // The callback hands out content by reference, and the client runs its whole download inside
    // this loop pass, so the captured locals outlive every call.
    loop.ftc().loadDownload = [&](uint8_t id, std::vector<uint8_t>& out) {
      EXPECT_EQ(id, 1);
      out = content;
      return true;
    };
    std::vector<TransferProgress> reports;
    auto client = loop.client();
    const auto bytes =
        client.download(1, {}, [&](const TransferProgress& p) { reports.push_back(p); });
    EXPECT_EQ(bytes, content);
    // The packet that reaches the end answers status 4; an empty file needs one packet.
    const size_t packets = std::max<size_t>(1, (c.size + 222) / 223);
    size_t repeats = 0;
    for (const auto& s : loop.sent) {
      // Byte 1 of a download request holds the command, which tells a repeat apart from a request
      // for the next packet or for the file CRC.
      if (s.pid == rdm::FTC_TRANSFER_DOWNLOAD && s.data[1] == FTC_DOWNLOAD_REPEAT) ++repeats;
    }
    EXPECT_EQ(repeats, c.corrupt ? 1u : 0u);
    EXPECT_EQ(loop.countSent(rdm::FTC_TRANSFER_DOWNLOAD), packets + repeats + 1 /* file CRC */);
    checkReports(reports);
    EXPECT_EQ(reports.front().phase, "transfer");
    // The first report comes before any packet, with 0 bytes transferred, so a progress display
    // can start at the beginning.
    EXPECT_EQ(reports.front().transferred, 0u);
    EXPECT_EQ(reports[1].phase, "initial-delay");
    EXPECT_EQ(reports[1].waitMs, 12u);
    EXPECT_EQ(reports.back().phase, "validation-delay");
    EXPECT_EQ(reports.back().waitMs, 9u);
    EXPECT_EQ(reports.back().transferred, c.size);
    EXPECT_EQ(loop.sleeps.front(), 12u);
    // Sleeps of 0 ms are recorded too, so the count does not depend on the delay values. Three
    // packets give 1 + 2 + 1 = 4, also in the corrupt case: the repeat of a bad packet adds no
    // pause.
    EXPECT_EQ(loop.sleeps.size(), 1 + (packets - 1) + 1) << "initial, between packets, validation";
    EXPECT_EQ(loop.ftc().session.state, FtcSession::DOWNLOAD_SENDING) << "left to the device";
  }
}

TEST(FtcTransferTest, DownloadWaitsOnStatusThreeAndRunsAnUnsizedFileToStatusFour) {
  FtcLoop loop;
  const auto content = patternBytes(600);
  loop.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
    out = content;
    return true;
  };
  int inProgress = 2;
  loop.tamper = [&](const ftc_test::Sent& s, ClientResponse& r) {
    // The four size bytes at offset 9 are cleared in each initiate answer, so the client cannot
    // stop by counting bytes and has to go on until the device reports the end.
    if (s.pid == rdm::FTC_INITIATE) writeRdmUint32(r.parameterData, 9, 0);  // size unknown
    // The exchange records a request before tamper sees its answer, so the count is 2 only while
    // the second packet request is being answered. The client's next request raises it to 3, and
    // this branch is not taken again.
    if (s.pid == rdm::FTC_TRANSFER_DOWNLOAD && s.data[1] == 1 && inProgress > 0 &&
        loop.countSent(rdm::FTC_TRANSFER_DOWNLOAD) == 2) {
      --inProgress;
      // Cutting the answer to 8 bytes removes the packet's data. What is left carries the status
      // in byte 0 and the wait of 40 ms in bytes 1 to 4.
      r.parameterData.resize(8);
      r.parameterData[0] = FTC_STATUS_IN_PROGRESS;
      writeRdmUint32(r.parameterData, 1, 40);
      r.parameterData[6] = r.parameterData[7] = 0;
      // The device has not sent that packet yet: step it back.
      auto& session = loop.ftc().session;
      session.transferred -= uint32_t(session.lastPacket.size());
    }
    return true;
  };
  std::vector<TransferProgress> reports;
  auto client = loop.client();
  const auto bytes =
      client.download(1, {}, [&](const TransferProgress& p) { reports.push_back(p); });
  EXPECT_EQ(bytes, content);
  const auto waits = std::count(loop.sleeps.begin(), loop.sleeps.end(), 40u);
  EXPECT_EQ(waits, 1) << "the second status-3 answer comes on a later packet request";
  const auto phases = phasesOf(reports);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "status-in-progress"), phases.end());
  // With an unknown size the total stays 0 in every report, and the estimates are checked against
  // that same 0.
  for (const auto& r : reports) EXPECT_EQ(r.total, 0u);
  checkReports(reports);
}

// A lost request leaves the device where it was and a lost answer moves it on; the client asks
// the device which before it asks again, so no packet is skipped or taken twice.
TEST(FtcTransferTest, DownloadSurvivesLostRequestsAndLostAnswers) {
  struct Case {
    const char* name;
    size_t lostPacket;  // which packet request (counted from 1) meets the loss
    bool requestLost;   // else the device answered and the answer was lost
    bool queryLost;     // the client's question where the device stands is lost as well
    bool fileCrc;
    uint8_t expectedCommand;  // what the client asks for next
  };
  for (const Case& c : {Case{"first request lost", 1, true, false, true, FTC_DOWNLOAD_NEXT},
                        Case{"middle request lost", 2, true, false, true, FTC_DOWNLOAD_NEXT},
                        Case{"last request lost", 3, true, false, false, FTC_DOWNLOAD_NEXT},
                        Case{"first answer lost", 1, false, false, true, FTC_DOWNLOAD_REPEAT},
                        Case{"middle answer lost", 2, false, false, false, FTC_DOWNLOAD_REPEAT},
                        Case{"answer and query lost", 2, false, true, true, FTC_DOWNLOAD_REPEAT}}) {
    SCOPED_TRACE(c.name);
    FtcLoop loop;
    // 600 bytes make three packets (223 + 223 + 154), so a loss at packet 1, 2 or 3 meets the
    // first, the middle and the last one.
    const auto content = patternBytes(600);
    // Clearing the capability makes some cases run for a file that offers no file CRC, so recovery
    // is also tried without that final check.
    if (!c.fileCrc) loop.ftc().defaultFile.capabilities &= ~FTC_CAP_DOWNLOAD_FILE_CRC;
    loop.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
      out = content;
      return true;
    };
    size_t packetRequests = 0;
    bool lost = false;
    std::optional<size_t> lossAt;
    loop.script = [&](const ftc_test::Sent& s) -> std::optional<std::optional<ClientResponse>> {
      // The increment stands before c.requestLost on purpose: packet requests are counted in the
      // lost-answer cases too, and tamper, which runs later in the same exchange, relies on that
      // count. File CRC requests are left out by the test before it.
      if (s.pid == rdm::FTC_TRANSFER_DOWNLOAD && s.data[1] != FTC_DOWNLOAD_FILE_CRC &&
          ++packetRequests == c.lostPacket && c.requestLost) {
        lost = true;
        // The lost request is already in sent, so the size is the index of the request the client
        // makes next. The checks after the download use it that way.
        lossAt = loop.sent.size();
        // A filled outer optional with an empty inner one means "no answer". Returning nullopt, as
        // at the end of this function, passes the request on to the responder instead.
        return std::optional<ClientResponse>{};
      }
      // Once the packet answer is lost, every later position query is lost as well, so the client
      // has to choose its next command without knowing where the device stands.
      if (c.queryLost && lost && s.pid == rdm::FTC_INITIATE && s.commandClass == rdm::GET_COMMAND) {
        return std::optional<ClientResponse>{};
      }
      return std::nullopt;
    };
    loop.tamper = [&](const ftc_test::Sent& s, ClientResponse&) {
      // Only the chosen answer is dropped, and only once. The responder has already handled the
      // request at this point, so its session has moved on although the client got nothing.
      if (c.requestLost || lost || s.pid != rdm::FTC_TRANSFER_DOWNLOAD ||
          packetRequests != c.lostPacket)
        return true;
      lost = true;
      lossAt = loop.sent.size();
      return false;
    };
    auto client = loop.client();
    EXPECT_EQ(client.download(1, {}), content);
    ASSERT_TRUE(lossAt);
    // After the loss: the question where the device stands, then the packet request.
    ASSERT_GT(loop.sent.size(), *lossAt + 1);
    EXPECT_EQ(loop.sent[*lossAt].pid, rdm::FTC_INITIATE);
    EXPECT_EQ(loop.sent[*lossAt].commandClass, rdm::GET_COMMAND);
    EXPECT_EQ(loop.sent[*lossAt + 1].pid, rdm::FTC_TRANSFER_DOWNLOAD);
    // If the request was lost, the device has not moved and NEXT brings the missing packet. If the
    // answer was lost, NEXT would skip a packet, so REPEAT is needed, and it is also what the
    // client sends when the query fails.
    EXPECT_EQ(loop.sent[*lossAt + 1].data[1], c.expectedCommand);
  }
}

// One lost request or answer of a list page or an initiate costs a repeat, not the operation.
TEST(FtcTransferTest, ListsAndInitiatesSurviveOneLoss) {
  enum Op { List, Download, Upload };
  struct Case {
    const char* name;
    Op op;
    uint16_t pid;
    uint8_t commandClass;
    size_t nth;  // which request of that PID and class meets the loss (from 1)
    bool requestLost;
  };
  constexpr uint8_t kGet = rdm::GET_COMMAND;
  constexpr uint8_t kSet = rdm::SET_COMMAND;
  for (const Case& c :
       {Case{"first page, request", List, rdm::FTC_FILELIST, kGet, 1, true},
        Case{"first page, answer", List, rdm::FTC_FILELIST, kGet, 1, false},
        Case{"second page, answer", List, rdm::FTC_FILELIST, kGet, 2, false},
        Case{"last page, request", List, rdm::FTC_FILELIST, kGet, 3, true},
        Case{"download initiate, answer", Download, rdm::FTC_INITIATE, kSet, 1, false},
        Case{"upload initiate, request", Upload, rdm::FTC_INITIATE, kSet, 1, true},
        Case{"upload initiate, answer", Upload, rdm::FTC_INITIATE, kSet, 1, false}}) {
    SCOPED_TRACE(c.name);
    FtcLoop loop;
    for (uint8_t id = 1; id <= 11; ++id) {
      FtcFileEntry file = makeFile(id, FTC_CAP_WRITABLE | FTC_CAP_DOWNLOADABLE, "File");
      // The fifth character differs from file to file ("FileB" for id 1 up to "FileL" for id 11),
      // so no two entries look alike.
      file.description[4] = char('A' + id);
      loop.ftc().files.push_back(file);
    }
    const auto content = patternBytes(500);
    loop.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
      out = content;
      return true;
    };
    std::vector<uint8_t> committed;
    loop.ftc().commitUpload = [&](uint8_t, std::span<const uint8_t> data, uint16_t) {
      committed.assign(data.begin(), data.end());
      return CommitResult{true, false, 0, 0, 0};
    };
    size_t seen = 0;
    bool lost = false;
    // The order of the tests matters: seen grows only for requests of the wanted PID and class,
    // and stops growing after the loss, so nth counts just those. Calling this twice for one
    // request would count it twice.
    const auto meets = [&](const ftc_test::Sent& s) {
      return !lost && s.pid == c.pid && s.commandClass == c.commandClass && ++seen == c.nth;
    };
    loop.script = [&](const ftc_test::Sent& s) -> std::optional<std::optional<ClientResponse>> {
      // The flag is tested before meets() here and in tamper, so in each case only one of the two
      // hooks does the counting.
      if (c.requestLost && meets(s)) {
        lost = true;
        return std::optional<ClientResponse>{};
      }
      return std::nullopt;
    };
    loop.tamper = [&](const ftc_test::Sent& s, ClientResponse&) {
      if (c.requestLost || !meets(s)) return true;
      lost = true;
      return false;
    };
    auto client = loop.client();
    if (c.op == List) {
      const FileList list = client.listFiles();
      ASSERT_EQ(list.files.size(), 11u);
      // Ids 1 to 11 in order show that the repeated page was neither skipped nor added twice.
      for (size_t i = 0; i < 11; ++i) EXPECT_EQ(list.files[i].fileId, i + 1);
    } else if (c.op == Download) {
      EXPECT_EQ(client.download(3, {}), content);
    } else {
      EXPECT_EQ(client.upload(3, content).size, content.size());
      EXPECT_EQ(committed, content);
    }
    // Guards the test itself: if the chosen request never came, nothing was lost and the case
    // would have proved nothing.
    EXPECT_TRUE(lost);
  }
}

// When both the page request and the question after it stay unanswered, the client must give up
// with an exception instead of asking forever or returning a short list.
TEST(FtcTransferTest, FileListOfASilentDeviceTimesOut) {
  FtcLoop loop;
  loop.script = [](const ftc_test::Sent&) -> std::optional<std::optional<ClientResponse>> {
    return std::optional<ClientResponse>{};
  };
  auto client = loop.client();
  try {
    client.listFiles();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "FTC request timed out");
  }
  EXPECT_EQ(loop.sent.size(), 2u) << "one page asked for, one question that brings no answer";
}

TEST(FtcTransferTest, UploadsWithKeyBlocksPausesAndCommit) {
  // The sizes lie around the 16-byte key block: 5 is shorter and gets padded, 16 fills it exactly,
  // and 1000 goes on over several packets.
  for (const size_t size : {size_t(5), size_t(16), size_t(1000)}) {
    SCOPED_TRACE(size);
    FtcLoop loop;
    auto& timing = loop.ftc().timing;
    timing.interPacketDelayMs = 5;
    timing.accumulatedByteCount = 448;
    timing.accumulatedByteDelayMs = 50;
    timing.validationDelayMs = 20;
    std::vector<uint8_t> committed;
    // The start value differs from the expected 0, so the later check passes only if the commit
    // callback really ran.
    uint16_t commitOptions = 0xFFFF;
    loop.ftc().commitUpload = [&](uint8_t id, std::span<const uint8_t> data, uint16_t options) {
      EXPECT_EQ(id, 1);
      committed.assign(data.begin(), data.end());
      commitOptions = options;
      return CommitResult{true, false, 0, 0, 0};
    };
    const auto content = patternBytes(size, 3);
    std::vector<TransferProgress> reports;
    auto client = loop.client();
    const UploadResult result =
        client.upload(1, content, [&](const TransferProgress& p) { reports.push_back(p); });
    EXPECT_EQ(result.fileId, 1);
    EXPECT_EQ(result.size, size);
    EXPECT_EQ(result.crc16, ftcCrc16(content));
    EXPECT_EQ(committed, content);
    EXPECT_EQ(commitOptions, 0);
    EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE) << "the commit ends the session";

    const auto& init = loop.sent.front();
    ASSERT_EQ(init.pid, rdm::FTC_INITIATE);
    // Bytes 10 to 25 of the initiate request carry the first 16 bytes of the file. A file of 5
    // bytes is followed by 11 zeros.
    std::vector<uint8_t> keyBlock(init.data.begin() + 10, init.data.begin() + 26);
    std::vector<uint8_t> expectedKey(content.begin(), content.begin() + std::min<size_t>(16, size));
    expectedKey.resize(16, 0);
    EXPECT_EQ(keyBlock, expectedKey);
    checkReports(reports);
    if (size == 1000) {
      // Packets of 224: pauses 5 between packets, 50 after 448 and 896 bytes, 20 validation.
      EXPECT_EQ(loop.sleeps, (std::vector<uint32_t>{0, 5, 5, 50, 5, 5, 50, 20}));
      EXPECT_EQ(loop.countSent(rdm::FTC_TRANSFER_UPLOAD), 5u);
    } else {
      EXPECT_EQ(loop.sleeps, (std::vector<uint32_t>{0, 20})) << "initial delay 0 still sleeps";
      const auto phases = phasesOf(reports);
      // An initial delay of 0 is still slept but not reported, which keeps the rule that a report
      // with no wait belongs to "transfer".
      EXPECT_EQ(std::count(phases.begin(), phases.end(), "initial-delay"), 0);
    }
  }
}

TEST(FtcTransferTest, LostUploadAnswerCountsAsTakenAndCommitWaitsOnStatusThree) {
  FtcLoop loop;
  const auto content = patternBytes(500);
  int dropped = 0;
  loop.tamper = [&](const ftc_test::Sent& s, ClientResponse&) {
    // The device took packet 2, its answer is lost; the repeat answers 20 with its end.
    return !(s.pid == rdm::FTC_TRANSFER_UPLOAD && loop.countSent(rdm::FTC_TRANSFER_UPLOAD) == 2 &&
             dropped++ == 0);
  };
  int commits = 0;
  loop.script = [&](const ftc_test::Sent& s) -> std::optional<std::optional<ClientResponse>> {
    // Only the first SET of FTC_COMMIT is answered here, and the responder never sees it. The GET
    // the client sends after its wait passes through to the responder.
    if (s.pid != rdm::FTC_COMMIT || s.commandClass != rdm::SET_COMMAND || commits++ > 0) {
      return std::nullopt;
    }
    ClientResponse r;
    r.parameterData.assign(15, 0);
    r.parameterData[0] = FTC_STATUS_IN_PROGRESS;
    writeRdmUint32(r.parameterData, 1, 30);
    return r;
  };
  std::vector<TransferProgress> reports;
  auto client = loop.client();
  const auto result =
      client.upload(1, content, [&](const TransferProgress& p) { reports.push_back(p); });
  EXPECT_EQ(result.size, 500u);
  EXPECT_EQ(loop.countSent(rdm::FTC_TRANSFER_UPLOAD, rdm::SET_COMMAND), 4u)
      << "three packets and the repeat of packet 2";
  EXPECT_EQ(loop.countSent(rdm::FTC_COMMIT, rdm::GET_COMMAND), 1u);
  const auto phases = phasesOf(reports);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "commit-in-progress"), phases.end());
  EXPECT_EQ(std::count(loop.sleeps.begin(), loop.sleeps.end(), 30u), 1);
  checkReports(reports);
  std::vector<uint8_t> held = loop.ftc().session.uploadData;
  // The commit never reached the responder, so its session still holds the received bytes. Had
  // packet 2 been stored twice, the data would be longer than the 500 bytes sent.
  EXPECT_EQ(held, content) << "ready to commit, no byte twice";
}

TEST(FtcTransferTest, UploadWithAWrongOffsetDetailEndsWithTheStatusText) {
  FtcLoop loop;
  loop.tamper = [&](const ftc_test::Sent& s, ClientResponse& r) {
    if (s.pid == rdm::FTC_TRANSFER_UPLOAD) {
      r.parameterData[0] = FTC_STATUS_OFFSET_REJECTED;
      // Offset 3 is neither the start (0) nor the end (224) of the first packet, so the client
      // cannot take it as a sign that the packet had already arrived and has to report the error.
      writeRdmUint32(r.parameterData, 1, 3);
    }
    return true;
  };
  auto client = loop.client();
  const auto content = patternBytes(300);
  try {
    client.upload(1, content);
    FAIL();
  } catch (const DeviceReportedError& error) {
    EXPECT_STREQ(error.what(), "FTC transfer offset was rejected");
  }
}

TEST(FtcTransferTest, BusyInitiateIsAnsweredWithCancelOfAnySessionAndOneRetry) {
  FtcLoop loop;
  int busy = 1;
  loop.tamper = [&](const ftc_test::Sent& s, ClientResponse& r) {
    // The responder has handled the initiate normally and only the status in its answer is
    // changed. The counter falls with each initiate answer, so with busy at 1 the retry gets
    // through.
    if (s.pid == rdm::FTC_INITIATE && busy-- > 0) r.parameterData[0] = FTC_STATUS_BUSY;
    return true;
  };
  auto client = loop.client();
  const auto content = patternBytes(20);
  client.upload(1, content);
  ASSERT_GE(loop.sent.size(), 3u);
  EXPECT_EQ(loop.sent[1].pid, rdm::FTC_CANCEL);
  // Session id 255 addresses all sessions, which is needed because the client does not know the id
  // of the one that blocks it.
  EXPECT_EQ(loop.sent[1].data, (std::vector<uint8_t>{255}));
  EXPECT_EQ(loop.sent[2].pid, rdm::FTC_INITIATE);

  // Now the first initiate and the retry are both answered busy, so the client must stop after one
  // retry with an error.
  busy = 2;
  try {
    client.upload(1, content);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "FTC responder is busy with another file transfer; FTC_CANCEL for all "
                 "responder FTC sessions did not clear it");
  }
}

TEST(FtcTransferTest, ACancelFunctionEndsTheTransferWithFtcCancel) {
  FtcLoop loop;
  const auto content = patternBytes(1000);
  std::vector<uint8_t> cancelled;
  loop.ftc().onFtcCancel = [&](uint8_t id) { cancelled.push_back(id); };
  loop.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
    out = content;
    return true;
  };
  auto client = loop.client();
  uint8_t seenSession = 0;
  const auto cancelAfterTwoPackets = [&](uint8_t session) {
    seenSession = session;
    // 1000 bytes would take five packets, so a cancel after two requests falls in the middle of
    // the transfer.
    return loop.countSent(rdm::FTC_TRANSFER_DOWNLOAD) >= 2;
  };
  try {
    client.download(1, {}, {}, cancelAfterTwoPackets);
    FAIL();
  } catch (const TransferCancelled& error) {
    EXPECT_STREQ(error.what(), "FTC transfer cancelled");
  }
  EXPECT_EQ(loop.sent.back().pid, rdm::FTC_CANCEL);
  EXPECT_EQ(loop.sent.back().data, (std::vector<uint8_t>{seenSession}));
  // The responder's callback ran once, with the same session id the client gave to its cancel
  // function.
  EXPECT_EQ(cancelled, (std::vector<uint8_t>{seenSession}));
  EXPECT_EQ(loop.ftc().session.state, FtcSession::IDLE);

  EXPECT_THROW(client.upload(1, content, {}, [](uint8_t) { return true; }), TransferCancelled);
  // A cancel function that returns true at the first call stops the upload before a single packet
  // is sent.
  EXPECT_EQ(loop.countSent(rdm::FTC_TRANSFER_UPLOAD), 0u);
}

TEST(FtcTransferTest, BlockSizesAboveOneMessageAreClippedOnBothSides) {
  FtcLoop loop;
  // 255 is more than the 231 bytes of parameter data an RDM message can hold. Taken as it is, 700
  // bytes would need three packets; clipped to 224 they need four (3 x 224 + 28).
  loop.ftc().timing.uploadBlockSize = 255;
  loop.ftc().timing.downloadBlockSize = 255;
  const auto content = patternBytes(700);
  loop.ftc().loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
    out = content;
    return true;
  };
  auto client = loop.client();
  EXPECT_EQ(client.download(1, {}), content);
  EXPECT_EQ(client.upload(1, content).size, 700u);
  EXPECT_EQ(loop.countSent(rdm::FTC_TRANSFER_UPLOAD), 4u) << "packets of 224";
}

TEST(FtcTransferTest, SessionIdsWrapFrom254To1) {
  uint8_t id = nextFtcSessionId();
  // The first id depends on how many were drawn before in this process, so the loop walks on until
  // 254. Its bound of 600 covers more than two full rounds and ends the loop if 254 never comes.
  for (int i = 0; i < 600 && id != 254; ++i) {
    ASSERT_NE(id, 0);
    ASSERT_NE(id, 255);
    id = nextFtcSessionId();
  }
  ASSERT_EQ(id, 254);
  EXPECT_EQ(nextFtcSessionId(), 1);
  EXPECT_EQ(nextFtcSessionId(), 2);
}

TEST(FtcTransferTest, ProgressEstimateArithmetic) {
  TransferTiming timing;
  timing.blockSize = 100;
  timing.interPacketDelayMs = 10;
  timing.accumulatedByteCount = 250;
  timing.accumulatedByteDelayMs = 1000;
  timing.validationDelayMs = 7;
  // 1000 left: 10 packets -> 9 gaps; 4 pauses; validation; the wait.
  EXPECT_EQ(estimateRemainingMs(0, 1000, timing, 3), 90u + 4000u + 7u + 3u);
  EXPECT_EQ(estimateRemainingMs(1000, 1000, timing, 0), 7u);
  // More bytes transferred than the total must count as nothing left. An unsigned subtraction
  // would wrap to a huge remainder instead.
  EXPECT_EQ(estimateRemainingMs(2000, 1000, timing, 0), 7u);
  timing.blockSize = 1;
  timing.interPacketDelayMs = 0xFFFF;
  // A byte count of 0 means there are no accumulated-byte pauses, and it must not be used as a
  // divisor.
  timing.accumulatedByteCount = 0;
  // About 4.29 billion packets with gaps of 65535 ms go far beyond 32 bits, so the result has to
  // stop at the largest value instead of wrapping.
  EXPECT_EQ(estimateRemainingMs(0, 0xFFFFFFFF, timing, 0), 0xFFFFFFFFu);
}
