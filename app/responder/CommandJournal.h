#pragma once

// The five most recent commands any simulated device of the process handled, for the web
// UI's activity view. Process-wide; its mutex is a leaf.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct CommandJournalEntry {
  std::string transport;  // "Art-Net" or "RDM"
  uint16_t pid = 0;       // 0 for Art-Net commands
  std::string pidName;
  std::string commandClass;  // the Art-Net command name, or "GET" / "SET"
  std::string target;
  uint8_t port = 0;  // bind index
  bool hasPort = false;
  int64_t timestampMs = 0;  // wall clock, set when recorded

  friend bool operator==(const CommandJournalEntry&, const CommandJournalEntry&) = default;
};

class CommandJournal {
 public:
  static constexpr size_t kCapacity = 5;

  static CommandJournal& instance();

  // Stamps the entry with the wall clock and keeps it, dropping the oldest beyond five.
  void record(CommandJournalEntry entry);
  // Oldest first.
  std::vector<CommandJournalEntry> entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<CommandJournalEntry> entries_;
};

void recordArtNetCommand(std::string_view commandName, std::string_view target);
