#include "Keldra.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "ExecutableDirectory.h"
#include "HistoryWriter.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "StoreFiles.h"
#include "StoreMigrator.h"
#include "WritablePaths.h"

namespace fs = std::filesystem;
using Kind = KeldraOpenError::Kind;

namespace {

constexpr int kApplicationId = 0x4D524C58;  // "MRLX"
constexpr int kBusyTimeoutMs = 5000;

std::mutex& instanceMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<Keldra>& instanceSlot() {
  static std::unique_ptr<Keldra> store;
  return store;
}
std::optional<Keldra::Options>& configuredOptions() {
  static std::optional<Keldra::Options> options;
  return options;
}

std::string pragmaText(SQLite::Database& database, const std::string& pragma) {
  SQLite::Statement statement(database, "PRAGMA " + pragma);
  return statement.executeStep() ? statement.getColumn(0).getString() : std::string();
}

}  // namespace

Keldra::Keldra(Options options) : options_(std::move(options)) {
  const fs::path& path = options_.storePath;
  // Read the schema first: a program without its schema files must not touch the store.
  SchemaFiles files = StoreMigrator::readSchemaFiles(options_.schemaDirectory);

  store_files::makePrivateFolder(path.parent_path());
  try {
    // Created before SQLite sees it, so the store and its -wal and -shm files are private.
    store_files::createPrivateFile(path);
  } catch (const std::exception& error) {
    throw KeldraOpenError(Kind::Io, std::string("Cannot create the store: ") + error.what());
  }
  try {
    database_ = std::make_unique<SQLite::Database>(
        path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX, kBusyTimeoutMs);
  } catch (const SQLite::Exception& error) {
    throw KeldraOpenError(Kind::Io, "Cannot open the store " + path.string() + ": " + error.what());
  }
  SQLite::Database& database = *database_;

  bool fresh = false;
  try {
    // SQLite reads the file lazily, so a bad header shows up at this first query and not when the
    // connection is opened.
    int objects = database.execAndGet("SELECT count(*) FROM sqlite_schema").getInt();
    int tables =
        database.execAndGet("SELECT count(*) FROM sqlite_schema WHERE type = 'table'").getInt();
    int applicationId = database.execAndGet("PRAGMA application_id").getInt();
    bool ours = database.tableExists("schema_migrations");
    // An empty file counts as new, including one left by an earlier open that got no further. A
    // file with 12 objects and application_id 0 is not fresh, and the next test rejects it.
    fresh = objects == 0 && applicationId == 0;
    if (!fresh && (applicationId != kApplicationId || !ours)) {
      database_.reset();
      throw KeldraOpenError(Kind::ForeignDatabase,
                            fmt::format("{} holds another program's database (application_id "
                                        "0x{:08x}, {} tables)",
                                        path.string(), uint32_t(applicationId), tables));
    }
  } catch (const SQLite::Exception& error) {
    database_.reset();
    throw KeldraOpenError(Kind::NotADatabase, path.string() + " is not a SQLite database (" +
                                                  error.what() +
                                                  "); move it away to start with an empty store");
  }

  try {
    // Only possible before the first table exists.
    if (fresh) database.exec("PRAGMA auto_vacuum = INCREMENTAL");
    std::string journal = pragmaText(database, "journal_mode = WAL");
    if (journal != "wal")
      OVLOG(3)
          .event("store.open.no_wal")
          .metadata("journalMode", journal)
          .metadata("path", path.string())
          .message("The store's file system does not support WAL; crash safety is reduced");
    // In WAL mode NORMAL does not sync at each commit: a power loss can undo the latest commits
    // but does not corrupt the file.
    database.exec("PRAGMA synchronous = NORMAL");
    // SQLite keeps this setting per connection and not in the file, so it is set at each open.
    database.exec("PRAGMA foreign_keys = ON");
    database.exec("PRAGMA journal_size_limit = 67108864");
    database.exec("PRAGMA trusted_schema = OFF");
    database.exec("PRAGMA temp_store = MEMORY");

    StoreMigrator migrator(
        database, {path, options_.schemaDirectory, options_.backupDirectory, options_.logDirectory},
        now());
    schemaVersion_ = fresh ? migrator.createFresh(files) : migrator.migrateExisting(files);
  } catch (const SQLite::Exception& error) {
    database_.reset();
    throw KeldraOpenError(Kind::Io,
                          "Cannot prepare the store " + path.string() + ": " + error.what());
  } catch (...) {
    database_.reset();
    throw;
  }

  HistoryWriter::Options writer;
  writer.queueRows = options_.historyQueueRows;
  writer.transactionRows = options_.historyTransactionRows;
  writer.wakeRows = options_.historyWakeRows;
  writer.interval = options_.historyInterval;
  writer.retryDelay = options_.historyRetryDelay;
  historyWriter_ = std::make_unique<HistoryWriter>(*this, writer);
}

Keldra::~Keldra() {
  // Must run before the lock is taken: the writer's thread needs that lock to finish its batch,
  // and joining it while holding the lock would deadlock.
  if (historyWriter_) historyWriter_->stop(options_.shutdownFlushTimeout);
  historyWriter_.reset();
  auto guard = lock();
  // tryExec returns an error code instead of throwing, as an exception leaving a destructor would
  // end the process.
  if (database_) database_->tryExec("PRAGMA optimize");
  database_.reset();
}

Keldra::Options Keldra::defaultOptions() {
  const fs::path root = resolveWritableRoot();
  Options options;
  options.storePath = root / "data" / "keldra.db";
  options.backupDirectory = root / "backup";
  options.logDirectory = OVLogging::logDirectory();
  options.schemaDirectory = executableDirectory() / "data" / "db";
  return options;
}

Keldra& Keldra::instance() {
  // Held through the whole open, so threads that arrive together get the same store.
  std::lock_guard guard(instanceMutex());
  auto& store = instanceSlot();
  if (!store)
    store = std::make_unique<Keldra>(configuredOptions() ? *configuredOptions() : defaultOptions());
  return *store;
}

void Keldra::configureInstance(Options options) {
  std::lock_guard guard(instanceMutex());
  // Only an open store blocks this; after shutdownInstance new options are accepted again.
  if (instanceSlot()) throw std::logic_error("Keldra::configureInstance after the store opened");
  configuredOptions() = std::move(options);
}

void Keldra::shutdownInstance() {
  // Held during the flush and close, so a concurrent instance() waits instead of opening a second
  // connection to a file still in use. References obtained from instance() earlier dangle
  // afterwards.
  std::lock_guard guard(instanceMutex());
  instanceSlot().reset();
}

// The mutex is not recursive: calling lock() or withDatabase() again on the thread that holds the
// guard deadlocks.
std::unique_lock<std::mutex> Keldra::lock() { return std::unique_lock(mutex_); }

SQLite::Database& Keldra::database() { return *database_; }

HistoryWriter& Keldra::historyWriter() { return *historyWriter_; }

std::chrono::system_clock::time_point Keldra::now() const {
  return options_.wallClock ? options_.wallClock() : std::chrono::system_clock::now();
}
