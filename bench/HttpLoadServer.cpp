// The HTTP layer under load: HttpServer (with its whole gate chain) on loopback, serving a
// 1 KB static file and a route answered on the handler thread. bench/http_load.sh drives
// it with wrk. Prints "listening on PORT" and runs until SIGINT or SIGTERM.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "HttpServer.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  fs::path dir = fs::temp_directory_path() / ("mx-http-load-" + std::to_string(::getpid()));
  fs::create_directories(dir / "public");
  std::ofstream(dir / "public/index.html") << "<html>load</html>";
  std::ofstream(dir / "public/file.txt") << std::string(1024, 'k');
  ::setenv("MARLIX_WRITABLE_ROOT", (dir / "root").c_str(), 1);

  mx::http::HttpServer::Options options;
  options.publicRoot = dir / "public";
  mx::http::HttpServer server([] { return true; }, options);
  server.addRouteGroup([](mx::http::core::Router& router) {
    router.add({mx::http::core::Method::Get}, "/api/load/ping",
               [](const mx::http::core::Request&, mx::http::core::Reply reply) {
                 reply(mx::http::core::Response::json(200, "{\"ok\":true}"));
               });
  });
  server.installShutdownSignalHandlers([&server] { server.quit(); });
  std::thread announce([&server] {
    std::printf("listening on %u\n", server.waitUntilListening(std::chrono::seconds(10)));
    std::fflush(stdout);
  });
  server.run(port, "127.0.0.1", 1);
  announce.join();
  fs::remove_all(dir);
  return 0;
}
