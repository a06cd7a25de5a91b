#pragma once

// An in-memory credential store for the settings tests, with refusals on demand.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SignetCredentialStore.h"

namespace signet::test {

class FakeSignetCredentialStore : public mx::signet_credentials::ISignetCredentialStore {
 public:
  using Status = mx::signet_credentials::SignetCredentialStatus;
  using Result = mx::signet_credentials::SignetCredentialResult;

  Result write(std::string_view reference, std::span<const uint8_t> plaintext) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (alreadyExistsAnswers > 0) {
      --alreadyExistsAnswers;
      return {Status::AlreadyExists, {}};
    }
    if (refuseWrites) return {Status::Failed, writeMessage};
    if (entries.count(std::string(reference))) return {Status::AlreadyExists, {}};
    entries[std::string(reference)].assign(plaintext.begin(), plaintext.end());
    return {Status::Ok, {}};
  }
  mx::signet_credentials::SignetCredentialReadResult read(std::string_view reference) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mx::signet_credentials::SignetCredentialReadResult result;
    auto found = entries.find(std::string(reference));
    result.status = found == entries.end() ? Status::NotFound : Status::Ok;
    if (found != entries.end()) result.plaintext = found->second;
    return result;
  }
  Result replace(std::string_view reference, std::span<const uint8_t> plaintext) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries.find(std::string(reference));
    if (found == entries.end()) return {Status::NotFound, {}};
    found->second.assign(plaintext.begin(), plaintext.end());
    return {Status::Ok, {}};
  }
  Result erase(std::string_view reference) override {
    std::lock_guard<std::mutex> lock(mutex_);
    erased.emplace_back(reference);
    if (refuseErase) return {Status::Failed, "Sig-Net credential could not be erased"};
    return entries.erase(std::string(reference)) ? Result{Status::Ok, {}}
                                                 : Result{Status::NotFound, {}};
  }

  std::map<std::string, std::vector<uint8_t>> entries;
  std::vector<std::string> erased;
  int alreadyExistsAnswers = 0;
  bool refuseWrites = false;
  bool refuseErase = false;
  std::string writeMessage = "Sig-Net credential directory is unavailable";

 private:
  std::mutex mutex_;
};

}  // namespace signet::test
