#pragma once

// The judge of one command, owned by the command and destroyed with it. The coordinator
// asks it, after the send, on replies and on ticks, whether the command has finished.

class CommandCompletionPolicy {
 public:
  virtual ~CommandCompletionPolicy() = default;
};

// Never finishes a command by itself: an external completion or the deadline ends it.
class NoopCompletion : public CommandCompletionPolicy {};
