// The server and network adapters under load: HttpServer with the ServerHttpOV and
// NetworkHttpOV route tables on loopback, the server core over a store in a temporary folder
// with one offline account ("bench@example.com", password "bench-password") and the network
// core over the test fakes. bench/http_api_load.py drives it. Prints "listening on PORT" and
// runs until SIGINT or SIGTERM.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ExecutableDirectory.h"
#include "HttpServer.h"
#include "Keldra.h"
#include "NetworkApi.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkHttpOV.h"
#include "OVLogSession.h"
#include "OfflineSessionLock.h"
#include "ServerApi.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "ServerHttpOV.h"
#include "SettingsRepository.h"
#include "TimeText.h"
#include "UserAccountRepository.h"

// Builds the whole stack in one inner block, in order of dependence: store and account, the server
// core's collaborators, the network core's fakes, then the HTTP server that routes to both cores.
// The main thread stays in run until a signal calls quit, while a second thread waits for the port
// and prints it. Leaving the block destroys the objects in reverse order, the HTTP server before
// the cores and the store last.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Without an argument, or with one that is not a number, the port is 0 and the system picks a
  // free one; hence the printed line.
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  // The process id keeps the folders of servers running side by side apart.
  const fs::path dir = fs::temp_directory_path() / ("mx-api-load-" + std::to_string(::getpid()));
  fs::create_directories(dir / "public");
  ::setenv("MARLIX_WRITABLE_ROOT", (dir / "root").c_str(), 1);
  {
    Keldra::Options storeOptions;
    storeOptions.storePath = dir / "root" / "data" / "keldra.db";
    storeOptions.backupDirectory = dir / "root" / "backup";
    storeOptions.logDirectory = dir / "root" / "logs";
    storeOptions.schemaDirectory = executableDirectory() / "data" / "db";
    Keldra keldra(storeOptions);
    UserAccountRepository accounts(keldra);
    UserAccountRecord account;
    account.uid = "bench-1";
    account.email = "bench@example.com";
    account.auth_provider = "password";
    account.password = mx::auth::hashPassword("bench-password");
    // The account's offline period ends 24 hours after the start, which bounds how long one run
    // can use it.
    account.offline_expires_at =
        formatIso8601Utc(std::chrono::system_clock::now() + std::chrono::hours(24));
    account.registration_proof_id = "bench-proof";
    // If the account is refused, the program ends with status 1 before it opens a port.
    if (!accounts.upsertAccount(account)) return 1;

    mx::auth::OfflineSessionLock lock;
    server_api_test::FakeNetworkManagers managers;
    server_api_test::FakeLinkManager links{{{"eth0", 2}}};
    OVLogging::LogSession session("api-load");
    // The settings repository is shared, but links, managers, accounts, lock and session are
    // handed over as plain addresses. They are declared before the server so that they outlive it.
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = std::make_shared<SettingsRepository>(keldra);
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    mx::api::ServerApiOV server(collaborators, &session);
    server.setUserAccountRepository(&accounts);
    server.setSessionLock(&lock);

    mx::test::FakeNetworkController networkController;
    mx::test::FakeDiscoveryManagers networkManagers;
    mx::test::FakeSettingsRepository networkSettings;
    mx::test::FakeGroupRepository groups;
    mx::core::NetworkApiOV network(networkController, networkManagers, networkSettings, groups);

    mx::http::HttpServer::Options options;
    options.publicRoot = dir / "public";
    mx::http::HttpServer http([] { return true; }, options);
    http.addRouteGroup([&](mx::http::core::Router& router) {
      mx::http::ServerApi::initPathRouting(router,
                                           std::make_shared<mx::http::ServerHttpOV>(server));
      mx::http::NetworkApi::initPathRouting(router,
                                            std::make_shared<mx::http::NetworkHttpOV>(network));
    });
    http.installShutdownSignalHandlers([&http] { http.quit(); });
    // run blocks the main thread, so the wait for the port, ten seconds at most, needs a thread of
    // its own.
    std::thread announce([&http] {
      std::printf("listening on %u\n", http.waitUntilListening(std::chrono::seconds(10)));
      // Output to a pipe is buffered in blocks; without the flush a driving script would wait for
      // the line in vain.
      std::fflush(stdout);
    });
    http.run(port, "127.0.0.1", 1);
    // The thread uses http, so it must finish before http is destroyed.
    announce.join();
  }
  // Placed after the block, when the store in this folder is closed.
  fs::remove_all(dir);
  return 0;
}
