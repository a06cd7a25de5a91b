// The responder's Sig-Net files as found on disk: any bytes as the key file (only a sealed
// image opens, and then round-trips), and any bytes as the session state file (what loads keeps
// every limit; the session advance either refuses or writes an id it can read back).

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "ResponderCredentialStore.h"
#include "SignetNodeFiles.h"

namespace {

const std::filesystem::path& scratchFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("responder-signet-files-fuzz-" + std::to_string(::getpid()));
  return path;
}

void writeFile(const uint8_t* data, size_t size) {
  std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::array<uint8_t, 32> master{7, 7, 7};
  std::array<uint8_t, ResponderCredentialStore::kKeyBlockSize> keys;
  keys.fill(0xEE);
  if (ResponderCredentialStore::read({data, size}, master, keys)) {
    MX_FUZZ_CHECK(size == ResponderCredentialStore::kFileSize);
  } else {
    MX_FUZZ_CHECK(keys == (std::array<uint8_t, ResponderCredentialStore::kKeyBlockSize>{}));
  }

  writeFile(data, size);
  if (const std::optional<SignetNodeState> state = loadSignetNodeState(scratchFile())) {
    MX_FUZZ_CHECK(state->multicastOverride == 0 && state->endpointUniverse <= 63999);
    MX_FUZZ_CHECK(state->deviceLabel.size() <= 64 && state->endpointLabel.size() <= 64);
    MX_FUZZ_CHECK(state->endpointDirection <= 7 && state->rdmConfig <= 3);
  }
  if (const std::optional<uint32_t> next = advanceSignetSessionId(scratchFile())) {
    MX_FUZZ_CHECK(*next >= 1);
    const std::optional<uint32_t> after = advanceSignetSessionId(scratchFile());
    MX_FUZZ_CHECK(!after || *after == *next + 1);
  }
  std::filesystem::remove(scratchFile());
  return 0;
}
