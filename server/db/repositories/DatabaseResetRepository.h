#pragma once

#include <functional>
#include <string>

#include "IDatabaseResetRepository.h"

class Keldra;

class DatabaseResetRepository : public IDatabaseResetRepository {
 public:
  // The signed-in user's id, empty for a guest or nobody.
  using SessionUserIdProvider = std::function<std::string()>;

  // Without a provider the log session's user is asked.
  explicit DatabaseResetRepository(Keldra& store, SessionUserIdProvider sessionUserId = {});

  bool resetRig(const std::string& rigId) override;

 private:
  Keldra& store_;
  SessionUserIdProvider sessionUserId_;
};
