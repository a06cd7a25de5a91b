// Every record with a writer writes its table sample, and the live-data document is written from
// the builder-shaped fixture; python3's json module, not ours, loads the lines and checks key
// order, unique keys and floating-point members.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DeviceModelSchemas.h"
#include "LiveDataFixture.h"
#include "LiveModelSchemas.h"
#include "ModelSchemaChecks.h"
#include "ProcessRunner.h"
#include "ServerModelSchemas.h"
#include "TolvexModelSchemas.h"

namespace mx::test::model {
namespace {

namespace fs = std::filesystem;

TEST(WrittenSamplesPeer, PythonLoadsEveryWrittenSampleWithKeysInByteOrderAndFloatsAsFloats) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path script = fs::path(source) / "server/api/model/tests/peer/check_written_samples.py";

  std::string file = (fs::temp_directory_path() / "written-samples-XXXXXX").string();
  const int fd = ::mkstemp(file.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  size_t lines = 0;
  size_t floating = 0;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto* group : {&deviceModelBindings(), &tolvexModelBindings(), &liveModelBindings(),
                              &serverModelBindings()}) {
      for (const Binding& binding : *group) {
        if (!binding.writable) continue;
        const json written = taken(binding, sample(*binding.schema));
        json paths = json::array();
        floatingPaths(*binding.schema, written, json::array(), paths);
        floating += paths.size();
        out << json{{"name", binding.schema->name}, {"floating", paths}, {"written", written}}
                   .dump()
            << '\n';
        ++lines;
      }
    }
    api::LiveData live;
    from_json(liveDataFixture(2, 2), live);
    json written;
    to_json(written, live);
    json paths = json::array();
    floatingPaths(kLiveData, written, json::array(), paths);
    // Five rows (two current, the external controller, two disconnected), the interface and
    // the two spacings.
    EXPECT_EQ(paths.size(), 5u + 1u + 2u);
    floating += paths.size();
    out << json{{"name", "LiveData fixture"}, {"floating", paths}, {"written", written}}.dump()
        << '\n';
    ++lines;
  }
  // The device record alone holds several floating members, nested ones among them.
  EXPECT_GT(floating, 10u);

  const ProcessResult result =
      runProcess({"python3", script.string(), file, std::to_string(lines)});
  EXPECT_TRUE(result.ok()) << result.output;
  EXPECT_NE(result.output.find(std::to_string(lines) + " records"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find(std::to_string(floating) + " floating members"), std::string::npos)
      << result.output;
  fs::remove(file);
}

}  // namespace
}  // namespace mx::test::model
