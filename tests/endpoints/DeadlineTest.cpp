// Request deadlines of the client over a recording session: each passed deadline fails its
// request once with -10005, nothing else ever calls it, and the other ways a request ends beat it.
//
// A request with a later deadline serves as a sentinel: deadlines fire in order, so once the
// sentinel has timed out every earlier deadline has been dealt with, without a fixed sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qormarshal/RPCClient.h"
#include "support/FakeSession.h"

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

}  // namespace
