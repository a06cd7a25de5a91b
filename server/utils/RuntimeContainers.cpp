/*
 * Each accessor returns one function-local static, built thread-safely on first use and shared by
 * all its callers.
 */
#include "RuntimeContainers.h"

GuardedContainer<std::unordered_map<std::string, std::string>>& lastUploadDigests() {
  static GuardedContainer<std::unordered_map<std::string, std::string>> cache;
  return cache;
}

GuardedContainer<std::map<std::string, std::string>>& systemMetadata() {
  static GuardedContainer<std::map<std::string, std::string>> values;
  return values;
}
