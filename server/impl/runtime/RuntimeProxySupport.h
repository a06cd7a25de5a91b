#pragma once

// How the stand-by proxies reach one member of the current runtime generation: a throwing
// forward, a forward with a default, and an accessor that keeps no lock.

#include <utility>

#include "MarlixRuntimeHost.h"

namespace mx::runtime::proxy {

// Forwards under a scope; no runtime (or the member missing) throws
// MarlixRuntimeUnavailableError.
template <class Member, class Method, class... Args>
decltype(auto) forward(const MarlixRuntimeHost& host, Member member, Method method,
                       Args&&... args) {
  RuntimeAccessScope scope(host.currentServices(), true);
  auto& target = (*scope).*member;
  if (!target) throw MarlixRuntimeUnavailableError();
  return ((*target).*method)(std::forward<Args>(args)...);
}

// Forwards under a scope; no runtime gives `fallback`.
template <class Result, class Member, class Method, class... Args>
Result forwardOr(const MarlixRuntimeHost& host, Result fallback, Member member, Method method,
                 Args&&... args) {
  RuntimeAccessScope scope(host.currentServices(), false);
  if (!scope) return fallback;
  auto& target = (*scope).*member;
  if (!target) return fallback;
  return ((*target).*method)(std::forward<Args>(args)...);
}

// Forwards under a scope; no runtime does nothing.
template <class Member, class Method, class... Args>
void forwardOrSkip(const MarlixRuntimeHost& host, Member member, Method method, Args&&... args) {
  RuntimeAccessScope scope(host.currentServices(), false);
  if (!scope) return;
  auto& target = (*scope).*member;
  if (target) ((*target).*method)(std::forward<Args>(args)...);
}

// An accessor: never waits for the clean-up and keeps no lock; what it returns is valid only
// while the generation runs. No runtime (or one being cleaned up) throws.
template <class Member, class Method>
decltype(auto) access(const MarlixRuntimeHost& host, Member member, Method method) {
  RuntimeAccessScope scope = RuntimeAccessScope::withoutWaiting(host.currentServices());
  if (!scope) throw MarlixRuntimeUnavailableError();
  auto& target = (*scope).*member;
  if (!target) throw MarlixRuntimeUnavailableError();
  return ((*target).*method)();
}

}  // namespace mx::runtime::proxy
