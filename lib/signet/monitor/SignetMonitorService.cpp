/*
 * Turns Sig-Net level, preview and node messages into universe input data and observed-universe
 * entries. Opening the port registers one dispatcher callback, which routes each message by topic
 * kind to its handler. A handler checks the message's form, mode, scope, keys and replay state
 * before it changes the maps. Level data is kept per sender and merged again on each change, while
 * preview data is stored as the latest frame. Node announcements drive reference-counted multicast
 * membership. Subscribing, configuring and expiring take the intake lock and then the mutex, and
 * the maps they share with the handlers are guarded by the mutex.
 */
#include "SignetMonitorService.h"

#include <algorithm>

#include "IObservedUniverseRegistry.h"
#include "IntakeLock.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "TlvCodec.h"
#include "Topic.h"
#include "UniverseInput.h"

namespace signet_monitor {

using signet::DispatchContext;
using signet::ParsedPacket;
using signet::SecretKey;

namespace {

// The result is kept as a reference and used up to the destructor, so a registry passed in the
// options must outlive the service.
IObservedUniverseRegistry& registryOf(const ServiceOptions& options) {
  if (options.registry) return *options.registry;
  return ObservedUniverseRegistry::instance();
}

// A sender's priorities are per slot; the list of senders shows the highest it claims.
uint8_t highestPriority(const signet::LevelSource& source) {
  // The lower bound of 1 keeps the range non-empty, since max_element on an empty range returns an
  // end iterator that must not be dereferenced. With levelCount 3 and priorities 100, 120, 90, 80
  // the result is 120, and the fourth value is not looked at.
  const size_t count = std::clamp<size_t>(source.levelCount, 1, source.priorities.size());
  return *std::max_element(source.priorities.begin(), source.priorities.begin() + count);
}

MonotonicNanos clockOf(const ServiceOptions& options) {
  return options.clock ? options.clock : MonotonicNanos(monotonicNanos);
}

// The one preview TLV; nothing when it repeats, does not read, another standard TID is
// present or it is missing.
std::optional<signet::ByteView> readPreviewTlv(const ParsedPacket& packet) {
  std::optional<signet::ByteView> data;
  for (const signet::Tlv& tlv : packet.tlvs) {
    if (tlv.tid == signet::tidValue(signet::Tid::PreviewLevels)) {
      // A second preview TLV refuses the whole message instead of replacing the first.
      if (data) return std::nullopt;
      data = signet::readPreviewLevels(tlv.value);
      if (!data) return std::nullopt;
    } else if (signet::isKnownTid(tlv.tid)) {
      // TIDs that isKnownTid does not know are passed over, so a preview TLV beside an unknown one
      // is still accepted.
      return std::nullopt;
    }
  }
  return data;
}

// The universe of a level or preview message from a data endpoint, before the mode, scope
// and key checks.
std::optional<uint16_t> dataUniverse(const DispatchContext& context) {
  // Works on the message alone and touches no service state, which is why the handlers can call it
  // before they lock the mutex.
  if (!context.topic.universe || !signet::manufacturerCodeAllowsPayload(context.packet))
    return std::nullopt;
  if (!signet::isDataEndpoint(signet::senderEndpoint(context.packet.security))) return std::nullopt;
  return context.topic.universe;
}

}  // namespace

// The port's intake lock is fetched before any socket exists, so the first call that opens the
// port can already hold it. The replay tracker is built from clock_, so clock_ must stay declared
// before replay_.
Service::Service(OVSocketManager& sockets, ServiceOptions options)
    : sockets_(&sockets),
      intake_(sockets.intakeLock(signet::kSignetPort)),
      registry_(registryOf(options)),
      clock_(clockOf(options)),
      replay_(clock_) {}

// sockets_ stays null here, so this service can neither open nor close a port.
Service::Service(std::shared_ptr<signet::Dispatcher> dispatcher, ServiceOptions options)
    : dispatcher_(std::move(dispatcher)),
      registry_(registryOf(options)),
      clock_(clockOf(options)),
      replay_(clock_) {
  if (dispatcher_) socket_ = &dispatcher_->socket();
  // Without a dispatcher there is no socket to share a lock with. A private lock keeps the entry
  // points able to lock, and subscribing then returns false.
  intake_ = socket_ ? socket_->intakeLock() : std::make_shared<IntakeLock>();
}

Service::~Service() {
  std::lock_guard intake(*intake_);
  // Under the intake lock no delivery is in progress, so the reset does not wait.
  subscription_.reset();
  // Taken only after the subscription is gone, in the same order as elsewhere: intake lock first,
  // then mutex.
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : nodeUniverses_)
    registry_.forgetSource(ObservedUniverseList::Signet, entry.universe, entry.source);
  for (const auto& [universe, entry] : previews_)
    registry_.forgetUniverse(ObservedUniverseList::SignetPreview, universe);
  // Calls changeMembership directly because leaveGroup would erase from the map being iterated.
  // Each group is left once, whatever its count, while the socket is still open.
  if (socket_)
    for (const auto& [group, count] : groupReferences_) changeMembership(group, false);
  groupReferences_.clear();
  // The dispatcher goes before the socket it reads.
  dispatcher_.reset();
  // A port that was already open when this service found it stays open for its other users.
  if (socketOwned_ && sockets_) sockets_->closeUdpSocket(signet::kSignetPort);
  socket_ = nullptr;
}

bool Service::ensureSocketOpen() {
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  return ensureSocketOpenLocked();
}

// Callers hold the intake lock and the mutex. Dispatcher, subscription and fixed group each have
// their own guard, so a repeated call does only the steps still outstanding.
bool Service::ensureSocketOpenLocked() {
  if (!dispatcher_) {
    if (!sockets_) return false;
    OVUdpSocket* found = sockets_->findSocket(signet::kSignetPort);
    bool owned = false;
    if (!found) {
      found = sockets_->openUdpSocket(signet::kSignetPort);
      // Ownership is claimed only for a socket opened here; the destructor relies on this to
      // decide whether to close the port.
      owned = found != nullptr;
    }
    if (!found) return false;
    dispatcher_ = std::make_shared<signet::Dispatcher>(*found);
    socketOwned_ = owned;
    subscribed_ = false;
  }
  socket_ = &dispatcher_->socket();
  if (!subscribed_) {
    // The callback captures this, so the subscription must end before the members do. Its last
    // branch takes whatever is neither Level nor Preview, so a kind added to the list needs its
    // own branch.
    subscription_ = dispatcher_->subscribe(
        {signet::TopicKind::Level, signet::TopicKind::Node, signet::TopicKind::Preview},
        [this](const DispatchContext& context) {
          if (context.topic.kind == signet::TopicKind::Level)
            handleLevel(context);
          else if (context.topic.kind == signet::TopicKind::Preview)
            handlePreview(context);
          else
            handleNode(context);
        });
    // subscribed_ stays false, so the next call tries to subscribe again.
    if (subscription_.empty()) return socket_ != nullptr;
    subscribed_ = true;
  }
  if (!fixedGroupJoined_) {
    // Goes through the reference count, so a node that announces this same group and later stops
    // cannot make the service leave it.
    joinGroup(kFixedGroup);
    fixedGroupJoined_ = true;
  }
  return socket_ != nullptr;
}

void Service::joinGroup(IPv4 group) {
  size_t& count = groupReferences_[group];
  if (count++ == 0 && socket_) changeMembership(group, true);
}

void Service::leaveGroup(IPv4 group) {
  auto found = groupReferences_.find(group);
  if (found == groupReferences_.end()) return;
  // With a count of 2, the first leave only lowers it to 1 and the group keeps delivering for the
  // other user.
  if (--found->second != 0) return;
  groupReferences_.erase(found);
  if (socket_) changeMembership(group, false);
}

// Needs a non-null socket_, which the callers check. Applies the change once for each enabled
// link.
void Service::changeMembership(IPv4 group, bool join) {
  std::vector<OVNetworkLinkInterface*> links;
  if (OVNetworkLinkManagerInterface* manager = OVNetworkLinkManagerInterface::getInstance())
    for (OVNetworkLinkInterface* link : manager->getEnabledLinks())
      if (link) links.push_back(link);
  // One null link stands in when no link is enabled, so the socket call is still made once.
  if (links.empty()) links.push_back(nullptr);
  for (OVNetworkLinkInterface* link : links) {
    if (join)
      socket_->subscribeMulticast(group, link);
    else
      socket_->unsubscribeMulticast(group, link);
  }
}

void Service::configure(std::span<const SecretKey> senderKeys,
                        std::span<const SecretKey> citizenKeys, std::span<const std::string> scopes,
                        bool openMode) {
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  // The result is ignored on purpose of order: keys, scopes and mode are stored even when the port
  // cannot be opened, and a later subscription tries again.
  ensureSocketOpenLocked();
  openMode_ = openMode;
  senderKeys_ = signet::distinctNonZeroKeys(senderKeys);
  citizenKeys_ = signet::distinctNonZeroKeys(citizenKeys);
  scopes_ = signet::distinctValidScopes(scopes);
  replay_ = signet::ReplayTracker(clock_);
  for (auto& [universe, subscription] : levels_) subscription.sources.clear();
  for (auto& [universe, entry] : previews_) {
    registry_.forgetUniverse(ObservedUniverseList::SignetPreview, universe);
    // A zero length marks the entry as holding no frame, so subscribePreview does not hand out
    // data received under the old settings.
    entry.length = 0;
    entry.present = false;
  }
  for (const auto& [key, entry] : nodeUniverses_) {
    registry_.forgetSource(ObservedUniverseList::Signet, entry.universe, entry.source);
    // Releases only the references that announcements took; those of level subscriptions stay, as
    // do their entries in levels_.
    leaveGroup(entry.group);
  }
  nodeUniverses_.clear();
}

bool Service::subscribeLevels(uint16_t universe, UniverseInput& input) {
  const std::optional<IPv4> group = signet::universeMulticastAddress(universe);
  if (!group) return false;
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  if (!ensureSocketOpenLocked()) return false;
  input.setDataTimeout(kInputTimeoutMicros);
  // Subscribing again to the same universe swaps the input but keeps the known senders and takes
  // no second group reference, so one unsubscribe is enough to undo it.
  auto [found, created] = levels_.try_emplace(universe);
  found->second.input = &input;
  if (created) joinGroup(*group);
  return true;
}

bool Service::unsubscribeLevels(uint16_t universe) {
  const std::optional<IPv4> group = signet::universeMulticastAddress(universe);
  if (!group) return false;
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  if (levels_.erase(universe) == 0) return false;
  leaveGroup(*group);
  return true;
}

bool Service::subscribePreview(uint16_t universe, UniverseInput& input) {
  // The address serves only as a range check on the universe. No group is joined here because
  // previews arrive on the fixed group.
  if (!signet::universeMulticastAddress(universe)) return false;
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  if (!ensureSocketOpenLocked()) return false;
  input.setDataTimeout(kInputTimeoutMicros);
  PreviewEntry& entry = previews_[universe];
  entry.input = &input;
  // handlePreview stores frames for universes without an input too, so a new subscriber gets the
  // last one at once instead of waiting for the next message.
  if (entry.length != 0)
    input.mergeInput(std::span(entry.data.data(), entry.length), kMergedPriority);
  return true;
}

bool Service::unsubscribePreview(uint16_t universe) {
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  auto found = previews_.find(universe);
  if (found == previews_.end() || !found->second.input) return false;
  found->second.input = nullptr;
  // An entry that holds a frame is kept so that a later subscription can start from it.
  if (found->second.length == 0) previews_.erase(found);
  return true;
}

void Service::expire(int64_t now) {
  std::lock_guard intake(*intake_);
  std::lock_guard lock(mutex_);
  for (auto& [universe, subscription] : levels_) {
    const size_t erased = std::erase_if(subscription.sources, [&](const auto& entry) {
      return entry.second.hasLevels && now - entry.second.lastLevelsTime >= kDataAgeLimitNanos;
    });
    // The remaining senders are merged again so the lost sender's levels stop counting. When the
    // last one goes nothing is published, and the input's own time-out applies.
    if (erased != 0 && !subscription.sources.empty()) publishMerged(subscription);
  }
  for (auto it = previews_.begin(); it != previews_.end();) {
    PreviewEntry& entry = it->second;
    if (entry.present && now - entry.time >= kDataAgeLimitNanos) {
      entry.present = false;
      registry_.forgetUniverse(ObservedUniverseList::SignetPreview, it->first);
      // A subscribed entry must stay, as it holds the input pointer; only its registry record
      // goes.
      if (!entry.input) {
        it = previews_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

bool Service::inModeAndScope(const DispatchContext& context) const {
  return signet::matchesModeAndScope(context.packet, context.topic, openMode_, scopes_);
}

// Level and preview messages are checked against the sender keys, node messages against the
// citizen keys. Open mode skips the check.
bool Service::authentic(const DispatchContext& context, const std::vector<SecretKey>& keys) const {
  return openMode_ || signet::verifiesWithAnyKey(context.packet, keys);
}

bool Service::replayAccepts(const DispatchContext& context) {
  // Only authentic messages reach this, so a forgery records no replay state.
  return openMode_ || replay_.check(context.packet.security) == signet::ReplayVerdict::Accepted;
}

void Service::handleLevel(const DispatchContext& context) {
  const ParsedPacket& packet = context.packet;
  const std::optional<uint16_t> universe = dataUniverse(context);
  if (!universe) return;

  std::lock_guard lock(mutex_);
  if (!inModeAndScope(context)) return;
  auto found = levels_.find(*universe);
  if (found == levels_.end() || !found->second.input) return;
  if (!authentic(context, senderKeys_)) return;
  const std::optional<signet::LevelTlvs> tlvs = signet::readLevelTlvs(packet);
  // The replay check comes last, so a message refused for its scope, key or TLVs does not reach
  // the tracker.
  if (!tlvs || !replayAccepts(context)) return;

  LevelSource& source = found->second.sources[packet.security.senderId];
  signet::applyLevelTlvs(source, packet.security.sessionId, *tlvs, now());
  // A message without levels can still update the source, but the universe is listed only when
  // levels arrive.
  if (tlvs->levels)
    recordSource(*universe, source.levelCount, context.source, highestPriority(source));
  if (source.hasLevels) publishMerged(found->second);
}

void Service::publishMerged(LevelSubscription& subscription) {
  std::array<uint8_t, signet::kMaxSlots> merged;
  std::array<int, signet::kMaxSlots> winningPriority;
  // The arrays start uninitialised; only the first length slots are read. The winning priorities
  // are not passed on, as the input receives the merged result at one fixed priority.
  const size_t length = signet::mergeLevelSources(subscription.sources, merged, winningPriority);
  if (length != 0 && subscription.input)
    subscription.input->mergeInput(std::span(merged.data(), length), kMergedPriority);
}

void Service::recordSource(uint16_t universe, size_t length, const ConnectionInfo& from,
                           std::optional<uint8_t> priority) {
  // Affects the registry listing only: level data from such an address is still merged.
  if (isLocalOrIgnoredAddress(from.sourceIp, from.localIp)) return;
  registry_.record(ObservedUniverseList::Signet, universe, uint16_t(length), from.sourceIp,
                   {priority, std::nullopt});
}

void Service::handlePreview(const DispatchContext& context) {
  const ParsedPacket& packet = context.packet;
  const std::optional<uint16_t> universe = dataUniverse(context);
  if (!universe) return;

  std::lock_guard lock(mutex_);
  if (!inModeAndScope(context) || !authentic(context, senderKeys_)) return;
  const std::optional<signet::ByteView> data = readPreviewTlv(packet);
  if (!data || !replayAccepts(context)) return;

  // Creates the entry even when nobody has subscribed. Previews are not merged between senders, so
  // the latest accepted message replaces the frame.
  PreviewEntry& entry = previews_[*universe];
  std::copy(data->begin(), data->end(), entry.data.begin());
  entry.length = data->size();
  entry.time = now();
  entry.present = true;
  if (entry.input) entry.input->mergeInput(*data, kMergedPriority);
  if (!isLocalOrIgnoredAddress(context.source.sourceIp, context.source.localIp))
    registry_.record(ObservedUniverseList::SignetPreview, *universe, uint16_t(entry.length),
                     context.source.sourceIp);
}

// The registry is told to forget by universe and address, yet several endpoints of one node can
// announce the same universe. This scan keeps the record while another announcement still backs
// it.
bool Service::otherEntryHas(uint16_t universe, IPv4 source, const NodeUniverseKey* except) const {
  return std::any_of(nodeUniverses_.begin(), nodeUniverses_.end(), [&](const auto& entry) {
    return (!except || entry.first != *except) && entry.second.universe == universe &&
           entry.second.source == source;
  });
}

void Service::handleNode(const DispatchContext& context) {
  const ParsedPacket& packet = context.packet;
  const signet::Topic& topic = context.topic;
  if (!topic.address || !topic.canonical || topic.address->endpoint != 0) return;
  if (!signet::manufacturerCodeAllowsPayload(packet)) return;
  const signet::SenderId& sender = packet.security.senderId;
  // The TUID in the topic must equal the first six bytes of the sender id, so a node can announce
  // only under its own identity.
  if (signet::senderEndpoint(packet.security) != 0 ||
      !std::equal(topic.address->tuid.begin(), topic.address->tuid.end(), sender.begin()))
    return;

  std::lock_guard lock(mutex_);
  if (!inModeAndScope(context) || !authentic(context, citizenKeys_)) return;
  const auto announcements = signet::readUniverseAnnouncements(packet);
  if (!announcements || !replayAccepts(context)) return;

  const IPv4 from = context.source.sourceIp;
  for (const signet::EndpointUniverseEntryValue& announced : *announcements) {
    const uint16_t universe = announced.universe;
    // An announced address of 0 selects the universe's default group.
    const IPv4 group = announced.multicastAddress != 0
                           ? IPv4(announced.multicastAddress)
                           : *signet::universeMulticastAddress(universe);
    // Endpoint 2 with universe 5 gives 2 * 65536 + 5 = 131077, so each endpoint and universe pair
    // of a sender has its own entry.
    const NodeUniverseKey key{sender, uint32_t(announced.endpoint) << 16 | universe};
    auto found = nodeUniverses_.find(key);
    // Mode 2 withdraws the announcement. The stored address is preferred to the current one
    // because the node may have moved since it was recorded.
    if (announced.mode == 2) {
      IPv4 stopped = from;
      if (found != nodeUniverses_.end()) {
        stopped = found->second.source;
        leaveGroup(found->second.group);
        nodeUniverses_.erase(found);
      }
      // The entry is already erased here, so no key needs to be excluded.
      if (!otherEntryHas(universe, stopped, nullptr))
        registry_.forgetSource(ObservedUniverseList::Signet, universe, stopped);
      continue;
    }
    if (found == nodeUniverses_.end()) {
      nodeUniverses_.emplace(key, NodeUniverseEntry{group, from, universe, announced.endpoint});
      joinGroup(group);
    } else if (found->second.group != group || found->second.source != from) {
      NodeUniverseEntry& entry = found->second;
      if (entry.group != group) {
        leaveGroup(entry.group);
        joinGroup(group);
      }
      // Saved before the entry is overwritten, since the old address is needed to remove its
      // registry record.
      const IPv4 oldSource = entry.source;
      entry = NodeUniverseEntry{group, from, universe, announced.endpoint};
      if (oldSource != from && !otherEntryHas(universe, oldSource, &key))
        registry_.forgetSource(ObservedUniverseList::Signet, universe, oldSource);
    }
    recordSource(universe, 0, context.source);
  }
}

// The read functions take only the mutex, as they change no membership or bindings.
size_t Service::groupReferences(IPv4 group) const {
  std::lock_guard lock(mutex_);
  auto found = groupReferences_.find(group);
  return found == groupReferences_.end() ? 0 : found->second;
}

// Returns 0 both for a universe without a subscription and for one that has no senders yet.
size_t Service::levelSourceCount(uint16_t universe) const {
  std::lock_guard lock(mutex_);
  auto found = levels_.find(universe);
  return found == levels_.end() ? 0 : found->second.sources.size();
}

size_t Service::nodeUniverseCount() const {
  std::lock_guard lock(mutex_);
  return nodeUniverses_.size();
}

// Also true for a subscription that has not received a frame, or whose frame has expired.
bool Service::hasPreviewEntry(uint16_t universe) const {
  std::lock_guard lock(mutex_);
  return previews_.contains(universe);
}

size_t Service::replaySenderCount() const {
  std::lock_guard lock(mutex_);
  return replay_.senders().size();
}

// Null until the port has been found or opened; with a shared dispatcher it is set from
// construction.
OVUdpSocket* Service::socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

}  // namespace signet_monitor
