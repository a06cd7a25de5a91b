/*
 * Keeps a short, process-wide history of handled commands. Callers fill in an entry, or let
 * recordArtNetCommand() do so, and record() stamps it and trims the queue from the front. Readers
 * get a copy made under the same mutex.
 */
#include "CommandJournal.h"

#include <chrono>

CommandJournal& CommandJournal::instance() {
  static CommandJournal journal;
  return journal;
}

void CommandJournal::record(CommandJournalEntry entry) {
  // Stamped before the lock is taken, so entries from competing threads are kept in locking order.
  entry.timestampMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<CommandJournalEntry> CommandJournal::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void CommandJournal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void recordArtNetCommand(std::string_view commandName, std::string_view target) {
  CommandJournalEntry entry;
  entry.transport = "Art-Net";
  entry.commandClass = std::string(commandName);
  entry.target = std::string(target);
  CommandJournal::instance().record(std::move(entry));
}
