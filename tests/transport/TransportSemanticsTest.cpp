// The callback contract every transport of this library keeps, run alike over loopback TCP,
// local sockets and the in-process transport.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "TransportHarness.h"
#include "TransportTestSupport.h"
#include "qortransport/Transport.h"

namespace qortest {
namespace {

using qortransport::Server;
using qortransport::Session;
using qortransport::TransportError;

// Answers each message with a block attached to the received buffer's own data and size, so no
// bytes are copied here. The result of Send becomes the callback's result.
qortransport::MessageReceivedCallback Echo() {
  return [](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer& buffer) {
    auto block = qorcore::allocator::RecycledMemory::Create(0);
    block->AttachToExternalBuffer(buffer, buffer->data(), buffer->size());
    return session->Send(block, {});
  };
}

// Every test gets a fresh harness and a started server for its kind, and opens clients itself
// through Connect. Listeners are registered in the test bodies, since their timing is often what
// is being tested.
class TransportSemanticsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    mHarness = std::make_unique<Harness>(GetParam());
    mServer = mHarness->StartServer();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use mServer
    // without checking it.
    ASSERT_TRUE(mServer);
  }
  std::shared_ptr<Session> Connect() {
    auto session = mHarness->Connect();
    // ASSERT_TRUE cannot be used in a function that returns a value, so this only records the
    // failure. Callers repeat the check with ASSERT_TRUE before they use the session.
    EXPECT_TRUE(session);
    return session;
  }

  // Members are destroyed in reverse order, so the server handle is released before the harness
  // and its transports.
  std::unique_ptr<Harness> mHarness;
  std::shared_ptr<Server> mServer;
};

// Sends bodies of many sizes without waiting for replies, then compares the echoes by position, so
// a lost, merged or reordered message shows up as a mismatch. Size 0 occurs twice, because an
// empty body must still arrive as a message.
TEST_P(TransportSemanticsTest, EchoCarriesExactBytesInOrderWithParserPadding) {
  mServer->RegisterMessageReceivedCallback(Echo());
  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder recorder;
  client->RegisterMessageReceivedCallback(recorder.OnMessage());
  // Around the read buffer's size, where a body stops fitting it, and one far above; around the
  // lengths where a WebSocket frame header changes form (125/126, 65535/65536) and where a
  // server's payload stops being copied into its write (2048).
  const std::size_t sizes[] = {0, 1, 100, 125, 126, 2047, 2048, 65531, 65532, 65533, 65535, 65536, 70000, 0,
                               16u << 20, 3};
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string body(sizes[i], '\0');
    // Adding the message index makes neighbouring bodies differ even where their lengths are
    // close. For message 3, byte 2 is (2 * 131 + 3) & 0xFF = 265 & 0xFF = 9. As 131 is odd, the
    // pattern repeats only after 256 bytes, so a shifted body is noticed.
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 131 + i) & 0xFF);
    sent.push_back(body);
    ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block(body), {}));
  }
  // The limit is generous because one of the bodies is 16 MiB and crosses the transport twice.
  ASSERT_TRUE(recorder.WaitCount(sent.size(), 20s));
  const auto received = recorder.Messages();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i) + " of " + std::to_string(sent[i].size()) + " bytes");
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole bodies, which EXPECT_EQ
    // would do.
    EXPECT_TRUE(received[i] == sent[i]);
  }
  EXPECT_EQ(0, recorder.ShortCapacity());
}

// Four threads share one session and send 300 messages each. How the threads interleave is left
// open; only the order within each thread is checked.
TEST_P(TransportSemanticsTest, ConcurrentSendersKeepEachSendersOrder) {
  Recorder recorder;
  mServer->RegisterMessageReceivedCallback(recorder.OnMessage());
  auto client = Connect();
  ASSERT_TRUE(client);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Failures are counted here and checked after the join, so the worker threads need no
        // assertions of their own.
        if (client->Send(Block(std::to_string(t) + ":" + std::to_string(i)), {}) != 0) ++failures;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_TRUE(recorder.WaitCount(kThreads * kPerThread));
  // Holds the index expected next from each sender; operator[] starts a new one at 0. The body
  // "2:17" means sender 2, message 17, after which 18 is expected.
  std::map<int, int> next;
  for (const auto& m : recorder.Messages()) {
    const int t = std::stoi(m.substr(0, m.find(':')));
    const int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(next[t], i) << "sender " << t;
    // Continuing from the index that actually came means a single gap is reported once and not
    // again for each later message.
    next[t] = i + 1;
  }
}

// Checks that sessions stay apart under load: each has its own id and gets back only its own
// messages, in order.
TEST_P(TransportSemanticsTest, TwoHundredSessionsExchangeInParallel) {
  mServer->RegisterMessageReceivedCallback(Echo());
  constexpr int kSessions = 200;
  constexpr int kMessages = 5;
  std::vector<std::shared_ptr<Session>> clients;
  // Held by pointer so that each Recorder keeps its address while the vector grows, as its
  // callback is already registered by then.
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::set<std::uint64_t> ids;
  for (int i = 0; i < kSessions; ++i) {
    auto client = Connect();
    ASSERT_TRUE(client);
    recorders.push_back(std::make_unique<Recorder>());
    client->RegisterMessageReceivedCallback(recorders.back()->OnMessage());
    ids.insert(client->GetSessionID());
    clients.push_back(client);
  }
  EXPECT_EQ(static_cast<std::size_t>(kSessions), ids.size());
  for (int m = 0; m < kMessages; ++m) {
    // The message index is the outer loop, so every session has traffic before any sends its
    // second message. Session 17's message 3 is "17/3", which would expose an echo delivered to
    // the wrong client.
    for (int i = 0; i < kSessions; ++i) clients[i]->Send(Block(std::to_string(i) + "/" + std::to_string(m)), {});
  }
  for (int i = 0; i < kSessions; ++i) {
    // A fatal check, because the loop below indexes got up to kMessages.
    ASSERT_TRUE(recorders[i]->WaitCount(kMessages)) << "session " << i;
    const auto got = recorders[i]->Messages();
    for (int m = 0; m < kMessages; ++m) EXPECT_EQ(std::to_string(i) + "/" + std::to_string(m), got[m]);
  }
}

// Messages that arrive while nobody listens must be kept and handed in order to the first
// listener, at the client as well as at the server.
TEST_P(TransportSemanticsTest, MessagesWaitForTheFirstListenerOnBothSides) {
  // The server pushes from its session-started callback before the client listens; the client
  // sends before the server listens.
  std::atomic<int> started{0};
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>& session) {
    ++started;
    session->Send(Block("hello"), {});
    session->Send(Block("again"), {});
    return qortransport::TransportError_kSuccess;
  });
  auto client = Connect();
  ASSERT_TRUE(client);
  client->Send(Block("one"), {});
  client->Send(Block("two"), {});
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
  // The counter rises before the two pushes, so the wait above does not show that they were sent.
  // The pause gives the messages of both directions time to arrive while there is still no
  // listener.
  std::this_thread::sleep_for(50ms);

  Recorder atClient;
  client->RegisterMessageReceivedCallback(atClient.OnMessage());
  ASSERT_TRUE(atClient.WaitCount(2));
  EXPECT_EQ((std::vector<std::string>{"hello", "again"}), atClient.Messages());

  Recorder atServer;
  // Registered on the server long after the session began, yet it must still receive what that
  // session's client sent earlier.
  mServer->RegisterMessageReceivedCallback(atServer.OnMessage());
  ASSERT_TRUE(atServer.WaitCount(2));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), atServer.Messages());
}

// The first session-started callback refuses, so the second must not run and the client's message
// must not be delivered. Both sides still get their closed callback.
TEST_P(TransportSemanticsTest, RefusedSessionDeliversNothingAndStillCloses) {
  Recorder atServer;
  mServer->RegisterSessionStartedCallback([](const std::shared_ptr<Session>& session) {
    session->Send(Block("bye"), {});  // a push before refusing still reaches the client
    return qortransport::TransportError_kSessionRefused;
  });
  std::atomic<int> laterListener{0};
  // Callbacks registered on the same event run in order of registration here, and the refusal ends
  // the sequence. The counter must therefore stay at 0.
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>&) {
    ++laterListener;
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterMessageReceivedCallback(atServer.OnMessage());
  mServer->RegisterSessionClosedCallback(atServer.OnClosed());

  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder atClient;
  // The refusal may already have closed the session by now. The test relies on "bye" and the
  // closed event being kept for listeners that register late.
  client->RegisterMessageReceivedCallback(atClient.OnMessage());
  client->RegisterSessionClosedCallback(atClient.OnClosed());
  // The result is not checked, since the session may or may not be closed already when this runs.
  client->Send(Block("ignored"), {});
  ASSERT_TRUE(atClient.WaitClosed());
  EXPECT_EQ(std::vector<std::string>{"bye"}, atClient.Messages());
  ASSERT_TRUE(atServer.WaitClosed());
  // Gives a wrongly delivered message or a second closed callback time to show before the counts
  // are checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, atServer.Count());
  EXPECT_EQ(1, atServer.Closed());
  EXPECT_EQ(0, laterListener.load());
  EXPECT_TRUE(client->IsDisconnected());
}

// Queues about 3.9 MB (60 bodies of 64 KiB plus their number) and closes at once, so much of it is
// likely still unsent. Close must deliver all of it, yet refuse anything sent afterwards.
TEST_P(TransportSemanticsTest, CloseFlushesWhatIsQueuedThenRefusesSends) {
  Recorder atServer;
  mServer->RegisterMessageReceivedCallback(atServer.OnMessage());
  mServer->RegisterSessionClosedCallback(atServer.OnClosed());
  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder atClient;
  client->RegisterSessionClosedCallback(atClient.OnClosed());
  constexpr int kMessages = 60;
  const std::string body(64 * 1024, 'q');
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(qortransport::TransportError_kSuccess, client->Send(Block(std::to_string(i) + body), {}));
  }
  client->Close();
  // The session counts as disconnected as soon as Close returns, even if queued data is still on
  // its way.
  EXPECT_TRUE(client->IsDisconnected());
  EXPECT_EQ(qortransport::TransportError_kDisconnected, client->Send(Block("late"), {}));
  ASSERT_TRUE(atServer.WaitClosed());
  ASSERT_TRUE(atClient.WaitClosed());
  const auto got = atServer.Messages();
  ASSERT_EQ(static_cast<std::size_t>(kMessages), got.size());
  // The number in front of the body shows the position, so this checks order as well as content.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(std::to_string(i) + body, got[i]);
  // Closed callbacks run after the last message, with the session already disconnected.
  EXPECT_EQ(std::vector<std::size_t>{kMessages}, atServer.MessagesAtClose());
  EXPECT_TRUE(atServer.ClosedSawDisconnected());
  EXPECT_EQ(1, atClient.Closed());
}

// The server sends and closes from inside its own message callback. The reply must reach the
// client before the closed callback does, and the client's session must then refuse sends.
TEST_P(TransportSemanticsTest, CloseFromTheServerReachesTheClient) {
  mServer->RegisterMessageReceivedCallback([](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer&) {
    session->Send(Block("last words"), {});
    session->Close();
    return qortransport::TransportError_kSuccess;
  });
  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder atClient;
  client->RegisterMessageReceivedCallback(atClient.OnMessage());
  client->RegisterSessionClosedCallback(atClient.OnClosed());
  client->Send(Block("close please"), {});
  ASSERT_TRUE(atClient.WaitClosed());
  EXPECT_EQ(std::vector<std::string>{"last words"}, atClient.Messages());
  EXPECT_TRUE(client->IsDisconnected());
  EXPECT_EQ(qortransport::TransportError_kDisconnected, client->Send(Block("x"), {}));
  // A closed callback registered after the close still runs, once.
  Recorder late;
  client->RegisterSessionClosedCallback(late.OnClosed());
  ASSERT_TRUE(late.WaitClosed());
  // Leaves time for a wrong second call. Registering the late callback must not run the earlier
  // one again either, which the count of atClient checks.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(1, late.Closed());
  EXPECT_EQ(1, atClient.Closed());
}

// Three callbacks listen on one client session: one records everything, one unregisters itself on
// its first message and one is slow. The test needs the server's end of the session to push
// messages at chosen moments.
TEST_P(TransportSemanticsTest, CallbackMayUnregisterItselfAndUnregisterWaitsForARunningCall) {
  std::shared_ptr<Session> serverSide;
  std::mutex serverMutex;
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>& s) {
    // The callback may run on a transport thread, so serverSide is written and read under this
    // mutex.
    std::lock_guard<std::mutex> lock(serverMutex);
    serverSide = s;
    return qortransport::TransportError_kSuccess;
  });
  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder all;
  client->RegisterMessageReceivedCallback(all.OnMessage());
  std::atomic<int> selfCalls{0};
  auto selfId = std::make_shared<qorcore::utility::Guid>();
  std::mutex idMutex;
  {
    // The callback needs its own id, which exists only once registration returns. Holding the lock
    // across the registration makes a callback that runs early wait until the id is stored.
    std::lock_guard<std::mutex> lock(idMutex);
    *selfId = client->RegisterMessageReceivedCallback(
        [&, selfId](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer&) {
          ++selfCalls;
          qorcore::utility::Guid id;
          {
            // The id is copied out so that the lock is no longer held during UnregisterCallback.
            std::lock_guard<std::mutex> lock(idMutex);
            id = *selfId;
          }
          session->UnregisterCallback(id);
          return qortransport::TransportError_kSuccess;
        });
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  const auto slowId = client->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>&,
                                                                  const qorcore::ByteBuffer& b) {
    // inside is set before the sleep and finished after it, so the test can tell a running call
    // from a completed one.
    if (Text(b) == "slow") {
      inside = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
    }
    return qortransport::TransportError_kSuccess;
  });

  // Connect may return before the server's started callback has run, so the pointer has to be
  // waited for.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(serverMutex);
    return serverSide != nullptr;
  }));
  std::shared_ptr<Session> pusher;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    pusher = serverSide;
  }
  pusher->Send(Block("first"), {});
  pusher->Send(Block("slow"), {});
  // Makes sure that the slow callback is really running, as otherwise unregistering it would have
  // nothing to wait for.
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  client->UnregisterCallback(slowId);
  EXPECT_TRUE(finished.load()) << "UnregisterCallback returned while the callback still ran";
  // Shows that the session and the remaining callback still work after the other two are gone. The
  // self-unregistering one must have seen only "first".
  pusher->Send(Block("third"), {});
  ASSERT_TRUE(all.WaitCount(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(1, selfCalls.load());
  EXPECT_EQ((std::vector<std::string>{"first", "slow", "third"}), all.Messages());
}

// One message makes the handler return an error and the next makes it throw. The third must still
// be handled and answered, with the session left open.
TEST_P(TransportSemanticsTest, MessageCallbackErrorIsNoReasonToClose) {
  std::atomic<int> calls{0};
  mServer->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer& b) {
    // Counted first, so the failing calls are included. Only "good" is answered and its count
    // rises before the reply goes out, so once the client has the reply the total is already 3.
    ++calls;
    if (Text(b) == "bad") return qortransport::TransportError_kBufferRejected;
    if (Text(b) == "throw") throw std::runtime_error("handler failure");
    session->Send(Block("ok"), {});
    return qortransport::TransportError_kSuccess;
  });
  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder atClient;
  client->RegisterMessageReceivedCallback(atClient.OnMessage());
  client->Send(Block("bad"), {});
  client->Send(Block("throw"), {});
  client->Send(Block("good"), {});
  ASSERT_TRUE(atClient.WaitCount(1));
  EXPECT_EQ(3, calls.load());
  EXPECT_FALSE(client->IsDisconnected());
}

// Stops the server while eight clients are sending and checks that each session closes exactly
// once, that no message callback runs after Stop and that no new client gets in.
TEST_P(TransportSemanticsTest, StopDuringTrafficClosesEverySessionOnce) {
  std::atomic<int> started{0};
  std::atomic<int> closed{0};
  std::atomic<int> received{0};
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>&) {
    ++started;
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterSessionClosedCallback([&](const std::shared_ptr<Session>&) {
    ++closed;
    return qortransport::TransportError_kSuccess;
  });
  mServer->RegisterMessageReceivedCallback([&](const std::shared_ptr<Session>& session, const qorcore::ByteBuffer& b) {
    ++received;
    auto block = qorcore::allocator::RecycledMemory::Create(0);
    block->AttachToExternalBuffer(b, b->data(), b->size());
    session->Send(block, {});
    return qortransport::TransportError_kSuccess;
  });
  constexpr int kClients = 8;
  std::vector<std::shared_ptr<Session>> clients;
  std::vector<std::unique_ptr<Recorder>> recorders;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back());
    recorders.push_back(std::make_unique<Recorder>());
    clients.back()->RegisterSessionClosedCallback(recorders.back()->OnClosed());
  }
  std::atomic<bool> stopSending{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // The deadline ends the loop even if neither the flag nor a disconnect does. Other send
      // errors do not end it.
      while (!stopSending && std::chrono::steady_clock::now() < deadline) {
        if (clients[i]->Send(Block(std::string(512, 'x')), {}) == qortransport::TransportError_kDisconnected) break;
        std::this_thread::yield();
      }
    });
  }
  // Waits until every session has started and over 200 messages have been handled, so that Stop
  // falls into live traffic with all the sessions present.
  ASSERT_TRUE(WaitUntil([&] { return received.load() > 200 && started.load() == kClients; }));
  mServer->Stop();
  // Stop waited for every closed callback of the sessions it closed.
  EXPECT_EQ(started.load(), closed.load());
  // Taken right after Stop and compared once the senders have finished. A difference would mean
  // that a message callback ran after Stop had returned.
  const int receivedAtStop = received.load();
  // The clients learn of the close through their own transport, so it is waited for here and not
  // expected at once.
  for (auto& r : recorders) EXPECT_TRUE(r->WaitClosed());
  stopSending = true;
  for (auto& s : senders) s.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(receivedAtStop, received.load());
  EXPECT_EQ(kClients, closed.load());
  // Goes to the harness directly, because the fixture's Connect records a failure for a null
  // session, which is the expected result here.
  EXPECT_FALSE(mHarness->Connect()) << "a stopped server accepted a client";
}

// Destroys the server's transport while the test still holds a session and the server handle.
// Neither may keep the transport alive, and the session must stay usable enough to report that it
// is disconnected.
TEST_P(TransportSemanticsTest, TransportDestroyedWhileSessionsLive) {
  Recorder atServer;
  mServer->RegisterSessionClosedCallback(atServer.OnClosed());
  std::shared_ptr<Session> serverSide;
  std::mutex m;
  mServer->RegisterSessionStartedCallback([&](const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(m);
    serverSide = s;
    return qortransport::TransportError_kSuccess;
  });
  auto client = Connect();
  ASSERT_TRUE(client);
  Recorder atClient;
  client->RegisterSessionClosedCallback(atClient.OnClosed());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return serverSide != nullptr;
  }));
  // The returned shared_ptr is a temporary and only the weak_ptr is kept. If it was the last
  // owner, the transport is destroyed by the end of this statement, which is why the checks below
  // do not wait.
  std::weak_ptr<qortransport::Transporter> weak = mHarness->TakeServerTransport();
  if (GetParam() == Kind::kInProcess) {
    // One transport carries both ends here; it is gone, so both sides are closed.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(1, atClient.Closed());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(1, atServer.Closed()) << "closed callbacks run before the transport's destruction returns";
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(serverSide->IsDisconnected());
  EXPECT_EQ(qortransport::TransportError_kDisconnected, serverSide->Send(Block("x"), {}));
  EXPECT_FALSE(serverSide->GetTransporter());
  // Waited for because, with sockets, the client has its own transport and notices the loss a
  // little later.
  EXPECT_TRUE(atClient.WaitClosed());
  // The server handle is released last, after its transport has gone.
  mServer.reset();
}

// Reads keep the storage of their callback snapshots between bursts, never the callbacks: one
// unregistered after its messages is let go without another message arriving.
TEST_P(TransportSemanticsTest, UnregisteredMessageCallbacksAreReleasedWithoutFurtherTraffic) {
  // Each token is captured by value in one callback, so it lives as long as some copy of that
  // callback does. The weak pointers then show when the last copy is gone.
  auto serverToken = std::make_shared<int>(0);
  auto clientToken = std::make_shared<int>(0);
  const std::weak_ptr<int> serverWeak = serverToken;
  const std::weak_ptr<int> clientWeak = clientToken;
  std::atomic<int> atServer{0};
  std::atomic<int> atClient{0};
  const auto serverId = mServer->RegisterMessageReceivedCallback(
      [serverToken, &atServer](const std::shared_ptr<Session>& s, const qorcore::ByteBuffer&) {
        s->Send(Block("back"), {});
        ++atServer;
        return qortransport::TransportError_kSuccess;
      });
  auto client = Connect();
  ASSERT_TRUE(client);
  const auto clientId = client->RegisterMessageReceivedCallback(
      [clientToken, &atClient](const std::shared_ptr<Session>&, const qorcore::ByteBuffer&) {
        ++atClient;
        return qortransport::TransportError_kSuccess;
      });
  // Drops the test's own references, leaving the callbacks as the only owners of the tokens.
  serverToken.reset();
  clientToken.reset();
  for (int i = 0; i < 3; ++i) client->Send(Block("there"), {});
  ASSERT_TRUE(WaitUntil([&] { return atClient.load() == 3; }));
  mServer->UnregisterCallback(serverId);
  client->UnregisterCallback(clientId);
  // Nothing is sent after the unregistering, so a callback kept until the next read would hold its
  // token and let this time out.
  EXPECT_TRUE(WaitUntil([&] { return serverWeak.expired() && clientWeak.expired(); }, 2s));
  // The server counts after sending its reply, so the client may have seen three replies while the
  // third call was still finishing. Unregistering waits for a running call, so the count is
  // settled by now.
  EXPECT_EQ(3, atServer.load());
}

// The last reference to the server's transport is given up inside one of its own message
// callbacks. Its destruction then starts on a thread the transport itself runs, and must neither
// hang nor leave the client open.
TEST_P(TransportSemanticsTest, LastReferenceDroppedOnATransportThread) {
  auto client = Connect();
  ASSERT_TRUE(client);
  // The pointer sits in a shared slot because the callback has to take it over from the test.
  // Capturing it directly would keep a reference for as long as the callback is stored.
  auto slot = std::make_shared<std::shared_ptr<qortransport::Transporter>>(mHarness->TakeServerTransport());
  std::weak_ptr<qortransport::Transporter> weak = *slot;
  auto slotMutex = std::make_shared<std::mutex>();
  std::atomic<bool> gaveUp{false};
  mServer->RegisterMessageReceivedCallback(
      [slot, slotMutex, &gaveUp](const std::shared_ptr<Session>&, const qorcore::ByteBuffer&) {
        std::shared_ptr<qortransport::Transporter> last;
        {
          std::lock_guard<std::mutex> lock(*slotMutex);
          // Moved out under the lock but released only when the callback returns, so the transport
          // is not destroyed while slotMutex is held.
          last = std::move(*slot);
        }
        gaveUp = last != nullptr;
        return qortransport::TransportError_kSuccess;  // `last` goes here, on the I/O thread
      });
  Recorder atClient;
  client->RegisterSessionClosedCallback(atClient.OnClosed());
  client->Send(Block("take it"), {});
  ASSERT_TRUE(WaitUntil([&] { return gaveUp.load(); }));
  EXPECT_TRUE(atClient.WaitClosed());
  // gaveUp is set while the callback still holds the reference, so the end of the transport needs
  // a wait of its own.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  mServer.reset();
}

// Each completion must report success, and the server must really have received the ten messages.
TEST_P(TransportSemanticsTest, SendCompletionsReportTheOutcome) {
  Recorder atServer;
  mServer->RegisterMessageReceivedCallback(atServer.OnMessage());
  auto client = Connect();
  ASSERT_TRUE(client);
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 10; ++i) {
    client->Send(Block("m" + std::to_string(i)), [&](qortransport::TransportError e) {
      if (e == qortransport::TransportError_kSuccess) ++succeeded;
    });
  }
  // Also keeps succeeded in scope until the completions, which refer to it, have run.
  EXPECT_TRUE(WaitUntil([&] { return succeeded.load() == 10; }));
  EXPECT_TRUE(atServer.WaitCount(10));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, TransportSemanticsTest,
                         ::testing::Values(Kind::kTcp, Kind::kLocal, Kind::kInProcess, Kind::kTls, Kind::kWebSocket,
                                           Kind::kWebSocketTls),
                         [](const auto& info) { return KindName(info.param); });

}  // namespace
}  // namespace qortest
