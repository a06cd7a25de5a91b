#pragma once

// One Ed25519 key made by the openssl command line (genpkey) in a folder of its own, and
// registration proofs signed by it (pkeyutl -rawin), never by our code.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Base64.h"
#include "ProcessRunner.h"

namespace mx::test {

inline std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class OpensslSigner {
 public:
  OpensslSigner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "proof-key-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    mx::test::runProcessChecked(
        {"openssl", "genpkey", "-algorithm", "ed25519", "-out", (folder_ / "key.pem").string()});
    mx::test::runProcessChecked({"openssl", "pkey", "-in", (folder_ / "key.pem").string(),
                                 "-pubout", "-outform", "DER", "-out",
                                 (folder_ / "public.der").string()});
    // SubjectPublicKeyInfo of Ed25519: a 12-byte prefix, then the 32 key bytes.
    const std::string der = readBytes(folder_ / "public.der");
    if (der.size() != 44) throw std::runtime_error("unexpected public key length");
    publicKey_ = der.substr(12);
  }
  ~OpensslSigner() { std::filesystem::remove_all(folder_); }

  const std::string& publicKey() const { return publicKey_; }

  std::string sign(const std::string& input) const {
    std::ofstream(folder_ / "input", std::ios::binary | std::ios::trunc) << input;
    mx::test::runProcessChecked(
        {"openssl", "pkeyutl", "-sign", "-inkey", (folder_ / "key.pem").string(), "-rawin", "-in",
         (folder_ / "input").string(), "-out", (folder_ / "signature").string()});
    return readBytes(folder_ / "signature");
  }

  // header.claims.signature with the texts as given, so a test can sign any bytes.
  std::string token(const std::string& header, const std::string& claims) const {
    const std::string input = encodeBase64Url(header) + "." + encodeBase64Url(claims);
    return input + "." + encodeBase64Url(sign(input));
  }

 private:
  std::filesystem::path folder_;
  std::string publicKey_;
};

}  // namespace mx::test
