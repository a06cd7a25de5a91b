/*
 * Runs ServerBootstrap::applyStartupSettings on a real database and credential folder under a
 * temporary root. That step promotes the pending interface list, moves key material from the
 * settings into the credential store, advances the manager session id, saves the document and
 * gives the link manager its disabled list. A test stores a raw document, calls apply(), then
 * compares the returned document with the stored one, the link manager's calls and the files left
 * behind. Later tests make a save, a sealing or a read fail, and the last one runs a settings
 * update against the step.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLogLines.h"
#include "Keldra.h"
#include "MarlixSettingsDocuments.h"
#include "OVNetworkLinkPersistenceInterface.h"
#include "ServerBootstrap.h"
#include "SettingsRepository.h"
#include "SignetCredentialStore.h"
#include "SignetSettingsUpdate.h"
#include "StoreTestSupport.h"

namespace {

namespace fs = std::filesystem;
using mx::signet_credentials::EncryptedFileSignetCredentialStore;
using nlohmann::json;
using Names = std::vector<std::string>;

// 64 hex digits, the 32 bytes that a test later reads back from the credential store.
constexpr const char* kK0 = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kOwnTuid = "7FF08000ABCD";

class FakeLinkManager : public OVNetworkLinkPersistenceInterface {
 public:
  // Records the names before the hook runs. The hook is called inside this call, on the caller's
  // thread, so a test can act while the start step is still under way.
  void setDisabledInterfaceNames(const std::vector<std::string>& names) override {
    calls.push_back(names);
    if (onSet) onSet();
  }
  std::vector<std::string> getDisabledInterfaceNames() override {
    return calls.empty() ? Names{} : calls.back();
  }
  std::vector<Names> calls;
  std::function<void()> onSet;
};

// A section with its key still in plain text and a session id of 10, so one start has to give 11
// and the next 12.
json secureSignet() {
  return {{"managerTuidHex", kOwnTuid},
          {"managerSessionId", 10},
          {"mode", "active"},
          {"securityMode", "secure"},
          {"keySets", {{{"id", "default"}, {"k0Hex", kK0}}}}};
}

// ls of a folder, an independent view of the files the credential store left behind.
Names listFolder(const fs::path& folder) {
  Names names;
  // With ls's errors discarded, a folder that does not exist reads as an empty list, the same as a
  // folder without files.
  FILE* pipe = ::popen(("ls -A '" + folder.string() + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return names;
  std::string current;
  // The variable is an int so that EOF stays distinct from every byte value. A name is added at
  // its newline, which ls writes after each one.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      current.push_back(char(c));
    } else if (!current.empty()) {
      names.push_back(current);
      current.clear();
    }
  }
  ::pclose(pipe);
  return names;
}

// Counts by suffix, so anything else the store keeps in its folder does not disturb the counts.
Names credentialFiles(const fs::path& folder) {
  Names found;
  for (const std::string& name : listFolder(folder))
    if (name.ends_with(".credential")) found.push_back(name);
  return found;
}

class StartupSettings : public ::testing::Test {
 protected:
  std::optional<json> stored() {
    std::optional<json> value;
    // EXPECT and not ASSERT, because this helper returns a value.
    EXPECT_TRUE(settings->load(SettingsField::MarlixSettings, value));
    return value;
  }
  // Writes through the settings repository and not the updater, so the document lands exactly as
  // given, with any plain key still in it.
  void store(const json& document) {
    ASSERT_TRUE(settings->save(SettingsField::MarlixSettings, document));
  }
  // Both triggers are needed, since a save may insert or update. Reads still work, so stored() can
  // show the old document. Call it after store(), which would be refused too.
  void refuseSettingsWrites() {
    auto guard = keldra.lock();
    keldra.database().exec(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, "
        "'read-only settings'); END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, "
        "'read-only settings'); END;");
  }
  json apply() { return ServerBootstrap::applyStartupSettings(updater, links); }

  store_test::TempFolder root;
  // Declaration order matters from here on: each member is built from ones above it, and
  // destruction runs the other way, with the temporary folder going last.
  Keldra keldra{store_test::optionsIn(root.path())};
  std::shared_ptr<SettingsRepository> settings = std::make_shared<SettingsRepository>(keldra);
  MarlixSettingsDocuments documents{settings};
  fs::path credentialFolder = root.path() / "data" / "signet-credentials";
  EncryptedFileSignetCredentialStore credentials{credentialFolder};
  SignetSettingsUpdater updater{documents, credentials};
  FakeLinkManager links;
};

// The `client` member lies outside everything the start step changes, so its survival shows that
// the rest of the document is carried over.
json interfaces(json members) {
  return {{"client", "kept"}, {"server", {{"networkInterfaces", std::move(members)}}}};
}

TEST_F(StartupSettings, InterfaceListsTable) {
  struct Case {
    const char* name;
    std::optional<json> stored;  // nothing: no row
    json expectedInterfaces;     // of the stored and the returned document; null: none
    // One inner list for each expected call: {{}} is a single call with an empty list, {} is no
    // call at all.
    std::vector<Names> linkCalls;
  };
  // A pending array replaces the disabled list and its own key goes. It is reduced to its distinct
  // non-empty strings in sorted order: "eth1", "", 3, "eth0", "eth1" becomes "eth0", "eth1". A
  // pending value that is not an array stays where it is, and the link manager gets the current
  // disabled list. Without a disabled array at the end, the link manager is not called.
  const Case cases[] = {
      {"pending B replaces disabled A",
       interfaces({{"disabledInterfaceNames", {"A"}}, {"pendingDisabledInterfaceNames", {"B"}}}),
       {{"disabledInterfaceNames", {"B"}}},
       {{"B"}}},
      {"pending normalised, disabled created",
       interfaces({{"pendingDisabledInterfaceNames", {"eth1", "", 3, "eth0", "eth1"}}}),
       {{"disabledInterfaceNames", {"eth0", "eth1"}}},
       {{"eth0", "eth1"}}},
      {"empty pending clears the list",
       interfaces(
           {{"disabledInterfaceNames", {"A"}}, {"pendingDisabledInterfaceNames", json::array()}}),
       {{"disabledInterfaceNames", json::array()}},
       {{}}},
      {"pending not an array stays",
       interfaces({{"disabledInterfaceNames", {"A"}}, {"pendingDisabledInterfaceNames", "B"}}),
       {{"disabledInterfaceNames", {"A"}}, {"pendingDisabledInterfaceNames", "B"}},
       {{"A"}}},
      {"no disabled list leaves the link manager alone",
       interfaces(json::object()),
       json::object(),
       {}},
      {"disabled not an array",
       interfaces({{"disabledInterfaceNames", "A"}}),
       {{"disabledInterfaceNames", "A"}},
       {}},
      {"networkInterfaces not an object", interfaces(json::array({"A"})), json::array({"A"}), {}},
      {"no settings stored", std::nullopt, nullptr, {}},
      {"settings not an object", json::array({1, 2}), nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    links.calls.clear();
    {
      auto guard = keldra.lock();
      // The rows share one store, so the previous row's document has to go; otherwise the row with
      // nothing stored would find it.
      keldra.database().exec("DELETE FROM settings");
    }
    if (c.stored) store(*c.stored);

    const json result = apply();
    EXPECT_EQ(links.calls, c.linkCalls);
    ASSERT_TRUE(result.is_object());
    const std::optional<json> saved = stored();
    ASSERT_TRUE(saved.has_value());  // the advanced Sig-Net session is always saved
    // The same checks run on the returned and the saved document, so neither can drift from the
    // other.
    for (const json* document : {&result, &*saved}) {
      // With nothing stored, or with an array in place of the settings object, the step starts
      // from a fresh object: no `client` and no interface section.
      if (c.expectedInterfaces.is_null()) {
        EXPECT_FALSE(document->contains("client"));
        EXPECT_FALSE(document->at("server").contains("networkInterfaces"));
      } else {
        EXPECT_EQ(document->at("client"), "kept");
        EXPECT_EQ(document->at("server").at("networkInterfaces"), c.expectedInterfaces);
      }
      // No secure section: the session step leaves only its passive defaults.
      EXPECT_TRUE(document->at("server").at("protocols").at("signet").contains("managerTuidHex"));
      EXPECT_NE(document->at("server").at("protocols").at("signet").value("mode", ""), "active");
    }
  }
}

TEST_F(StartupSettings, SecretsMovedIntoTheStoreAndTheSessionAdvanced) {
  mx::test::CapturedLogLines log;
  json document = interfaces({{"pendingDisabledInterfaceNames", {"B"}}});
  document["server"]["protocols"]["signet"] = secureSignet();
  store(document);

  const json result = apply();
  const json& signet = result["server"]["protocols"]["signet"];
  EXPECT_EQ(signet["mode"], "active");
  EXPECT_EQ(signet["managerSessionId"], 11);
  ASSERT_EQ(signet["keySets"].size(), 1u);
  EXPECT_FALSE(signet["keySets"][0].contains("k0Hex"));
  const std::string reference = signet["keySets"][0].value("credentialReference", "");
  // The key has left the document, and the reference put in its place leads to the 32 bytes in the
  // store.
  EXPECT_TRUE(credentials.read(reference).plaintext.size() == 32);
  EXPECT_EQ(credentialFiles(credentialFolder).size(), 1u);
  // A successful start returns exactly what it saved, unlike the failing cases below.
  EXPECT_EQ(stored(), result);
  EXPECT_EQ(links.calls, (std::vector<Names>{{"B"}}));
  EXPECT_TRUE(log.linesWith("Sig-Net discovery disabled").empty());

  // The next start advances again and keeps the credential.
  EXPECT_EQ(apply()["server"]["protocols"]["signet"]["managerSessionId"], 12);
  EXPECT_EQ(credentialFiles(credentialFolder).size(), 1u);
}

TEST_F(StartupSettings, FailedSaveAfterStoredSecretsDisablesSignetInThisCopyOnly) {
  mx::test::CapturedLogLines log;
  json document = interfaces({{"pendingDisabledInterfaceNames", {"B"}}});
  document["server"]["protocols"]["signet"] = secureSignet();
  store(document);
  // Comes after store(), so the original document is in place and only the start step's own save
  // fails.
  refuseSettingsWrites();

  const json result = apply();
  const json& signet = result["server"]["protocols"]["signet"];
  // The returned copy is switched off with no key sets, because a session id that was not saved
  // would be used again at the next start.
  EXPECT_EQ(signet["mode"], "disabled");
  EXPECT_EQ(signet["keySets"], json::array());
  EXPECT_EQ(log.linesWith("Sig-Net discovery disabled because the manager session ID could not be "
                          "persisted")
                .size(),
            1u);
  // The stored document is the one from before: its mode, its K0, its pending list.
  EXPECT_EQ(stored(), document);
  EXPECT_EQ(stored()->at("server").at("protocols").at("signet").at("mode"), "active");
  // The credential written by this update is gone again.
  EXPECT_EQ(credentialFiles(credentialFolder), Names{});
  // The link manager still runs on the promoted list for this generation.
  EXPECT_EQ(links.calls, (std::vector<Names>{{"B"}}));
}

TEST_F(StartupSettings, UnprotectableSecretsRunSignetPassive) {
  mx::test::CapturedLogLines log;
  json document = json::object();
  document["server"]["protocols"]["signet"] = secureSignet();
  store(document);
  // A file where the credential folder belongs: nothing can be sealed.
  fs::create_directories(credentialFolder.parent_path());
  // A regular file on the folder's path keeps the store from creating files beneath it.
  std::ofstream(credentialFolder) << "in the way";

  const json result = apply();
  const json& signet = result["server"]["protocols"]["signet"];
  // Failed sealing gives "passive", while a failed save gives "disabled"; in both cases the key
  // sets are dropped from the returned copy.
  EXPECT_EQ(signet["mode"], "passive");
  EXPECT_EQ(signet["keySets"], json::array());
  EXPECT_EQ(
      log.linesWith("Sig-Net discovery disabled because credentials could not be protected").size(),
      1u);
  // The stored document keeps its plain key and its session id of 10, so a later start can try
  // again from the same point.
  EXPECT_EQ(stored(), document);
}

TEST_F(StartupSettings, UnreadableSettingsGiveAnEmptyObjectAndTouchNothing) {
  store(interfaces({{"disabledInterfaceNames", {"A"}}}));
  {
    auto guard = keldra.lock();
    // Renaming the table makes the read itself fail. That differs from an empty table, where the
    // step builds defaults and saves them.
    keldra.database().exec("ALTER TABLE settings RENAME TO settings_elsewhere");
  }
  mx::test::CapturedLogLines log;
  // An empty object, without even the passive defaults: after a failed read the step neither calls
  // the link manager nor writes credentials.
  EXPECT_EQ(apply(), json::object());
  EXPECT_TRUE(links.calls.empty());
  EXPECT_TRUE(credentialFiles(credentialFolder).empty());
}

// The settings API's update waits for the whole start step: without the shared lock it would
// load the document before the promotion and save over it, or be saved over.
TEST_F(StartupSettings, SettingsUpdateWaitsForTheStartStep) {
  store(interfaces({{"pendingDisabledInterfaceNames", {"B"}}}));
  std::atomic<bool> updated{false};
  std::thread update;
  // The hook fires inside apply(), at the point where the step hands over the disabled list, so
  // the update starts in the middle of the step.
  links.onSet = [&] {
    update = std::thread([&] {
      updater.update(json{{"client", "changed"}});
      updated = true;
    });
    // While the start step runs the update cannot finish.
    for (int i = 0; i < 20 && !updated; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After up to 20 waits of 5 ms, about 100 ms, the update must still be blocked. The flag is
    // set only once update() has returned.
    EXPECT_FALSE(updated);
  };
  apply();
  // Joined after apply() has returned, because the update can finish only then; joining inside the
  // hook would wait for ever. The pending list stored above ensures that the hook ran and the
  // thread exists.
  update.join();
  EXPECT_TRUE(updated);
  const json saved = *stored();
  // Both changes survive: the update loaded the document after the promotion, so its save carries
  // the promoted list along with the new `client` value.
  EXPECT_EQ(saved["client"], "changed");
  EXPECT_EQ(saved["server"]["networkInterfaces"], (json{{"disabledInterfaceNames", {"B"}}}));
}

}  // namespace
