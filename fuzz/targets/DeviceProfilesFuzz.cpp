// Device profile files and version texts: the reader never throws and keeps only complete
// profiles; a version text parses only with a digit in it, and a bound equal to the text
// accepts exactly the texts that parse.

#include <algorithm>

#include "DeviceProfileRegistry.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [file, version] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\0');

  if (const auto profiles = device_profiles::parseProfiles(file)) {
    for (const device_profiles::Profile& profile : *profiles) {
      MX_FUZZ_CHECK(!profile.signatures.empty());
      MX_FUZZ_CHECK(!profile.rdmTransportOrder.empty());
      for (RdmTransport transport : profile.rdmTransportOrder) {
        MX_FUZZ_CHECK(transport == RdmTransport::ART_RDM || transport == RdmTransport::LLRP);
      }
    }
  }

  const auto parsed = device_profiles::parseVersion(version);
  const bool hasDigit =
      std::any_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
  MX_FUZZ_CHECK(!parsed || (hasDigit && !parsed->empty()));
  if (parsed) MX_FUZZ_CHECK(device_profiles::compareVersions(*parsed, *parsed) == 0);
  const std::string text(version);
  const device_profiles::VersionConstraint exact{std::nullopt, text, text};
  MX_FUZZ_CHECK(device_profiles::accepts(exact, version) == parsed.has_value());
  return 0;
}
