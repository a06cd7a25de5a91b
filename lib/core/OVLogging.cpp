/*
 * Turns log calls into records for the logger. A LogBuilder collects fields, and its message()
 * writes them as one JSON line, with gaps filled from the builder's context, the thread's context
 * and the default context, in that order of preference. A PlainRecord collects streamed text
 * instead and hands it over in its destructor. Both share the shortening of compiler signatures to
 * function names, and both drop the record when no logger is installed.
 */
#include "OVLogging.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "Utf8.h"

namespace OVLogging {

namespace {

// Empty until a context is installed on this thread. A new thread starts empty and does not
// inherit the context of the thread that made it.
thread_local std::optional<LogContext> threadContext;

// getpid is a system call, and every structured record writes the pid; a forked child finds
// the cache empty and asks again.
std::atomic<pid_t> cachedPid{0};

// Threads that race here store the same pid, so relaxed ordering is enough.
pid_t processId() {
  pid_t pid = cachedPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The static registers the fork handler only once. It must happen before the pid is stored, or a
  // child forked in between would keep its parent's pid.
  static const bool forgetOnFork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cachedPid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)forgetOnFork;
  pid = ::getpid();
  cachedPid.store(pid, std::memory_order_relaxed);
  return pid;
}

constexpr std::string_view kLogBuilderFunction = "OVLogging::LogBuilder::message";

// Angle, round and square brackets all nest in g++'s function signatures.
bool opens(char c) { return c == '<' || c == '(' || c == '['; }
bool closes(char c) { return c == '>' || c == ')' || c == ']'; }

// Position of the '(' that opens the parameter list starting the search at `from`, skipping
// the brackets of "operator()" and of templates.
size_t findParameterList(std::string_view s, size_t from) {
  // Counts open brackets of all kinds together; only a '(' at depth 0 can start the parameter
  // list.
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (depth == 0 && s.compare(i, 8, "operator") == 0) {
      // The operator's own symbol may contain brackets: skip it.
      size_t j = i + 8;
      while (j < s.size() && s[j] == ' ') ++j;
      // In "Foo::operator()(int)" this steps over the first pair, so the '(' before "int" is the
      // one returned.
      if (s.compare(j, 2, "()") == 0) {
        i = j + 1;
      } else if (s.compare(j, 2, "[]") == 0) {
        i = j + 1;
      } else {
        while (j < s.size() && s[j] != '(') ++j;
        // Stops one short so that the loop's ++i lands on the '('. In "operator<(const Foo&)" the
        // '<' is thus never counted as an open bracket.
        if (j > i + 8) i = j - 1;
      }
      continue;
    }
    char c = s[i];
    // Tested before opens(), which would count this '(' as nesting.
    if (c == '(' && depth == 0) return i;
    if (opens(c)) {
      // Brackets in a template argument list raise the depth, so the '(' in
      // "Foo<void(int)>::bar()" is passed over and the one after "bar" is found.
      ++depth;
    } else if (closes(c) && depth > 0) {
      // A lone '>', as in "->", must not take the depth below 0, or the next '(' would be missed.
      --depth;
    }
  }
  return std::string_view::npos;
}

// `open` is the index of an opening bracket. For "f(std::vector<int>)" and 1 the result is 18, the
// last character. Without a match the result is the text's size, and the callers' + 1 then ends
// their loop.
size_t matchingClose(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (opens(s[i])) {
      ++depth;
    } else if (closes(s[i])) {
      if (--depth == 0) return i;
    }
  }
  return s.size();
}

void appendDecimal(std::string& out, int64_t value) { out += std::to_string(value); }

// The value is escaped here but the key is written as it stands, so a key from outside must be
// escaped by the caller. `first` carries the comma state from one member to the next.
void writeStringMember(std::string& out, bool& first, std::string_view key,
                       std::string_view value) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":\"";
  appendJsonEscaped(out, value);
  out += '"';
}

void writeNumberMember(std::string& out, bool& first, std::string_view key, int64_t value) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
  appendDecimal(out, value);
}

// A field that is set but empty still wins over the context.
const std::optional<std::string>& either(const std::optional<std::string>& own,
                                         const std::optional<std::string>& context) {
  return own ? own : context;
}

void appendPairs(MetadataList& target, const MetadataList& source) {
  for (const auto& pair : source)
    if (!pair.first.empty()) target.push_back(pair);
}

}  // namespace

// The two scales run in opposite directions: level 1 is debug, severity 5, and level 4 is error,
// severity 2. Level 6 and unknown levels give none, which checkSeverity refuses.
Severity severityForLevel(LogLevel level) {
  switch (level) {
    case 0:
      return Severity::verbose;
    case 1:
      return Severity::debug;
    case 2:
      return Severity::info;
    case 3:
      return Severity::warning;
    case 4:
      return Severity::error;
    case 5:
      return Severity::fatal;
    default:
      return Severity::none;
  }
}

// Reduces a signature to its name: "std::map<int, int> Foo::bar(int)" gives "Foo::bar". The
// parameter list is found first, then the start of the name is searched for in front of it.
std::string qualifiedFunctionName(std::string_view pretty) {
  // The list of template arguments at the end is cut off first, since it may hold "::" and
  // brackets of its own that the scan below would take for further levels.
  if (size_t with = pretty.find(" [with "); with != std::string_view::npos)
    pretty = pretty.substr(0, with);
  size_t open = findParameterList(pretty, 0);
  // A text without a parameter list, such as a bare function name, is returned whole.
  if (open == std::string_view::npos) return std::string(pretty);

  // The name starts after the last blank outside brackets (the end of the return type).
  size_t nameStart = 0;
  int depth = 0;
  for (size_t i = 0; i < open; ++i) {
    char c = pretty[i];
    // Stops before the blank in "Foo::operator bool()"; otherwise only "bool" would remain as the
    // name.
    if (pretty.compare(i, 8, "operator") == 0 && depth == 0) break;
    if (opens(c)) {
      ++depth;
    } else if (closes(c) && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      // Blanks inside brackets do not count, so the one in "std::map<int, int>" does not split the
      // return type.
      nameStart = i + 1;
    }
  }
  std::string name(pretty.substr(nameStart, open - nameStart));

  // What follows the parameter list: lambdas ("f()::<lambda(int)>") and members of local
  // classes ("f()::Local::g()"), each level adding to the name.
  size_t rest = matchingClose(pretty, open) + 1;
  bool lambda = false;
  while (rest < pretty.size()) {
    // The search also steps over qualifiers such as " const" between two levels.
    size_t scope = pretty.find("::", rest);
    if (scope == std::string_view::npos) break;
    // For "void run()::<lambda(int)>" the name grows from "run" to "run::<lambda>", and `rest`
    // moves past the closing '>'.
    if (pretty.compare(scope, 9, "::<lambda") == 0) {
      name += "::<lambda>";
      lambda = true;
      rest = matchingClose(pretty, scope + 2) + 1;
      continue;
    }
    size_t next = findParameterList(pretty, scope + 2);
    if (next == std::string_view::npos) break;
    // For "f()::Local::g()" this adds "::Local::g" to "f".
    name += pretty.substr(scope, next - scope);
    lambda = false;
    rest = matchingClose(pretty, next) + 1;
  }
  // Only a lambda at the innermost level gets its call operator named; a named level after it has
  // reset the flag. The example above ends as "run::<lambda>::operator ()".
  if (lambda) name += "::operator ()";
  return name;
}

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters below.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else if (c < 0x80) {
          out += ch;
        } else if (size_t length = utf8SequenceLength(text, i); length > 0) {
          // Valid UTF-8 stays as it is.
          out.append(text.substr(i, length));
          // The loop's own ++i accounts for the last byte of the sequence.
          i += length - 1;
        } else {
          // Texts from devices may be in any encoding; a strict JSON reader refuses the line
          // unless each byte that is not UTF-8 is replaced.
          out += kReplacementCharacter;
        }
    }
  }
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendJsonEscaped(out, text);
  return out;
}

// Gives local time without an offset, so it can differ by hours from a session id, which is in
// UTC.
std::string formatIsoTimestamp(SystemTime time) {
  auto since = time.time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  time_t seconds = static_cast<time_t>(millis / 1000);
  int ms = static_cast<int>(millis % 1000);
  // Division rounds toward zero, so times before 1970 leave a negative rest: -1 ms gives second 0
  // and rest -1, corrected to second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  return buffer;
}

// FNV-1a over the four bytes of the id, lowest first, so the host's byte order does not matter.
// The product wraps at 64 bits, and the signed result may be negative.
int64_t threadHash(uint32_t threadId) {
  uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    hash ^= (threadId >> (8 * i)) & 0xFF;
    hash *= 1099511628211ull;
  }
  return static_cast<int64_t>(hash);
}

// ---- LogContext ----

LogContext& LogContext::requestId(std::string value) {
  request_id = std::move(value);
  return *this;
}
LogContext& LogContext::event(std::string value) {
  event_ = std::move(value);
  return *this;
}
LogContext& LogContext::origin(std::string value) {
  origin_ = std::move(value);
  return *this;
}
LogContext& LogContext::sessionId(std::string value) {
  session_id = std::move(value);
  return *this;
}
LogContext& LogContext::userId(std::string value) {
  user_id = std::move(value);
  return *this;
}
LogContext& LogContext::deviceId(std::string value) {
  device_id = std::move(value);
  return *this;
}
LogContext& LogContext::deviceIp(std::string value) {
  device_ip = std::move(value);
  return *this;
}
LogContext& LogContext::status(std::string value) {
  status_ = std::move(value);
  return *this;
}

// Fields set in `other` replace the ones here, even when they hold an empty text; unset ones
// change nothing. Metadata is added to, not replaced.
void LogContext::overlay(const LogContext& other) {
  auto take = [](std::optional<std::string>& mine, const std::optional<std::string>& theirs) {
    if (theirs) mine = theirs;
  };
  take(request_id, other.request_id);
  take(event_, other.event_);
  take(origin_, other.origin_);
  take(session_id, other.session_id);
  take(user_id, other.user_id);
  take(device_id, other.device_id);
  take(device_ip, other.device_ip);
  take(status_, other.status_);
  appendPairs(metadata, other.metadata);
}

std::optional<LogContext> LogContext::exchangeThreadContext(std::optional<LogContext> context) {
  std::optional<LogContext> previous = std::move(threadContext);
  // A moved-from optional still counts as set, so this assignment is needed even when `context` is
  // empty.
  threadContext = std::move(context);
  return previous;
}

// Gives a copy to build a nested scope from, as a new scope does not take over the outer one's
// fields by itself.
LogContext LogContext::fromEffective() {
  LogContext result = defaultContext();
  if (threadContext) result.overlay(*threadContext);
  return result;
}

LogContext& defaultContext() {
  // Built on first use, so that static initialisers in other source files can log too.
  static LogContext context;
  return context;
}

// Replaces the thread's context instead of overlaying it: fields of an outer scope are hidden
// until this one ends.
ScopedLogContext::ScopedLogContext(LogContext context)
    : previous_(LogContext::exchangeThreadContext(std::move(context))) {}

// Restores the context of the thread it runs on, so a scope must end on the thread that opened it,
// and nested scopes in reverse order.
ScopedLogContext::~ScopedLogContext() { LogContext::exchangeThreadContext(std::move(previous_)); }

// ---- LogBuilder ----

LogBuilder::LogBuilder(const char* file, const char* function, int32_t line)
    : file(file), function(function), line(line) {}

LogBuilder::LogBuilder(const LogContext& context, const char* file, const char* function,
                       int32_t line)
    : context(context), file(file), function(function), line(line) {}

LogBuilder& LogBuilder::event(std::string value) {
  event_ = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::origin(std::string value) {
  origin_ = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::requestId(std::string value) {
  request_id = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::sessionId(std::string value) {
  session_id = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::deviceId(std::string value) {
  // An empty id is ignored so that the context's id still shows; with the plain setters above, an
  // empty text would override it.
  if (!value.empty()) device_id = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::deviceIp(std::string value) {
  if (!value.empty()) device_ip = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::property(std::string value) {
  property_ = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::error(std::string value) {
  error_message = std::move(value);
  return *this;
}
LogBuilder& LogBuilder::payload(std::string value) {
  payload_ = std::move(value);
  return *this;
}

LogBuilder& LogBuilder::status(int outcome) {
  static constexpr const char* names[] = {"requested", "succeeded", "failed",
                                          "rejected",  "fallback",  "timeout"};
  // 2 gives "failed", and -1 or 6 gives "unknown". The bound must follow the length of the table.
  status_ = (outcome >= 0 && outcome < 6) ? names[outcome] : "unknown";
  return *this;
}

// The other overloads end here with their value as text, so the drop of empty keys holds for them
// too.
LogBuilder& LogBuilder::metadata(std::string key, std::string value) {
  if (!key.empty()) metadata_.emplace_back(std::move(key), std::move(value));
  return *this;
}
LogBuilder& LogBuilder::metadata(std::string key, std::string_view value) {
  return metadata(std::move(key), std::string(value));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion. Null becomes an empty text because std::string cannot be built from it.
LogBuilder& LogBuilder::metadata(std::string key, const char* value) {
  return metadata(std::move(key), std::string(value ? value : ""));
}
LogBuilder& LogBuilder::metadata(std::string key, int32_t value) {
  return metadata(std::move(key), std::to_string(value));
}
LogBuilder& LogBuilder::metadata(std::string key, uint16_t value) {
  return metadata(std::move(key), std::to_string(value));
}
LogBuilder& LogBuilder::metadata(std::string key, uint32_t value) {
  return metadata(std::move(key), std::to_string(value));
}
// long and long long each need their own overload: without an exact match, the call would be
// ambiguous among the number types.
LogBuilder& LogBuilder::metadata(std::string key, long value) {
  return metadata(std::move(key), std::to_string(value));
}
LogBuilder& LogBuilder::metadata(std::string key, long long value) {
  return metadata(std::move(key), std::to_string(value));
}
LogBuilder& LogBuilder::metadata(std::string key, double value) {
  std::ostringstream text;
  // The stream's default precision keeps six significant digits: 0.1234567 becomes "0.123457".
  text << value;
  return metadata(std::move(key), text.str());
}
LogBuilder& LogBuilder::metadata(std::string key, unsigned long value) {
  return metadata(std::move(key), std::to_string(value));
}
LogBuilder& LogBuilder::metadata(std::string key, unsigned long long value) {
  return metadata(std::move(key), std::to_string(value));
}
LogBuilder& LogBuilder::metadata(std::string key, bool value) {
  return metadata(std::move(key), std::string(value ? "1" : "0"));
}
// Writes the character itself, 'A' as "A"; a uint8_t promotes to int instead and comes out as a
// number.
LogBuilder& LogBuilder::metadata(std::string key, char value) {
  return metadata(std::move(key), std::string(1, value));
}
LogBuilder& LogBuilder::metadata(std::string key, IPv4 value) {
  std::string text = std::to_string(value.octet(0)) + '.' + std::to_string(value.octet(1)) + '.' +
                     std::to_string(value.octet(2)) + '.' + std::to_string(value.octet(3));
  return metadata(std::move(key), std::move(text));
}
LogBuilder& LogBuilder::metadata(std::string key, const RdmUid& value) {
  char buffer[24];
  // Hexadecimal without padding: 0x12 and 0x34 give "12:34".
  std::snprintf(buffer, sizeof buffer, "%x:%x", unsigned(value.manufacturerId),
                unsigned(value.deviceId));
  return metadata(std::move(key), std::string(buffer));
}
LogBuilder& LogBuilder::metadata(std::string key, rdm::RDMParameterID value) {
  return metadata(std::move(key), rdmParameterName(value));
}
LogBuilder& LogBuilder::metadata(std::string key, const std::array<uint8_t, 16>& cid) {
  return metadata(std::move(key), cidToLogText(cid));
}

std::string cidToLogText(const std::array<uint8_t, 16>& cid) {
  std::string text = "CID{";
  char buffer[4];
  for (size_t i = 0; i < cid.size(); ++i) {
    // Groups the bytes 4-2-2-2-6 like a UUID. Bytes are not padded, so 0x01 and 0x0a give "1a" and
    // the length varies.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(buffer, sizeof buffer, "%x", unsigned(cid[i]));
    text += buffer;
  }
  text += '}';
  return text;
}

LogContext LogBuilder::effectiveContext() const {
  // Applied from weakest to strongest, since each overlay wins over what came before.
  LogContext result = defaultContext();
  if (threadContext) result.overlay(*threadContext);
  result.overlay(context);
  return result;
}

std::string LogBuilder::buildLine(std::string_view message) const {
  const LogContext effective = effectiveContext();
  std::string out;
  out.reserve(256);
  out += '{';
  bool first = true;
  writeStringMember(out, first, "ts", formatIsoTimestamp(std::chrono::system_clock::now()));
  writeNumberMember(out, first, "pid", static_cast<int64_t>(processId()));
  writeNumberMember(out, first, "tid", threadHash(currentThreadId()));
  // Names the place of the log call, as in "Foo::bar@42".
  writeStringMember(out, first, "fn",
                    qualifiedFunctionName(function ? function : "") + "@" + std::to_string(line));
  if (!message.empty()) writeStringMember(out, first, "message", message);

  // An unset field leaves its member out, while one set to an empty text is written as "".
  auto text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) writeStringMember(out, first, key, *value);
  };
  text("event", either(event_, effective.event_));
  text("origin", either(origin_, effective.origin_));
  text("request_id", either(request_id, effective.request_id));
  text("session_id", either(session_id, effective.session_id));
  // The builder offers no value of its own here: the user comes from the contexts alone.
  text("user_id", effective.user_id);
  text("device_id", either(device_id, effective.device_id));
  text("device_ip", either(device_ip, effective.device_ip));
  text("command_id", command_id);
  text("property", property_);
  text("status", either(status_, effective.status_));
  text("error_message", error_message);
  text("payload", payload_);

  if (duration_ms) writeNumberMember(out, first, "duration_ms", *duration_ms);
  if (timeout_ms) writeNumberMember(out, first, "timeout_ms", *timeout_ms);
  if (group_size) writeNumberMember(out, first, "group_size", *group_size);
  if (payload_bytes)
    writeNumberMember(out, first, "payload_bytes", static_cast<int64_t>(*payload_bytes));
  if (payload_logged_bytes)
    writeNumberMember(out, first, "payload_logged_bytes",
                      static_cast<int64_t>(*payload_logged_bytes));
  // The comma can be written outright, here and before the metadata, because "ts" already stands
  // in the object.
  if (payload_truncated) {
    out += ",\"payload_truncated\":";
    out += *payload_truncated ? "true" : "false";
  }

  if (!effective.metadata.empty() || !metadata_.empty()) {
    out += ",\"metadata\":{";
    bool firstPair = true;
    // Context pairs come before the builder's own. A key present in both is written twice, not
    // merged.
    for (const MetadataList* list : {&effective.metadata, &metadata_}) {
      for (const auto& [key, value] : *list) {
        if (key.empty()) continue;
        writeStringMember(out, firstPair, jsonEscape(key), value);
      }
    }
    out += '}';
  }
  out += '}';
  return out;
}

void LogBuilder::message(std::string_view text) {
  if (level == 6) return;
  Severity severity = severityForLevel(level);
  Logger* logger = Logger::get();
  // Tested before buildLine, so a filtered record costs no formatting.
  if (logger == nullptr || !logger->checkSeverity(severity)) return;
  Record record;
  record.message = buildLine(text);
  record.structured = true;
  record.severity = severity;
  record.time = std::chrono::system_clock::now();
  record.threadId = currentThreadId();
  // These two name this method, not the caller, whose place is in the line's "fn" member.
  record.function = kLogBuilderFunction;
  record.line = __LINE__;
  logger->write(record);
}

// ---- plain records ----

std::ostream& operator<<(std::ostream& os, const HexDump& dump) {
  os << std::hex << std::setfill('0');
  for (size_t i = 0; i < dump.bytes.size(); ++i) {
    if (i > 0) {
      // perLine 0 means no line breaks and must be tested before the %, which would divide by
      // zero. With perLine 2, the third byte follows a line separator.
      if (dump.perLine != 0 && i % dump.perLine == 0) {
        os << dump.lineSeparator;
      } else {
        os << dump.separator;
      }
    }
    // setw lasts for one output only, so it is repeated for each byte; the cast prints a number
    // instead of a character.
    os << std::setw(2) << unsigned(dump.bytes[i]);
  }
  return os;
}

PlainRecord::PlainRecord(Severity severity, const char* function, int32_t line)
    : severity_(severity), function_(function), line_(line) {}

// Used as a temporary, the object dies at the end of the statement, after the last << has run. The
// severity is left to Logger::write to test.
PlainRecord::~PlainRecord() {
  Logger* logger = Logger::get();
  if (logger == nullptr) return;
  Record record;
  record.severity = severity_;
  record.time = std::chrono::system_clock::now();
  record.threadId = currentThreadId();
  record.function = qualifiedFunctionName(function_ ? function_ : "");
  record.line = line_;
  record.message = stream_.str();
  logger->write(record);
}

}  // namespace OVLogging
