#pragma once

// The credential changes of one settings update: what it wrote is erased again unless the
// document that names them was saved; what the saved document no longer names is erased only
// after the save.

#include <string>
#include <vector>

namespace mx::signet_credentials {
class ISignetCredentialStore;
}

class SignetCredentialTransaction {
 public:
  explicit SignetCredentialTransaction(mx::signet_credentials::ISignetCredentialStore* store)
      : store(store) {}
  ~SignetCredentialTransaction();
  SignetCredentialTransaction(const SignetCredentialTransaction&) = delete;
  SignetCredentialTransaction& operator=(const SignetCredentialTransaction&) = delete;

  // Marks the update saved and erases the retired credentials; returns the references that
  // could not be erased.
  std::vector<std::string> commit();

  mx::signet_credentials::ISignetCredentialStore* store;
  std::vector<std::string> writtenReferences;
  std::vector<std::string> retiredReferences;
  bool committed = false;
};
