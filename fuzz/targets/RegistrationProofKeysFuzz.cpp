// The registration-proof key file: any bytes give keys that are whole (a kid, 32 key bytes,
// no kid twice) and a problem for everything else.

#include <set>

#include "FuzzSupport.h"
#include "RegistrationProofKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto list = mx::auth::parseRegistrationProofKeys(mx::fuzz::textOf(data, size));
  std::set<std::string> kids;
  for (const auto& key : list.keys) {
    MX_FUZZ_CHECK(!key.kid.empty());
    MX_FUZZ_CHECK(key.publicKey.size() == mx::auth::kRegistrationProofPublicKeyBytes);
    MX_FUZZ_CHECK(kids.insert(key.kid).second);
  }
  if (size == 0) MX_FUZZ_CHECK(!list.problems.empty());
  return 0;
}
