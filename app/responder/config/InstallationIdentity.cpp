/*
 * Loads the installation's seed, or makes one when nothing is at its path. A new seed comes from
 * the random generator, goes as JSON into a temporary file beside the target, is flushed, and only
 * then gets the final name through a hard link. A creator that loses the race for that name drops
 * its own seed and reads the installed file, so concurrent callers end up with one seed.
 */
#include "InstallationIdentity.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// New files carry this number and read() demands it, so raising it makes installed files
// unsupported; loadOrCreate() does not replace them.
constexpr int kVersion = 1;

// The path as a message names it: in double quotes, with a backslash before every quote and
// backslash inside.
std::string quoted(const fs::path& path) {
  std::ostringstream text;
  text << std::quoted(path.string());
  return text.str();
}

// Accepts both letter cases, although files are written in lower case; 'b' gives 98 - 97 + 10 =
// 11.
std::optional<uint8_t> hexNibble(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  return std::nullopt;
}

// Demands exactly two digits per seed byte, checked before any indexing. The first digit is the
// high half: "a3" gives (10 << 4) | 3 = 163.
std::optional<InstallationSeed> decodeSeed(const std::string& text) {
  InstallationSeed seed{};
  if (text.size() != seed.size() * 2) return std::nullopt;
  for (size_t i = 0; i < seed.size(); ++i) {
    const std::optional<uint8_t> high = hexNibble(text[2 * i]);
    const std::optional<uint8_t> low = hexNibble(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    seed[i] = uint8_t((*high << 4) | *low);
  }
  return seed;
}

// Writes all of `text` and flushes it to the disk, so the linked name never shows a file
// that a crash left empty.
bool writeDurably(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    // A count of zero is a failure too, since retrying without progress could loop forever.
    if (count <= 0) return false;
    written += size_t(count);
  }
  return ::fsync(fd) == 0;
}

// Flushing a file does not cover its directory entry, so the new name needs this to survive a
// crash. It is best effort: the seed is already installed.
void syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace InstallationIdentity {

std::optional<InstallationSeed> loadOrCreate(const fs::path& path, std::ostream& errors) {
  std::error_code error;
  // Links are not followed, so a dangling symbolic link counts as present and goes to read(), not
  // to creation.
  const fs::file_status status = fs::symlink_status(path, error);
  // A missing file may set the error code as well, so the type decides whether creation may go on.
  if (error && status.type() != fs::file_type::not_found) {
    errors << "Could not inspect Tamsel installation identity: " << quoted(path) << "\n";
    return std::nullopt;
  }
  if (status.type() != fs::file_type::not_found) return read(path, errors);

  InstallationSeed seed{};
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) {
    errors << "Could not generate Tamsel installation identity\n";
    return std::nullopt;
  }
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, error);
    if (error) {
      errors << "Could not create Tamsel state directory: " << quoted(folder) << "\n";
      return std::nullopt;
    }
  }

  // The random part keeps the temporary files of concurrent creators apart.
  fs::path temporary = path;
  // Appending to the full name keeps the temporary file in the target's folder, and link() needs
  // both names on one file system.
  temporary += ".tmp-" + toLowerHex(std::span(seed).first(8));
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    errors << "Could not create Tamsel installation identity: " << quoted(temporary) << "\n";
    return std::nullopt;
  }
  const nlohmann::json document{{"seed", toLowerHex(seed)}, {"version", kVersion}};
  const bool written = writeDurably(fd, document.dump(2) + "\n");
  ::close(fd);
  if (!written) {
    fs::remove(temporary, error);
    errors << "Could not write Tamsel installation identity: " << quoted(temporary) << "\n";
    return std::nullopt;
  }

  // link() fails when the name exists, so of several creators exactly one wins.
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  fs::remove(temporary, error);
  if (linked) {
    syncDirectory(folder.empty() ? fs::path(".") : folder);
    return seed;
  }
  // link() can fail for other reasons than a lost race, so the name is checked again; if it
  // exists, its seed counts and not the one generated above.
  if (fs::exists(fs::symlink_status(path, error))) return read(path, errors);
  errors << "Could not install Tamsel installation identity: " << quoted(path) << "\n";
  return std::nullopt;
}

std::optional<InstallationSeed> read(const fs::path& path, std::ostream& errors) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    errors << "Could not read Tamsel installation identity: " << quoted(path) << "\n";
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  const auto invalid = [&] {
    errors << "Invalid Tamsel installation identity: " << quoted(path) << "\n";
    return std::nullopt;
  };
  if (document.is_discarded() || !document.is_object()) return invalid();

  // A missing version stays 0 and is reported as unsupported, not as invalid.
  int64_t version = 0;
  if (auto it = document.find("version"); it != document.end()) {
    if (!it->is_number_integer()) return invalid();
    // Values above INT64_MAX are clamped, because converting them could wrap to a number that
    // looks valid.
    version = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)
                  ? INT64_MAX
                  : it->get<int64_t>();
  }
  if (version != kVersion) {
    errors << "Unsupported Tamsel installation identity version: " << quoted(path) << "\n";
    return std::nullopt;
  }
  std::string seedText;
  if (auto it = document.find("seed"); it != document.end()) {
    if (!it->is_string()) return invalid();
    seedText = it->get<std::string>();
  }
  const std::optional<InstallationSeed> seed = decodeSeed(seedText);
  if (!seed) return invalid();
  return seed;
}

}  // namespace InstallationIdentity
