// Seeded random, truncated and mutated file-transfer messages through both parsers: the
// responder's six handlers (through the engine's request entry) and the client's readers of
// device answers. Under the sanitizers this checks that nothing reads past the bytes given,
// every responder reply is a well-formed FTC answer and the client only ever throws.

#include <gtest/gtest.h>

#include <random>

#include "FtcResponder.h"
#include "FtcTestSupport.h"

using namespace E137_4;

namespace {

// A fixed seed lets a failing round be repeated with the same build. The client test adds 1 to get
// a different sequence.
constexpr uint32_t kSeed = 0xF7C2026;

std::vector<uint8_t> randomBytes(std::mt19937& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// A plausible request of the given PID, then mutated or truncated now and then.
std::vector<uint8_t> makeRequestData(std::mt19937& random, uint16_t pid, uint8_t session) {
  std::vector<uint8_t> data;
  // Ids 0 to 3 cover the "no particular file" value and three of the seven files that the
  // responder test configures.
  const uint8_t fileId = uint8_t(random() % 4);
  switch (pid) {
    case rdm::FTC_INITIATE:
      // Options 0 to 3 give every combination of the two lowest bits, among them the download bit.
      data = random() % 2 ? buildInitiateQuery(fileId, uint16_t(random() % 4))
                          : buildInitiateRequest(session, fileId, uint16_t(random() % 4),
                                                 uint32_t(random() % 600), randomBytes(random, 16),
                                                 uint16_t(random()));
      break;
    case rdm::FTC_TRANSFER_UPLOAD:
      // One in four is the one-byte form that GET uses as a status query. The rest carry up to 224
      // data bytes, which with 7 bytes of session, offset and CRC fills the 231 bytes an RDM
      // message can hold.
      data = random() % 4 == 0 ? std::vector<uint8_t>{session}
                               : buildUploadPacket(session, uint32_t(random() % 600),
                                                   randomBytes(random, random() % 225));
      break;
    case rdm::FTC_COMMIT:
      data = buildCommitRequest(session, uint16_t(random() % 4));
      break;
    case rdm::FTC_CANCEL:
      data = {session};
      break;
    case rdm::FTC_TRANSFER_DOWNLOAD:
      // Commands 1 to 3 are ones the responder serves in its own tests; 0 and 4 are their
      // neighbours.
      data = {session, uint8_t(random() % 5), 0, 0, 0, 0};
      break;
    default:
      break;
  }
  // Three of the six outcomes leave the message as built, so about half of the requests get past
  // the format checks and reach the session logic.
  switch (random() % 6) {
    case 0:
      // The new length is below the old one, so this case really shortens the message. The empty
      // check avoids a modulo by zero.
      if (!data.empty()) data.resize(random() % data.size());
      break;
    case 1:
      // The mask lies between 1 and 255 and is never 0, so the chosen byte is sure to change.
      if (!data.empty()) data[random() % data.size()] ^= uint8_t(1 + random() % 255);
      break;
    case 2:
      data = randomBytes(random, random() % 232);
      break;
    default:
      break;
  }
  return data;
}

void checkAnswer(uint16_t pid, uint8_t cc, const ClientResponse& r) {
  const size_t n = r.parameterData.size();
  // A NACK carries its 16-bit reason code, whatever the parameter id.
  if (r.responseType == rdm::RESPONSE_TYPE_NACK_REASON) {
    EXPECT_EQ(n, 2u);
    return;
  }
  switch (pid) {
    case rdm::FTC_INITIATE:
      EXPECT_EQ(n, FTC_INITIATE_RESPONSE_LENGTH);
      break;
    case rdm::FTC_TRANSFER_UPLOAD:
      EXPECT_EQ(n, FTC_UPLOAD_RESPONSE_LENGTH);
      break;
    case rdm::FTC_COMMIT:
      EXPECT_EQ(n, FTC_COMMIT_RESPONSE_LENGTH);
      break;
    case rdm::FTC_CANCEL:
      // Cancel exists as a SET only, so a GET must have left through the NACK branch above.
      EXPECT_EQ(cc, rdm::SET_COMMAND);
      EXPECT_EQ(n, FTC_CANCEL_RESPONSE_LENGTH);
      break;
    case rdm::FTC_FILELIST:
      // One to five whole records fit in an answer, fewer than the seven files configured, so no
      // single answer can hold the full list.
      EXPECT_TRUE(n > 0 && n % FTC_FILE_RECORD_LENGTH == 0 && n <= 5 * FTC_FILE_RECORD_LENGTH);
      break;
    case rdm::FTC_TRANSFER_DOWNLOAD:
      EXPECT_TRUE(n >= FTC_DOWNLOAD_OVERHEAD && n <= FTC_DOWNLOAD_OVERHEAD + FTC_DOWNLOAD_MAX_DATA);
      break;
    default:
      break;
  }
}

}  // namespace

TEST(FtcRandomInputTest, RandomRequestsGetWellFormedAnswers) {
  std::mt19937 random(kSeed);
  ftc_test::FtcLoop loop;
  auto& ftc = loop.ftc();
  for (uint8_t id = 1; id <= 7; ++id) {
    FtcFileEntry file;
    file.fileId = id;
    file.capabilities = uint32_t(random()) & 0x7F;
    file.corruptFirstDownloadPacket = id % 2;
    // Gives key lengths 7, 14 and 0 in turn: id 1 has 7, id 2 has 14, id 3 has 0.
    file.downloadKeyLength = uint8_t(id % 3 * 7);
    ftc.files.push_back(file);
  }
  ftc.timing.downloadBlockSize = 255;  // more than one message carries: must be clipped
  ftc.maxUploadSize = 4096;
  // Shares the generator with the main loop by reference, so the sequence also depends on when the
  // responder calls back. One load in four fails after `out` has been filled, which tests that the
  // responder copes with leftover data.
  ftc.loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
    out = randomBytes(random, random() % 800);
    return random() % 4 != 0;
  };
  ftc.validateUpload = [&](uint8_t, std::span<const uint8_t>) { return random() % 2 == 0; };
  ftc.commitUpload = [&](uint8_t, std::span<const uint8_t>, uint16_t) {
    return CommitResult{random() % 2 == 0, random() % 2 == 0, uint32_t(random()), 0, 0};
  };
  for (int round = 0; round < 20000; ++round) {
    const uint16_t pid = uint16_t(rdm::FTC_INITIATE + random() % 6);
    const uint8_t cc = random() % 2 ? rdm::GET_COMMAND : rdm::SET_COMMAND;
    // Few distinct values, so that later packets often hit the session an earlier initiate opened.
    // 0 and 255 cannot open a session, and 255 in a cancel matches any.
    const uint8_t sessions[] = {1, 2, 255, 0, uint8_t(random())};
    const auto data = makeRequestData(random, pid, sessions[random() % 5]);
    // Moves the clock by 0 to 699 seconds about every fiftieth round. Jumps above 600 seconds run
    // into the session expiry.
    if (random() % 50 == 0) loop.nowNanos += int64_t(random() % 700) * 1'000'000'000;
    loop.sent.clear();
    const auto answer = loop.exchange(rdm::RDMCommandClass(cc), rdm::RDMParameterID(pid), data);
    ASSERT_TRUE(answer.has_value());
    checkAnswer(pid, cc, *answer);
    // The received bytes may never exceed the size announced at initiate, whatever offsets and
    // lengths came in.
    ASSERT_LE(ftc.session.uploadData.size(), ftc.session.fileSize);
    // Direction 1 is a download, where the read position has to stay within the loaded data.
    if (ftc.session.direction == 1) {
      ASSERT_LE(ftc.session.transferred, ftc.session.downloadData.size());
    }
  }
}

TEST(FtcRandomInputTest, ClientOnlyThrowsOnRandomAnswers) {
  std::mt19937 random(kSeed + 1);
  const auto answer = [&](uint16_t pid,
                          const std::vector<uint8_t>&) -> std::optional<ClientResponse> {
    // Eight fixed lengths plus one random length from 0 to 231, so both short and full answers
    // reach the client's readers.
    const size_t lengths[] = {0, 5, 8, 9, 15, 38, 43, 86, size_t(random() % 232)};
    switch (random() % 8) {
      case 0:
        return std::nullopt;
      case 1:
        return ClientResponse{rdm::RESPONSE_TYPE_NACK_REASON, uint16_t(random() % 14), {0, 1}};
      default: {
        ClientResponse r;
        r.responseType =
            random() % 5 == 0 ? rdm::RESPONSE_TYPE_ACK_OVERFLOW : rdm::RESPONSE_TYPE_ACK;
        r.parameterData = randomBytes(random, lengths[random() % 9]);
        // Statuses the client acts on, more often than chance would give them.
        if (!r.parameterData.empty() && random() % 2) {
          const uint8_t statuses[] = {0, 1, 2, 3, 4, 5, 11, 20, 25};
          r.parameterData[0] = statuses[random() % 9];
          if (r.parameterData.size() >= 5 && random() % 2) {
            // Bytes 1 to 4 are read as a big-endian number, so clearing the first three keeps it
            // below 256, a size or offset a short run can work with.
            r.parameterData[1] = r.parameterData[2] = r.parameterData[3] = 0;
          }
        }
        // A random CRC would match about once in 65536 answers, and the download code behind the
        // CRC check would hardly run. Half of these answers therefore get a correct one.
        if (pid == rdm::FTC_TRANSFER_DOWNLOAD && r.parameterData.size() >= 2 && random() % 2) {
          const uint16_t crc =
              ftcCrc16(std::span(r.parameterData).first(r.parameterData.size() - 2));
          r.parameterData[r.parameterData.size() - 2] = uint8_t(crc >> 8);
          r.parameterData.back() = uint8_t(crc);
        }
        return r;
      }
    }
  };
  int calls = 0;
  Client client(
      [&](rdm::RDMCommandClass, rdm::RDMParameterID pid,
          std::span<const uint8_t> data) -> std::optional<ClientResponse> {
        // The counter is reset for each round. Once it is used up the client gets no more answers,
        // so a run that would keep polling or retrying comes to an end.
        if (++calls > 20000) return std::nullopt;  // ends any run
        return answer(pid, {data.begin(), data.end()});
      },
      [](std::chrono::milliseconds) {}, 64 * 1024);
  int finished = 0;
  for (int round = 0; round < 3000; ++round) {
    calls = 0;
    try {
      switch (round % 3) {
        case 0:
          client.listFiles();
          break;
        case 1:
          client.download(1, {});
          break;
        default:
          client.upload(1, randomBytes(random, 1 + random() % 600));
          break;
      }
      // Reached when the call did not throw. An exception not derived from std::exception would
      // escape the catch and fail the test.
      ++finished;
    } catch (const std::exception&) {
    }
  }
  // Without this the test could pass while every run died on its first answer, leaving the later
  // steps unexercised.
  EXPECT_GT(finished, 0) << "some runs get through";
}
