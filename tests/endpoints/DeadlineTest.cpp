// Request deadlines of the client over a recording session: each passed deadline fails its
// request once with -10005, nothing else ever calls it, and the other ways a request ends beat it.
//
// A request with a later deadline serves as a sentinel: deadlines fire in order, so once the
// sentinel has timed out every earlier deadline has been dealt with, without a fixed sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/threads/Threads.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/InProcessTransport.h"
#include "support/FakeSession.h"

// The fork tests start threads in a child of a process that has some, which ThreadSanitizer does
// not support (it ends the child, or fails a check when a new thread reuses an old one's id).
#if defined(__SANITIZE_THREAD__)
#define QOR_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QOR_TEST_TSAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using qormarshal::RPCClient;
using qortest::WithId;
using qortest::WithNul;
using JSONValue = qorcore::serialization::JSONValue;

// Every callback of one client, in order: id, code (0 for a result), message or result text.
struct Calls {
  std::mutex mutex;
  std::vector<std::tuple<std::int64_t, int, std::string>> all;

  void Add(std::int64_t id, int code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    all.emplace_back(id, code, std::move(text));
  }
  qormarshal::ResultCallback OnResult() {
    return [this](const JSONValue& v, std::int64_t id) {
      Add(id, 0, qorcore::serialization::GetJSONUTF8String(v, false).c_str());
    };
  }
  qormarshal::ErrorCallback OnError() {
    return [this](int code, const qorcore::UTF16String& m, std::int64_t id) { Add(id, code, qortest::Utf8(m)); };
  }
  qormarshal::ResultExCallback OnResultEx() {
    return [this](std::int64_t xid, const JSONValue& v) { OnResult()(v, xid); };
  }
  qormarshal::ErrorExCallback OnErrorEx() {
    return [this](std::int64_t xid, int code, const qorcore::UTF16String& m) { OnError()(code, m, xid); };
  }
  // The callbacks an id got.
  std::vector<std::tuple<std::int64_t, int, std::string>> Of(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::tuple<std::int64_t, int, std::string>> out;
    for (const auto& c : all) {
      if (std::get<0>(c) == id) out.push_back(c);
    }
    return out;
  }
  bool Has(std::int64_t id) { return !Of(id).empty(); }
};

const auto kTimedOut = std::make_tuple(qormarshal::kRequestTimedOutCode, std::string("Request timed out"));

std::tuple<int, std::string> CodeAndText(const std::tuple<std::int64_t, int, std::string>& call) {
  return {std::get<1>(call), std::get<2>(call)};
}

class DeadlineTest : public ::testing::Test {
 protected:
  std::int64_t Request(std::chrono::milliseconds timeout) {
    return mClient->SendRequest(qortest::Call("ep.m"), mCalls.OnResult(), mCalls.OnError(), timeout);
  }
  std::int64_t RequestEx(std::chrono::milliseconds timeout) {
    return mClient->SendRequestEx(qortest::Call("ep.m"), mCalls.OnResultEx(), mCalls.OnErrorEx(), timeout);
  }
  // Sends a sentinel due after timeout and waits for its -10005.
  void AwaitSentinel(std::chrono::milliseconds timeout) {
    const std::int64_t sentinel = Request(timeout);
    ASSERT_TRUE(qortest::WaitFor([&] { return mCalls.Has(sentinel); }));
  }

  qortest::AssertCapture mAsserts;
  Calls mCalls;
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(31);
  std::unique_ptr<RPCClient> mClient = std::make_unique<RPCClient>(mSession, u"DeadlineClient");
};

TEST_F(DeadlineTest, FiresOnceThenTheLateResponseIsDroppedWithATraceLine) {
  qortest::TraceRecorder trace("qormarshal", 0);
  const std::int64_t id = Request(20ms);
  ASSERT_NE(0, id);
  ASSERT_TRUE(qortest::WaitFor([&] { return mCalls.Has(id); }));
  EXPECT_FALSE(mClient->CancelRequest(id, false));  // the entry is gone
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", id))));
  AwaitSentinel(40ms);
  const auto calls = mCalls.Of(id);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(kTimedOut, CodeAndText(calls[0]));
  EXPECT_EQ(1u, trace.Texts("RPCClient dropped a response (no pending request): id " + std::to_string(id)).size());
  EXPECT_EQ(0u, mAsserts.Count());
}

// Many deadlines in a scrambled order (some after the latest so far, some before), half of them
// cancelled: each of the others fails exactly once, in deadline order. Absolute deadlines keep
// the order exact however slowly the sends run.
TEST_F(DeadlineTest, ManyDeadlinesEachFireOnceInOrder) {
  const auto base = std::chrono::steady_clock::now() + 300ms;
  std::vector<std::pair<int, std::int64_t>> sent;  // offset in ms, id
  for (int i = 0; i < 100; ++i) {
    const int ms = (i * 37) % 100;  // a permutation of 0..99
    sent.emplace_back(ms, mClient->SendRequest(qortest::Call("ep.m"), mCalls.OnResult(), mCalls.OnError(),
                                               base + std::chrono::milliseconds(ms)));
  }
  std::vector<std::pair<int, std::int64_t>> kept;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(mClient->CancelRequest(sent[i].second, false));
    } else {
      kept.push_back(sent[i]);
    }
  }
  const std::int64_t sentinel =
      mClient->SendRequest(qortest::Call("ep.m"), mCalls.OnResult(), mCalls.OnError(), base + 150ms);
  ASSERT_TRUE(qortest::WaitFor([&] { return mCalls.Has(sentinel); }));
  std::vector<std::int64_t> order;
  {
    std::lock_guard<std::mutex> lock(mCalls.mutex);
    for (const auto& c : mCalls.all) order.push_back(std::get<0>(c));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::int64_t> expected;
  for (const auto& k : kept) expected.push_back(k.second);
  expected.push_back(sentinel);
  EXPECT_EQ(expected, order);
}

// Each way of ending a request before its deadline leaves the deadline nothing to do.
TEST_F(DeadlineTest, EndedBeforeTheDeadlineGetsNoTimeout) {
  const std::int64_t answered = Request(200ms);
  const std::int64_t failed = Request(200ms);
  const std::int64_t cancelled = Request(200ms);
  const std::int64_t completed = RequestEx(200ms);
  const std::int64_t cancelledEx = RequestEx(200ms);
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"result":7})", answered))));
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"id":ID,"error":{"code":3,"message":"no"}})", failed))));
  EXPECT_TRUE(mClient->CancelRequest(cancelled, false));
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":8})", completed))));
  EXPECT_TRUE(mClient->CompleteRequestEx(completed));
  EXPECT_TRUE(mClient->CancelRequestEx(cancelledEx, false));
  AwaitSentinel(250ms);
  EXPECT_EQ((std::vector<std::tuple<std::int64_t, int, std::string>>{{answered, 0, "7"}}), mCalls.Of(answered));
  EXPECT_EQ((std::vector<std::tuple<std::int64_t, int, std::string>>{{failed, 3, "no"}}), mCalls.Of(failed));
  EXPECT_TRUE(mCalls.Of(cancelled).empty());
  EXPECT_EQ((std::vector<std::tuple<std::int64_t, int, std::string>>{{completed, 0, "8"}}), mCalls.Of(completed));
  EXPECT_TRUE(mCalls.Of(cancelledEx).empty());
}

// An extended request is pending through its responses until the deadline ends it.
TEST_F(DeadlineTest, ExtendedRequestEndsAtItsDeadline) {
  const std::int64_t xid = RequestEx(200ms);
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":1})", xid))));
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":2})", xid))));
  ASSERT_TRUE(qortest::WaitFor([&] { return mCalls.Of(xid).size() == 3; }));
  EXPECT_FALSE(mClient->CompleteRequestEx(xid));
  EXPECT_EQ(0, mSession->Deliver(WithNul(WithId(R"({"xid":ID,"result":3})", xid))));
  AwaitSentinel(20ms);
  const auto calls = mCalls.Of(xid);
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(kTimedOut, CodeAndText(calls[2]));
}

// A callback of a passed deadline may send on the same client (no lock is held), with a deadline.
TEST_F(DeadlineTest, TimeoutCallbackMaySendAgain) {
  std::int64_t second = 0;
  std::mutex m;
  const std::int64_t first = mClient->SendRequest(
      qortest::Call("ep.m"), {},
      [&](int, const qorcore::UTF16String&, std::int64_t) {
        std::lock_guard<std::mutex> lock(m);
        second = mClient->SendRequest(qortest::Call("ep.m"), mCalls.OnResult(), mCalls.OnError(), 10ms);
      },
      10ms);
  ASSERT_NE(0, first);
  ASSERT_TRUE(qortest::WaitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return second != 0 && mCalls.Has(second);
  }));
  EXPECT_EQ(kTimedOut, CodeAndText(mCalls.Of(second).at(0)));
}

// Destruction and the session's close fail plain requests once with -10001, as without deadlines,
// and drop extended ones without a call; their deadlines never fire afterwards.
TEST_F(DeadlineTest, DestructionAndCloseWithDeadlinesPending) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "destruction");
    Calls calls;
    auto session = std::make_shared<qortest::FakeSession>(32);
    auto client = std::make_unique<RPCClient>(session, u"Doomed");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(client->SendRequest(qortest::Call("ep.m"), {}, calls.OnError(), 200ms));
    const std::int64_t xid = client->SendRequestEx(qortest::Call("ep.m"), {}, calls.OnErrorEx(), 200ms);
    if (close) {
      session->Close();
    } else {
      client.reset();
    }
    for (const std::int64_t id : ids) {
      const auto got = calls.Of(id);
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(std::make_tuple(-10001, std::string("RPC connection terminated")), CodeAndText(got[0]));
    }
    AwaitSentinel(250ms);
    for (const std::int64_t id : ids) EXPECT_EQ(1u, calls.Of(id).size());
    // A closed session ends no extended request: it still times out. A destroyed client is silent.
    EXPECT_EQ(close ? 1u : 0u, calls.Of(xid).size());
    if (close) {
      EXPECT_EQ(kTimedOut, CodeAndText(calls.Of(xid).at(0)));
    }
  }
}

// The setting gives the four-argument SendRequest a deadline; an explicit zero opts out, and
// extended requests get none by default.
TEST(DeadlineSettingTest, DefaultDeadlineFromTheSetting) {
  qortest::AssertCapture asserts;
  auto& settings = qorcore::debug::DebugDatabase::Instance();
  settings.SetEntry("QorMarshalDefaultDeadlineMs", "20");
  auto session = std::make_shared<qortest::FakeSession>(33);
  RPCClient client(session, u"Defaulted");
  settings.ClearEntry("QorMarshalDefaultDeadlineMs");
  EXPECT_EQ(20ms, client.GetDefaultTimeout());
  Calls calls;
  const std::int64_t byDefault = client.SendRequest(qortest::Call("ep.m"), {}, calls.OnError());
  const std::int64_t optedOut = client.SendRequest(qortest::Call("ep.m"), {}, calls.OnError(), 0ms);
  const std::int64_t extended = client.SendRequestEx(qortest::Call("ep.m"), {}, calls.OnErrorEx());
  const std::int64_t sentinel = client.SendRequest(qortest::Call("ep.m"), {}, calls.OnError(), 60ms);
  ASSERT_TRUE(qortest::WaitFor([&] { return calls.Has(sentinel); }));
  ASSERT_EQ(1u, calls.Of(byDefault).size());
  EXPECT_EQ(kTimedOut, CodeAndText(calls.Of(byDefault)[0]));
  EXPECT_TRUE(client.CancelRequest(optedOut, false));
  EXPECT_TRUE(client.CompleteRequestEx(extended));

  client.SetDefaultTimeout(0ms);
  const std::int64_t none = client.SendRequest(qortest::Call("ep.m"), {}, calls.OnError());
  const std::int64_t sentinel2 = client.SendRequest(qortest::Call("ep.m"), {}, calls.OnError(), 40ms);
  ASSERT_TRUE(qortest::WaitFor([&] { return calls.Has(sentinel2); }));
  EXPECT_TRUE(client.CancelRequest(none, false));

  // Without the setting a client has no default.
  RPCClient plain(session, u"Plain");
  EXPECT_EQ(0ms, plain.GetDefaultTimeout());
  EXPECT_EQ(0u, asserts.Count());
}

// A transporter whose executor runs the clients' expiry passes.
class ExecutorTransporter : public qortransport::Transporter {
 public:
  std::shared_ptr<qorcore::threads::AsyncExecutor> GetAsyncExecutor() const override { return mExecutor; }
  std::shared_ptr<qorcore::threads::AsyncExecutor> mExecutor = std::make_shared<qorcore::threads::AsyncExecutor>(1);
};

// Waits for flag, at most limit; true when it was set.
bool AwaitFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5s) {
  return qortest::WaitFor([&] { return flag.load(); }, limit);
}

// ---------------------------------------------------------------------------------------------
// The client destroyed while an expiry pass is calling its -10005 callbacks: the destructor
// waits for the callback under way (unless it runs inside it) and fails what the pass has not
// reached with -10001 itself, so every request is called back exactly once before it returns and
// none after. The callbacks write into state freed right after the destructor: a late callback is
// a heap-use-after-free under ASan, and counted as late otherwise.

enum class PassRunsOn { kExecutor, kNoExecutor, kNoSession };  // the session has an executor, has none, no session
enum class DestroyedFrom { kOtherThread, kTimeoutCallback, kResultCallback };

std::string PassCaseName(const ::testing::TestParamInfo<std::tuple<PassRunsOn, DestroyedFrom>>& info) {
  static const char* const where[] = {"Executor", "NoExecutor", "NoSession"};
  static const char* const from[] = {"OtherThread", "TimeoutCallback", "ResultCallback"};
  return std::string(where[static_cast<int>(std::get<0>(info.param))]) + "_" +
         from[static_cast<int>(std::get<1>(info.param))];
}

class DestroyDuringExpiryPassTest : public ::testing::TestWithParam<std::tuple<PassRunsOn, DestroyedFrom>> {};

TEST_P(DestroyDuringExpiryPassTest, NoCallbackAfterTheDestructorReturns) {
  const auto [where, from] = GetParam();
  constexpr int kRequests = 1000;
  // Freed by whoever destroys the client, as soon as the destructor has returned.
  struct State {
    const int alive = 0x5eed;  // read first by every callback: a late one reads freed memory
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, int>> calls;  // id, code
  };
  // Outlives everything: what a late callback may still touch without a fault of the test's own.
  struct Watch {
    std::atomic<bool> sent{false};        // every request is sent: the client is the callbacks'
    std::atomic<bool> started{false};     // the first -10005 callback runs
    std::atomic<bool> destroying{false};  // the destructor is about to run
    std::atomic<bool> destroyed{false};   // the destructor returned
    std::atomic<bool> freed{false};       // the state is gone; calls holds what it had
    std::atomic<int> late{0};             // callbacks that began after the destructor returned
    std::atomic<bool> first{true};
    std::vector<std::pair<std::int64_t, int>> calls;  // written before freed is set
    std::unique_ptr<State> state = std::make_unique<State>();
    std::unique_ptr<RPCClient> client;
    // The client's end, from whichever thread the case says.
    void Destroy() {
      destroying = true;
      client.reset();
      destroyed = true;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        calls = state->calls;
      }
      state.reset();
      freed = true;
    }
  };
  auto watch = std::make_shared<Watch>();
  std::shared_ptr<ExecutorTransporter> transporter;
  std::shared_ptr<qortest::FakeSession> session;
  if (where != PassRunsOn::kNoSession) {
    session = std::make_shared<qortest::FakeSession>(41);
    if (where == PassRunsOn::kExecutor) {
      transporter = std::make_shared<ExecutorTransporter>();
      session->SetTransporter(transporter);
    }
  }
  watch->client = std::make_unique<RPCClient>(session, u"ExpiryPass");
  // Raw pointers in the callbacks: a shared one would keep the watch alive from its own client.
  Watch* const w = watch.get();
  State* const s = watch->state.get();
  const DestroyedFrom mode = from;

  // Answered (and so its result callback run) only in the result-callback case.
  const std::int64_t answered = watch->client->SendRequest(
      qortest::Call("ep.m"), [w](const JSONValue&, std::int64_t) { w->Destroy(); }, {});
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  for (int i = 0; i < kRequests; ++i) {
    watch->client->SendRequest(
        qortest::Call("ep.m"), {},
        [w, s, mode](int code, const qorcore::UTF16String&, std::int64_t id) {
          const bool late = w->destroyed.load();
          if (s->alive != 0x5eed) std::abort();
          {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->calls.emplace_back(id, code);
          }
          if (late) w->late.fetch_add(1);
          if (code != qormarshal::kRequestTimedOutCode || !w->first.exchange(false)) return;
          AwaitFlag(w->sent);  // a slow build may still be sending when the deadline passes
          w->started = true;
          if (mode == DestroyedFrom::kTimeoutCallback) {
            w->Destroy();
            return;
          }
          // Held until the destructor has begun, then a little longer, so that it meets the pass
          // with this callback under way and the rest not yet reached.
          AwaitFlag(w->destroying);
          std::this_thread::sleep_for(20ms);
        },
        deadline);
  }
  watch->sent = true;
  ASSERT_TRUE(AwaitFlag(watch->started, 10s));
  switch (mode) {
    case DestroyedFrom::kOtherThread:
      watch->Destroy();
      break;
    case DestroyedFrom::kTimeoutCallback:
      break;
    case DestroyedFrom::kResultCallback:
      EXPECT_EQ(0, session->Deliver(WithNul(WithId(R"({"id":ID,"result":1})", answered))));
      break;
  }
  ASSERT_TRUE(AwaitFlag(watch->freed, 10s));
  // Every request called back exactly once when the destructor returned: a -10005 for those the
  // pass reached, a -10001 from the destructor for the rest.
  std::map<std::int64_t, std::vector<int>> byId;
  for (const auto& [id, code] : watch->calls) byId[id].push_back(code);
  EXPECT_EQ(static_cast<std::size_t>(kRequests), byId.size());
  int timedOut = 0;
  int terminated = 0;
  for (const auto& [id, codes] : byId) {
    ASSERT_EQ(1u, codes.size()) << "id " << id;
    timedOut += codes[0] == qormarshal::kRequestTimedOutCode;
    terminated += codes[0] == qormarshal::kConnectionTerminatedCode;
  }
  EXPECT_EQ(kRequests, timedOut + terminated);
  EXPECT_GE(timedOut, 1);
  if (mode == DestroyedFrom::kTimeoutCallback) {
    EXPECT_EQ(1, timedOut);  // the destructor, inside the first, failed all the others
  }
  // Let a pass that went on regardless show itself (before the fix: every request the destructor
  // left alone; under ASan the first of them is a heap-use-after-free) before the test ends;
  // afterwards give it a moment all the same.
  const int unanswered = kRequests - static_cast<int>(byId.size());
  transporter.reset();
  qortest::WaitFor([&] { return watch->late.load() >= std::max(unanswered, 1); }, unanswered > 0 ? 10s : 200ms);
  EXPECT_EQ(0, watch->late.load());
}

INSTANTIATE_TEST_SUITE_P(
    AllWays, DestroyDuringExpiryPassTest,
    ::testing::Values(std::make_tuple(PassRunsOn::kExecutor, DestroyedFrom::kOtherThread),
                      std::make_tuple(PassRunsOn::kExecutor, DestroyedFrom::kTimeoutCallback),
                      std::make_tuple(PassRunsOn::kExecutor, DestroyedFrom::kResultCallback),
                      std::make_tuple(PassRunsOn::kNoExecutor, DestroyedFrom::kOtherThread),
                      std::make_tuple(PassRunsOn::kNoExecutor, DestroyedFrom::kTimeoutCallback),
                      std::make_tuple(PassRunsOn::kNoExecutor, DestroyedFrom::kResultCallback),
                      std::make_tuple(PassRunsOn::kNoSession, DestroyedFrom::kOtherThread),
                      std::make_tuple(PassRunsOn::kNoSession, DestroyedFrom::kTimeoutCallback)),
    PassCaseName);

// Extended requests a pass has not reached go without a call, as at any destruction.
TEST(DestroyDuringExpiryPass, ExtendedRequestsNotReachedAreDropped) {
  auto session = std::make_shared<qortest::FakeSession>(42);
  auto client = std::make_unique<RPCClient>(session, u"ExpiryPassEx");
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, int>> calls;
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  std::vector<std::int64_t> xids;
  for (int i = 0; i < 10; ++i) {
    xids.push_back(client->SendRequestEx(
        qortest::Call("ep.m"), {},
        [&](std::int64_t xid, int code, const qorcore::UTF16String&) {
          if (destroyed.load()) late.fetch_add(1);
          bool first = false;
          {
            std::lock_guard<std::mutex> lock(mutex);
            first = calls.empty();
            calls.emplace_back(xid, code);
          }
          if (first) {
            client.reset();
            destroyed = true;
          }
        },
        deadline));
  }
  ASSERT_TRUE(AwaitFlag(destroyed, 10s));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<std::pair<std::int64_t, int>>{{xids[0], qormarshal::kRequestTimedOutCode}}), calls);
  EXPECT_EQ(0, late.load());
}

// ---------------------------------------------------------------------------------------------
// fork(): the child has none of its parent's threads; the deadline thread starts there anew.

// In the child: one client over a session without an executor (its passes run on the pool) and
// one over an in-process transport whose peer never answers. Each request must time out. The
// exit status says what went wrong: 0 all well, 1 no -10005 for the first, 2 for the second.
int RequestsTimeOutInTheChild() {
  std::atomic<bool> poolTimedOut{false};
  std::atomic<bool> transportTimedOut{false};
  auto fake = std::make_shared<qortest::FakeSession>(51);
  auto transport = qortransport::InProcessTransport::Create(1);
  auto pair = transport->CreatePair();  // pair.second is the peer: it never answers
  int status = 0;
  {
    RPCClient alone(fake, u"ChildPool");
    RPCClient connected(pair.first, u"ChildTransport");
    alone.SendRequest(
        qortest::Call("ep.m"), {},
        [&](int code, const qorcore::UTF16String&, std::int64_t) {
          if (code == qormarshal::kRequestTimedOutCode) poolTimedOut = true;
        },
        50ms);
    connected.SendRequest(
        qortest::Call("ep.m"), {},
        [&](int code, const qorcore::UTF16String&, std::int64_t) {
          if (code == qormarshal::kRequestTimedOutCode) transportTimedOut = true;
        },
        50ms);
    if (!AwaitFlag(poolTimedOut)) status = 1;
    if (status == 0 && !AwaitFlag(transportTimedOut)) status = 2;
  }
  return status;
}

TEST(DeadlineForkTest, DeadlinesFireInAForkedChild) {
#ifdef QOR_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork; the "
                  "other builds run this test";
#endif
  // The parent's deadline thread and pool run before the fork.
  {
    auto session = std::make_shared<qortest::FakeSession>(50);
    RPCClient client(session, u"Parent");
    std::atomic<bool> timedOut{false};
    client.SendRequest(qortest::Call("ep.m"), {}, [&](int, const qorcore::UTF16String&, std::int64_t) { timedOut = true; },
                       10ms);
    ASSERT_TRUE(AwaitFlag(timedOut));
  }
  for (int round = 0; round < 2; ++round) {
    // Only the forking thread goes on in the child: one that was allocating at the fork would
    // leave the sanitizers' allocator locked there. The pool thread that ran the callback above
    // finishes its pass (and frees the client's state) within this.
    std::this_thread::sleep_for(100ms);  // a child of a child's parent, twice: each starts anew
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(RequestsTimeOutInTheChild());
    int status = 0;
    const bool ended = qortest::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child did not end within 20 s";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: no -10005 for the client without an executor, 2: for the "
                                         "client over a transport";
  }
  // And the parent's deadlines still fire.
  auto session = std::make_shared<qortest::FakeSession>(52);
  RPCClient client(session, u"ParentAfter");
  std::atomic<bool> timedOut{false};
  client.SendRequest(qortest::Call("ep.m"), {}, [&](int, const qorcore::UTF16String&, std::int64_t) { timedOut = true; },
                     10ms);
  EXPECT_TRUE(AwaitFlag(timedOut));
}

// A grandchild: forked from a child that itself restarted the thread.
TEST(DeadlineForkTest, DeadlinesFireInAGrandchild) {
#ifdef QOR_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork; the "
                  "other builds run this test";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = RequestsTimeOutInTheChild();
    if (status != 0) ::_exit(status);
    std::this_thread::sleep_for(100ms);  // its threads idle before it forks (see above)
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(10);
    if (grandchild == 0) ::_exit(RequestsTimeOutInTheChild());
    const bool ended = qortest::WaitFor([&] { return ::waitpid(grandchild, &status, WNOHANG) == grandchild; }, 15s);
    if (!ended) {
      ::kill(grandchild, SIGKILL);
      ::_exit(11);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) + 20 * (WEXITSTATUS(status) != 0) : 12);
  }
  int status = 0;
  const bool ended = qortest::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end within 30 s";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1, 2: the child's own requests; 21, 22: the grandchild's; 11: it hung";
}

// ---------------------------------------------------------------------------------------------
// Clients without an executor share the deadline thread; their callbacks run on a pool, one pass
// per client at a time, so one client's slow callback does not hold back another's deadline.

TEST(DeadlinePoolTest, SlowCallbackOfOneClientDoesNotHoldBackAnother) {
  auto slowSession = std::make_shared<qortest::FakeSession>(61);
  auto quickSession = std::make_shared<qortest::FakeSession>(62);
  RPCClient slow(slowSession, u"Slow");
  RPCClient quick(quickSession, u"Quick");
  std::atomic<bool> slowInside{false};
  std::atomic<bool> quickFired{false};
  std::atomic<bool> quickFiredWhileSlowInside{false};
  std::atomic<bool> slowDone{false};
  slow.SendRequest(
      qortest::Call("ep.m"), {},
      [&](int, const qorcore::UTF16String&, std::int64_t) {
        slowInside = true;
        // A 300 ms stall, made a wait: it ends early once the other deadline fired.
        quickFiredWhileSlowInside = AwaitFlag(quickFired, 5s);
        slowDone = true;
      },
      10ms);
  ASSERT_TRUE(AwaitFlag(slowInside));
  const auto sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firedAfter{};
  quick.SendRequest(
      qortest::Call("ep.m"), {},
      [&](int code, const qorcore::UTF16String&, std::int64_t) {
        firedAfter = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(qormarshal::kRequestTimedOutCode, code);
        EXPECT_FALSE(slowDone.load());
        quickFired = true;
      },
      50ms);
  ASSERT_TRUE(AwaitFlag(slowDone, 10s));
  EXPECT_TRUE(quickFiredWhileSlowInside.load()) << "the other client's 50 ms deadline waited for the slow callback";
  ASSERT_TRUE(AwaitFlag(quickFired, 10s));
  EXPECT_GE(firedAfter, 50ms);
  EXPECT_LT(firedAfter, 2s);  // generous: the slow callback would have held it 5 s
}

// A client whose every callback blocks, with more passes due than the pool has threads: it holds
// one thread, the others stay free for the other clients.
TEST(DeadlinePoolTest, ClientWhoseCallbacksBlockHoldsOneThread) {
  auto slowSession = std::make_shared<qortest::FakeSession>(63);
  auto quickSession = std::make_shared<qortest::FakeSession>(64);
  RPCClient slow(slowSession, u"Blocking");
  RPCClient quick(quickSession, u"Other");
  std::atomic<bool> quickFired{false};
  std::atomic<int> slowCalls{0};
  std::atomic<bool> firstInside{false};
  const auto release = std::chrono::steady_clock::now() + 5s;  // one bound for all of them
  const auto start = std::chrono::steady_clock::now();
  constexpr int kSlow = 12;
  std::vector<std::int64_t> slowIds;
  std::mutex orderMutex;
  std::vector<std::int64_t> slowOrder;
  for (int i = 0; i < kSlow; ++i) {
    slowIds.push_back(slow.SendRequest(
        qortest::Call("ep.m"), {},
        [&](int, const qorcore::UTF16String&, std::int64_t id) {
          {
            std::lock_guard<std::mutex> lock(orderMutex);
            slowOrder.push_back(id);
          }
          firstInside = true;
          qortest::WaitFor([&] { return quickFired.load() || std::chrono::steady_clock::now() > release; }, 6s);
          slowCalls.fetch_add(1);
        },
        start + std::chrono::milliseconds(10 * (i + 1))));
  }
  ASSERT_TRUE(AwaitFlag(firstInside));
  // Every slow deadline has passed before this one: without one pass per client, the slow
  // client's wake-ups would have taken every thread of the pool by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kSlow + 20) -
                              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  quick.SendRequest(qortest::Call("ep.m"), {}, [&](int, const qorcore::UTF16String&, std::int64_t) { quickFired = true; },
                    30ms);
  ASSERT_TRUE(AwaitFlag(quickFired, 10s));
  EXPECT_LT(std::chrono::steady_clock::now(), release) << "the other client's deadline waited for the blocked ones";
  ASSERT_TRUE(qortest::WaitFor([&] { return slowCalls.load() == kSlow; }));
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(slowIds, slowOrder);  // one pass at a time: still in deadline order
}

}  // namespace
