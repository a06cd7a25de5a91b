// What the account store writes, read by the sqlite3 shell: the hash and salt are what they
// claim to be, and no password or ticket text is anywhere in the store's files or its backup.

#include <gtest/gtest.h>

#include "../StoreTestSupport.h"
#include "OfflineTicket.h"
#include "PasswordHashing.h"
#include "ProcessRunner.h"
#include "StoreFiles.h"
#include "repositories/UserAccountRepository.h"

using namespace store_test;

namespace {

std::string sqlite(const fs::path& store, const std::string& sql) {
  std::string output = mx::test::runProcessChecked({"sqlite3", "-readonly", store.string(), sql});
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

size_t decodedLength(const std::string& base64) {
  return std::stoul(mx::test::runProcessChecked(
      {"python3", "-c",
       "import base64, sys; print(len(base64.b64decode(sys.argv[1], validate=True)))", base64}));
}

}  // namespace

TEST(AccountStorePeerTest, SqliteSeesAHashAndSaltAndNoSecretIsInAnyFile) {
  MX_SKIP_WITHOUT_PROGRAM("sqlite3");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  TempFolder root;
  Keldra::Options options = optionsIn(root.path());
  Keldra store(options);
  UserAccountRepository accounts(store);

  const std::string password = "Tr0ub4dor&3-unique-password-text";
  const std::string ticket = mx::auth::generateOfflineTicket();
  const std::string ticketHash = mx::auth::hashOfflineTicket(ticket);
  UserAccountRecord row;
  row.uid = "uid-1";
  row.email = "alice@example.com";
  row.auth_provider = "password";
  row.password = mx::auth::hashPassword(password);
  row.ticket_hash = ticketHash;
  row.registration_proof_id = "proof-1";
  ASSERT_TRUE(accounts.upsertAccount(row));
  // A second sign-in replaces the ticket; the first one must not linger either.
  const std::string secondTicket = mx::auth::generateOfflineTicket();
  ASSERT_TRUE(accounts.setTicket("uid-1", mx::auth::hashOfflineTicket(secondTicket),
                                 "2026-07-02T00:00:00Z"));

  const std::string columns =
      sqlite(options.storePath,
             "SELECT password_algorithm, password_iterations, password_hash, password_salt FROM "
             "user_accounts");
  const std::string prefix = "pbkdf2-hmac-sha256|600000|";
  ASSERT_EQ(columns.compare(0, prefix.size(), prefix), 0) << columns;
  const std::string hash =
      columns.substr(prefix.size(), columns.find('|', prefix.size()) - prefix.size());
  const std::string salt = columns.substr(columns.rfind('|') + 1);
  EXPECT_EQ(decodedLength(hash), 32u);
  EXPECT_EQ(decodedLength(salt), 16u);
  EXPECT_EQ(sqlite(options.storePath, "SELECT ticket_hash FROM user_accounts"),
            mx::auth::hashOfflineTicket(secondTicket));

  fs::path backup;
  {
    auto guard = store.lock();
    backup = store_files::backupStore(store.database(), options.backupDirectory,
                                      store.schemaVersion(), store.now());
  }
  const std::vector<fs::path> files = {options.storePath,
                                       fs::path(options.storePath.string() + "-wal"), backup};
  std::string everything;
  for (const fs::path& file : files) {
    ASSERT_TRUE(fs::exists(file)) << file;
    everything += readFile(file);
  }
  // The bytes of the hash are there (so the search sees what was written), the secrets not.
  EXPECT_NE(everything.find(hash), std::string::npos);
  for (const std::string& secret : {password, ticket, secondTicket})
    for (const fs::path& file : files)
      EXPECT_EQ(readFile(file).find(secret), std::string::npos) << file;
}
