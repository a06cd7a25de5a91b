/*
 * Runs the encrypted credential store against real files in a temporary folder and checks status,
 * message and what is left on disk. A table of cases first damages or prepares the folder, then
 * makes one store call and compares its outcome; calls that need tight limits or another user run
 * in a forked child. Further tests follow whole sequences: write, read, replace and erase, file
 * modes, processes racing for the first master key, and a process killed halfway. The last ones
 * leave the disk alone and check the reference format, moving of read results, the envelope
 * functions and the folder path rules.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "SignetCredentialEnvelope.h"
#include "SignetCredentialStore.h"
#include "SignetCredentialTestSupport.h"

namespace mx::signet_credentials {
namespace {

namespace fs = std::filesystem;
using signet::test::namesIn;
using signet::test::passesInChild;
using signet::test::readWholeFile;
using signet::test::TempFolder;
using signet::test::writeWholeFile;
using Status = SignetCredentialStatus;

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Thirty-two bytes, so the envelope file is 32 + 40 = 72 bytes long. The cases that damage a
// credential compute their offsets from this length.
const std::vector<uint8_t> kSecret = bytesOf("0123456789abcdef0123456789abcdef");

// A failed stat leaves the zeroed struct as it is, so the result is 0 and matches neither 0700 nor
// 0600. The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
// of those also breaks the comparison.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A folder whose path is `length` characters long, made of components the kernel accepts.
fs::path folderOfLength(const fs::path& root, size_t length) {
  fs::path path = root;
  // Each round adds a slash and at least one character, so the loop needs room for two. It can end
  // one short of `length` when only the slash would fit. From a 33-character root to 4090, twenty
  // rounds of 201 give 4053, and a last component of 36 reaches 4090 exactly.
  while (path.string().size() + 1 < length) {
    const size_t left = length - path.string().size() - 1;
    // Linux file systems commonly allow 255 bytes in a name, so 200 keeps each component valid and
    // leaves only the whole path too long.
    path /= std::string(std::min<size_t>(left, 200), 'd');
  }
  return path;
}

// The part that write-like results and read results have in common, so one table can hold both
// kinds of call. The plaintext of a read is dropped here and checked in the later tests.
struct Outcome {
  Status status;
  std::string message;
};
Outcome outcomeOf(const SignetCredentialResult& result) { return {result.status, result.message}; }
Outcome outcomeOf(const SignetCredentialReadResult& result) {
  return {result.status, result.message};
}

// Members are built in this order because `folder` needs `root` and `store` needs `folder`; on
// destruction the store goes first and the files after it. The folder does not exist yet after
// construction, which lets a case put a file or a link in its place.
struct Fixture {
  TempFolder root;
  fs::path folder = root.path() / "signet-credentials";
  EncryptedFileSignetCredentialStore store{folder};
  fs::path fileOf(std::string_view reference) const { return store.credentialPath(reference); }
  fs::path masterKey() const { return folder / "master.key"; }
  // A real credential for "ref-a", for the cases that then damage it.
  void placeCredential() { ASSERT_EQ(store.write("ref-a", kSecret).status, Status::Ok); }
  // A master key made the store's way, beside a credential of "ref-b".
  void placeKey() { ASSERT_EQ(store.write("ref-b", kSecret).status, Status::Ok); }
  // Needs a credential of "ref-a" on disk. Without one the read gives no bytes and `at` throws.
  // Flipping a single bit keeps the file length, so length checks still pass.
  void flipBit(size_t offset) {
    std::vector<uint8_t> bytes = readWholeFile(fileOf("ref-a"));
    bytes.at(offset) ^= 0x10;
    writeWholeFile(fileOf("ref-a"), bytes);
  }
  void setLength(uint32_t n) {
    std::vector<uint8_t> bytes = readWholeFile(fileOf("ref-a"));
    // Stores N big-endian in bytes 8 to 11, right after the 8-byte magic. For 4097, which is
    // 0x1001, the shifts 24, 16, 8 and 0 give 00 00 10 01. The index is unchecked, so the file
    // must already hold at least 12 bytes.
    for (int i = 0; i < 4; ++i) bytes[8 + i] = uint8_t(n >> (24 - 8 * i));
    writeWholeFile(fileOf("ref-a"), bytes);
  }
};

// Call it only in a child, since an unprivileged process cannot raise a hard limit again. SIGXFSZ
// has to be ignored first; otherwise a write past the limit would kill the process instead of
// failing with EFBIG.
void limitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Uses up every descriptor, so the next open or opendir fails with EMFILE.
void exhaustDescriptors() {
  // Lowering the limit first keeps the loop short: dup gives out the lowest free number and fails
  // once none below 64 is left.
  const rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  while (::dup(0) >= 0) {
  }
}

// One row of the table. The steps run in the order `place`, `inChild`, `run`, `afterwards`; only
// `inChild` and `run` happen in the child, so `place` and `afterwards` work with normal limits and
// the normal user.
struct StoreCase {
  const char* name;
  std::function<void(Fixture&)> place;
  std::function<Outcome(Fixture&)> run;
  Status status;
  std::string message;
  std::function<void()> inChild = {};             // limits set in a child before `run`
  std::function<void(Fixture&)> afterwards = {};  // what must hold on disk after it
};

void nothing(Fixture&) {}

Outcome writeA(Fixture& f) { return outcomeOf(f.store.write("ref-a", kSecret)); }
Outcome readA(Fixture& f) { return outcomeOf(f.store.read("ref-a")); }

// Staged names begin with ".staged-", hence the prefix search. A failed store call must clean up
// its temporary file as well as report the error.
void noStagedFiles(Fixture& f) { EXPECT_TRUE(namesIn(f.folder, ".staged-", true).empty()); }

TEST(SignetCredentialStoreTest, EveryStatusAndMessageFromFilesOnDisk) {
  // Too long for the store, but the refusal differs by call: replace answers NotFound, write calls
  // the input invalid, and read and erase use the message about an empty reference. The lambdas
  // capture this by reference, so it must outlive `cases`.
  const std::string k513(513, 'r');
  const std::vector<uint8_t> plaintext4096(4096, 0x5A), plaintext4097(4097, 0x5A);
  const std::vector<StoreCase> cases = {
      {"write on an empty folder", nothing, writeA, Status::Ok, ""},
      {"read back", [](Fixture& f) { f.placeCredential(); }, readA, Status::Ok, ""},
      {"a 4096-byte plaintext", nothing,
       [&](Fixture& f) { return outcomeOf(f.store.write("ref-a", plaintext4096)); }, Status::Ok,
       ""},
      {"staged files are no credentials",
       [](Fixture& f) {
         // The folder holds a leftover but no master key. If the leftover counted as a credential,
         // the write would fail with the message about a missing key instead of making one.
         fs::create_directories(f.folder);
         writeWholeFile(f.folder / ".staged-0011223344556677", bytesOf("leftover"));
       },
       writeA,
       Status::Ok,
       "",
       {},
       [](Fixture& f) { EXPECT_TRUE(fs::exists(f.masterKey())); }},
      {"read of a missing credential", nothing, readA, Status::NotFound, ""},
      {"replace of a missing credential",
       nothing,
       [](Fixture& f) { return outcomeOf(f.store.replace("ref-a", kSecret)); },
       Status::NotFound,
       "",
       {},
       [](Fixture& f) { EXPECT_FALSE(fs::exists(f.fileOf("ref-a"))); }},
      {"replace with a 513-byte reference", nothing,
       [&](Fixture& f) { return outcomeOf(f.store.replace(k513, kSecret)); }, Status::NotFound, ""},
      {"erase of a missing credential", nothing,
       [](Fixture& f) { return outcomeOf(f.store.erase("ref-a")); }, Status::NotFound, ""},
      {"second write", [](Fixture& f) { f.placeCredential(); }, writeA, Status::AlreadyExists, ""},
      {"a folder under the credential's name stops a write",
       [](Fixture& f) {
         // The key must exist first, so that the write gets past the key checks and its answer is
         // about the occupied name.
         f.placeKey();
         fs::create_directories(f.fileOf("ref-a"));
       },
       writeA, Status::AlreadyExists, ""},
      {"a file where the folder should be",
       [](Fixture& f) { writeWholeFile(f.folder, bytesOf("x")); }, writeA, Status::Unavailable,
       "Sig-Net credential directory is unavailable"},
      {"a link to a folder",
       [](Fixture& f) {
         // The target is an ordinary folder, so the link itself is the only reason for the
         // refusal.
         fs::create_directories(f.root.path() / "real");
         fs::create_directory_symlink(f.root.path() / "real", f.folder);
       },
       readA, Status::Unavailable, "Sig-Net credential directory is unavailable"},
      {"a folder of another owner",
       [](Fixture& f) {
         // mkdtemp makes the root 0700, so both folders are opened to let the other user reach
         // them. That user can look inside but cannot chmod a folder it does not own.
         fs::create_directories(f.folder);
         ::chmod(f.root.path().c_str(), 0755);
         ::chmod(f.folder.c_str(), 0755);
       },
       writeA, Status::Failed, "Sig-Net credential directory permissions could not be restricted",
       [] {
         // The group ids go first, because after giving up the user id the process may no longer
         // change them. The step needs a privileged test process; if it fails, exit code 2 makes
         // the case fail.
         if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
           ::_exit(2);
       }},
      {"no descriptor left to list the folder", nothing, writeA, Status::Failed,
       "Sig-Net credential directory could not be inspected", exhaustDescriptors},
      {"a master-key path beyond the path limit", nothing,
       [](Fixture& f) {
         // The folder path itself fits in Linux's limit of 4096 bytes including the final null,
         // but "/master.key" adds 11 characters and makes it 4101.
         EncryptedFileSignetCredentialStore store(folderOfLength(f.root.path(), 4090));
         return outcomeOf(store.write("ref-a", kSecret));
       },
       Status::Failed, "Sig-Net credential directory could not be inspected"},
      {"master key gone beside a credential",
       [](Fixture& f) {
         // Writing a new reference would be possible with a fresh key, but "ref-a" could then
         // never be opened again. The store must refuse and, as the last check shows, leave no new
         // key behind.
         f.placeCredential();
         fs::remove(f.masterKey());
       },
       [](Fixture& f) { return outcomeOf(f.store.write("ref-b", kSecret)); },
       Status::Failed,
       "Sig-Net credential master key is missing while encrypted credentials exist",
       {},
       [](Fixture& f) { EXPECT_FALSE(fs::exists(f.masterKey())); }},
      {"master key gone, read",
       [](Fixture& f) {
         f.placeCredential();
         fs::remove(f.masterKey());
       },
       readA, Status::Failed,
       "Sig-Net credential master key is missing while encrypted credentials exist"},
      {"no room to stage the master key", nothing, writeA, Status::Failed,
       "Sig-Net credential master key could not be persisted", [] { limitFileSize(16); },
       [](Fixture& f) {
         // The limit of 16 bytes cuts off the 32-byte key while it is being staged. Neither the
         // final name nor the partial staged file may remain.
         EXPECT_FALSE(fs::exists(f.masterKey()));
         noStagedFiles(f);
       }},
      {"a 31-byte master key",
       [](Fixture& f) {
         fs::create_directories(f.folder);
         // There is no credential to lose here, and still the store must report the short key
         // rather than replace it.
         writeWholeFile(f.masterKey(), std::vector<uint8_t>(31, 1));
       },
       writeA, Status::Failed, "Sig-Net credential master key is missing or invalid"},
      {"a 33-byte master key",
       [](Fixture& f) {
         f.placeCredential();
         writeWholeFile(f.masterKey(), std::vector<uint8_t>(33, 1));
       },
       readA, Status::Failed, "Sig-Net credential master key is missing or invalid"},
      {"a 513-byte reference to write", nothing,
       [&](Fixture& f) { return outcomeOf(f.store.write(k513, kSecret)); }, Status::Failed,
       "Sig-Net credential input is invalid"},
      {"a 4097-byte plaintext", nothing,
       [&](Fixture& f) { return outcomeOf(f.store.write("ref-a", plaintext4097)); }, Status::Failed,
       "Sig-Net credential input is invalid"},
      {"an empty plaintext", nothing,
       [](Fixture& f) { return outcomeOf(f.store.write("ref-a", {})); }, Status::Failed,
       "Sig-Net credential input is invalid"},
      {"no room to stage the envelope",
       [](Fixture& f) { ASSERT_EQ(f.store.write("ref-b", kSecret).status, Status::Ok); }, writeA,
       Status::Failed, "Sig-Net encrypted credential could not be staged",
       [] { limitFileSize(32); },
       [](Fixture& f) {
         // A limit of 32 bytes would let a master key through but not the 72-byte envelope.
         // "ref-b" was written beforehand, so the key is already in place and the failure belongs
         // to the envelope.
         EXPECT_FALSE(fs::exists(f.fileOf("ref-a")));
         noStagedFiles(f);
       }},
      {"replace onto a folder that holds a file",
       [](Fixture& f) {
         f.placeKey();
         fs::create_directories(f.fileOf("ref-a"));
         // A file cannot be renamed over a folder, so staging succeeds and the final step fails.
         // The staged file must then be removed again.
         writeWholeFile(f.fileOf("ref-a") / "inner", bytesOf("x"));
       },
       [](Fixture& f) { return outcomeOf(f.store.replace("ref-a", kSecret)); },
       Status::Failed,
       "Sig-Net encrypted credential could not be installed atomically",
       {},
       noStagedFiles},
      {"read of an empty reference", nothing,
       [](Fixture& f) { return outcomeOf(f.store.read("")); }, Status::Failed,
       "Sig-Net credential reference is empty"},
      {"read of a 513-byte reference", nothing,
       [&](Fixture& f) { return outcomeOf(f.store.read(k513)); }, Status::Failed,
       "Sig-Net credential reference is empty"},
      {"erase of a 513-byte reference", nothing,
       [&](Fixture& f) { return outcomeOf(f.store.erase(k513)); }, Status::Failed,
       "Sig-Net credential reference is empty"},
      {"a credential path beyond the path limit", nothing,
       [](Fixture& f) {
         // At 4050 characters "/master.key" still fits, giving 4061, so it is the longer
         // credential file name that passes the limit.
         EncryptedFileSignetCredentialStore store(folderOfLength(f.root.path(), 4050));
         return outcomeOf(store.read("ref-a"));
       },
       Status::Failed, "Sig-Net credential could not be inspected"},
      {"replace beyond the path limit", nothing,
       [](Fixture& f) {
         EncryptedFileSignetCredentialStore store(folderOfLength(f.root.path(), 4050));
         return outcomeOf(store.replace("ref-a", kSecret));
       },
       Status::Failed, "Sig-Net credential could not be inspected"},
      {"a folder under the credential's name",
       [](Fixture& f) {
         f.placeKey();
         fs::create_directories(f.fileOf("ref-a"));
       },
       readA, Status::Failed, "Sig-Net credential could not be read"},
      {"a credential file above 4224 bytes",
       [](Fixture& f) {
         f.placeCredential();
         // The largest valid envelope is 4096 + 40 = 4136 bytes. A file above 4224 is turned away
         // while reading, which is why the message differs from the one for a bad envelope.
         writeWholeFile(f.fileOf("ref-a"), std::vector<uint8_t>(4225, 0));
       },
       readA, Status::Failed, "Sig-Net credential could not be read"},
      {"a 39-byte envelope",
       [](Fixture& f) {
         f.placeCredential();
         std::vector<uint8_t> bytes = readWholeFile(f.fileOf("ref-a"));
         // One byte less than the fixed part of an envelope, which is 40 bytes even with no
         // plaintext.
         bytes.resize(39);
         writeWholeFile(f.fileOf("ref-a"), bytes);
       },
       readA, Status::Failed, "Sig-Net credential envelope is invalid"},
      {"another magic",
       [](Fixture& f) {
         f.placeCredential();
         // Offset 7 is the last byte of the magic.
         f.flipBit(7);
       },
       readA, Status::Failed, "Sig-Net credential envelope is invalid"},
      {"N of 4097",
       [](Fixture& f) {
         f.placeCredential();
         writeWholeFile(f.fileOf("ref-a"), [&] {
           std::vector<uint8_t> bytes = readWholeFile(f.fileOf("ref-a"));
           // The file grows to 4137 bytes so that it agrees with N = 4097 and stays below the
           // 4224-byte read limit. Only the upper bound on N can reject it.
           bytes.resize(4097 + 40);
           return bytes;
         }());
         f.setLength(4097);
       },
       readA, Status::Failed, "Sig-Net credential envelope length is invalid"},
      {"a wrong N",
       [](Fixture& f) {
         f.placeCredential();
         // N says 31, which calls for 71 bytes, but the file has 72. The mismatch is found before
         // authentication, as the message shows.
         f.setLength(31);
       },
       readA, Status::Failed, "Sig-Net credential envelope length is invalid"},
      {"a flipped nonce bit",
       [](Fixture& f) {
         f.placeCredential();
         // The nonce starts at offset 12, after 8 bytes of magic and 4 of length.
         f.flipBit(12);
       },
       readA, Status::Failed, "Sig-Net credential authentication failed"},
      {"a flipped ciphertext bit",
       [](Fixture& f) {
         f.placeCredential();
         // Ciphertext starts at offset 24, so this is its last byte, 55, just before the tag.
         f.flipBit(24 + 31);
       },
       readA, Status::Failed, "Sig-Net credential authentication failed"},
      {"a flipped tag bit",
       [](Fixture& f) {
         f.placeCredential();
         // Offset 71, the last byte of the file and of the tag.
         f.flipBit(32 + 40 - 1);
       },
       readA, Status::Failed, "Sig-Net credential authentication failed"},
      {"an envelope under another reference's name",
       [](Fixture& f) {
         f.placeCredential();
         // The bytes are intact and the key is the same. Opening fails because the reference takes
         // part in sealing, so an envelope cannot be moved to another name.
         fs::copy_file(f.fileOf("ref-a"), f.fileOf("ref-b"));
       },
       [](Fixture& f) { return outcomeOf(f.store.read("ref-b")); }, Status::Failed,
       "Sig-Net credential authentication failed"},
      {"erase of a folder that holds a file",
       [](Fixture& f) {
         fs::create_directories(f.fileOf("ref-a"));
         // The inner file keeps the folder from being removed as an empty one. No master key is
         // placed, so erase must get as far as the removal without needing a key.
         writeWholeFile(f.fileOf("ref-a") / "inner", bytesOf("x"));
       },
       [](Fixture& f) { return outcomeOf(f.store.erase("ref-a")); }, Status::Failed,
       "Sig-Net credential could not be erased"},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no case sees the files of another.
    Fixture fixture;
    c.place(fixture);
    if (c.inChild) {
      // The child works on the same files, but changed limits and user ids end with it. It leaves
      // through _exit, so the fixture's destructor does not delete the folder before `afterwards`
      // looks at it.
      EXPECT_TRUE(passesInChild([&] {
        c.inChild();
        const Outcome outcome = c.run(fixture);
        // Only an exit code comes back from the child, so a failure shows the case name but not
        // the actual status or message.
        return outcome.status == c.status && outcome.message == c.message;
      }));
    } else {
      const Outcome outcome = c.run(fixture);
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.message, c.message);
    }
    if (c.afterwards) c.afterwards(fixture);
  }
}

TEST(SignetCredentialStoreTest, WriteReadReplaceEraseKeepTheMasterKeyAndOtherCredentials) {
  Fixture f;
  ASSERT_EQ(f.store.write("ref-a", kSecret).status, Status::Ok);
  ASSERT_EQ(f.store.write("ref-b", bytesOf("second")).status, Status::Ok);
  const std::vector<uint8_t> key = readWholeFile(f.masterKey());
  EXPECT_EQ(key.size(), 32u);

  SignetCredentialReadResult read = f.store.read("ref-a");
  EXPECT_EQ(read.status, Status::Ok);
  EXPECT_EQ(read.plaintext, kSecret);
  EXPECT_EQ(f.store.replace("ref-a", bytesOf("replaced")).status, Status::Ok);
  EXPECT_EQ(f.store.read("ref-a").plaintext, bytesOf("replaced"));
  // "replaced" has 8 bytes and the envelope adds 40. The old file was 72 bytes, so this also shows
  // that nothing of it is left at the end.
  EXPECT_EQ(readWholeFile(f.fileOf("ref-a")).size(), 8u + 40u);

  EXPECT_EQ(f.store.erase("ref-a").status, Status::Ok);
  EXPECT_EQ(f.store.read("ref-a").status, Status::NotFound);
  EXPECT_EQ(f.store.read("ref-b").plaintext, bytesOf("second"));
  EXPECT_EQ(readWholeFile(f.masterKey()), key);
  EXPECT_EQ(namesIn(f.folder, ".credential").size(), 1u);
  EXPECT_TRUE(namesIn(f.folder, ".staged-", true).empty());

  // With the last credential gone, a lost key may be made anew.
  EXPECT_EQ(f.store.erase("ref-b").status, Status::Ok);
  // Both credentials have to be erased before this. With "ref-b" still there, the write below
  // would fail with the missing-key message.
  fs::remove(f.masterKey());
  EXPECT_EQ(f.store.write("ref-c", kSecret).status, Status::Ok);
  EXPECT_NE(readWholeFile(f.masterKey()), key);
}

TEST(SignetCredentialStoreTest, FilesAreOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so the modes checked below must come
  // from the store itself.
  const mode_t previous = ::umask(0);
  Fixture f;
  // EXPECT rather than ASSERT up to the second umask call: an early return would leave the whole
  // test process with a umask of 0.
  EXPECT_EQ(f.store.write("ref-a", kSecret).status, Status::Ok);
  EXPECT_EQ(f.store.replace("ref-a", bytesOf("replaced")).status, Status::Ok);
  EXPECT_EQ(f.store.write("ref-b", kSecret).status, Status::Ok);
  ::umask(previous);
  EXPECT_EQ(modeOf(f.folder), 0700u);
  for (const auto& entry : fs::directory_iterator(f.folder))
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  // The master key and two credentials. The replace has left no extra file.
  EXPECT_EQ(namesIn(f.folder, "").size(), 3u);

  // A folder left open by someone else is closed again.
  ::chmod(f.folder.c_str(), 0777);
  // A plain read is enough to restrict the folder again; it does not take a write.
  EXPECT_EQ(f.store.read("ref-a").status, Status::Ok);
  EXPECT_EQ(modeOf(f.folder), 0700u);
}

TEST(SignetCredentialStoreTest, SecondWriteLeavesTheFileByteIdentical) {
  Fixture f;
  ASSERT_EQ(f.store.write("ref-a", kSecret).status, Status::Ok);
  const std::vector<uint8_t> first = readWholeFile(f.fileOf("ref-a"));
  // The second secret differs from the first, so an overwrite would show both in the file bytes
  // and in the read below.
  EXPECT_EQ(f.store.write("ref-a", bytesOf("another secret")).status, Status::AlreadyExists);
  EXPECT_EQ(readWholeFile(f.fileOf("ref-a")), first);
  EXPECT_EQ(f.store.read("ref-a").plaintext, kSecret);
  EXPECT_TRUE(namesIn(f.folder, ".staged-", true).empty());
}

// Children wait on a pipe, so they start their first write together.
TEST(SignetCredentialStoreTest, ProcessesRacingTheFirstWriteShareOneMasterKey) {
  constexpr int kRounds = 4;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round needs a fresh folder, because the race is over creating the first master key.
    Fixture f;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        // Nothing is ever sent through the pipe. The read returns 0 once the last write end is
        // closed, which is why each child closes its own copy first; otherwise it would wait for
        // itself. A signal only repeats the wait.
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Each writer has its own reference, so AlreadyExists cannot hide a failure. Leaving
        // through _exit skips the fixture's destructor, which would delete the folder under the
        // other processes.
        const std::string reference = "ref-" + std::to_string(writer);
        ::_exit(f.store.write(reference, kSecret).status == Status::Ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(readWholeFile(f.masterKey()).size(), 32u);
    EXPECT_TRUE(namesIn(f.folder, ".staged-", true).empty());
    // Reading back proves that the key is shared: a credential sealed with a key that lost the
    // race would fail authentication here.
    for (int writer = 0; writer < kWriters; ++writer)
      EXPECT_EQ(f.store.read("ref-" + std::to_string(writer)).plaintext, kSecret) << writer;
  }
}

TEST(SignetCredentialStoreTest, ProcessKilledBeforeInstallingTheKeyLeavesNoMasterKey) {
  TempFolder root;
  const fs::path folder = root.path() / "signet-credentials";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The second argument is a hook that the store calls before the key gets its final name.
    // SIGKILL cannot be caught, so no cleanup code runs in the child. If the hook were not called,
    // the child would exit normally and the signal check below would fail.
    EncryptedFileSignetCredentialStore dying(folder, [] { ::raise(SIGKILL); });
    dying.write("ref-a", kSecret);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(folder / "master.key"));
  // The key is written under a staged name first, so a crash leaves that copy and never a partial
  // "master.key".
  EXPECT_EQ(namesIn(folder, ".staged-", true).size(), 1u);

  // The next process makes a complete key; the leftover staged copy is no credential.
  EncryptedFileSignetCredentialStore store(folder);
  EXPECT_EQ(store.write("ref-a", kSecret).status, Status::Ok);
  EXPECT_EQ(readWholeFile(folder / "master.key").size(), 32u);
  EXPECT_EQ(store.read("ref-a").plaintext, kSecret);
}

TEST(SignetCredentialStoreTest, GeneratedReferencesHaveTheirFixedForm) {
  std::optional<std::string> first = generateCredentialReference();
  std::optional<std::string> second = generateCredentialReference();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // A prefix of 21 characters plus 32 lowercase hex digits.
  EXPECT_EQ(first->size(), 53u);
  EXPECT_EQ(first->substr(0, 21), "marlix.signet.k0.ref.");
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef", 21), std::string::npos);
}

TEST(SignetCredentialStoreTest, ReadResultsGiveUpTheirBytes) {
  SignetCredentialReadResult empty;
  // A new result starts as Failed, so a path that forgets to set the status does not pass for
  // success.
  EXPECT_EQ(empty.status, Status::Failed);
  SignetCredentialReadResult full;
  full.status = Status::Ok;
  full.message = "m";
  full.plaintext = kSecret;
  SignetCredentialReadResult target;
  target.plaintext = bytesOf("old");
  target = std::move(full);
  EXPECT_EQ(target.status, Status::Ok);
  EXPECT_EQ(target.plaintext, kSecret);
  // A standard move leaves the source valid but with unspecified contents, and a short string may
  // well keep its text. The result type promises more: both the bytes and the message are gone
  // from the source.
  EXPECT_TRUE(full.plaintext.empty());
  EXPECT_TRUE(full.message.empty());
  target.wipe();
  EXPECT_TRUE(target.plaintext.empty());
  EXPECT_TRUE(target.message.empty());
}

// The 40 bytes are magic, length, nonce and tag around an empty ciphertext. The refusal of empty
// plaintexts therefore lies in the store's write, not in the envelope functions.
TEST(SignetCredentialStoreTest, EnvelopeOfNoBytesOpensButIsNeverWritten) {
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  std::optional<std::vector<uint8_t>> envelope =
      sealCredentialEnvelope({}, signet::asBytes("ref-a"), key);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->size(), 40u);
  SignetCredentialReadResult opened =
      openCredentialEnvelope(*envelope, signet::asBytes("ref-a"), key);
  EXPECT_EQ(opened.status, Status::Ok);
  EXPECT_TRUE(opened.plaintext.empty());
}

// A seeded stand-in for a fuzz target of openCredentialEnvelope: random, truncated and
// mutated envelopes never open unless they are the sealed bytes themselves.
TEST(SignetCredentialStoreTest, EnvelopeReaderSurvivesRandomTruncatedAndMutatedInput) {
  // The fixed seed repeats the same sequence of numbers on each run, so a failing round can be
  // found again.
  std::mt19937 rng(20261217);
  std::array<uint8_t, 32> key;
  for (uint8_t& b : key) b = uint8_t(rng());
  const signet::ByteView reference = signet::asBytes("ref-fuzz");
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> plaintext(rng() % 300);
    for (uint8_t& b : plaintext) b = uint8_t(rng());
    std::optional<std::vector<uint8_t>> sealed = sealCredentialEnvelope(plaintext, reference, key);
    ASSERT_TRUE(sealed);
    std::vector<uint8_t> input = *sealed;
    switch (i % 4) {
      case 0:
        // The new length runs from 0 up to the full size, so now and then the input stays
        // unchanged and must still open.
        input.resize(rng() % (input.size() + 1));
        break;
      case 1:
        // A sealed envelope has at least 40 bytes, so the remainder is well defined even for an
        // empty plaintext.
        input[rng() % input.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 2:
        input.resize(rng() % 80);
        for (uint8_t& b : input) b = uint8_t(rng());
        // Random bytes would hardly ever begin with the right magic. Setting it in about half of
        // the inputs that are long enough lets the reader get on to the length check and beyond.
        if (input.size() >= 8 && rng() % 2) std::copy_n("MXCRED01", 8, input.begin());
        break;
      default:
        // One extra byte at a random place makes the file length disagree with N, so this input
        // never equals the sealed one.
        input.insert(input.begin() + long(rng() % input.size()), uint8_t(rng()));
        break;
    }
    SignetCredentialReadResult opened = openCredentialEnvelope(input, reference, key);
    // The expected result follows from the bytes and not from the kind of change, since cutting
    // may have changed nothing.
    if (input == *sealed) {
      EXPECT_EQ(opened.status, Status::Ok);
      EXPECT_EQ(opened.plaintext, plaintext);
    } else {
      EXPECT_EQ(opened.status, Status::Failed);
      EXPECT_TRUE(opened.plaintext.empty());
    }
  }
}

TEST(SignetCredentialStoreTest, CredentialFolderLiesInTheDataFolderAndIsRecognised) {
  const fs::path folder = signetCredentialFolder("/var/lib/marlix");
  EXPECT_EQ(folder, fs::path("/var/lib/marlix/data/signet-credentials"));
  EXPECT_TRUE(isInSignetCredentialFolder(folder));
  EXPECT_TRUE(isInSignetCredentialFolder(folder / "master.key"));
  EXPECT_FALSE(isInSignetCredentialFolder("/var/lib/marlix/data/keldra.db"));
  // This path begins with the same characters as the credential folder but is a sibling, so a
  // plain text prefix is not enough to count as inside.
  EXPECT_FALSE(isInSignetCredentialFolder("/var/lib/marlix/data/signet-credentials-old"));
}

}  // namespace
}  // namespace mx::signet_credentials
