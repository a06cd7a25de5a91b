#include "SignetCredentialTransaction.h"

#include "SignetCredentialStore.h"

using mx::signet_credentials::SignetCredentialStatus;

SignetCredentialTransaction::~SignetCredentialTransaction() {
  if (committed || store == nullptr) return;
  for (const std::string& reference : writtenReferences) store->erase(reference);
}

std::vector<std::string> SignetCredentialTransaction::commit() {
  committed = true;
  std::vector<std::string> left;
  if (store == nullptr) return left;
  for (const std::string& reference : retiredReferences) {
    const SignetCredentialStatus status = store->erase(reference).status;
    if (status != SignetCredentialStatus::Ok && status != SignetCredentialStatus::NotFound)
      left.push_back(reference);
  }
  return left;
}
