#pragma once

// The shipped venue scene, read once from the source tree, and scenes made from it with JSON
// patches (RFC 6902).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace demotest {

inline std::filesystem::path sourcePath(const std::string& relative) {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / relative;
}

inline std::filesystem::path shippedScenePath() { return sourcePath("app/demo/data/venue.json"); }

inline const nlohmann::json& shippedScene() {
  static const nlohmann::json scene = [] {
    std::ifstream file(shippedScenePath());
    if (!file) throw std::runtime_error("cannot read " + shippedScenePath().string());
    return nlohmann::json::parse(file);
  }();
  return scene;
}

// The shipped scene with a JSON patch (its text) applied.
inline nlohmann::json patchedScene(const std::string& patch) {
  return shippedScene().patch(nlohmann::json::parse(patch));
}

}  // namespace demotest
