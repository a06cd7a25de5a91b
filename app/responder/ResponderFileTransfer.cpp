// The file store behind the root RDM device's E1.37-4 file transfer: downloads read the
// configured file, commits replace it durably and may ask for the software-update script.

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "DurableFile.h"
#include "OVLogging.h"
#include "ResponderApp.h"

std::filesystem::path ResponderApp::fileTransferPath(
    const ResponderConfig::FileTransferFile& file) const {
  return std::filesystem::path(config_.fileTransfer.directory) / file.path;
}

bool ResponderApp::acceptFileUpload(uint8_t fileId, uint32_t announcedSize) const {
  const ResponderConfig::FileTransferFile* file = configuredFile(fileId);
  return file != nullptr && file->writable && announcedSize != 0 &&
         announcedSize <= config_.fileTransfer.uploadMaxBytes;
}

bool ResponderApp::readFileForDownload(uint8_t fileId, std::vector<uint8_t>& out) const {
  out.clear();
  const ResponderConfig::FileTransferFile* file = configuredFile(fileId);
  if (file == nullptr) return false;
  const std::filesystem::path path = fileTransferPath(*file);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (uint64_t(status.st_size) > config_.fileTransfer.uploadMaxBytes) return false;
  std::ifstream input(path, std::ios::binary);
  if (!input) return false;
  // Never more than the limit, whatever the file grew to since the stat.
  std::vector<uint8_t> bytes(size_t(status.st_size));
  input.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  if (size_t(input.gcount()) != bytes.size() || input.peek() != std::char_traits<char>::eof()) {
    return false;
  }
  out = std::move(bytes);
  return true;
}

E137_4::CommitResult ResponderApp::commitUpload(uint8_t fileId, std::span<const uint8_t> data,
                                                uint16_t flags) {
  E137_4::CommitResult result;
  result.success = true;
  const RdmUid uid = rdmDevices_.localUid();
  result.deviceId = uid.deviceId;
  result.manufacturerId = uid.manufacturerId;
  const ResponderConfig::FileTransferFile* file = configuredFile(fileId);
  if (file == nullptr) {
    result.success = false;
    return result;
  }
  if (!file->writable || !file->commitAccept) {
    result.success = false;
    result.validationFailed = !file->commitAccept;
    return result;
  }
  if ((flags & 0x0001) != 0) return result;
  try {
    const std::filesystem::path path = fileTransferPath(*file);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string error;
    if (!replaceFileDurably(path, data, &error)) {
      OVPLOG_ERROR << "RDM FTC_COMMIT: failed to persist upload: " << error;
      result.success = false;
      return result;
    }
    if (file->runSoftwareUpdateOnCommit) {
      result.success = requestSoftwareUpdateScript("RDM FTC_COMMIT", path.string());
    }
  } catch (const std::exception& failure) {
    const char* text = failure.what();
    OVPLOG_ERROR << "RDM FTC_COMMIT: failed to persist upload: "
                 << (text != nullptr ? text : "(null)");
    result.success = false;
    return result;
  }
  if (result.success) {
    const uint32_t size = data.size() > std::numeric_limits<uint32_t>::max()
                              ? std::numeric_limits<uint32_t>::max()
                              : uint32_t(data.size());
    rdmDevices_.withLock([&] {
      FtcResponderState& ftc = rdmDevices_.getLocalDevice()->ftc;
      for (FtcFileEntry& entry : ftc.files) {
        if (entry.fileId == fileId) {
          entry.downloadSize = size;
          break;
        }
      }
      if (ftc.defaultFile.fileId == fileId) ftc.defaultFile.downloadSize = size;
    });
  }
  return result;
}
