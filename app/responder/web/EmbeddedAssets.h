#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// One file of the device's web client, compiled into the program.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view contentType;
  const unsigned char* data;
  std::uint64_t size;
};

// The client's files, in ascending byte order of path.
std::span<const EmbeddedAsset> embeddedAssets();

// The path to look up for a request target, or an empty text for a target never served from
// the table.
std::string normalizeAssetPath(std::string_view target);

// The asset for a GET of `target`; paths without an extension fall back to the entry page, since
// the client routes those itself.
std::optional<EmbeddedAsset> findEmbeddedAsset(std::string_view target);
std::optional<EmbeddedAsset> findEmbeddedAssetIn(std::span<const EmbeddedAsset> table,
                                                 std::string_view target);
