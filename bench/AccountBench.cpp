// Account look-ups among 10,000 accounts (goal under 100 µs each), and the dummy password check
// beside a real one (goal: within 10% of each other).

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "ExecutableDirectory.h"
#include "Keldra.h"
#include "OfflineTicket.h"
#include "PasswordHashing.h"
#include "repositories/UserAccountRepository.h"

namespace fs = std::filesystem;

namespace {

// The look-up benchmarks fill a temporary Keldra store with account rows and then query it through
// UserAccountRepository, by ticket hash or by email. Each call of such a function builds and
// removes its own AccountBenchStore outside the timed loop, and Google Benchmark may call it
// several times while it settles the iteration count. The two password benchmarks use no store and
// report in milliseconds, so their results can be compared directly.
constexpr int kAccounts = 10000;

class AccountBenchStore {
 public:
  AccountBenchStore() {
    std::string pattern = (fs::temp_directory_path() / "keldra-account-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, which is why the pattern is a writable
    // string.
    root_ = ::mkdtemp(pattern.data());
    Keldra::Options options;
    options.storePath = root_ / "data" / "keldra.db";
    options.backupDirectory = root_ / "backup";
    options.logDirectory = root_ / "logs";
    // The schema is read from beside the executable, outside root_, so removing root_ leaves it
    // alone.
    options.schemaDirectory = executableDirectory() / "data" / "db";
    store_ = std::make_unique<Keldra>(options);
    // Rows of the stored shape, written in one transaction (the repository would take one per
    // account); one shared password text, since no look-up reads it.
    const mx::auth::StoredPassword password{"pbkdf2-hmac-sha256", std::string(44, 'h'),
                                            std::string(24, 's'), 600000};
    // The lock is held to the end of the constructor, over the whole transaction. If an insert
    // throws, the transaction object rolls back on destruction.
    auto guard = store_->lock();
    SQLite::Transaction transaction(store_->database());
    SQLite::Statement insert(
        store_->database(),
        "INSERT INTO user_accounts (uid, email, auth_provider, password_algorithm, "
        "password_hash, password_salt, password_iterations, offline_expires_at, ticket_hash, "
        "ticket_expires_at, created_at, updated_at) VALUES (?, ?, 'password', ?, ?, ?, ?, "
        "'2026-07-02T00:00:00Z', ?, '2026-07-02T00:00:00Z', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')");
    for (int i = 0; i < kAccounts; ++i) {
      // Parameters count only the question marks. The provider and most dates are literals in the
      // SQL, so 3 is password_algorithm and 7 is ticket_hash.
      insert.bind(1, "uid-" + std::to_string(i));
      insert.bind(2, email(i));
      insert.bind(3, password.algorithm);
      insert.bind(4, password.hash);
      insert.bind(5, password.salt);
      insert.bind(6, password.iterations);
      insert.bind(7, ticketHash(i));
      insert.exec();
      // The statement must be reset before it can be bound and run for the next row.
      insert.reset();
    }
    transaction.commit();
  }
  ~AccountBenchStore() {
    // The store is destroyed first, so its database is no longer in use when the folder goes.
    store_.reset();
    fs::remove_all(root_);
  }
  Keldra& store() { return *store_; }
  static std::string email(int i) { return "user" + std::to_string(i) + "@example.com"; }
  // Rows and look-ups both take their hash from here, so the two match.
  static std::string ticketHash(int i) {
    return mx::auth::hashOfflineTicket("ticket-" + std::to_string(i));
  }

 private:
  fs::path root_;
  std::unique_ptr<Keldra> store_;
};

void FindByTicketHash(benchmark::State& state) {
  AccountBenchStore bench;
  UserAccountRepository accounts(bench.store());
  int i = 0;
  for (auto _ : state) {
    // The ticket text is hashed inside the loop, so that cost is part of the measured time.
    auto found = accounts.findByTicketHash(AccountBenchStore::ticketHash((i += 7919) % kAccounts));
    // A miss would time a different path, so it turns the run into an error.
    if (!found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(FindByTicketHash)->Unit(benchmark::kMicrosecond);

void FindByEmail(benchmark::State& state) {
  AccountBenchStore bench;
  UserAccountRepository accounts(bench.store());
  int i = 0;
  for (auto _ : state) {
    auto found = accounts.findByEmail(AccountBenchStore::email((i += 7919) % kAccounts));
    if (!found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(FindByEmail)->Unit(benchmark::kMicrosecond);

void VerifyPassword(benchmark::State& state) {
  // Hashing happens once, before the loop; only the check is timed, and with a wrong password, so
  // it is the refusal that is measured.
  const mx::auth::StoredPassword stored = mx::auth::hashPassword("correct horse battery staple");
  for (auto _ : state)
    benchmark::DoNotOptimize(mx::auth::verifyPassword("wrong horse battery staple", stored));
}
BENCHMARK(VerifyPassword)->Unit(benchmark::kMillisecond);

void DummyPasswordVerification(benchmark::State& state) {
  for (auto _ : state) mx::auth::runDummyPasswordVerification();
}
BENCHMARK(DummyPasswordVerification)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
