// RPCChannel over real servers on loopback and local sockets: spreading, endpoints that die,
// come late or drain, retries, the waiting queue, backoff, and the end of the channel.
#include "qormarshal/RPCChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qormarshal/Health.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/SocketTransport.h"

namespace {

using namespace std::chrono_literals;
using qormarshal::ChannelOptions;
using qormarshal::ChannelState;
using qormarshal::EndpointStatus;
using qormarshal::RPCChannel;
using qormarshal::RPCServer;
using qortest::LambdaHandler;
using qortest::ScopedHandler;
using qortest::WaitFor;
using JSONValue = qorcore::serialization::JSONValue;
using Params = LambdaHandler::Params;

// A directory of its own for socket files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qorchannel-XXXXXX";
    if (::mkdtemp(name)) mPath = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// The port a session's server listens on, from its spec "tcp A:x -> B:PORT" (0 for others).
long long ServerPort(const std::shared_ptr<qortransport::Session>& session) {
  const std::string spec = session ? session->GetSpec() : std::string();
  const auto colon = spec.rfind(':');
  return colon == std::string::npos ? 0 : std::atoll(spec.c_str() + colon + 1);
}

struct Server {
  std::shared_ptr<qortransport::Server> transportServer;
  std::unique_ptr<RPCServer> rpc;
  std::string target;
  std::uint16_t port = 0;
  void Stop() {
    rpc.reset();
    if (transportServer) transportServer->Stop();
    transportServer.reset();
  }
};

// One outcome per request: which server answered, or the error code.
struct Outcomes {
  std::mutex mutex;
  std::map<std::int64_t, std::vector<long long>> results;  // id -> ports (more than one: a fault)
  std::map<std::int64_t, std::vector<int>> errors;
  std::map<std::int64_t, std::string> messages;
  std::atomic<int> ended{0};
  qormarshal::ResultCallback OnResult() {
    return [this](const JSONValue& v, std::int64_t id) {
      std::lock_guard<std::mutex> lock(mutex);
      results[id].push_back(*std::any_cast<long long>(v.get()));
      ++ended;
    };
  }
  qormarshal::ErrorCallback OnError() {
    return [this](int code, const qorcore::UTF16String& m, std::int64_t id) {
      std::lock_guard<std::mutex> lock(mutex);
      errors[id].push_back(code);
      messages[id] = qortest::Utf8(m);
      ++ended;
    };
  }
  bool EachOnce() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [id, r] : results) {
      if (r.size() + (errors.count(id) ? errors[id].size() : 0) != 1) return false;
    }
    for (const auto& [id, e] : errors) {
      if (e.size() + (results.count(id) ? results[id].size() : 0) != 1) return false;
    }
    return true;
  }
  std::map<long long, int> PerPort() {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<long long, int> per;
    for (const auto& [id, r] : results) ++per[r.front()];
    return per;
  }
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = qortransport::SocketTransport::Create(2);
    servers.reserve(8);  // tests hold references to the servers they start
    // "where" answers with the port of the server that took the call; "hold" answers after ms.
    where = std::make_unique<ScopedHandler>("where", LambdaHandler::Request(0, [](qormarshal::Responder& r, const Params&) {
      r.SendGeneralResult(qortest::Int(ServerPort(r.GetSession())));
    }));
    hold = std::make_unique<ScopedHandler>("hold", LambdaHandler::Request(1, [this](qormarshal::Responder& r, const Params& p) {
      const long long ms = *std::any_cast<long long>(p[0].get());
      std::lock_guard<std::mutex> lock(holdMutex);
      holders.emplace_back([r, ms, this]() mutable {
        {
          std::unique_lock<std::mutex> lock(holdMutex);
          holdCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return releaseHeld; });
        }
        r.SendGeneralResult(qortest::Int(ServerPort(r.GetSession())));
      });
    }));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(holdMutex);
      releaseHeld = true;
    }
    holdCv.notify_all();
    for (auto& s : servers) s.Stop();
    // Joined, not detached: an answer of "hold" must not outlive the fixture whose lock it takes.
    // No new one starts once the servers are gone.
    std::vector<std::thread> joining;
    {
      std::lock_guard<std::mutex> lock(holdMutex);
      joining.swap(holders);
    }
    for (auto& t : joining) t.join();
  }

  Server& StartTcp() {
    Server s;
    s.transportServer = transport->ServerStart(0, true);
    EXPECT_TRUE(s.transportServer);
    s.port = s.transportServer->GetPort();
    s.rpc = std::make_unique<RPCServer>(s.transportServer, qortest::Utf16("server"));
    s.target = "127.0.0.1:" + std::to_string(s.port);
    servers.push_back(std::move(s));
    return servers.back();
  }

  std::string SocketPath(const std::string& name) { return dir.Path() + "/" + name; }

  Server& StartLocal(const std::string& path) {
    Server s;
    s.transportServer = transport->LocalServerStart(path);
    EXPECT_TRUE(s.transportServer);
    s.rpc = std::make_unique<RPCServer>(s.transportServer, qortest::Utf16("server"));
    s.target = "unix:" + path;
    servers.push_back(std::move(s));
    return servers.back();
  }

  std::int64_t Call(RPCChannel& channel, Outcomes& out, const char* method = "where",
                    std::vector<JSONValue> params = {}, qormarshal::ChannelCallOptions options = {}) {
    return channel.SendRequest(qortest::Call(method, std::move(params)), out.OnResult(), out.OnError(), options);
  }

  std::shared_ptr<qortransport::SocketTransport> transport;
  std::unique_ptr<ScopedHandler> where, hold;
  std::vector<Server> servers;
  std::mutex holdMutex;
  std::condition_variable holdCv;
  bool releaseHeld = false;
  std::vector<std::thread> holders;  // guarded by holdMutex
  TempDir dir;
};

TEST_F(ChannelTest, SpreadsRequestsOverEveryReadyServerByThePolicy) {
  for (int i = 0; i < 3; ++i) StartTcp();
  for (auto policy : {qormarshal::BalancePolicy_kRoundRobin, qormarshal::BalancePolicy_kPickFirst,
                      qormarshal::BalancePolicy_kLeastPending}) {
    ChannelOptions o;
    for (auto& s : servers) o.targets.push_back(s.target);
    o.policy = policy;
    o.connectAtOnce = true;
    Outcomes out;  // before the channel: it outlives its callbacks
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
    ASSERT_TRUE(WaitFor([&] {
      const auto e = channel.GetEndpoints();
      return std::all_of(e.begin(), e.end(), [](const EndpointStatus& s) { return s.inRotation; });
    }));
    EXPECT_EQ(channel.GetState(), qormarshal::ChannelState_kReady);
      for (int i = 0; i < 300; ++i) EXPECT_NE(Call(channel, out), 0);
    ASSERT_TRUE(WaitFor([&] { return out.ended == 300; }));
    EXPECT_TRUE(out.EachOnce());
    const auto per = out.PerPort();
    if (policy == qormarshal::BalancePolicy_kPickFirst) {
      EXPECT_EQ(per.size(), 1u);
      EXPECT_EQ(per.begin()->first, servers.front().port);
    } else if (policy == qormarshal::BalancePolicy_kRoundRobin) {
      ASSERT_EQ(per.size(), 3u);
      for (const auto& [port, n] : per) EXPECT_EQ(n, 100) << port;
    } else {
      EXPECT_EQ(per.size(), 3u);
    }
    std::uint64_t sent = 0;
    for (const auto& e : channel.GetEndpoints()) sent += e.sent;
    EXPECT_EQ(sent, 300u);
  }
}

TEST_F(ChannelTest, WithoutAReadyServerARequestFailsAtOnceOrWaitsForOne) {
  const std::string path = SocketPath("late.sock");
  ChannelOptions o;
  o.targets = {"unix:" + path};
  o.backoffInitial = 30ms;
  o.backoffMax = 60ms;
  Outcomes out;  // before the channel: it outlives its callbacks
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> insideSend{false};
  std::thread::id failedOn;
  const std::int64_t id = channel.SendRequest(
      qortest::Call("where"), out.OnResult(),
      [&](int code, const qorcore::UTF16String& m, std::int64_t i) {
        failedOn = std::this_thread::get_id();
        EXPECT_FALSE(insideSend.load());
        out.OnError()(code, m, i);
      });
  EXPECT_NE(id, 0);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 1; }, 5s));
  EXPECT_EQ(out.errors[id], std::vector<int>{qormarshal::kServerUnavailableCode});
  EXPECT_EQ(out.messages[id], "Server unavailable");
  EXPECT_NE(failedOn, caller);

  // A request that may wait is served once the server comes, within its deadline; one whose
  // deadline passes first ends with -10005.
  qormarshal::ChannelCallOptions wait;
  wait.waitForReady = true;
  wait.timeout = 10s;
  const std::int64_t served = Call(channel, out, "where", {}, wait);
  wait.timeout = 100ms;
  const std::int64_t late = Call(channel, out, "where", {}, wait);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 2; }, 5s));
  EXPECT_EQ(out.errors[late], std::vector<int>{qormarshal::kRequestTimedOutCode});
  StartLocal(path);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 3; }, 10s));
  EXPECT_EQ(out.results[served].size(), 1u);
  EXPECT_TRUE(out.EachOnce());
}

TEST_F(ChannelTest, AServerThatDiesFailsOnlyItsRequestsOnceAndTheRestGoOn) {
  Server& a = StartTcp();
  StartTcp();
  ChannelOptions o;
  for (auto& s : servers) o.targets.push_back(s.target);
  o.connectAtOnce = true;
  o.backoffInitial = 50ms;
  Outcomes after;
  Outcomes out;  // before the channel: it outlives its callbacks
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  ASSERT_TRUE(WaitFor([&] {
    const auto e = channel.GetEndpoints();
    return e[0].inRotation && e[1].inRotation;
  }));
  std::vector<std::int64_t> held;
  for (int i = 0; i < 10; ++i) held.push_back(Call(channel, out, "hold", {qortest::Int(60000)}));
  // Half of them are safe to repeat: those lost with the dead server are answered by the other.
  qormarshal::ChannelCallOptions retry;
  retry.safeToRetry = true;
  std::vector<std::int64_t> retried;
  for (int i = 0; i < 10; ++i) retried.push_back(Call(channel, out, "hold", {qortest::Int(200)}, retry));
  std::this_thread::sleep_for(100ms);
  const std::uint16_t deadPort = a.port;
  a.Stop();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(out.mutex);
    return out.errors.size() == 5u;
  }, 10s));
  for (auto id : held) {
    std::lock_guard<std::mutex> lock(out.mutex);
    if (out.errors.count(id)) {
      EXPECT_EQ(out.errors[id], std::vector<int>{qormarshal::kConnectionTerminatedCode});
    }
  }
  ASSERT_TRUE(WaitFor([&] { return out.ended == 15; }, 10s));
  for (auto id : retried) {
    std::lock_guard<std::mutex> lock(out.mutex);
    ASSERT_EQ(out.results[id].size(), 1u) << id;
    EXPECT_NE(out.results[id].front(), deadPort);
  }
  // New requests all go to the server that lives.
  for (int i = 0; i < 20; ++i) Call(channel, after);
  ASSERT_TRUE(WaitFor([&] { return after.ended == 20; }));
  EXPECT_EQ(after.PerPort().size(), 1u);
  EXPECT_EQ(after.PerPort().count(deadPort), 0u);
  EXPECT_TRUE(out.EachOnce());
  EXPECT_TRUE(after.EachOnce());
}

TEST_F(ChannelTest, ReconnectsWithTheBackoffItWasGiven) {
  const std::string path = SocketPath("never.sock");
  ChannelOptions o;
  o.targets = {"unix:" + path};
  o.connectAtOnce = true;
  o.backoffInitial = 60ms;
  o.backoffMultiplier = 2.0;
  o.backoffJitter = 0.0;
  o.backoffMax = 250ms;
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  channel.SetStateListener([&](const EndpointStatus& s, ChannelState) {
    if (s.state == qormarshal::ChannelState_kConnecting) {
      std::lock_guard<std::mutex> lock(m);
      attempts.push_back(std::chrono::steady_clock::now());
    }
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return attempts.size() >= 5;
  }, 10s));
  std::lock_guard<std::mutex> lock(m);
  std::vector<long long> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]).count());
  }
  // 60, 120, 240, then capped at 250 (each a little later than due, never earlier). The listener
  // hears of an attempt once the channel's thread has handed the connect on, so a late hearing
  // of one attempt (a loaded machine: 6 ms seen) shortens the gap to the next by as much.
  const long long expected[] = {60, 120, 240, 250};
  for (std::size_t i = 0; i < 4 && i + 1 < gaps.size(); ++i) {
    EXPECT_GE(gaps[i + 0], expected[i] - 15) << i;
    EXPECT_LT(gaps[i + 0], expected[i] + 200) << i;
  }
}

TEST_F(ChannelTest, AServerThatDrainsGetsNoNewRequests) {
  Server& a = StartTcp();
  StartTcp();
  ChannelOptions o;
  for (auto& s : servers) o.targets.push_back(s.target);
  o.connectAtOnce = true;
  Outcomes out;  // before the channel: it outlives its callbacks
  // An earlier channel registered the drain handler and someone removed it since: the next
  // channel registers it again.
  { RPCChannel earlier(transport, ChannelOptions{}, qortest::Utf16("earlier")); }
  qormarshal::MessageRegistrar::Instance()->UnRegister(qormarshal::kDrainPushMethod);
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  ASSERT_TRUE(WaitFor([&] {
    const auto e = channel.GetEndpoints();
    return e.size() == 2 && e[0].inRotation && e[1].inRotation;
  }));
  ASSERT_TRUE(WaitFor([&] { return a.rpc->GetSessions().size() == 1; }));
  EXPECT_EQ(a.rpc->PushToAll(qortest::Call("qormarshal.drain")), 1u);
  ASSERT_TRUE(WaitFor([&] { return !channel.GetEndpoints()[0].inRotation; }));
  EXPECT_EQ(channel.GetEndpoints()[0].state, qormarshal::ChannelState_kReady);
  for (int i = 0; i < 20; ++i) Call(channel, out);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 20; }));
  EXPECT_EQ(out.PerPort().count(a.port), 0u);
}

// An extended request stays on its session; when that session breaks it ends once with -10001
// (the client the channel retires would drop it without a word, and the caller would wait on).
TEST_F(ChannelTest, AStreamWhoseSessionBreaksEndsOnceWithMinus10001) {
  ScopedHandler stream("stream", LambdaHandler::RequestEx(0, [](const std::shared_ptr<qormarshal::Pusher>& p,
                                                                std::int64_t xid, const Params&) {
    p->SendResponseExGeneral(xid, qortest::Int(1));  // then nothing more: the stream stays open
  }));
  Server& a = StartTcp();
  ChannelOptions o;
  o.targets = {a.target};
  o.connectAtOnce = true;
  std::mutex mutex;
  std::vector<int> codes;
  std::atomic<int> results{0};
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  ASSERT_TRUE(channel.WaitForReady(10s));
  const std::int64_t xid = channel.SendRequestEx(
      qortest::Call("stream"), [&](std::int64_t, const JSONValue&) { ++results; },
      [&](std::int64_t, int code, const qorcore::UTF16String&) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
      });
  ASSERT_TRUE(WaitFor([&] { return results == 1; }));
  a.Stop();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !codes.empty();
  }));
  std::this_thread::sleep_for(100ms);  // a second end would come now
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::vector<int>{qormarshal::kConnectionTerminatedCode}, codes);
  EXPECT_FALSE(channel.CompleteRequestEx(xid));  // ended: nothing left to complete
}

TEST_F(ChannelTest, DestroyingTheChannelEndsEveryRequestOnceAndNothingAfter) {
  StartTcp();
  Outcomes out;
  {
    ChannelOptions o;
    o.targets = {servers.front().target, "unix:" + SocketPath("nobody.sock")};
    o.connectAtOnce = true;
    o.waitForReady = true;
    RPCChannel channel(transport, o, qortest::Utf16("channel"));
    ASSERT_TRUE(channel.WaitForReady(5s));
    for (int i = 0; i < 50; ++i) Call(channel, out, "hold", {qortest::Int(60000)});
    qormarshal::ChannelCallOptions retry;
    retry.safeToRetry = true;
    for (int i = 0; i < 50; ++i) Call(channel, out, "hold", {qortest::Int(60000)}, retry);
  }
  EXPECT_EQ(out.ended.load(), 100);
  for (const auto& [id, codes] : out.errors) EXPECT_EQ(codes, std::vector<int>{qormarshal::kConnectionTerminatedCode});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(out.ended.load(), 100);
  EXPECT_TRUE(out.EachOnce());
}

TEST_F(ChannelTest, TargetsItCannotReadAreLeftOutWithAReport) {
  qortest::AssertCapture asserts;
  ChannelOptions o;
  o.targets = {"http://example:1", "nohost", "127.0.0.1:0", "unix:"};
  Outcomes out;  // before the channel: it outlives its callbacks
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  EXPECT_TRUE(channel.GetEndpoints().empty());
  EXPECT_EQ(asserts.Count(), 4u);
  const auto id = Call(channel, out);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 1; }));
  EXPECT_EQ(out.errors[id], std::vector<int>{qormarshal::kServerUnavailableCode});
}

}  // namespace

namespace {

TEST_F(ChannelTest, ADrainingServerAnswersWhatItHasWhileTheChannelMovesOn) {
  Server& a = StartTcp();
  StartTcp();
  ChannelOptions o;
  for (auto& s : servers) o.targets.push_back(s.target);
  o.connectAtOnce = true;
  Outcomes after;
  Outcomes out;
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  ASSERT_TRUE(WaitFor([&] {
    const auto e = channel.GetEndpoints();
    return e[0].inRotation && e[1].inRotation && a.rpc->GetSessions().size() == 1;
  }));
  for (int i = 0; i < 20; ++i) Call(channel, out, "hold", {qortest::Int(300)});
  std::atomic<bool> drained{false};
  std::thread drain([&] { drained = a.rpc->Drain(5s); });
  // Requests sent while it drains are answered wherever they went (those that left before the
  // push arrived, there); once the channel has the push, they all go elsewhere.
  Outcomes during;
  for (int i = 0; i < 25; ++i) {
    Call(channel, during);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitFor([&] { return !channel.GetEndpoints()[0].inRotation; }));
  for (int i = 0; i < 25; ++i) Call(channel, after);
  drain.join();
  EXPECT_TRUE(drained.load());
  ASSERT_TRUE(WaitFor([&] { return out.ended == 20 && during.ended == 25 && after.ended == 25; }));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_TRUE(during.errors.empty());
  EXPECT_TRUE(after.errors.empty());
  EXPECT_EQ(out.PerPort()[a.port], 10);
  EXPECT_EQ(after.PerPort().count(a.port), 0u);
  EXPECT_EQ(qormarshal::GetHealthStatus(), qormarshal::HealthStatus_kDraining);
  qormarshal::SetHealthStatus(qormarshal::HealthStatus_kServing);
  // It accepts nobody any more (the port may meanwhile belong to another process: what counts is
  // that no session reaches this server).
  const auto late = transport->ClientStart("127.0.0.1", a.port);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(a.rpc->GetSessions().empty());
}

TEST_F(ChannelTest, EndpointsThatDoNotAnswerServingLeaveTheRotationUntilTheyDo) {
  qormarshal::RegisterHealthHandler();
  StartTcp();
  ChannelOptions o;
  o.targets = {servers.front().target};
  o.connectAtOnce = true;
  o.useHealthCheck = true;
  o.healthInterval = 30ms;
  Outcomes out;
  RPCChannel channel(transport, o, qortest::Utf16("channel"));
  ASSERT_TRUE(channel.WaitForReady(5s));
  qormarshal::SetHealthStatus(qormarshal::HealthStatus_kNotServing);
  ASSERT_TRUE(WaitFor([&] { return channel.GetState() != qormarshal::ChannelState_kReady; }));
  const auto refused = Call(channel, out);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 1; }));
  EXPECT_EQ(out.errors[refused], std::vector<int>{qormarshal::kServerUnavailableCode});
  qormarshal::SetHealthStatus(qormarshal::HealthStatus_kServing);
  ASSERT_TRUE(channel.WaitForReady(5s));
  const auto served = Call(channel, out);
  ASSERT_TRUE(WaitFor([&] { return out.ended == 2; }));
  EXPECT_EQ(out.results[served].size(), 1u);
  qormarshal::MessageRegistrar::Instance()->UnRegister(qormarshal::kHealthMethodName);
}

}  // namespace
