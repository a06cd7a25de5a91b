#include "StaticMount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace mx::http::core {

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"csv", "text/csv; charset=utf-8"},
}};

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int openBeneathRoot(int rootFd, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof(how)));
}

std::optional<OpenFile> openRegularBeneath(int rootFd, const std::string& relative) {
  if (rootFd < 0 || relative.empty()) return std::nullopt;
  int fd = openBeneathRoot(rootFd, relative);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenFile{fd, static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

std::optional<OpenFile> openRegularFileBeneath(const std::filesystem::path& root,
                                               const std::string& relative) {
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return std::nullopt;
  auto file = openRegularBeneath(rootFd, relative);
  ::close(rootFd);
  return file;
}

std::string contentTypeForPath(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kContentTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

StaticFiles::StaticFiles(StaticMount mount) : mount_(std::move(mount)) {
  rootFd_ = ::open(mount_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

StaticFiles::~StaticFiles() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

bool StaticFiles::covers(std::string_view path) const {
  const std::string& prefix = mount_.prefix;
  if (path.size() < prefix.size()) return false;
  std::string_view head = path.substr(0, prefix.size());
  bool same = mount_.prefixCaseInsensitive ? equalsIgnoringCase(head, prefix) : head == prefix;
  return same && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool StaticFiles::isSpaPath(std::string_view rest) {
  // Not ending in "." followed by ASCII letters or digits.
  std::size_t i = rest.size();
  while (i > 0 && isAsciiAlnum(rest[i - 1])) --i;
  return !(i < rest.size() && i > 0 && rest[i - 1] == '.');
}

std::optional<OpenFile> StaticFiles::openBeneath(const std::string& relative) const {
  return openRegularBeneath(rootFd_, relative);
}

Response StaticFiles::serve(std::string_view path) const {
  std::string_view rest = path.substr(mount_.prefix.size());  // "" or "/..."
  std::string relative;
  // The fallback rule is case-sensitive on the prefix, like the client route it stands for.
  bool spa = mount_.spaFallback && path.substr(0, mount_.prefix.size()) == mount_.prefix &&
             !rest.empty() && isSpaPath(rest.substr(1));
  if (rest.empty() || rest == "/" || spa) {
    relative = mount_.index;
  } else {
    relative = std::string(rest.substr(1));
  }
  auto file = openBeneath(relative);
  if (!file) return Response(404);
  Response response(200);
  response.headers.set("Content-Type", contentTypeForPath(relative));
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.file = *file;
  return response;
}

}  // namespace mx::http::core
