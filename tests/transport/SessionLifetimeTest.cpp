// How long a client session lives: as long as the application holds it, the copies its callbacks
// were given included, and not a moment longer, whatever the transport still has under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "TransportHarness.h"
#include "TransportTestSupport.h"

namespace qortest {
namespace {

using qortransport::Session;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class SessionLifetimeTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const bool tls = GetParam() == Kind::kTls || GetParam() == Kind::kWebSocketTls;
    if (tls && TestCertificateDir().empty()) GTEST_SKIP() << "no test certificates";
    mHarness = std::make_unique<Harness>(GetParam());
    mServer = mHarness->StartServer();
    ASSERT_TRUE(mServer);
    mServer->RegisterSessionClosedCallback(mAtServer.OnClosed());
    mServer->RegisterMessageReceivedCallback(mAtServer.OnMessage());
  }

  std::unique_ptr<Harness> mHarness;
  std::shared_ptr<qortransport::Server> mServer;
  Recorder mAtServer;
};

TEST_P(SessionLifetimeTest, DroppingTheLastReferenceClosesTheSessionAndGivesItsDescriptorsBack) {
  // A few first, over every I/O thread, so that what each sets up on first use (its reactor's
  // descriptors) is in the count before.
  constexpr int kWarmUp = 8;
  {
    std::vector<std::shared_ptr<Session>> warmUp;
    for (int i = 0; i < kWarmUp; ++i) warmUp.push_back(mHarness->Connect());
  }
  ASSERT_TRUE(mAtServer.WaitClosed(kWarmUp));
  const std::size_t before = OpenDescriptors();
  constexpr int kClients = 150;
  for (int i = 0; i < kClients; ++i) {
    auto client = mHarness->Connect();
    ASSERT_TRUE(client) << i;
    // Sent and left: the close flushes it first.
    ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block("bye " + std::to_string(i)), {}));
  }
  EXPECT_TRUE(mAtServer.WaitClosed(kWarmUp + kClients)) << mAtServer.Closed() - kWarmUp << " of " << kClients
                                                       << " closed";
  EXPECT_TRUE(mAtServer.WaitCount(kClients));
  // Both ends' descriptors: the server's as its sessions see the end, the clients' as theirs do.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }, 10s))
      << OpenDescriptors() - before << " descriptors more than before";
}

TEST_P(SessionLifetimeTest, ACopyACallbackWasGivenKeepsTheSessionOpen) {
  auto client = mHarness->Connect();
  ASSERT_TRUE(client);
  auto slot = std::make_shared<std::pair<std::mutex, std::shared_ptr<Session>>>();
  client->RegisterMessageReceivedCallback([slot](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer&) {
    std::lock_guard<std::mutex> lock(slot->first);
    slot->second = s;
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer& b) {
    if (Text(b) == "ping") s->Send(Block("pong"), {});
    return qortransport::TransportError_kSuccess;
  });
  ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block("ping"), {}));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(slot->first);
    return slot->second != nullptr;
  }));
  client.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(0, mAtServer.Closed());
  std::shared_ptr<Session> kept;
  {
    std::lock_guard<std::mutex> lock(slot->first);
    kept = std::move(slot->second);
  }
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->IsDisconnected());
  EXPECT_EQ(qortransport::TransportError_kSuccess, kept->Send(Block("still here"), {}));
  EXPECT_TRUE(mAtServer.WaitCount(2));
  kept.reset();
  EXPECT_TRUE(mAtServer.WaitClosed(1));
  EXPECT_EQ((std::vector<std::string>{"ping", "still here"}), mAtServer.Messages());
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SessionLifetimeTest,
                         ::testing::Values(Kind::kTcp, Kind::kLocal, Kind::kTls, Kind::kInProcess, Kind::kWebSocket,
                                           Kind::kWebSocketTls),
                         [](const auto& info) { return KindName(info.param); });

}  // namespace
}  // namespace qortest
