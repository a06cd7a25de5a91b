#include "RuntimeContainers.h"

GuardedContainer<std::unordered_map<std::string, std::string>>& uploadCache() {
  static GuardedContainer<std::unordered_map<std::string, std::string>> cache;
  return cache;
}

GuardedContainer<std::map<std::string, std::string>>& crashReportValues() {
  static GuardedContainer<std::map<std::string, std::string>> values;
  return values;
}
