// What only the in-process transport has: connected pairs, servers found by name, and its own
// bound on what one end may queue at the other.
#include "qortransport/InProcessTransport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TransportTestSupport.h"

namespace qortest {
namespace {

using qortransport::InProcessTransport;
using qortransport::Session;

TEST(InProcessTransportTest, PairCarriesBothWaysAndEitherEndClosesBoth) {
  auto transport = InProcessTransport::Create(2);
  auto [a, b] = transport->CreatePair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->GetSessionID(), b->GetSessionID());
  EXPECT_EQ(transport, a->GetTransporter());
  EXPECT_NE(std::string::npos, a->GetSpec().find("inproc"));
  Recorder atA;
  Recorder atB;
  a->RegisterMessageReceivedCallback(atA.OnMessage());
  a->RegisterSessionClosedCallback(atA.OnClosed());
  b->RegisterMessageReceivedCallback(atB.OnMessage());
  b->RegisterSessionClosedCallback(atB.OnClosed());
  ASSERT_EQ(qortransport::TransportError_kSuccess, a->Send(Block("to b"), {}));
  ASSERT_EQ(qortransport::TransportError_kSuccess, b->Send(Block("to a"), {}));
  ASSERT_TRUE(atA.WaitCount(1));
  ASSERT_TRUE(atB.WaitCount(1));
  EXPECT_EQ(std::vector<std::string>{"to b"}, atB.Messages());
  EXPECT_EQ(std::vector<std::string>{"to a"}, atA.Messages());
  EXPECT_EQ(0, atB.ShortCapacity());

  // What a sent before closing still reaches b, before b's close.
  a->Send(Block("last"), {});
  a->Close();
  ASSERT_TRUE(atA.WaitClosed());
  ASSERT_TRUE(atB.WaitClosed());
  EXPECT_EQ((std::vector<std::string>{"to b", "last"}), atB.Messages());
  EXPECT_TRUE(b->IsDisconnected());
  EXPECT_EQ(qortransport::TransportError_kDisconnected, b->Send(Block("x"), {}));
  EXPECT_EQ(qortransport::TransportError_kDisconnected, a->Send(Block("x"), {}));
}

TEST(InProcessTransportTest, ServersAreFoundByNameAndNamesAreFreedByStop) {
  auto transport = InProcessTransport::Create(1);
  EXPECT_FALSE(transport->ClientStart("nobody")) << "no server of that name";
  auto server = transport->ServerStart("svc");
  ASSERT_TRUE(server);
  EXPECT_EQ("inproc listen svc", server->GetSpec());
  EXPECT_FALSE(transport->ServerStart("svc")) << "the name is taken";
  auto client = transport->ClientStart("svc");
  ASSERT_TRUE(client);
  server->Stop();
  EXPECT_TRUE(client->IsDisconnected() || WaitUntil([&] { return client->IsDisconnected(); }));
  EXPECT_FALSE(transport->ClientStart("svc"));
  auto again = transport->ServerStart("svc");
  EXPECT_TRUE(again) << "Stop frees the name";
  // Another transport has names of its own.
  auto other = InProcessTransport::Create(1);
  EXPECT_FALSE(other->ClientStart("svc"));
}

TEST(InProcessTransportTest, LimitsOfSizeAndOfWhatWaitsAtThePeer) {
  ScopedSettings settings{{"QorTransportMaxMessageBytes", "4096"}, {"QorTransportMaxQueuedBytes", "65536"}};
  auto transport = InProcessTransport::Create(1);
  auto [a, b] = transport->CreatePair();
  EXPECT_EQ(4096u, a->GetMaxMessageBytes());
  EXPECT_EQ(qortransport::TransportError_kMessageTooLarge, a->Send(Block(std::string(4097, 'x')), {}));
  EXPECT_FALSE(a->IsDisconnected());
  EXPECT_EQ(qortransport::TransportError_kFailed, a->Send(nullptr, {}));
  // Nobody listens at b: it holds up to its bound, then a's Send fails instead of memory growing.
  qortransport::TransportError last = qortransport::TransportError_kSuccess;
  int sent = 0;
  for (; sent < 100000 && last == qortransport::TransportError_kSuccess; ++sent) {
    last = a->Send(Block(std::string(1000, 'h')), {});
  }
  EXPECT_EQ(qortransport::TransportError_kFailed, last);
  EXPECT_LT(sent, 1000);
  Recorder atB;
  b->RegisterMessageReceivedCallback(atB.OnMessage());
  EXPECT_TRUE(atB.WaitCount(static_cast<std::size_t>(sent - 1)));
  EXPECT_EQ(qortransport::TransportError_kSuccess, a->Send(Block("room again"), {}));
}

TEST(InProcessTransportTest, SendCompletionRunsOnceAccepted) {
  auto transport = InProcessTransport::Create(1);
  auto [a, b] = transport->CreatePair();
  std::atomic<int> completed{0};
  ASSERT_EQ(qortransport::TransportError_kSuccess,
            a->Send(Block("with completion"), [&](qortransport::TransportError e) {
              if (e == qortransport::TransportError_kSuccess) ++completed;
            }));
  EXPECT_TRUE(WaitUntil([&] { return completed.load() == 1; }));
}


// A server's last reference may be dropped on one thread while another starts or stops a server
// of the same name. Run in a child process, so a deadlock fails the test instead of hanging it.
TEST(InProcessTransportTest, StartingAndDroppingServersOfOneNameOnTwoThreadsNeverDeadlocks) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto transport = InProcessTransport::Create(2);
    const auto until = std::chrono::steady_clock::now() + 1s;
    auto loop = [&] {
      for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < until; ++i) {
        auto server = transport->ServerStart("contended");
        server.reset();
      }
    };
    std::thread a(loop);
    std::thread b(loop);
    a.join();
    b.join();
    // The name is still usable afterwards.
    ::_exit(transport->ServerStart("contended") ? 0 : 2);
  }
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "starting and dropping servers deadlocked";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace qortest
