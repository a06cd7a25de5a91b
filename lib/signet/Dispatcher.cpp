/*
 * Routes each received datagram to the subscriptions that want its topic kind. A datagram is
 * size-checked, parsed, and its path parsed; the matching entries are then copied out under the
 * mutex and called one after another without it. Each entry counts its running calls, and
 * unsubscribing marks the entry removed and waits on that count, so a callback is never destroyed
 * while it runs. The mutex guards the subscription list, the entries' counts and flags, and the
 * bound flag; a per-thread list of running entries lets a callback end its own subscription.
 */
#include "Dispatcher.h"

#include <algorithm>

#include "OVLogging.h"
#include "OVUdpSocket.h"
#include "StringFunctions.h"

namespace signet {
namespace {

// The entries whose callbacks run on this thread right now (innermost last), so that an
// unsubscribe from inside a callback does not wait for itself.
thread_local std::vector<const void*> tRunningEntries;

std::string sourceText(const ConnectionInfo& source) {
  return StringFunctions::ipv4ToString(source.sourceIp) + ":" + std::to_string(source.sourcePort);
}

}  // namespace

// The source is left empty so that its destructor does not end the subscription now held here.
DispatcherSubscription::DispatcherSubscription(DispatcherSubscription&& other) noexcept
    : dispatcher_(other.dispatcher_), id_(other.id_) {
  other.dispatcher_ = nullptr;
  other.id_ = 0;
}

DispatcherSubscription& DispatcherSubscription::operator=(DispatcherSubscription&& other) noexcept {
  if (this != &other) {
    // Ends the subscription held so far; overwriting it would leave its callback registered with
    // no handle to remove it.
    reset();
    dispatcher_ = other.dispatcher_;
    id_ = other.id_;
    other.dispatcher_ = nullptr;
    other.id_ = 0;
  }
  return *this;
}

// Clearing both fields makes a second call, or the destructor after it, do nothing.
void DispatcherSubscription::reset() {
  if (dispatcher_ != nullptr) dispatcher_->unsubscribe(id_);
  dispatcher_ = nullptr;
  id_ = 0;
}

Dispatcher::Dispatcher(OVUdpSocket& socket) : socket_(socket) {}

Dispatcher::~Dispatcher() {
  bool wasBound;
  {
    // The mutex is held only to read the flag. A datagram in progress needs it to finish, so
    // holding it while the socket waits for that datagram would deadlock.
    std::lock_guard lock(mutex_);
    wasBound = bound_;
  }
  // Waits for a datagram in progress on the receive thread, so none can reach a dead object.
  if (wasBound) socket_.setReceiveHandler({});
}

DispatcherSubscription Dispatcher::subscribe(std::span<const uint8_t> kinds, Callback callback) {
  if (!callback) return {};
  // Runs before the lock below because it takes the same non-recursive mutex. A datagram that
  // arrives before the entry is added does not reach this callback.
  bind();
  auto entry = std::make_shared<Entry>();
  entry->kinds.assign(kinds.begin(), kinds.end());
  entry->callback = std::move(callback);
  std::lock_guard lock(mutex_);
  // Ids count up from 1, so the 0 of an empty handle matches no entry.
  entry->id = nextId_++;
  subscriptions_.push_back(entry);
  return DispatcherSubscription(this, entry->id);
}

DispatcherSubscription Dispatcher::subscribe(std::initializer_list<TopicKind> kinds,
                                             Callback callback) {
  std::vector<uint8_t> values;
  for (TopicKind kind : kinds) values.push_back(uint8_t(kind));
  return subscribe(std::span<const uint8_t>(values), std::move(callback));
}

// The flag is tested and set under one lock, so of several concurrent callers just one installs
// the handler. The installation itself happens after the mutex is released.
void Dispatcher::bind() {
  {
    std::lock_guard lock(mutex_);
    if (bound_) return;
    bound_ = true;
  }
  socket_.setReceiveHandler([this](ConnectionInfo& source, std::span<const uint8_t> bytes) {
    handlePacket(source, bytes);
  });
}

// An unknown or already removed id returns at once. Otherwise the entry leaves the list, so later
// datagrams miss it, and the local shared pointer keeps it alive through the wait.
void Dispatcher::unsubscribe(uint64_t id) {
  std::shared_ptr<Entry> entry;
  std::unique_lock lock(mutex_);
  auto found = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                            [id](const auto& candidate) { return candidate->id == id; });
  if (found == subscriptions_.end()) return;
  entry = *found;
  subscriptions_.erase(found);
  // Stops a delivery that copied this entry into its list earlier but has not started the call
  // yet.
  entry->removed = true;
  // Calls on this thread cannot end while it waits, so they are left out. From inside the
  // callback, inFlight 1 and ownCalls 1 pass at once; from another thread, ownCalls is 0 and the
  // wait lasts until inFlight is 0.
  const int ownCalls = int(std::count(tRunningEntries.begin(), tRunningEntries.end(), entry.get()));
  deliveryEnded_.wait(lock, [&] { return entry->inFlight <= ownCalls; });
  if (entry->inFlight > 0) return;  // the callback's own call releases it when it returns
  Callback released = std::move(entry->callback);
  lock.unlock();
  // `released` goes here, outside the mutex: its captures may be anything.
}

// The removed check and the count increase share one lock, so an unsubscribe either prevents this
// call or sees it counted and waits.
void Dispatcher::deliver(const std::shared_ptr<Entry>& entry, const DispatchContext& context) {
  {
    std::lock_guard lock(mutex_);
    if (entry->removed) return;
    ++entry->inFlight;
  }
  tRunningEntries.push_back(entry.get());
  // A destructor does the cleanup, so the count also drops when the callback throws; otherwise an
  // unsubscribe could wait forever.
  struct EndOfCall {
    Dispatcher& dispatcher;
    Entry& entry;
    ~EndOfCall() {
      tRunningEntries.pop_back();
      // Declared outside the locked block, so a callback moved into it is destroyed after the
      // mutex is released.
      Callback released;
      {
        std::lock_guard lock(dispatcher.mutex_);
        // The last call of a removed entry frees the callback, which covers an unsubscribe made
        // from inside it.
        if (--entry.inFlight == 0 && entry.removed) released = std::move(entry.callback);
      }
      dispatcher.deliveryEnded_.notify_all();
    }
  } endOfCall{*this, *entry};
  entry->callback(context);
}

void Dispatcher::handlePacket(ConnectionInfo& source, ByteView datagram) {
  using OVLogging::Severity;
  // Subscribers see one datagram at a time, also when this is called outside the socket.
  std::shared_ptr<IntakeLock> intake = socket_.intakeLock();
  // Declared after the shared pointer, so it unlocks before that pointer lets go of the lock
  // object.
  std::lock_guard intakeHold(*intake);
  const Severity dropSeverity =
      signedDebugWarningsEnabled.load() ? Severity::warning : Severity::debug;
  if (datagram.size() > kMaxDatagramSize) {
    OVPLOG_DEBUG << "SigNet: dispatcher discarded oversized packet from " << sourceText(source)
                 << ", bytes=" << datagram.size();
    return;
  }
  const std::optional<ParsedPacket> packet = parsePacket(datagram);
  if (!packet) {
    OVPLOG(dropSeverity) << "SigNet: dispatcher discarded packet from " << sourceText(source)
                         << " because packet parsing failed, bytes=" << datagram.size();
    return;
  }
  const std::optional<Topic> topic = parseTopic(packet->uri);
  if (!topic) {
    OVPLOG(dropSeverity) << "SigNet: dispatcher discarded packet from " << sourceText(source)
                         << " uri=" << escapeForLog(asBytes(packet->uri))
                         << " because URI parsing failed: " << describeUriProblem(packet->uri);
    return;
  }
  // Such a path only draws a warning; the packet is still delivered.
  if (signedDebugWarningsEnabled.load()) {
    const std::string problem = tuidSegmentProblem(packet->uri);
    if (!problem.empty()) {
      OVPLOG_WARNING << "SigNet: dispatcher accepted non-canonical URI from " << sourceText(source)
                     << " uri=" << escapeForLog(asBytes(packet->uri)) << ": " << problem;
    }
  }

  // Holding shared pointers in a separate list lets callbacks subscribe and unsubscribe freely. An
  // entry added during this delivery first sees the next datagram, and one removed is skipped by
  // `deliver`.
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(mutex_);
    matching.reserve(subscriptions_.size());
    const uint8_t kind = uint8_t(topic->kind);
    for (const auto& entry : subscriptions_)
      if (std::find(entry->kinds.begin(), entry->kinds.end(), kind) != entry->kinds.end())
        matching.push_back(entry);
  }
  if (matching.empty()) {
    OVPLOG_VERBOSE << "SigNet: dispatcher ignored packet from " << sourceText(source)
                   << " uri=" << packet->uri << " because no subscriber accepts this URI class";
    return;
  }

  // Refers to locals of this call, so a subscriber has to copy whatever it wants to keep.
  const DispatchContext context{source, datagram, *packet, *topic};
  for (const auto& entry : matching) deliver(entry, context);
}

size_t Dispatcher::subscriptionCount() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

bool Dispatcher::isBound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::string escapeForLog(ByteView bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b <= 0x7E) {
      text.push_back(char(b));
    } else {
      text += "\\x";
      // The high half comes first: 0x9F gives 9 and 15, written as "\x9F".
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
  }
  return text;
}

}  // namespace signet
