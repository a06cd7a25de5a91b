#include "DashboardImageRoutes.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "ApiResponse.h"
#include "DashboardImageType.h"
#include "StaticMount.h"
#include "StringFunctions.h"
#include "Upload.h"
#include "WritablePaths.h"

namespace mx::http::dashboard_image {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsupportedType = "Only PNG, JPEG, GIF, and WebP images are supported";
constexpr const char* kNotFound = "Not found";

std::string_view declaredType(const core::Request& request) {
  return request.headers.get("content-type").value_or(std::string_view());
}

// The first bytes of the stored file, as many as the signature check looks at.
std::string headOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(kSignatureBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

void removeFile(core::SpoolFile& file) {
  std::error_code ignored;
  if (!file.empty()) fs::remove(file.release(), ignored);
}

}  // namespace

fs::path imageFolder() {
  return ensureWritableDirectory(ensureWritableDirectory(resolveWritableRoot() / "data") /
                                 "dashboard-images");
}

core::HeaderDecision acceptUpload(const core::Request& request, const Quota& quota) {
  const auto extension = extensionFor(declaredType(request));
  if (!extension) return core::HeaderDecision::respond(response::message(415, kUnsupportedType));
  const fs::path folder = imageFolder();
  // The server never deletes an image, so the folder would grow without end.
  // Not the retry text of other 5xx answers: retrying will not help, the client must know.
  if (storageFull(folder, quota)) {
    const nlohmann::json body = {{"message", "Image storage is full"}, {"status", 507}};
    return core::HeaderDecision::respond(core::Response::json(507, compactJson(body)));
  }
  return core::HeaderDecision::spoolTo(
      folder / (StringFunctions::generateUuidString() + std::string(*extension)));
}

void handleUpload(const core::Request& request, const core::Reply& reply) {
  core::UploadResult* upload = request.upload();
  if (upload == nullptr || upload->reader != core::UploadResult::Reader::Ok ||
      upload->parts.size() != 1)
    return response::msg(reply, 400, "Invalid image upload request");
  core::UploadPart& part = upload->parts.front();
  if (part.tooLarge) return response::msg(reply, 413, "Image exceeds the 10 MB limit");
  if (part.writeFailed || (part.bytes > 0 && part.file.empty())) {
    removeFile(part.file);
    return response::msg(reply, 500, "Failed to store image");
  }
  if (part.bytes == 0) {
    removeFile(part.file);
    return response::msg(reply, 400, "Image file is empty");
  }
  // The declared type alone would let any bytes be served as an image.
  if (!matchesSignature(declaredType(request), headOf(part.file.path()))) {
    removeFile(part.file);
    return response::msg(reply, 415, kUnsupportedType);
  }
  const std::string name = part.file.release().filename().string();
  response::json(reply, 201, {{"url", std::string(kImageUrlPrefix) + name}});
}

void serveImage(const std::string& name, const core::Reply& reply) {
  if (name.empty() || fs::path(name).filename().string() != name)
    return response::msg(reply, 404, kNotFound);
  auto file = core::openRegularFileBeneath(imageFolder(), name);
  if (!file) return response::msg(reply, 404, kNotFound);
  core::Response answer(200);
  answer.headers.set("Content-Type", core::contentTypeForPath(name));
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.file = *file;
  reply(std::move(answer));
}

void registerRoutes(core::Router& router, const Quota& quota) {
  router.add(
      {core::Method::Post}, "/api/server/dashboard/images",
      [](const core::Request& request, core::Reply reply) { handleUpload(request, reply); },
      core::RouteOptions(
          core::BodyPolicy::spoolRaw(kImageLimit, kUploadDrainCap),
          [quota](const core::Request& request) { return acceptUpload(request, quota); }));
  router.add({core::Method::Get}, "/api/server/dashboard/images/{name:[A-Za-z0-9.-]+}",
             [](const core::Request& request, core::Reply reply) {
               serveImage(std::string(request.param("name")), reply);
             });
}

}  // namespace mx::http::dashboard_image
