// The file-transfer client against a scripted fake device: each failure ends with its text.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "E137_4Client.h"
#include "FtcResponder.h"

using namespace E137_4;

namespace {

using Answer = std::optional<ClientResponse>;

// The type can be changed so that a file list page can announce more pages with ACK_OVERFLOW.
ClientResponse ack(std::vector<uint8_t> pd, uint8_t type = rdm::RESPONSE_TYPE_ACK) {
  return ClientResponse{type, 0, std::move(pd)};
}

// The reason stands both in its own field and, high byte first, in the data: nack(77) carries {0,
// 77}.
ClientResponse nack(uint16_t reason) {
  return ClientResponse{
      rdm::RESPONSE_TYPE_NACK_REASON, reason, {uint8_t(reason >> 8), uint8_t(reason)}};
}

// A 38-byte initiate answer.
ClientResponse initiateAnswer(uint8_t status, uint32_t size, uint32_t capabilities,
                              uint8_t blockSize = 4) {
  // Bytes not set below stay 0. The size sits at bytes 9 to 12, the capabilities at 13 to 16 and
  // the block size at 21.
  std::vector<uint8_t> pd(FTC_INITIATE_RESPONSE_LENGTH, 0);
  pd[0] = status;
  writeRdmUint32(pd, 9, size);
  writeRdmUint32(pd, 13, capabilities);
  pd[21] = blockSize;
  return ack(pd);
}

// Builds a status byte, four bytes of detail, a zero byte, the data and a CRC over all of these,
// high byte first. Without data that makes 8 bytes. With crc false the last two bytes are 0.
ClientResponse downloadAnswer(uint8_t status, std::vector<uint8_t> data, bool crc = true,
                              uint32_t detail = 0) {
  std::vector<uint8_t> pd{status, 0, 0, 0, 0, 0};
  writeRdmUint32(pd, 1, detail);
  pd.insert(pd.end(), data.begin(), data.end());
  const uint16_t value = crc ? ftcCrc16(pd) : 0;
  pd.push_back(uint8_t(value >> 8));
  pd.push_back(uint8_t(value));
  return ack(pd);
}

// Answers each exchange through the answer function and logs the PIDs asked and the waits
// requested. The client's callbacks capture this, so the device must outlive any client it hands
// out.
struct FakeDevice {
  std::function<Answer(uint8_t cc, uint16_t pid, const std::vector<uint8_t>& data)> answer;
  std::vector<uint16_t> pids;
  std::vector<uint32_t> sleeps;

  Client client(size_t maxDownload = Client::kDefaultMaxDownloadSize) {
    return Client(
        [this](rdm::RDMCommandClass cc, rdm::RDMParameterID pid, std::span<const uint8_t> data) {
          pids.push_back(pid);
          return answer(cc, pid, {data.begin(), data.end()});
        },
        [this](std::chrono::milliseconds ms) { sleeps.push_back(uint32_t(ms.count())); },
        maxDownload);
  }
};

// Returns the text of the exception that ended the download. A download that succeeds gives "no
// failure", which then shows up as a plain text mismatch in the calling test.
std::string downloadError(FakeDevice& device,
                          size_t maxDownload = Client::kDefaultMaxDownloadSize) {
  try {
    device.client(maxDownload).download(1, {});
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// The upload counterpart of downloadError. The default of 10 bytes matches the count the scripted
// devices acknowledge as complete.
std::string uploadError(FakeDevice& device, size_t size = 10) {
  try {
    const std::vector<uint8_t> data(size, 0x42);
    device.client().upload(1, data);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// With packet CRC announced, the client checks the CRC of each download packet, so the scripted
// answers need a valid one unless the case is about a bad one.
constexpr uint32_t kCrcCaps = FTC_CAP_DOWNLOADABLE | FTC_CAP_DOWNLOAD_PACKET_CRC;

}  // namespace

// Missing callbacks are refused at construction, each with its own text, and an upload of no bytes
// is refused with the same exception type.
TEST(FtcClientFailureTest, ConstructorRefusesEmptyCallbacks) {
  try {
    Client client(Client::Exchange{});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "FTC client exchange callback is required");
  }
  try {
    Client client([](auto, auto, auto) { return Answer{}; }, Client::Sleeper{});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "FTC client sleeper callback is required");
  }
  FakeDevice device;
  device.answer = [](auto, auto, auto&) { return Answer{}; };
  EXPECT_THROW(device.client().upload(1, {}), std::invalid_argument);
}

// Each case scripts one way a download can fail and names the exact text it must end with. Most
// let the initiate succeed with status 2, 8 bytes and a block size of 4, so the failure falls on a
// later step.
TEST(FtcClientFailureTest, DownloadFailuresEndWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<Answer(uint8_t, uint16_t, const std::vector<uint8_t>&)> device;
    std::string text;
  };
  // Counts packet requests for the one case that captures it; the loop below sets it back to 0 for
  // each case.
  int calls = 0;
  const std::vector<Case> cases = {
      {"initiate without answer", [](auto, auto, auto&) { return Answer{}; },
       "FTC request timed out"},
      {"initiate NACK", [](auto, auto, auto&) { return Answer{nack(1)}; },
       "FTC request NACK from device for FTC_INITIATE: FORMAT_ERROR"},
      {"initiate NACK unknown reason", [](auto, auto, auto&) { return Answer{nack(77)}; },
       "FTC request NACK from device for FTC_INITIATE: UNKNOWN_NACK_REASON"},
      {"initiate 37 bytes",
       [](auto, auto, auto&) { return Answer{ack(std::vector<uint8_t>(37, 2))}; },
       "Malformed FTC download initiate response"},
      {"initiate refused",
       [](auto, auto, auto&) { return Answer{initiateAnswer(FTC_STATUS_KEY_REQUIRED, 0, 0)}; },
       "FTC download requires a valid key"},
      {"packet NACK",
       [](auto, uint16_t pid, auto&) {
         return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 8, kCrcCaps)} : Answer{nack(6)};
       },
       "FTC request NACK from device for FTC_TRANSFER_DOWNLOAD: DATA_OUT_OF_RANGE"},
      {"packet too short",
       [](auto, uint16_t pid, auto&) {
         // Seven bytes, one fewer than the 8 of a packet without data.
         return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 8, kCrcCaps)}
                                         : Answer{ack({0, 0, 0, 0, 0, 1, 0})};
       },
       "Malformed FTC download transfer response"},
      {"1024 in progress",
       [](auto, uint16_t pid, auto&) {
         return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 8, kCrcCaps)}
                                         : Answer{downloadAnswer(FTC_STATUS_IN_PROGRESS, {})};
       },
       "FTC download remained in progress"},
      {"CRC mismatch four times",
       [](auto, uint16_t pid, auto&) {
         // The answer is built with a valid CRC and then one bit of it is flipped, so nothing but
         // the CRC is wrong. Every attempt gets the same answer, so retries cannot help.
         auto a = downloadAnswer(0, {1, 2, 3, 4});
         a.parameterData.back() ^= 1;
         return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 8, kCrcCaps)} : Answer{a};
       },
       "FTC download packet CRC mismatch"},
      {"CRC mismatch and one time-out",
       [&calls](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return Answer{initiateAnswer(2, 8, kCrcCaps)};
         // The second packet request gets no answer while the others get a bad CRC. The expected
         // text is that of the time-out, not of the mismatch.
         if (++calls == 2) return Answer{};
         auto a = downloadAnswer(0, {1, 2, 3, 4});
         a.parameterData.back() ^= 1;
         return Answer{a};
       },
       "FTC download packet request timed out"},
      {"early end",
       [](auto, uint16_t pid, auto&) {
         // Status 4 ends the transfer after 4 of the 8 advertised bytes. The same answer completes
         // the file in the cases below that advertise 4.
         return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 8, kCrcCaps)}
                                         : Answer{downloadAnswer(4, {1, 2, 3, 4})};
       },
       "FTC download ended before the advertised file size"},
      {"device error on a packet",
       [](auto, uint16_t pid, auto&) {
         return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 8, kCrcCaps)}
                                         : Answer{downloadAnswer(14, {})};
       },
       "Unknown FTC response status 14"},
      {"file CRC mismatch",
       [](auto, uint16_t pid, const std::vector<uint8_t>& d) {
         if (pid == rdm::FTC_INITIATE) {
           return Answer{initiateAnswer(2, 4, kCrcCaps | FTC_CAP_DOWNLOAD_FILE_CRC)};
         }
         // A second data byte of 3 marks the request for the file CRC. The answer carries that CRC
         // in its detail field; 0x1234 must be found different from the client's own CRC over 1,
         // 2, 3, 4.
         if (d[1] == 3) return Answer{downloadAnswer(25, {}, false, 0x1234)};
         return Answer{downloadAnswer(4, {1, 2, 3, 4})};
       },
       "FTC download file CRC mismatch"},
      {"file CRC malformed",
       [](auto, uint16_t pid, const std::vector<uint8_t>& d) {
         if (pid == rdm::FTC_INITIATE) {
           return Answer{initiateAnswer(2, 4, kCrcCaps | FTC_CAP_DOWNLOAD_FILE_CRC)};
         }
         // One extra data byte makes this answer 9 bytes long instead of 8, which must be reported
         // as malformed and not as a mismatch.
         if (d[1] == 3) return Answer{downloadAnswer(25, {9}, false)};
         return Answer{downloadAnswer(4, {1, 2, 3, 4})};
       },
       "Malformed FTC download file CRC response"},
      {"busy packet, cancel works",
       [](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return Answer{initiateAnswer(2, 8, kCrcCaps)};
         // A busy packet makes the client send FTC_CANCEL. Five bytes with status 0 count as
         // success; the next two cases answer with three bytes and with a lasting status 3, and
         // the cancel's own failure is then appended to the busy text.
         if (pid == rdm::FTC_CANCEL) return Answer{ack({0, 0, 0, 0, 0})};
         return Answer{downloadAnswer(FTC_STATUS_BUSY, {})};
       },
       "FTC responder is busy with another file transfer; sent FTC_CANCEL for the active "
       "transfer session"},
      {"busy packet, cancel malformed",
       [](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return Answer{initiateAnswer(2, 8, kCrcCaps)};
         if (pid == rdm::FTC_CANCEL) return Answer{ack({0, 0, 0})};
         return Answer{downloadAnswer(FTC_STATUS_BUSY, {})};
       },
       "FTC responder is busy with another file transfer; FTC_CANCEL failed: Malformed FTC "
       "cancel response"},
      {"busy packet, cancel stays in progress",
       [](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return Answer{initiateAnswer(2, 8, kCrcCaps)};
         if (pid == rdm::FTC_CANCEL) return Answer{ack({3, 0, 0, 0, 1})};
         return Answer{downloadAnswer(FTC_STATUS_BUSY, {})};
       },
       "FTC responder is busy with another file transfer; FTC_CANCEL failed: FTC cancel "
       "remained in progress"},
      {"advertised 0xFFFFFFFF",
       [](auto, uint16_t pid, auto&) {
         // The expectation sits inside the device, so a client that asked for a packet before
         // checking the advertised size would fail here.
         EXPECT_EQ(pid, rdm::FTC_INITIATE) << "no packet is asked for";
         return Answer{initiateAnswer(2, 0xFFFFFFFF, kCrcCaps)};
       },
       "FTC download exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    FakeDevice device;
    device.answer = c.device;
    EXPECT_EQ(downloadError(device), c.text);
    if (c.text == "FTC download remained in progress") {
      // The count of waits shows that the client gives up after a fixed number of polls and pauses
      // before each of them.
      EXPECT_EQ(device.sleeps.size(), 1 + 1024u) << "initial delay and 1024 waits";
    }
  }
}

// An advertised size of 0 leaves the length open, so the limit has to be checked against the bytes
// received. At 200 bytes a packet the sixth would make 1200 against a limit of 1000, which gives
// one initiate and six packet requests at most.
TEST(FtcClientFailureTest, UnsizedDownloadPastTheLimitEnds) {
  FakeDevice device;
  device.answer = [](auto, uint16_t pid, auto&) {
    return pid == rdm::FTC_INITIATE ? Answer{initiateAnswer(2, 0, kCrcCaps)}
                                    : Answer{downloadAnswer(0, std::vector<uint8_t>(200, 1))};
  };
  EXPECT_EQ(downloadError(device, 1000), "FTC download exceeds the size limit");
  EXPECT_LE(device.pids.size(), 7u) << "five packets fit, the sixth passes the limit";
}

// Each case lets the upload get as far as one step and breaks it there: initiate, packet, status
// query or commit.
TEST(FtcClientFailureTest, UploadFailuresEndWithTheirTexts) {
  const auto uploadOpen = [](uint8_t status = 1) {
    // The block size of 100 exceeds the 10 bytes uploaded, so they need no second block.
    auto a = initiateAnswer(status, 10, FTC_CAP_WRITABLE, 100);
    return Answer{a};
  };
  const auto uploadAnswer = [](uint8_t status, uint32_t count, size_t size = 9) {
    std::vector<uint8_t> pd(size, 0);
    pd[0] = status;
    // The count fills bytes 5 to 8, so it is written only when the answer has all 9 bytes; shorter
    // sizes serve the malformed cases.
    if (size >= 9) writeRdmUint32(pd, 5, count);
    return Answer{ack(pd)};
  };
  struct Case {
    const char* name;
    std::function<Answer(uint8_t, uint16_t, const std::vector<uint8_t>&)> device;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"initiate 5 bytes",
       [](auto, auto, auto&) {
         return Answer{ack({1, 0, 0, 0, 0})};
       },
       "Malformed FTC upload initiate response"},
      {"write protected", [&](auto, auto, auto&) { return uploadOpen(18); },
       "FTC file is write protected"},
      {"packet no answer",
       [&](auto, uint16_t pid, auto&) {
         return pid == rdm::FTC_INITIATE ? uploadOpen() : Answer{};
       },
       "FTC request timed out"},
      {"packet 8 bytes",
       [&](auto, uint16_t pid, auto&) {
         return pid == rdm::FTC_INITIATE ? uploadOpen() : uploadAnswer(0, 10, 8);
       },
       "Malformed FTC upload transfer response"},
      {"packet CRC four times",
       [&](auto, uint16_t pid, auto&) {
         // Status 11 comes back for every attempt, so the packet's retries run out and the
         // device's own CRC complaint is the final text.
         return pid == rdm::FTC_INITIATE ? uploadOpen() : uploadAnswer(11, 0);
       },
       "FTC packet CRC check failed"},
      {"upload in progress forever",
       [&](auto, uint16_t pid, auto&) {
         // The command class is ignored here, so the packet and the status queries after it all
         // get status 3.
         return pid == rdm::FTC_INITIATE ? uploadOpen() : uploadAnswer(3, 0);
       },
       "FTC upload remained in progress"},
      {"status query malformed",
       [&](uint8_t cc, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return uploadOpen();
         // Packets are sent with SET and answered as in progress, which makes the client ask for
         // the status with another command class. That query gets 5 bytes instead of 9.
         return cc == rdm::SET_COMMAND ? uploadAnswer(3, 0) : uploadAnswer(0, 0, 5);
       },
       "Malformed FTC upload status response"},
      {"device count short",
       [&](auto, uint16_t pid, auto&) {
         // Status 4 reports the end, but only 6 of the 10 bytes as accepted.
         return pid == rdm::FTC_INITIATE ? uploadOpen() : uploadAnswer(4, 6);
       },
       "FTC upload ended before all bytes were accepted"},
      {"commit malformed",
       [&](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return uploadOpen();
         // Accepting all 10 bytes moves the client on to the commit, so the last line answers that
         // request. The next two cases get there in the same way.
         if (pid == rdm::FTC_TRANSFER_UPLOAD) return uploadAnswer(4, 10);
         return Answer{ack({0, 0, 0})};
       },
       "Malformed FTC commit response"},
      {"commit in progress forever",
       [&](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return uploadOpen();
         if (pid == rdm::FTC_TRANSFER_UPLOAD) return uploadAnswer(4, 10);
         // Fifteen bytes are a well-formed commit answer, so here the status decides: 3 keeps the
         // client polling until it gives up, and 13 in the next case is a refusal.
         return Answer{ack(std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
       },
       "FTC commit remained in progress"},
      {"commit refused",
       [&](auto, uint16_t pid, auto&) {
         if (pid == rdm::FTC_INITIATE) return uploadOpen();
         if (pid == rdm::FTC_TRANSFER_UPLOAD) return uploadAnswer(4, 10);
         return Answer{ack(std::vector<uint8_t>{13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
       },
       "FTC file validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device;
    device.answer = c.device;
    EXPECT_EQ(uploadError(device), c.text);
  }
}

// The client reads at most 64 pages. With 64 the last page comes as a plain ACK and the list is
// complete; with 65 the 64th still announces more, so the list ends there and is marked truncated.
TEST(FtcClientFailureTest, FileListOfSixtyFourPagesIsCompleteAndSixtyFiveIsTruncated) {
  for (const int pages : {64, 65}) {
    SCOPED_TRACE(pages);
    FakeDevice device;
    int page = 0;
    // The explicit return type lets the branches return a plain ClientResponse, which converts to
    // the optional Answer.
    device.answer = [&](auto, uint16_t pid, auto&) -> Answer {
      if (pid == rdm::FTC_INITIATE) return initiateAnswer(0, 99, FTC_CAP_DOWNLOADABLE);
      std::vector<uint8_t> record(FTC_FILE_RECORD_LENGTH, 0);
      record[0] = uint8_t(page + 1);
      // Counted before the comparison, so the answer that brings page up to pages is the one sent
      // as a plain ACK.
      ++page;
      return ack(record, page < pages ? rdm::RESPONSE_TYPE_ACK_OVERFLOW : rdm::RESPONSE_TYPE_ACK);
    };
    const FileList list = device.client().listFiles();
    EXPECT_EQ(list.files.size(), 64u);
    EXPECT_EQ(list.truncated, pages == 65);
    // The 99 comes from the initiate answer of the last file; in a truncated list that file's size
    // stays 0.
    EXPECT_EQ(list.files.back().downloadSize, pages == 65 ? 0u : 99u);
  }
  FakeDevice device;
  device.answer = [](auto, auto, auto&) { return Answer{ack(std::vector<uint8_t>(44, 0))}; };
  try {
    device.client().listFiles();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Malformed FTC file list response");
  }
}

// Three requests for the file CRC go unanswered and the fourth succeeds, so the download must
// still return its data. The exact count also shows that no further request follows the answer.
TEST(FtcClientFailureTest, RetriedGetsUseFourAttempts) {
  FakeDevice device;
  int crcAsks = 0;
  device.answer = [&](auto, uint16_t pid, const std::vector<uint8_t>& d) -> Answer {
    if (pid == rdm::FTC_INITIATE) {
      return initiateAnswer(2, 4, kCrcCaps | FTC_CAP_DOWNLOAD_FILE_CRC);
    }
    if (d[1] == 3) {
      if (++crcAsks < 4) return std::nullopt;
      // The detail field holds the true CRC of the four file bytes, so the check passes once an
      // answer arrives.
      return downloadAnswer(25, {}, false, ftcCrc16(std::vector<uint8_t>{1, 2, 3, 4}));
    }
    return downloadAnswer(4, {1, 2, 3, 4});
  };
  EXPECT_EQ(device.client().download(1, {}), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(crcAsks, 4);
}
