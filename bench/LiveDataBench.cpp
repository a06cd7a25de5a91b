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

// The three steps alone.
void BM_LiveDataRead(benchmark::State& state) {
  const json document = mx::test::model::liveDataFixture(kCurrentRows, kDisconnectedRows);
  for (auto _ : state) {
    api::LiveData live;
    from_json(document, live);
    benchmark::DoNotOptimize(live);
  }
}
BENCHMARK(BM_LiveDataRead)->Unit(benchmark::kMillisecond);

void BM_LiveDataWrite(benchmark::State& state) {
  api::LiveData live;
  from_json(mx::test::model::liveDataFixture(kCurrentRows, kDisconnectedRows), live);
  for (auto _ : state) {
    json written;
    to_json(written, live);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_LiveDataWrite)->Unit(benchmark::kMillisecond);

void BM_LiveDataDump(benchmark::State& state) {
  api::LiveData live;
  from_json(mx::test::model::liveDataFixture(kCurrentRows, kDisconnectedRows), live);
  json written;
  to_json(written, live);
  for (auto _ : state) {
    const std::string text = written.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_LiveDataDump)->Unit(benchmark::kMillisecond);

// As the builder goes: the 400 device records written and edited into rows first.
void BM_LiveDataRowsWrittenThenReadWriteDump(benchmark::State& state) {
  const json shell = mx::test::model::liveDataFixture(0, 0);
  std::vector<api::Device> current;
  std::vector<api::Device> disconnected;
  for (size_t number = 1; number <= kCurrentRows; ++number) {
    current.push_back(mx::test::model::deviceRecord(number, "connected"));
  }
  for (size_t number = 1; number <= kDisconnectedRows; ++number) {
    disconnected.push_back(mx::test::model::deviceRecord(10000 + number, "disconnected"));
  }
  for (auto _ : state) {
    json document = shell;
    for (const api::Device& device : current) {
      document["devices"].push_back(mx::test::model::rowOfDevice(device));
    }
    for (const api::Device& device : disconnected) {
      document["disconnected"].push_back(mx::test::model::rowOfDevice(device));
    }
    const std::string text = readWriteDump(document);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_LiveDataRowsWrittenThenReadWriteDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
