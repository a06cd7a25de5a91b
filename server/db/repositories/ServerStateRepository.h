#pragma once

#include "IServerStateRepository.h"

class Keldra;

class ServerStateRepository : public IServerStateRepository {
 public:
  // Snapshot rows kept per rig; a save trims the older ones.
  static constexpr int kKeptSnapshots = 100;

  explicit ServerStateRepository(Keldra& store) : store_(store) {}

  bool saveServerState(const std::string& rigId, const ServerState& state,
                       const std::string& reason) override;
  bool loadServerState(const std::string& rigId, std::optional<ServerState>& state) override;

 private:
  Keldra& store_;
};
