// The live-data document's model work per build: read the builder's JSON into the live-data
// record, write the record back and dump the text that goes out on network/live. The document
// holds 200 current and 200 disconnected rows shaped like the model tests' fixture (written
// device records with the builder's edits), the external controller's row, metadata, settings
// and groups. A second case adds writing the 400 device records, as the builder does first.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LiveDataFixture.h"

namespace {

using mx::test::model::json;
namespace api = org::openapitools::server::model;

constexpr size_t kCurrentRows = 200;
constexpr size_t kDisconnectedRows = 200;

std::string readWriteDump(const json& document) {
  api::LiveData live;
  from_json(document, live);
  json written;
  to_json(written, live);
  return written.dump();
}

void BM_LiveDataReadWriteDump(benchmark::State& state) {
  const json document = mx::test::model::liveDataFixture(kCurrentRows, kDisconnectedRows);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = readWriteDump(document);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveDataReadWriteDump)->Unit(benchmark::kMillisecond);

void BM_LiveDataRowsWrittenThenReadWriteDump(benchmark::State& state) {
  const json shell = mx::test::model::liveDataFixture(0, 0);
  for (auto _ : state) {
    json document = shell;
    json& devices = document["devices"];
    for (size_t number = 1; number <= kCurrentRows; ++number) {
      devices.push_back(mx::test::model::deviceRow(number, "connected"));
    }
    for (size_t number = 1; number <= kDisconnectedRows; ++number) {
      document["disconnected"].push_back(
          mx::test::model::deviceRow(10000 + number, "disconnected"));
    }
    const std::string text = readWriteDump(document);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_LiveDataRowsWrittenThenReadWriteDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
