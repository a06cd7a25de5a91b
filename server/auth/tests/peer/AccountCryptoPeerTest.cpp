// Password hashes and ticket hashes against programs that are not ours: python3's hashlib and
// coreutils' sha256sum.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Base64.h"
#include "OfflineTicket.h"
#include "PasswordHashing.h"
#include "ProcessRunner.h"

using namespace mx::auth;
namespace fs = std::filesystem;

namespace {

// PBKDF2-HMAC-SHA256 of the password's bytes, Base64 salt in, Base64 key out.
constexpr const char* kDerive =
    "import base64, hashlib, os, sys\n"
    "key = hashlib.pbkdf2_hmac('sha256', os.fsencode(sys.argv[1]), "
    "base64.b64decode(sys.argv[2], validate=True), int(sys.argv[3]), 32)\n"
    "print(base64.b64encode(key).decode())\n";

// Gives the password and the Base64 salt to the script as arguments; os.fsencode there turns the
// argument text back into the bytes that were passed. print ends its output with a line end, which
// is removed here because the result is compared with, or stored as, the exact hash text.
std::string pythonDerive(const std::string& password, const std::string& salt, int64_t iterations) {
  std::string key = mx::test::runProcessChecked(
      {"python3", "-c", kDerive, password, salt, std::to_string(iterations)});
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

TEST(AccountCryptoPeerTest, HashlibDerivesTheStoredKeyFromTheStoredSalt) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  // Blanks, an empty password, and UTF-8 with a tab inside: equal keys show that hashPassword
  // feeds the bytes in unchanged, with no trimming or conversion.
  for (const std::string& password : {std::string("correct horse battery staple"), std::string(""),
                                      std::string("p\xC3\xA4ssw\xC3\xB6rd\t\xE2\x9C\x93")}) {
    const StoredPassword stored = hashPassword(password);
    EXPECT_EQ(pythonDerive(password, stored.salt, stored.iterations), stored.hash) << password;
  }
}

// Keys that hashlib derived with other counts: the stored count is what verifies, within the
// bounds only.
TEST(AccountCryptoPeerTest, PasswordsHashedElsewhereVerifyWithTheirOwnCountInsideTheBounds) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  // Exactly 16 characters, the salt length verifyPassword accepts; with another length the cases
  // expected to verify would be refused.
  const std::string salt = encodeBase64("0123456789abcdef");
  struct Case {
    int64_t iterations;
    bool verifies;
  };
  // 100,000 is the lowest count accepted. For 99,999 the hash is correct for its count, so the
  // bound alone causes the refusal. 750,000 shows that the count is read from the record and not
  // fixed at the one hashPassword writes.
  for (const Case& c : {Case{100000, true}, Case{750000, true}, Case{99999, false}}) {
    const StoredPassword stored{kPasswordAlgorithm, pythonDerive("hunter2", salt, c.iterations),
                                salt, c.iterations};
    EXPECT_EQ(verifyPassword("hunter2", stored), c.verifies) << c.iterations;
    EXPECT_FALSE(verifyPassword("hunter3", stored)) << c.iterations;
    StoredPassword otherCount = stored;
    // The hash no longer belongs to the count. Starting from 99,999 this gives 100,000, which
    // passes the bound, and the check still has to fail because the derived key differs.
    otherCount.iterations = c.iterations + 1;
    EXPECT_FALSE(verifyPassword("hunter2", otherCount)) << c.iterations;
  }
}

TEST(AccountCryptoPeerTest, TicketHashIsTheSha256sumOfTheTicketText) {
  MX_SKIP_WITHOUT_PROGRAM("sha256sum");
  std::string pattern = (fs::temp_directory_path() / "ticket-XXXXXX").string();
  // mkstemp writes the chosen name over the X's, so pattern must be a writable string and holds
  // the real path from here on. The descriptor is not needed further, as the file is reopened by
  // name.
  const int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The length 3 is given because the text contains a zero byte, at which a plain C string would
  // end.
  for (const std::string& ticket : {generateOfflineTicket(), generateOfflineTicket(),
                                    std::string(""), std::string("\xff\x00z", 3)}) {
    // The temporary stream is closed at the end of this statement, so the ticket is fully written
    // before sha256sum reads the file.
    std::ofstream(pattern, std::ios::binary | std::ios::trunc) << ticket;
    const std::string output = mx::test::runProcessChecked({"sha256sum", pattern});
    // sha256sum prints the 64 hex digits followed by the file name, which is cut off here.
    EXPECT_EQ(output.substr(0, 64), hashOfflineTicket(ticket));
  }
  fs::remove(pattern);
}

}  // namespace
