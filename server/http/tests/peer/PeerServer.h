#pragma once

// The server the peer programs (curl, python3, chromium) talk to: HttpServer on loopback over
// a fixture public folder, with a JSON route, a whole-body upload and a spooled form.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HttpServer.h"
#include "ProcessRunner.h"

namespace mx::http::peer {

namespace fs = std::filesystem;

class PeerServerTest : public ::testing::Test {
 protected:
  virtual std::string indexHtml() const { return "<html>client</html>"; }
  virtual std::string appJs() const { return "run()"; }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mx-http-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "public/assets");
    std::ofstream(dir_ / "public/index.html") << indexHtml();
    std::ofstream(dir_ / "public/assets/app.js") << appJs();
    std::ofstream(dir_ / "secret.txt") << "secret";
    fs::create_symlink(dir_ / "secret.txt", dir_ / "public/link.txt");
    {
      std::ofstream big(dir_ / "big.json");
      big << std::string((2u << 20) + 1, ' ');
    }
    {
      std::ofstream upload(dir_ / "upload.bin");
      upload << std::string(3u << 20, 'u');
    }
    ::setenv("MARLIX_WRITABLE_ROOT", (dir_ / "root").c_str(), 1);
    HttpServer::Options options;
    options.publicRoot = dir_ / "public";
    server_ = std::make_unique<HttpServer>(nullptr, options);
    server_->addRouteGroup([this](core::Router& router) {
      router.add({core::Method::Get}, "/api/sleep", [this](const core::Request&, core::Reply r) {
        sleeping_ = true;
        std::this_thread::sleep_for(std::chrono::seconds(2));  // blocks the handler thread
        r(core::Response::json(200, "{\"slept\":true}"));
      });
      router.add({core::Method::Post}, "/api/json", [this](const core::Request& q, core::Reply r) {
        ++posted_;
        r(core::Response::json(200, "{\"bytes\":" + std::to_string(q.body.size()) + "}"));
      });
      router.add(
          {core::Method::Post}, "/api/upload",
          [](const core::Request& q, core::Reply r) {
            r(core::Response::json(200, "{\"bytes\":" + std::to_string(q.body.size()) + "}"));
          },
          core::RouteOptions{core::BodyPolicy::whole(8u << 20)});
      // The first file part of a form goes to disk; the reply tells what arrived there.
      router.add(
          {core::Method::Post}, "/api/spooled",
          [](const core::Request& q, core::Reply r) {
            const auto& parts = q.upload()->parts;
            std::uintmax_t onDisk = 0;
            std::uint64_t bytes = 0;
            for (const auto& p : parts) {
              if (p.kind != core::PartDecision::Spool || p.file.empty()) continue;
              bytes = p.bytes;
              onDisk = fs::file_size(p.file.path());
            }
            r(core::Response::json(200, "{\"bytes\":" + std::to_string(bytes) +
                                            ",\"onDisk\":" + std::to_string(onDisk) + "}"));
          },
          core::RouteOptions(core::BodyPolicy::spoolMultipart(
              1'207'959'552, [this](const core::Request&, const core::PartHeader& h,
                                    const std::vector<core::PartHeader>&) {
                if (!h.hasFileName) return core::PartDecision::ignore();
                return core::PartDecision::spool(dir_ / "spooled.bin", 1u << 30);
              })));
    });
    runner_ = std::thread([this] { server_->run(0, "127.0.0.1", 1); });
    port_ = server_->waitUntilListening(std::chrono::seconds(5));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (server_) {
      server_->quit();
      runner_.join();
    }
    ::unsetenv("MARLIX_WRITABLE_ROOT");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::uint16_t port_ = 0;
  std::string base_;
  std::atomic<int> posted_{0};
  std::atomic<bool> sleeping_{false};
};

}  // namespace mx::http::peer
