// Enabling and disabling host interfaces through ServerApiOV, over the link manager of a
// network namespace with three dummy links "A", "B" and "C".

#include <gtest/gtest.h>
#include <net/if.h>

#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "Keldra.h"
#include "NetworkNamespace.h"
#include "NetworkNotFoundError.h"
#include "OVLogSession.h"
#include "OVX86NetworkLinkManager.h"
#include "ScopedEnvironment.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SettingsRepository.h"
#include "StoreTestSupport.h"

namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

org::openapitools::server::model::NetworkInterfaceSetEnabledRequest enabled(bool value) {
  org::openapitools::server::model::NetworkInterfaceSetEnabledRequest request;
  request.setEnabled(value);
  return request;
}

// Runs ServerApiOV with a real link manager inside its own network namespace, a real settings
// store in a temporary folder and fake network managers that record their calls. A test calls
// put() and then compares the stored settings, the link manager's list and the recorded calls.
class NetworkInterfaceEnableTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Comes first so that a skipped test has set nothing up; host is then still null, which
    // TearDown checks.
    MX_SKIP_WITHOUT_NETNS();
    mx::test::ScopedEnvironment::set("MARLIX_WRITABLE_ROOT", root.path().string());
    session = std::make_unique<OVLogging::LogSession>("interfaces-test");
    host = &bed.addNamespace("ifs");
    for (const char* name : {"A", "B", "C"}) host->addDummy(name);
    host->addAddress("A", "10.71.0.1/24");
    host->addAddress("B", "10.72.0.1/24");
    host->addAddress("C", "10.73.0.1/24");
    // Interface indexes belong to a namespace, so the name is looked up inside it.
    indexOfA = host->run([] { return int(::if_nametoindex("A")); });
    // Created inside the namespace so that it works on A, B and C and not on the interfaces of the
    // machine running the test.
    links = host->run([] { return std::make_unique<OVX86NetworkLinkManager>(); });
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = settings;
    collaborators.links = links.get();
    collaborators.networkManagers = &managers;
    api = std::make_unique<mx::api::ServerApiOV>(collaborators, session.get());
  }
  void TearDown() override {
    // The link manager is also destroyed inside the namespace in which it was created.
    if (host != nullptr) host->run([this] { links.reset(); });
  }

  // The operation runs where the link manager enumerates: inside the namespace.
  std::string put(int index, bool value) {
    return host->run([&]() -> std::string {
      // Turns the two expected refusals into prefixed texts, so a test can compare success and
      // failure in the same way. Other exceptions are not caught here.
      try {
        return api->serverInterfacesIndexEnabledPut(index, enabled(value)).getMessage();
      } catch (const mx::core::NetworkNotFoundError& error) {
        return std::string("not found: ") + error.what();
      } catch (const std::invalid_argument& error) {
        return std::string("invalid: ") + error.what();
      }
    });
  }
  // Reads the settings back through the repository. A missing entry gives a null JSON value, which
  // differs from the objects the tests expect.
  json stored() {
    std::optional<json> value;
    EXPECT_TRUE(settings->load(SettingsField::MarlixSettings, value));
    return value.value_or(json());
  }

  mx::test::ScopedEnvironment environment{"MARLIX_WRITABLE_ROOT"};
  store_test::TempFolder root;
  // Members are built in the order of their declaration: the store needs the folder, and the
  // repository needs the store, so these lines must keep their order.
  Keldra keldra{store_test::optionsIn(root.path())};
  std::shared_ptr<SettingsRepository> settings = std::make_shared<SettingsRepository>(keldra);
  mx::test::NetnsTestbed bed;
  // Points to a namespace that belongs to bed.
  mx::test::NetworkNamespace* host = nullptr;
  std::unique_ptr<OVX86NetworkLinkManager> links;
  server_api_test::FakeNetworkManagers managers;
  std::unique_ptr<OVLogging::LogSession> session;
  std::unique_ptr<mx::api::ServerApiOV> api;
  // Zero is what if_nametoindex returns for an unknown name, so the first test checks for a value
  // above it.
  int indexOfA = 0;
};

TEST_F(NetworkInterfaceEnableTest, PendingAndStoredListsFoldIntoOne) {
  ASSERT_GT(indexOfA, 0);
  settings->save(
      SettingsField::MarlixSettings,
      json{{"server",
            {{"networkInterfaces",
              {{"pendingDisabledInterfaceNames", {"B"}}, {"disabledInterfaceNames", {"C"}}}}}}});
  EXPECT_EQ(put(indexOfA, false), "Network interface change applied.");
  // A was just disabled, B was pending and C was stored. Comparing the whole object also shows
  // that the pending list is gone.
  EXPECT_EQ(stored()["server"]["networkInterfaces"],
            (json{{"disabledInterfaceNames", {"A", "B", "C"}}}));
  // The link manager must hold the same three names as the settings.
  EXPECT_EQ(host->run([this] { return links->getDisabledInterfaceNames(); }),
            (Names{"A", "B", "C"}));
  ASSERT_EQ(managers.windows.size(), 1u);
  EXPECT_EQ(managers.windows[0].first, std::chrono::seconds(40));
  EXPECT_FALSE(managers.windows[0].second);
  EXPECT_EQ(managers.tolvexRefreshes, Names{""});

  // Disabling again stores the same list and still opens a discovery window.
  managers.tolvexEnabled = false;
  // With Tolvex now disabled, the windows go from 1 to 2 while the Tolvex refreshes stay at 1.
  EXPECT_EQ(put(indexOfA, false), "Network interface change applied.");
  EXPECT_EQ(stored()["server"]["networkInterfaces"]["disabledInterfaceNames"],
            (json{"A", "B", "C"}));
  EXPECT_EQ(managers.windows.size(), 2u);
  EXPECT_EQ(managers.tolvexRefreshes.size(), 1u);

  EXPECT_EQ(put(indexOfA, true), "Network interface change applied.");
  // Enabling A takes out that name alone; B and C, which came from the earlier settings, stay
  // disabled.
  EXPECT_EQ(stored()["server"]["networkInterfaces"]["disabledInterfaceNames"], (json{"B", "C"}));
}

TEST_F(NetworkInterfaceEnableTest, RefusalsChangeNothing) {
  const json before = {{"server", {{"networkInterfaces", {{"disabledInterfaceNames", {"C"}}}}}}};
  settings->save(SettingsField::MarlixSettings, before);
  mx::test::CapturedLogLines log;
  EXPECT_EQ(put(-1, false), "invalid: Network interface index must be >= 0");
  // Taken before the next call, so the empty result belongs to the negative index alone.
  EXPECT_TRUE(log.take().empty());
  // 99999 passes the range check and fails only when the interface is looked up, hence the
  // different kind of refusal.
  EXPECT_EQ(put(99999, false), "not found: Network interface not found");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(managers.windows.empty());
  // C is in the stored list but not in the link manager's, so a refused call does not apply the
  // stored settings either.
  EXPECT_TRUE(host->run([this] { return links->getDisabledInterfaceNames(); }).empty());
}

}  // namespace
