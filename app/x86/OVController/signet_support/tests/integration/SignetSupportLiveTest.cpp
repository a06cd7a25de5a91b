// The whole controller with its Sig-Net support in one namespace, our node service with one
// node in a second, over live sockets on real time: the controller discovers the node, a SET
// of an endpoint label is confirmed and the node's next answer carries the label, a static
// address change is confirmed and then verified at the new address, and an RDM GET of
// DEVICE_INFO sent with sendRdmNow is answered by the node's RDM handler with an E1.20 frame
// that the controller's RDM answer path takes as a Sig-Net answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpFactory.h"
#include "BoostUdpSocket.h"
#include "Dispatcher.h"
#include "EnabledControllerSupport.h"
#include "KeyDerivation.h"
#include "LiveController.h"
#include "ManagerServiceTestSupport.h"
#include "NetworkNamespace.h"
#include "NodeService.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "RdmFrame.h"
#include "SignetSettings.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using mx::test::waitUntil;
using Protocol = UnifiedDevice::Protocol;

// Both sides derive their keys from this seed: the node in NodeSide's constructor, the controller
// in the settings of the test. If they differed, neither would accept the other's datagrams.
constexpr uint8_t kSeed = 0x40;
const signet::Tuid kNode = {0x53, 0x49, 0x47, 0x00, 0x00, 0xC3};
const IPv4 kOurIp = IPv4::fromOctets(10, 78, 0, 1);
const IPv4 kNodeIp = IPv4::fromOctets(10, 78, 0, 2);
const IPv4 kMovedIp = IPv4::fromOctets(10, 78, 0, 9);
const RdmUid kResponder(0x7FF0, 0x00000021);
// Marks the test's own GET, so it can be told from other commands that reach the responder.
constexpr uint8_t kOurTransaction = 0x5A;

std::unique_ptr<tolvex::IHttpClient> noHttpClients() { return nullptr; }

// The node's responder: DEVICE_INFO (model 0x1234, footprint 12, start address 7) is
// answered with an ACK, every other GET with NACK UNKNOWN_PID.
std::vector<uint8_t> answer(signet::ByteView command) {
  RdmFrame request;
  // An RDM frame without parameter data is 24 header bytes and a 2-byte checksum, so 26 is the
  // least. The upper bound keeps the copy below inside the request's array. An empty vector stands
  // for no answer.
  if (command.size() < 26 || command.size() > request.size()) return {};
  std::copy(command.begin(), command.end(), request.bytes.begin());
  // Commands other than GET get no answer at all, not even a NACK.
  if (request.commandClass() != rdm::GET_COMMAND) return {};
  RdmFrame reply;
  if (request.parameterId() == 0x0060) {
    makeRdmResponseHeader(reply, request);
    // Values are sent most significant byte first: 0x12, 0x34 is the model 0x1234, 0x00, 0x0C the
    // footprint 12 and 0x00, 0x07 the start address 7 that the test waits for in the device table.
    const uint8_t info[] = {0x01, 0x00, 0x12, 0x34, 0x05, 0x08, 0x00, 0x00, 0x00, 0x01,
                            0x00, 0x0C, 0x01, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00};
    std::copy(std::begin(info), std::end(info), reply.bytes.begin() + 24);
    reply[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = sizeof info;
    // The message length counts the header and the data but not the checksum: 24 + 19 = 43.
    reply[rdm::RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(24 + sizeof info);
  } else {
    makeRdmNackResponse(reply, request, 0x0000);
  }
  // The checksum covers the lengths and the data, so it is added only when both are final.
  appendRdmChecksum(reply);
  const std::span<const uint8_t> message = reply.message();
  return {message.begin(), message.end()};
}

std::vector<uint8_t> deviceInfoGet(const RdmUid& source) {
  RdmRequestFields fields;
  fields.destination = kResponder;
  fields.source = source;
  fields.transactionNumber = kOurTransaction;
  fields.parameterId = 0x0060;
  // A GET without data fills exactly 24 + 2 bytes. The vector returned is cut to the size that
  // writeRdmRequest reports.
  std::vector<uint8_t> buffer(26);
  return {buffer.begin(), buffer.begin() + writeRdmRequest(buffer, fields).size()};
}

// Our node service with one node, ticked every 10 ms in its own namespace.
class NodeSide {
 public:
  explicit NodeSide(mx::test::NetworkNamespace& ns) : ns_(ns) {
    // A socket belongs to the network namespace it is created in, so it is opened inside run; the
    // dispatcher and the service can then be built outside.
    ns_.run([&] {
      socket_ = std::make_unique<BoostUdpSocket>();
      socket_->open(signet::kSignetPort);
    });
    dispatcher_ = std::make_unique<signet::Dispatcher>(*socket_);
    service_ = std::make_unique<signet::NodeService>(*socket_, *dispatcher_);
    service_->addNode(makeNode(), *signet::deriveNodeKeys(
                                      signet::SecretKey(signet::test::testKey(kSeed)), kNode));
    service_->start();
    // The thread starts last, once the node is added and the service started, and it is the only
    // caller of tick.
    ticking_ = std::thread([this] {
      while (!stop_.load()) {
        service_->tick();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~NodeSide() {
    // The loop uses the service, so it is stopped and joined before anything goes. Then the
    // service, the dispatcher and the socket are released in that order, because each was built on
    // a reference to the next.
    stop_.store(true);
    ticking_.join();
    service_.reset();
    dispatcher_.reset();
    ns_.run([this] { socket_.reset(); });
  }

  // The transaction numbers of the RDM commands the node's responder answered.
  std::vector<uint8_t> transactions() {
    // Returns a copy made under the lock, since the RDM handler may add to the list at the same
    // time.
    std::lock_guard lock(mutex_);
    return transactions_;
  }

 private:
  // The scope has to match the controller's settings, and the label "Out C" on endpoint 1 is what
  // the test takes as the sign of discovery. The hooks capture this, so the node must not outlive
  // NodeSide.
  std::unique_ptr<signet::NodeReceiver> makeNode() {
    signet::NodeConfig config;
    config.tuid = kNode;
    config.manufacturerCode = 0x7FF0;
    config.productVariantId = 1;
    config.scope = "local";
    signet::NodeRootData root;
    root.roles = 0x04;
    root.deviceLabel = "Rack C";
    root.modelDescription = "Rack";
    root.softwareVersion = {3, "3.0"};
    root.network.present = true;
    root.network.ipv4Address = kNodeIp.value();
    root.network.ipv4Netmask = 0xFFFFFF00;
    signet::NodeEndpointData data;
    data.endpoint = 1;
    data.label = "Out C";
    data.universe = 3;
    data.capabilities = 0x0F;
    data.direction = 0x05;
    data.rdmQueue = {4, 2};
    auto node = std::make_unique<signet::NodeReceiver>(config, root, data);
    signet::NodeReceiver::Hooks& hooks = node->hooks();
    // Accepts each configuration change, which lets the label SET succeed.
    hooks.configuration = [](const signet::NodeConfig&, const signet::NodeRootData&,
                             const signet::NodeEndpointData&) { return true; };
    // The node moves to its new static address: it answers from there from now on.
    hooks.network = [this](const signet::NodeNetworkBlock& network) {
      const IPv4 address(network.ipv4Address);
      // A request for the original address succeeds without touching the interface.
      if (address == kNodeIp) return true;
      // Adding before deleting means the interface is at no point without an address. The new
      // address lies in the same /24 and is therefore a secondary of the old one, which is why the
      // test turns on promote_secondaries.
      ns_.ip({"addr", "add", StringFunctions::ipv4ToString(address) + "/24", "dev", "sn0"});
      ns_.ip({"addr", "del", "10.78.0.2/24", "dev", "sn0"});
      return true;
    };
    hooks.rdmHandler = [this](signet::ByteView command, uint16_t) {
      // Byte 15 of an RDM frame is its transaction number, so a frame needs at least 16 bytes to
      // have one.
      if (command.size() > 15) {
        std::lock_guard lock(mutex_);
        transactions_.push_back(command[15]);
      }
      return answer(command);
    };
    // Lists the same single responder whatever endpoint is asked for.
    hooks.tableProvider = [](uint16_t, bool) {
      return std::vector<signet::RdmUidBytes>{
          ovcontroller::signet_support::rdmUidWireBytes(kResponder)};
    };
    return node;
  }

  mx::test::NetworkNamespace& ns_;
  std::unique_ptr<BoostUdpSocket> socket_;
  std::unique_ptr<signet::Dispatcher> dispatcher_;
  std::unique_ptr<signet::NodeService> service_;
  std::mutex mutex_;
  std::vector<uint8_t> transactions_;
  std::atomic<bool> stop_{false};
  std::thread ticking_;
};

// Takes the result of one SET, which may come on another thread. The function captures this, so
// the object has to live until the SET is over. All fields are written under one lock, so once
// done() returns true the success flag and the text are complete.
struct Completion {
  std::mutex mutex;
  bool called = false;
  bool success = false;
  std::string text;

  ovcontroller::signet_support::ControllerSupport::SetCompletion function() {
    return [this](bool ok, const std::string& message) {
      std::lock_guard lock(mutex);
      called = true;
      success = ok;
      text = message;
    };
  }
  bool done() {
    std::lock_guard lock(mutex);
    return called;
  }
};

TEST(SignetSupportLiveTest, SetsAreConfirmedAndRdmAnswersReachTheController) {
  MX_SKIP_WITHOUT_NETNS();
  mx::test::NetnsTestbed bed;
  mx::test::NetworkNamespace& ours = bed.addNamespace("sc");
  mx::test::NetworkNamespace& nodes = bed.addNamespace("sn");
  bed.addVethPair(ours, "sc0", nodes, "sn0");
  ours.addAddress("sc0", "10.78.0.1/24");
  nodes.addAddress("sn0", "10.78.0.2/24");
  // Discovery uses multicast, and a new namespace has no default route to carry it, so each side
  // gets a route for the multicast range.
  ours.ip({"route", "add", "224.0.0.0/4", "dev", "sc0"});
  nodes.ip({"route", "add", "224.0.0.0/4", "dev", "sn0"});
  // The new address survives the old one's removal.
  nodes.execChecked({"sysctl", "-w", "net.ipv4.conf.sn0.promote_secondaries=1"});
  NodeSide node(nodes);

  fakes::FakeLinkManager links;
  links.addLink("sc0", kOurIp, IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  // The platform holds plain pointers to the time and the factory, so both are declared before the
  // controller and outlive it.
  OVControllerPlatform platform;
  platform.timeInterface = &time;
  platform.udpFactory = &factory;
  platform.socketMode = 0;
  platform.tolvexHttpClientFactory = noHttpClients;
  platform.signetSupport = [] {
    return ovcontroller::signet_support::makeSignetControllerSupport();
  };
  controller_test::LiveController controller(ours, platform, [](OVController& made) {
    SignetSettings settings;
    settings.managerTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x42};
    settings.managerSessionId = 1;
    settings.manufacturerCode = 0x7FF0;
    settings.scope = "local";
    settings.keySets.push_back(signet::test::derivedKeySet(kSeed, "studio"));
    made.signetSupport()->applySettings(settings);
  });
  ovcontroller::signet_support::ControllerSupport& support = *controller->signetSupport();
  UnifiedDeviceManager& unified = controller->unifiedDevices();
  // Gives "-" while no Sig-Net device is known at the address, "" while it lacks port 1, and
  // otherwise the port's label. The lambda returns a string by value, so the name is copied while
  // the lock still protects the device.
  auto portName = [&](IPv4 at) {
    return unified.withLock([&]() -> std::string {
      UnifiedDevice* device = unified.findByIp(at);
      if (!device || !device->hasProtocol(Protocol::SIGNET)) return "-";
      const UnifiedDevice::PortInformation* port = device->getPort(1);
      return port ? port->getName() : "";
    });
  };
  ASSERT_TRUE(waitUntil([&] { return portName(kNodeIp) == "Out C"; }, 20s))
      << "the node was not discovered";

  // The endpoint label.
  ovcontroller::signet_support::SignetSetRequest label;
  label.tuid = kNode;
  label.endpoint = 1;
  label.tlvs.push_back({0x0902, {0x00, 'S', 't', 'a', 'g', 'e', ' ', 'L'}});  // texts lead with 0
  Completion labelled;
  // Sends reconcile the socket's bindings, so they run in our namespace.
  ASSERT_TRUE(ours.run([&] { return support.submitSet(label, labelled.function()); }));
  ASSERT_TRUE(waitUntil([&] { return labelled.done(); }, 15s));
  EXPECT_TRUE(labelled.success) << labelled.text;
  EXPECT_EQ(labelled.text, "Sig-Net SET confirmed");
  // The confirmation and the unified device are updated apart from each other, so the label gets a
  // wait of its own.
  EXPECT_TRUE(waitUntil([&] { return portName(kNodeIp) == "Stage L"; }, 10s)) << portName(kNodeIp);

  // The RDM responder behind the endpoint: its table came with discovery.
  OVControllerRdmDeviceInfoManager& rdm = controller->rdmDevices();
  ASSERT_TRUE(waitUntil(
      [&] { return rdm.withLock([&] { return rdm.getRemoteDevice(kResponder) != nullptr; }); },
      15s));
  const std::vector<uint8_t> get = deviceInfoGet(rdm.localUid());
  // sendRdmNow does not queue: false means the request could not go out at that moment. The call
  // is repeated until it is taken once.
  ASSERT_TRUE(waitUntil(
      [&] { return ours.run([&] { return support.sendRdmNow(kResponder, get, 0x77); }); }, 5s));
  // Looks for the test's own GET at the responder. The table entry checked next could also be
  // filled by an answer to another request, so it would not prove this by itself.
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::vector<uint8_t> seen = node.transactions();
        return std::find(seen.begin(), seen.end(), kOurTransaction) != seen.end();
      },
      5s));
  EXPECT_TRUE(waitUntil(
      [&] {
        // The device pointer is looked up and read under one lock, as the table may change between
        // two calls.
        return rdm.withLock([&] {
          const RdmDevice* device = rdm.getRemoteDevice(kResponder);
          return device && device->deviceModelId == 0x1234 && device->dmxFootprint == 12 &&
                 device->dmxStartAddress == 7;
        });
      },
      5s))
      << "the DEVICE_INFO answer did not reach the RDM device table";

  // A static address: confirmed, then the node answers at its new address.
  ovcontroller::signet_support::SignetSetRequest moved;
  moved.tuid = kNode;
  // The network values go to endpoint 0, unlike the label, which belongs to endpoint 1.
  moved.endpoint = 0;
  moved.tlvs = {{0x0502, {0x00}},
                {0x0503, {10, 78, 0, 9}},
                {0x0504, {255, 255, 255, 0}},
                {0x0505, {10, 78, 0, 1}}};
  Completion addressed;
  ASSERT_TRUE(ours.run([&] { return support.submitSet(moved, addressed.function()); }));
  ASSERT_TRUE(waitUntil([&] { return addressed.done(); }, 15s));
  EXPECT_TRUE(addressed.success) << addressed.text;
  // This text differs from the label's: the SET is confirmed, but the new address is still being
  // checked, so finding the node there needs the wait below.
  EXPECT_EQ(addressed.text, "Sig-Net SET confirmed and IPv4 verification started");
  // The changed label shows that the same node was found again; its starting label was "Out C".
  EXPECT_TRUE(waitUntil([&] { return portName(kMovedIp) == "Stage L"; }, 15s))
      << "the node was not found at " << StringFunctions::ipv4ToString(kMovedIp);
}

}  // namespace
