// The "Channels, draining and health" example of docs/guide.md, compiled and run as it stands there
// (the text between the markers must match the guide's; docs.guide_channels checks that).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qormarshal/Responder.h"

// guide-channels-begin
#include <cstdio>

#include "qormarshal/Health.h"
#include "qormarshal/RPCChannel.h"
#include "qormarshal/RPCServer.h"

// A client of every replica of a service. Requests go to the ready replicas, the less loaded of
// two at a time; with none ready they wait (until their deadline) instead of failing with -10006;
// a count is safe to ask twice, so one whose connection broke is asked again elsewhere.
std::unique_ptr<qormarshal::RPCChannel> OpenInventory(const std::shared_ptr<qortransport::SocketTransport>& transport,
                                                      const std::vector<std::string>& replicas) {
  qormarshal::ChannelOptions options;
  options.targets = replicas;  // "10.0.0.2:4000", "inventory.internal:4000" (every address), "unix:/run/inv.sock"
  options.policy = qormarshal::BalancePolicy_kLeastPending;
  options.waitForReady = true;
  options.retryableMethods = {"inventory.count"};
  options.useHealthCheck = true;  // follow each replica's qormarshal.health
  auto channel = std::make_unique<qormarshal::RPCChannel>(transport, options, qorcore::UTF16String(u"inventory"));
  channel->SetStateListener([](const qormarshal::EndpointStatus& e, qormarshal::ChannelState previous) {
    std::printf("%s: %s -> %s%s\n", e.address.c_str(), qormarshal::ChannelStateName(previous),
                qormarshal::ChannelStateName(e.state), e.inRotation ? "" : " (out of rotation)");
  });
  return channel;
}

// A replica's side of a restart, on the thread that got SIGTERM: stop accepting, tell every client
// to go elsewhere, answer what was received, close each session once it is idle.
void Retire(qormarshal::RPCServer& server) {
  if (!server.Drain(std::chrono::seconds(10))) {
    std::printf("some sessions were still busy after 10 s and were closed\n");
  }
}
// guide-channels-end

namespace {

using namespace std::chrono_literals;
using JSONValue = qorcore::serialization::JSONValue;

struct Replica {
  std::shared_ptr<qortransport::Server> listener;
  std::unique_ptr<qormarshal::RPCServer> rpc;
  std::string target;
};

TEST(GuideChannel, TheInventoryChannelOutlivesAReplicaThatRetires) {
  auto transport = qortransport::SocketTransport::Create(2);
  qortest::ScopedHandler count("inventory.count",
                               qortest::LambdaHandler::Request(0, [](qormarshal::Responder& r, const auto&) {
                                 r.SendGeneralResult(qortest::Int(7));
                               }));
  qormarshal::RegisterHealthHandler();
  std::vector<Replica> replicas(2);
  for (auto& r : replicas) {
    r.listener = transport->ServerStart(0, true);
    ASSERT_TRUE(r.listener);
    r.rpc = std::make_unique<qormarshal::RPCServer>(r.listener, qortest::Utf16("replica"));
    r.target = "127.0.0.1:" + std::to_string(r.listener->GetPort());
  }
  auto channel = OpenInventory(transport, {replicas[0].target, replicas[1].target});
  ASSERT_TRUE(channel->WaitForReady(10s));

  std::atomic<int> answered{0}, failed{0};
  auto ask = [&] {
    channel->SendRequest(
        qortest::Call("inventory.count"), [&](const JSONValue&, std::int64_t) { ++answered; },
        [&](int, const qorcore::UTF16String&, std::int64_t) { ++failed; }, 5s);
  };
  for (int i = 0; i < 20; ++i) ask();
  ASSERT_TRUE(qortest::WaitFor([&] { return answered + failed == 20; }));

  // One replica retires while requests keep coming: none of them fails.
  std::thread retiring([&] { Retire(*replicas[0].rpc); });
  for (int i = 0; i < 200; ++i) {
    ask();
    std::this_thread::sleep_for(1ms);
  }
  retiring.join();
  ASSERT_TRUE(qortest::WaitFor([&] { return answered + failed == 220; }));
  EXPECT_EQ(0, failed.load());
  const auto endpoints = channel->GetEndpoints();
  ASSERT_EQ(2u, endpoints.size());
  EXPECT_FALSE(endpoints[0].inRotation);
  EXPECT_TRUE(endpoints[1].inRotation);
  EXPECT_GT(endpoints[1].sent, 100u);
  channel.reset();
  qormarshal::SetHealthStatus(qormarshal::HealthStatus_kServing);
  qormarshal::MessageRegistrar::Instance()->UnRegister(qormarshal::kHealthMethodName);
  for (auto& r : replicas) {
    r.rpc.reset();
    r.listener->Stop();
  }
}

}  // namespace
