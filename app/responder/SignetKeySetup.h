#pragma once

// The start-up choice of a responder's Sig-Net keys: open mode uses none; secure mode loads the
// sealed key file, or seals the keys the configuration still holds in plain text (four role
// keys, else K0 derived for this node) and strips them from the configuration file; without
// either the node starts offboarded.

#include <array>
#include <cstdint>
#include <ostream>

#include "NodeRecords.h"
#include "ResponderConfig.h"
#include "ResponderCredentialStore.h"
#include "Tuid.h"

enum class SignetStartMode { Open, SecureWithKeys, SecureWithoutKeys };

struct SignetStartKeys {
  SignetStartMode mode = SignetStartMode::Open;
  // Manager global, manager local, sender, citizen; zero unless SecureWithKeys.
  std::array<uint8_t, ResponderCredentialStore::kKeyBlockSize> keys{};

  SignetStartKeys() = default;
  SignetStartKeys(const SignetStartKeys&) = delete;
  SignetStartKeys& operator=(const SignetStartKeys&) = delete;
  ~SignetStartKeys();
};

// False after writing one line to `errors`. In secure mode the five key texts of `config` are
// wiped from memory whatever the outcome past the key file check.
bool setUpSignetStartKeys(ResponderConfig& config, const signet::Tuid& tuid, SignetStartKeys& out,
                          std::ostream& errors);

// The change a manager may make to the node's network settings: its IPv4 settings only (a
// static address that is neither 0.0.0.0 nor a broadcast, a contiguous mask); the MAC and the
// IPv6 settings stay those of `own`.
bool signetNetworkChangeAllowed(const signet::NodeNetworkBlock& own,
                                const signet::NodeNetworkBlock& wanted);
