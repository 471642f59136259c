// Races between the client, the server and the transport, run many times over loopback TCP and the
// in-process transport, meant for the thread sanitizer: cancel against response, disconnect
// against response and send, the client destroyed from its own callbacks and from another thread,
// and handler registration during dispatch. Each round checks that every request ended exactly
// once (a result or an error) and that nothing ran after the client's destructor returned. Rounds
// are bounded in count and in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/InProcessTransport.h"
#include "qortransport/SocketTransport.h"

namespace {

using qormarshal::Responder;
using qormarshal::RPCClient;
using qormarshal::RPCServer;
using qortest::LambdaHandler;
using qortest::ScopedHandler;
using qortest::WaitFor;
using qortransport::Session;
using JSONValue = qorcore::serialization::JSONValue;
using Params = LambdaHandler::Params;
using Clock = std::chrono::steady_clock;

enum class Kind { kTcp, kInProcess };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kTcp ? "Tcp" : "InProcess";
}

// The callbacks of one round's requests, one slot each. Owned by the round and freed with it, so a
// callback that runs late uses freed memory, which the sanitizers report.
class Outcomes {
 public:
  Outcomes(std::size_t n, std::atomic<bool>& over, std::atomic<int>& late)
      : mResults(n), mErrors(n), mLastCode(n), mOver(over), mLate(late) {}

  qormarshal::ResultCallback OnResult(std::size_t i) {
    return [this, i](const JSONValue&, std::int64_t) {
      if (mOver.load()) mLate.fetch_add(1);
      mResults[i].fetch_add(1);
    };
  }
  qormarshal::ErrorCallback OnError(std::size_t i) {
    return [this, i](int code, const qorcore::UTF16String&, std::int64_t) {
      if (mOver.load()) mLate.fetch_add(1);
      mLastCode[i].store(code);
      mErrors[i].fetch_add(1);
    };
  }
  int Ended(std::size_t i) const { return mResults[i].load() + mErrors[i].load(); }
  int Results(std::size_t i) const { return mResults[i].load(); }
  int Errors(std::size_t i) const { return mErrors[i].load(); }
  int LastCode(std::size_t i) const { return mLastCode[i].load(); }
  bool AllEnded(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (Ended(i) == 0) return false;
    }
    return true;
  }
  // Every one of the first n ended exactly once, each error being code; false (and a failure
  // naming the request) otherwise.
  bool EachOnce(std::size_t n, int code) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (Ended(i) != 1 || (Errors(i) == 1 && LastCode(i) != code)) {
        ADD_FAILURE() << "request " << i << ": " << Results(i) << " results, " << Errors(i)
                      << " errors, last code " << LastCode(i);
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::atomic<int>> mResults;
  std::vector<std::atomic<int>> mErrors;
  std::vector<std::atomic<int>> mLastCode;
  std::atomic<bool>& mOver;
  std::atomic<int>& mLate;
};

// Runs rounds while fewer than count ran and the time is not up.
class Rounds {
 public:
  Rounds(int count, std::chrono::seconds limit) : mCount(count), mEnd(Clock::now() + limit) {}
  bool Next() {
    if (mDone >= mCount || Clock::now() >= mEnd) return false;
    ++mDone;
    return true;
  }
  int Done() const { return mDone; }

 private:
  const int mCount;
  const Clock::time_point mEnd;
  int mDone = 0;
};

class Stress : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    if (GetParam() == Kind::kTcp) {
      mSockets = qortransport::SocketTransport::Create(2);
      mServerTransport = mSockets->ServerStart(0, true);
    } else {
      mInProcess = qortransport::InProcessTransport::Create(2);
      mName = "stress-" + std::to_string(serial++);
      mServerTransport = mInProcess->ServerStart(mName);
    }
    ASSERT_TRUE(mServerTransport);
    mServer = std::make_unique<RPCServer>(mServerTransport, u"StressServer");
    mServer->SetSessionStartListener([this](const std::shared_ptr<Session>& s) {
      std::lock_guard<std::mutex> lock(mMutex);
      mServerSessions.push_back(s);
      return true;
    });
  }

  void TearDown() override {
    AnswerHeld();
    if (mServer) mServer->SetSessionStartListener({});
    mServer.reset();
    if (mServerTransport) mServerTransport->Stop();
    mServerTransport.reset();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mServerSessions.clear();
    }
    mSockets.reset();
    mInProcess.reset();
    EXPECT_EQ(0, mLate.load()) << "callbacks ran after their round was over";
  }

  std::unique_ptr<RPCClient> NewClient() {
    std::shared_ptr<Session> session = GetParam() == Kind::kTcp
                                           ? mSockets->ClientStart("127.0.0.1", mServerTransport->GetPort())
                                           : mInProcess->ClientStart(mName);
    EXPECT_TRUE(session);
    return std::make_unique<RPCClient>(session, u"StressClient");
  }

  // The server's side of the latest session, once its start has run.
  std::shared_ptr<Session> ServerSession(std::size_t started) {
    std::shared_ptr<Session> session;
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mServerSessions.size() < started) return false;
      session = mServerSessions[started - 1];
      return true;
    });
    return session;
  }

  std::size_t HeldCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.size();
  }
  void AnswerHeld() {
    std::vector<Responder> held;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      held.swap(mHeld);
    }
    for (auto& r : held) r.SendSimpleOK();
  }

  JSONValue Echo(std::size_t i) { return qortest::Call("st.echo", {qortest::Int(static_cast<long long>(i))}); }
  JSONValue Hold() { return qortest::Call("st.hold"); }

  qortest::AssertCapture mAsserts;  // answers into closed sessions and refused sends are reported
  std::shared_ptr<qortransport::SocketTransport> mSockets;
  std::shared_ptr<qortransport::InProcessTransport> mInProcess;
  std::shared_ptr<qortransport::Server> mServerTransport;
  std::string mName;
  std::unique_ptr<RPCServer> mServer;
  std::mutex mMutex;
  std::vector<std::shared_ptr<Session>> mServerSessions;  // guarded by mMutex
  std::vector<Responder> mHeld;                           // guarded by mMutex
  std::atomic<bool> mOver{false};  // set while no round is on: any callback then is late
  std::atomic<int> mLate{0};
  std::mt19937 mRandom{12345};
  ScopedHandler mEcho{"st.echo", LambdaHandler::Echo()};
  ScopedHandler mHold{"st.hold", LambdaHandler::Request(0, [this](Responder& r, const Params&) {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mHeld.push_back(r);
                      })};
};

// Spins for a random time up to limit, so that the two sides of a race meet at varying points.
void Jitter(std::mt19937& random, std::chrono::microseconds limit) {
  const auto end = Clock::now() + std::chrono::microseconds(
                                      std::uniform_int_distribution<long long>(0, limit.count())(random));
  while (Clock::now() < end) {
  }
}

// A cancel right after the send races the response on the transport's thread: either the cancel
// wins (true, no callback ever) or the response does (false, exactly one result).
TEST_P(Stress, CancelAgainstResponse) {
  auto client = NewClient();
  constexpr std::size_t kPerRound = 4;
  Rounds rounds(2000, std::chrono::seconds(5));
  int cancelled = 0;
  while (rounds.Next()) {
    auto out = std::make_unique<Outcomes>(kPerRound, mOver, mLate);
    bool won[kPerRound];
    for (std::size_t i = 0; i < kPerRound; ++i) {
      const std::int64_t id = client->SendRequest(Echo(i), out->OnResult(i), out->OnError(i));
      Jitter(mRandom, std::chrono::microseconds(400));
      won[i] = client->CancelRequest(id, false);
      cancelled += won[i] ? 1 : 0;
    }
    ASSERT_TRUE(WaitFor([&] {
      for (std::size_t i = 0; i < kPerRound; ++i) {
        if (!won[i] && out->Ended(i) == 0) return false;
      }
      return true;
    }));
    for (std::size_t i = 0; i < kPerRound; ++i) {
      ASSERT_EQ(won[i] ? 0 : 1, out->Results(i)) << "round " << rounds.Done() << " request " << i;
      ASSERT_EQ(0, out->Errors(i));
    }
  }
  client.reset();
  RecordProperty("rounds", rounds.Done());
  RecordProperty("cancelled", cancelled);
}

// Requests keep going out while the session closes, from the client's or the server's side, and
// while held requests are answered: every request ends once, with its result or -10001, before
// the client is destroyed, and nothing more happens after.
TEST_P(Stress, DisconnectAgainstResponseAndSend) {
  constexpr std::size_t kPerRound = 48;
  Rounds rounds(300, std::chrono::seconds(5));
  while (rounds.Next()) {
    auto client = NewClient();
    const std::shared_ptr<Session> serverSide = ServerSession(static_cast<std::size_t>(rounds.Done()));
    ASSERT_TRUE(serverSide);
    auto out = std::make_unique<Outcomes>(kPerRound, mOver, mLate);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
      for (std::size_t i = 0; i < kPerRound; ++i) {
        client->SendRequest(i % 3 == 0 ? Hold() : Echo(i), out->OnResult(i), out->OnError(i));
        sent.store(i + 1);
      }
    });
    std::thread answerer([&] {
      for (int i = 0; i < 20 && sent.load() < kPerRound; ++i) {
        AnswerHeld();
        std::this_thread::yield();
      }
    });
    const auto until = std::uniform_int_distribution<std::size_t>(0, kPerRound)(mRandom);
    while (sent.load() < until) std::this_thread::yield();
    if (rounds.Done() % 2 == 0) {
      client->GetSession()->Close();
    } else {
      serverSide->Close();
    }
    sender.join();
    answerer.join();
    ASSERT_TRUE(WaitFor([&] { return out->AllEnded(kPerRound); })) << "round " << rounds.Done();
    mOver = true;
    client.reset();
    ASSERT_TRUE(out->EachOnce(kPerRound, -10001)) << "round " << rounds.Done();
    out.reset();
    AnswerHeld();
    mOver = false;
  }
  RecordProperty("rounds", rounds.Done());
}

// The client destroyed inside one of its own callbacks: a result, a -10001 of ClearRequest on the
// executor, or a -10001 of the session's close. The destructor fails the rest at once, each once,
// and no callback runs after it.
TEST_P(Stress, ClientDestroyedFromItsOwnCallback) {
  constexpr std::size_t kPerRound = 16;
  Rounds rounds(600, std::chrono::seconds(5));
  while (rounds.Next()) {
    const int way = rounds.Done() % 3;
    std::unique_ptr<RPCClient> client = NewClient();
    const std::shared_ptr<Session> serverSide = ServerSession(static_cast<std::size_t>(rounds.Done()));
    ASSERT_TRUE(serverSide);
    auto out = std::make_unique<Outcomes>(kPerRound, mOver, mLate);
    const std::size_t victim = std::uniform_int_distribution<std::size_t>(0, kPerRound - 1)(mRandom);
    std::atomic<bool> destroyed{false};
    // Released once this thread is done with the client. A close seen over a socket orders the
    // destruction after the sends only through the kernel, which the thread sanitizer cannot see.
    std::atomic<bool> handedOver{false};
    const auto destroy = [&] {
      while (!handedOver.load()) std::this_thread::yield();
      client.reset();
      mOver = true;
      destroyed = true;
    };
    for (std::size_t i = 0; i < kPerRound; ++i) {
      auto onResult = out->OnResult(i);
      auto onError = out->OnError(i);
      const bool last = i == victim;
      client->SendRequest(
          Hold(),
          [&, onResult, last](const JSONValue& v, std::int64_t id) {
            onResult(v, id);
            if (last) destroy();
          },
          [&, onError, last](int code, const qorcore::UTF16String& m, std::int64_t id) {
            onError(code, m, id);
            if (last) destroy();
          });
    }
    ASSERT_TRUE(WaitFor([&] { return HeldCount() == kPerRound; }));
    // From here on the client belongs to its callbacks.
    if (way == 0) {
      handedOver = true;
      AnswerHeld();
    } else if (way == 1) {
      RPCClient* const raw = client.get();
      handedOver = true;  // ClearRequest touches nothing of the client after queueing its work
      raw->ClearRequest();
    } else {
      handedOver = true;
      serverSide->Close();
    }
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); })) << "round " << rounds.Done();
    ASSERT_TRUE(out->EachOnce(kPerRound, -10001)) << "round " << rounds.Done();
    AnswerHeld();
    out.reset();
    mOver = false;
  }
  RecordProperty("rounds", rounds.Done());
}

// The client destroyed on the application's thread while answers arrive on the transport's, with
// or without a ClearRequest just before: each request ended once when the destructor returns.
TEST_P(Stress, ClientDestroyedFromAnotherThread) {
  constexpr std::size_t kPerRound = 32;
  Rounds rounds(600, std::chrono::seconds(5));
  while (rounds.Next()) {
    auto client = NewClient();
    auto out = std::make_unique<Outcomes>(kPerRound, mOver, mLate);
    for (std::size_t i = 0; i < kPerRound; ++i) {
      client->SendRequest(i % 2 == 0 ? Hold() : Echo(i), out->OnResult(i), out->OnError(i));
    }
    ASSERT_TRUE(WaitFor([&] { return HeldCount() == kPerRound / 2; }));
    std::thread answerer([&] { AnswerHeld(); });
    Jitter(mRandom, std::chrono::microseconds(400));
    if (rounds.Done() % 2 == 0) client->ClearRequest();
    client.reset();
    mOver = true;
    ASSERT_TRUE(out->EachOnce(kPerRound, -10001)) << "round " << rounds.Done();
    answerer.join();
    out.reset();
    mOver = false;
  }
  RecordProperty("rounds", rounds.Done());
}

// Another thread registers and removes the method while its calls are dispatched, and the handler
// itself registers and removes a second name: every request ends once, answered or -10002.
TEST_P(Stress, RegistrationDuringDispatch) {
  qormarshal::MessageRegistrar* registrar = qormarshal::MessageRegistrar::Instance();
  auto inner = LambdaHandler::Echo();
  auto flip = LambdaHandler::Request(1, [&](Responder& r, const Params& p) {
    if (registrar->Find("st.inner")) {
      registrar->UnRegister("st.inner");
    } else {
      registrar->Register("st.inner", inner);
    }
    r.SendGeneralResult(p[0]);
  });
  std::atomic<bool> toggling{true};
  std::thread toggler([&] {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (toggling.load() && Clock::now() < end) {
      registrar->Register("st.flip", flip);
      std::this_thread::yield();
      registrar->UnRegister("st.flip");
      std::this_thread::yield();
    }
  });
  auto client = NewClient();
  constexpr std::size_t kPerRound = 16;
  Rounds rounds(500, std::chrono::seconds(5));
  int unknown = 0;
  while (rounds.Next()) {
    auto out = std::make_unique<Outcomes>(kPerRound, mOver, mLate);
    for (std::size_t i = 0; i < kPerRound; ++i) {
      const char* method = i % 2 == 0 ? "st.flip" : "st.inner";
      client->SendRequest(qortest::Call(method, {qortest::Int(static_cast<long long>(i))}), out->OnResult(i),
                          out->OnError(i));
    }
    ASSERT_TRUE(WaitFor([&] { return out->AllEnded(kPerRound); })) << "round " << rounds.Done();
    ASSERT_TRUE(out->EachOnce(kPerRound, -10002)) << "round " << rounds.Done();
    for (std::size_t i = 0; i < kPerRound; ++i) unknown += out->Errors(i);
  }
  toggling = false;
  toggler.join();
  mOver = true;
  client.reset();
  registrar->UnRegister("st.flip");
  registrar->UnRegister("st.inner");
  RecordProperty("rounds", rounds.Done());
  RecordProperty("unknown", unknown);
}

// A limit of 4 unanswered requests, answered from two threads as they come: reading pauses and
// resumes at nearly every request. The server never holds more than the limit, and every request
// is answered once.
TEST_P(Stress, UnansweredLimitPausesAndResumesUnderChurn) {
  constexpr int kLimit = 4;
  mServer.reset();  // the limit is read when a server is created
  qorcore::debug::DebugDatabase::Instance().SetEntry("QorMarshalMaxUnansweredRequests", std::to_string(kLimit).c_str());
  mServer = std::make_unique<RPCServer>(mServerTransport, u"StressServer");
  qorcore::debug::DebugDatabase::Instance().ClearEntry("QorMarshalMaxUnansweredRequests");
  std::atomic<int> unanswered{0};  // at most the server's own count: lowered before each answer
  std::atomic<int> most{0};
  ScopedHandler count("st.count", LambdaHandler::Request(0, [&](Responder& r, const Params&) {
                        const int now = unanswered.fetch_add(1) + 1;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        std::lock_guard<std::mutex> lock(mMutex);
                        mHeld.push_back(r);
                      }));
  auto client = NewClient();
  constexpr std::size_t kRequests = 3000;
  auto out = std::make_unique<Outcomes>(kRequests, mOver, mLate);
  std::atomic<bool> answering{true};
  const auto answer = [&] {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (answering.load() && Clock::now() < end) {
      Responder r(nullptr, 0, u"", 0, nullptr);
      bool got = false;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHeld.empty()) {
          r = mHeld.back();
          mHeld.pop_back();
          got = true;
        }
      }
      if (!got) {
        std::this_thread::yield();
        continue;
      }
      unanswered.fetch_sub(1);
      r.SendSimpleOK();
    }
  };
  std::thread a(answer), b(answer);
  for (std::size_t i = 0; i < kRequests; ++i) {
    client->SendRequest(qortest::Call("st.count"), out->OnResult(i), out->OnError(i));
  }
  EXPECT_TRUE(WaitFor([&] { return out->AllEnded(kRequests); }, std::chrono::seconds(60)));
  answering = false;
  a.join();
  b.join();
  EXPECT_TRUE(out->EachOnce(kRequests, 0));
  for (std::size_t i = 0; i < kRequests; ++i) ASSERT_EQ(1, out->Results(i)) << i;
  EXPECT_LE(most.load(), kLimit);
  mOver = true;
  client.reset();
  RecordProperty("most_unanswered", most.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, Stress, ::testing::Values(Kind::kTcp, Kind::kInProcess), KindName);

}  // namespace
