// The four file-transfer actions as the demo responder installs them (a test double of its
// configuration: files on disk below one folder), driven by our client end to end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "FtcTestSupport.h"

using namespace E137_4;

namespace {

// The fixture fills this as an aggregate by position, so the order of the fields matters:
// {"locked.bin", false} sets path and writable and leaves the other three flags true.
struct DemoFile {
  std::string path = "software-update.bin";
  bool writable = true;
  bool runUpdateOnCommit = true;
  bool validationAccept = true;
  bool commitAccept = true;
};

// Installs uploadPermission, validateUpload, loadDownload and commitUpload over `files`.
void installDemoActions(
    FtcResponderState& ftc, const std::filesystem::path& directory,
    std::map<uint8_t, DemoFile> files, RdmUid localUid,
    std::function<bool(const std::string&, const std::filesystem::path&)> update) {
  // Captures its own copy of the table, so later changes to the caller's map have no effect here.
  // An unknown id, a file that is not writable and a size of zero are all refused before data is
  // sent.
  ftc.uploadPermission = [files](uint8_t id, uint32_t size, uint16_t,
                                 std::span<const uint8_t, 16>) {
    const auto it = files.find(id);
    return it != files.end() && it->second.writable && size != 0;
  };
  ftc.validateUpload = [files](uint8_t id, std::span<const uint8_t> data) {
    const auto it = files.find(id);
    return it != files.end() && it->second.validationAccept && !data.empty();
  };
  // Reads the file at request time, so a download returns what the last commit wrote. An unknown
  // id or a file that cannot be opened returns false with `out` untouched.
  ftc.loadDownload = [files, directory](uint8_t id, std::vector<uint8_t>& out) {
    const auto it = files.find(id);
    if (it == files.end()) return false;
    std::ifstream in(directory / it->second.path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
  };
  // `ftc` is captured by reference because a successful commit updates its live file list. The
  // callback is stored in that same object, so the reference holds as long as the object stays
  // where it is.
  ftc.commitUpload = [files, directory, localUid, update, &ftc](
                         uint8_t id, std::span<const uint8_t> data, uint16_t) {
    CommitResult result;
    result.manufacturerId = localUid.manufacturerId;
    result.deviceId = localUid.deviceId;
    const auto it = files.find(id);
    if (it == files.end() || !it->second.writable || !it->second.commitAccept) {
      // Tells a deliberate rejection from a general failure: this is set for a known id whose
      // commitAccept is false, while an unknown id leaves both flags false.
      result.validationFailed = it != files.end() && !it->second.commitAccept;
      return result;
    }
    const auto path = directory / it->second.path;
    // The configured path may hold a subfolder, as "sub/software-update.bin" does, and opening an
    // output stream does not create folders.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out) return result;
    // Closing flushes the buffered bytes, so the update callback finds the whole file on disk.
    out.close();
    // With runUpdateOnCommit false the callback is skipped and the commit succeeds; otherwise its
    // return value decides.
    result.success = !it->second.runUpdateOnCommit || update("RDM FTC_COMMIT", path);
    if (result.success) {
      for (auto& file : ftc.files) {
        if (file.fileId == id)
          file.downloadSize = uint32_t(std::min<uint64_t>(data.size(), 0xFFFFFFFF));
      }
    }
    return result;
  };
}

class FtcDemoActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(directory);
    FtcFileEntry update;  // file 1 as configured by default
    FtcFileEntry locked;
    locked.fileId = 2;
    FtcFileEntry missing;
    missing.fileId = 3;
    loop.ftc().files = {update, locked, missing};
    // File 2 fails at the permission step. File 3 passes permission and validation and is turned
    // down at commit, so the two uploads stop at different stages.
    installDemoActions(loop.ftc(), directory,
                       {{1, DemoFile{"sub/software-update.bin"}},
                        {2, DemoFile{"locked.bin", false}},
                        {3, DemoFile{"missing.bin", true, false, true, false}}},
                       loop.deviceTable().localUid(),
                       [this](const std::string& label, const std::filesystem::path& path) {
                         updates.push_back(label + " " + path.filename().string());
                         return true;
                       });
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  // The process id keeps test processes running at the same time out of each other's folder, which
  // TearDown deletes whole.
  std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("mx-ftc-demo-" + std::to_string(::getpid()));
  ftc_test::FtcLoop loop;
  std::vector<std::string> updates;
};

}  // namespace

TEST_F(FtcDemoActionsTest, AnUploadIsWrittenUpdatedAndDownloadedAgain) {
  auto client = loop.client();
  const auto content = ftc_test::patternBytes(1234);
  EXPECT_EQ(client.upload(1, content).size, 1234u);
  // The fixture records the label and the bare file name, so the "sub" folder does not show up
  // here.
  EXPECT_EQ(updates, (std::vector<std::string>{"RDM FTC_COMMIT software-update.bin"}));
  EXPECT_EQ(loop.ftc().files[0].downloadSize, 1234u);
  EXPECT_EQ(client.listFiles().files[0].downloadSize, 1234u);
  EXPECT_EQ(client.download(1, {}), content);
}

TEST_F(FtcDemoActionsTest, RefusalsOfTheActionsReachTheClientAsStatusTexts) {
  auto client = loop.client();
  const auto content = ftc_test::patternBytes(10);
  // Returns the exception text, or "no failure" when nothing was thrown, so a call that wrongly
  // succeeds fails the comparison too.
  const auto failure = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  };
  EXPECT_EQ(failure([&] { client.upload(2, content); }),
            "FTC file is not compatible with the device")
      << "not writable: the permission action refuses";
  EXPECT_EQ(failure([&] { client.download(3, {}); }), "FTC file is not available on the device")
      << "no file at the path";
  // The commit action checks commitAccept before it opens the output file, so missing.bin is still
  // absent afterwards.
  EXPECT_EQ(failure([&] { client.upload(3, content); }), "FTC file validation failed")
      << "commit not accepted";
  EXPECT_TRUE(updates.empty());
}
