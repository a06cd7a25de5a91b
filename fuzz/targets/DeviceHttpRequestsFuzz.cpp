// The device HTTP adapter's readers of client input: the command status text, upload file
// names, file ids, hex keys and the download body; and multipart bodies read by the layer's
// form reader, decided part by part as the routes decide, into both upload handlers.
// First byte: 0 the text readers, 1 the download body, 2 an image upload form, 3 a file
// transfer upload form; the rest is the input (for forms: "query\n" then the body).

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "DeviceHttpOV.h"
#include "FakeDeviceCore.h"
#include "FuzzSupport.h"
#include "MultipartReader.h"
#include "RdmFileTransferHttp.h"
#include "WorkerPool.h"

namespace {

namespace fs = std::filesystem;
using namespace mx::http;

// The statuses a handler may answer with. 0 is left out on purpose: answer() returns it when a
// reply ends without a response, which must count as a failure.
const std::set<unsigned> kStatuses = {200, 400, 404, 409, 413, 422, 500};

// Answers at once and checks what the handlers let through: a file id of at most 254, upload data
// that is neither empty nor over the limit, and a key within its length.
class InstantTransfers : public IRdmFileTransferCore {
 public:
  void requireDevice(const std::string&) override {}
  nlohmann::json deviceDeviceIdRdmFtcFileUploadPost(const std::string&, std::uint8_t fileId,
                                                    std::span<const std::uint8_t> data) override {
    MX_FUZZ_CHECK(fileId <= 254);
    MX_FUZZ_CHECK(!data.empty() && data.size() <= kFtcUploadFileLimit);
    return {{"status", "ok"}, {"fileId", fileId}, {"size", data.size()}};
  }
  void deviceDeviceIdRdmFtcFileDownloadGet(const std::string&, std::uint8_t fileId,
                                           std::span<const std::uint8_t> key,
                                           std::vector<std::uint8_t>& bytes,
                                           std::string& fileName) override {
    MX_FUZZ_CHECK(fileId <= 254);
    MX_FUZZ_CHECK(key.size() <= kFtcDownloadKeyMaxBytes);
    // The key comes back as the file's content, so an empty key gives an empty download.
    bytes.assign(key.begin(), key.end());
    // The quote and the control byte give the download handler a name that cannot stand unchanged
    // in a quoted header value.
    fileName = "f\"\x01.bin";
  }
};

struct DeviceHttpWorld {
  DeviceHttpWorld() {
    // The process id keeps fuzz processes running side by side apart; otherwise the empty-folder
    // check after each request would see another process's files.
    root = fs::temp_directory_path() / ("mx-fuzz-device-http-" + std::to_string(::getpid()));
    ::setenv("MARLIX_WRITABLE_ROOT", root.c_str(), 1);
    fs::create_directories(root / "uploads" / "tolvex");
  }
  fs::path root;
  mx::test::FakeDeviceCore core;
  // Declared before the transfers built on it, so it is destroyed after them.
  core::WorkerPool pool{1, 4};
  RdmFileTransferHttp transfers{std::make_shared<InstantTransfers>(), pool};
};

DeviceHttpWorld& world() {
  static DeviceHttpWorld w;
  return w;
}

// Runs `handle` with a reply and waits for the answer, which may come from the pool.
unsigned answer(const std::function<void(const core::Reply&)>& handle) {
  std::promise<unsigned> status;
  auto done = status.get_future();
  {
    // This reply goes out of scope before the wait below, so the function does not hold one while
    // it blocks. The callback refers to the local promise, which stays alive because get() returns
    // only after the value is set. A second answer would make set_value throw.
    core::Reply reply(
        [&](std::optional<core::Response> r) { status.set_value(r ? r->status : 0); });
    handle(reply);
  }
  return done.get();
}

void textReaders(std::string_view text) {
  org::openapitools::server::model::CommandResponse response;
  response.setStatus(std::string(text));
  // Any status text, known or not, must map to a valid HTTP status code.
  int code = detail::commandStatusCodeForResponse(response);
  MX_FUZZ_CHECK(code >= 100 && code <= 599);
  if (auto name = sanitizeUploadFileName(text)) {
    MX_FUZZ_CHECK(!name->empty() && name->size() <= kUploadFileNameMaxBytes);
    for (char c : *name)
      MX_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                    c == '_');
    // Dots are allowed characters, so this name would pass the loop above, yet as a path it means
    // the parent folder.
    MX_FUZZ_CHECK(*name != "..");
  }
  if (auto id = parseFtcFileId(text)) MX_FUZZ_CHECK(*id <= 254);
  if (auto key = parseHexKey(text)) MX_FUZZ_CHECK(key->size() <= kFtcDownloadKeyMaxBytes);
  // With exceptions turned off, text that is not JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded())
    if (auto id = readFtcFileIdFromJson(value)) MX_FUZZ_CHECK(*id <= 254);
}

// The layer's part of a streamed form: read the body, decide each part, spool or keep it.
std::shared_ptr<core::UploadResult> readForm(
    std::string_view body,
    const std::function<core::PartDecision(const core::PartHeader&,
                                           const std::vector<core::PartHeader>&)>& decide) {
  // The boundary is fixed to B, so a body needs delimiter lines of --B to yield parts. The
  // decision for each part is made from its header, before any of its data is seen.
  auto result = std::make_shared<core::UploadResult>();
  core::MultipartReader reader("B", {});
  std::vector<core::PartHeader> earlier;
  std::ofstream out;
  while (true) {
    auto event = reader.next(body);
    if (event.kind == core::MultipartReader::Event::PartHeader) {
      core::UploadPart part;
      part.header = reader.header();
      core::PartDecision decision = decide(part.header, earlier);
      // Added only after the decision, so a part never finds itself among the earlier ones.
      earlier.push_back(part.header);
      part.kind = decision.kind;
      if (decision.kind == core::PartDecision::Spool && !decision.path.empty()) {
        out = std::ofstream(decision.path, std::ios::binary);
        part.file = core::SpoolFile(decision.path);
      } else if (decision.kind == core::PartDecision::Spool) {
        // A part to be spooled without a path is recorded as a failed write, leaving the handler
        // to answer for it.
        part.writeFailed = true;
      }
      result->parts.push_back(std::move(part));
    } else if (event.kind == core::MultipartReader::Event::Data && !result->parts.empty()) {
      core::UploadPart& part = result->parts.back();
      if (part.kind == core::PartDecision::KeepText) part.text.append(event.data);
      // Bytes are counted below even when the file could not be opened, so the count is the size
      // received, not the size written. Parts of any other kind keep a count of 0.
      if (part.kind == core::PartDecision::Spool && out)
        out.write(event.data.data(), event.data.size());
      if (part.kind == core::PartDecision::Spool || part.kind == core::PartDecision::KeepText)
        part.bytes += event.data.size();
    } else if (event.kind == core::MultipartReader::Event::PartEnd) {
      // Closing here flushes the part's file before a handler can read it.
      out.close();
    } else {
      break;
    }
  }
  // A body that breaks off inside a part gives no PartEnd, so the file may still be open here.
  out.close();
  result->reader =
      reader.complete() ? core::UploadResult::Reader::Ok : core::UploadResult::Reader::Malformed;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  DeviceHttpWorld& w = world();
  std::string_view input = mx::fuzz::textOf(data + 1, size - 1);
  // The text readers take the whole input, line feed included; only the other modes use the split.
  auto [query, body] = mx::fuzz::splitAt(input, '\n');
  core::Request request;
  request.method = core::Method::Post;
  request.query = std::string(query);
  unsigned status = 0;
  switch (data[0] % 4) {
    case 0:
      textReaders(input);
      return 0;
    case 1:
      request.body = std::string(body);
      status = answer([&](const core::Reply& reply) {
        w.transfers.handleRdmFtcDownload(request, reply, "dev");
      });
      break;
    case 2: {
      // Bit 4 of the first byte picks the upload kind without changing the mode: 2 is a firmware
      // upload and 6 a web interface upload, as both leave 2 modulo 4.
      auto kind =
          data[0] & 4 ? detail::TolvexUploadKind::WebInterface : detail::TolvexUploadKind::Firmware;
      request.uploadResult = readForm(body, [kind](const auto& header, const auto& earlier) {
        return decideTolvexUploadPart(header, earlier, kind);
      });
      w.core.keepUploads = false;
      status = answer([&](const core::Reply& reply) {
        handleStreamedTolvexUpload(w.core, kind, request, reply, "dev");
      });
      break;
    }
    case 3:
      request.uploadResult = readForm(body, [&w](const auto& header, const auto& earlier) {
        return w.transfers.decideUploadPart(header, earlier);
      });
      status = answer([&](const core::Reply& reply) {
        w.transfers.handleStreamedRdmFtcUpload(request, reply, "dev");
      });
      break;
  }
  MX_FUZZ_CHECK(kStatuses.count(status) == 1);
  // Drops the request's own hold on the upload parts, which would otherwise keep their spool files
  // in place during the check below.
  request.uploadResult.reset();
  // No spool file outlives its request (a transfer job lets its file go once it has ended).
  for (const char* folder : {"tolvex", "rdm-ftc"}) {
    auto empty = [&] {
      std::error_code ignored;
      // A missing folder counts as empty. If is_empty fails, it returns false and the loop below
      // tries again.
      return !fs::exists(w.root / "uploads" / folder, ignored) ||
             fs::is_empty(w.root / "uploads" / folder, ignored);
    };
    // A job on the pool may still hold its file after the answer has arrived, so the folder gets
    // up to 2000 waits of at least a millisecond, about two seconds, to empty.
    for (int i = 0; i < 2000 && !empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MX_FUZZ_CHECK(empty());
  }
  return 0;
}
