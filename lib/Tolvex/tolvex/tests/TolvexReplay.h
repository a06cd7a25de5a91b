#pragma once

// Replays the getter and write tables against a node over a real client and hands back what
// each call delivered: shared by the tests against the fake node and those against the device
// emulation, which check the outcomes each against its own node.

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HttpClientFactory.h"
#include "TolvexDevice.h"
#include "TolvexGetterCases.h"
#include "TolvexWriteCases.h"

namespace tolvex::test {

// Runs the device's completions until `done` holds; false when the time is up.
inline bool pump(TolvexDevice& device, const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    device.dispatchHttpCompletions();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Installs a client factory for as long as it lives.
class ScopedHttpClientFactory {
 public:
  explicit ScopedHttpClientFactory(HttpClientFactory factory) : previous_(httpClientFactory()) {
    setHttpClientFactory(factory);
  }
  ~ScopedHttpClientFactory() { setHttpClientFactory(previous_); }
  ScopedHttpClientFactory(const ScopedHttpClientFactory&) = delete;
  ScopedHttpClientFactory& operator=(const ScopedHttpClientFactory&) = delete;

 private:
  HttpClientFactory previous_;
};

// Starts every getter of `cases` at once and waits until each has called back; the outcomes
// are in the order of `cases` (a getter that never called back keeps `calls` 0).
inline std::vector<Outcome> readPages(TolvexDevice& device, const std::vector<GetterCase>& cases,
                                      int timeoutMs = 5000) {
  std::vector<Outcome> outcomes(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) cases[i].start(device, outcomes[i]);
  pump(
      device,
      [&] {
        return std::all_of(outcomes.begin(), outcomes.end(),
                           [](const Outcome& outcome) { return outcome.calls > 0; });
      },
      timeoutMs);
  return outcomes;
}

// Runs one write and gives every result its completion delivered (empty when none came).
inline std::vector<HttpResult> replayWrite(TolvexDevice& device, const WriteCase& write,
                                           int timeoutMs = 5000) {
  std::vector<HttpResult> results;
  write.write(device, [&](HttpResult result) { results.push_back(result); });
  pump(
      device, [&] { return !results.empty(); }, timeoutMs);
  return results;
}

// The rows of a table whose page is one of `pages`, in table order.
template <class Case>
std::vector<Case> casesOnPages(const std::vector<Case>& cases, const std::set<std::string>& pages) {
  std::vector<Case> chosen;
  std::copy_if(cases.begin(), cases.end(), std::back_inserter(chosen),
               [&](const Case& c) { return pages.count(c.page) != 0; });
  return chosen;
}

}  // namespace tolvex::test
