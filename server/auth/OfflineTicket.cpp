#include "OfflineTicket.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "Base64.h"
#include "Sha256.h"

namespace mx::auth {

std::string generateOfflineTicket() {
  std::string bytes(kOfflineTicketBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
    throw std::runtime_error("Failed to generate an offline ticket");
  std::string ticket = encodeBase64Url(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ticket;
}

std::string hashOfflineTicket(std::string_view ticket) {
  try {
    return sha256Hex(ticket);
  } catch (const std::exception&) {
    throw std::runtime_error("Failed to hash an offline ticket");
  }
}

}  // namespace mx::auth
