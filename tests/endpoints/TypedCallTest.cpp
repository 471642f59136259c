// Typed calls end to end over the in-process transport: declarations, Serve, Reply as a future, a
// continuation and an awaitable, and every way a reply can end.
#include "qormarshal/Typed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "TestUtil.h"
#include "qormarshal/Discovery.h"
#include "qormarshal/RPCChannel.h"
#include "qortransport/InProcessTransport.h"
#include "qortransport/SocketTransport.h"

namespace {

using namespace std::chrono_literals;
using qormarshal::RemoteError;
using qormarshal::Reply;
using qormarshal::RPCClient;
using qormarshal::RPCServer;
using qortest::WaitFor;

struct Point {
  int x = 0;
  int y = 0;
};

}  // namespace

template <>
struct qorcore::serialization::JSONConvert<Point> {
  static Point FromJSON(const std::any& value) {
    const auto& object = std::any_cast<const grammar::object&>(value);
    return Point{JSONConvert<int>::FromJSON(detail::PropertyOf(object, "x")),
                 JSONConvert<int>::FromJSON(detail::PropertyOf(object, "y"))};
  }
  static std::any ToJSON(const Point& p) {
    grammar::object object;
    object.emplace("x", MakeJSONValue(std::any(static_cast<long long>(p.x))));
    object.emplace("y", MakeJSONValue(std::any(static_cast<long long>(p.y))));
    return object;
  }
};

namespace {

inline constexpr qormarshal::Method<double(double, double)> Add{"typed.add", "adds two numbers"};
inline constexpr qormarshal::Method<std::string(std::string, int)> Repeat{"typed.repeat"};
inline constexpr qormarshal::Method<Point(Point)> Mirror{"typed.mirror"};
inline constexpr qormarshal::Method<void(int)> Fail{"typed.fail"};
inline constexpr qormarshal::Method<int(int)> Hold{"typed.hold"};
inline constexpr qormarshal::Method<int(int)> Later{"typed.later"};
inline constexpr qormarshal::Method<int(int)> Throws{"typed.throws"};
// Declared with a result the server does not give: the server serves "typed.repeat" as text.
inline constexpr qormarshal::Method<int(std::string, int)> RepeatAsInt{"typed.repeat"};
inline constexpr qormarshal::Notification<void(std::string)> Note{"typed.note"};
// Declarations that disagree with what the server serves under the name (another version of the
// shared header): caught by the server at run time.
inline constexpr qormarshal::Method<double(std::string, double)> AddWithText{"typed.add"};
inline constexpr qormarshal::Method<double(double)> AddOfOne{"typed.add"};
inline constexpr qormarshal::Method<double(double, double)> Missing{"typed.missing"};
inline constexpr qormarshal::Stream<int(int)> Countdown{"typed.countdown"};
inline constexpr qormarshal::Stream<std::string(int)> CountdownAsText{"typed.countdown"};
inline constexpr qormarshal::Stream<int(int)> FailingStream{"typed.failingstream"};
inline constexpr qormarshal::Stream<int(int)> Silent{"typed.silent"};
inline constexpr qormarshal::Push<void(Point, std::string)> OnMoved{"typed.moved"};

// Holds the requests of Hold until answered or released.
struct Held {
  std::mutex mutex;
  std::vector<qormarshal::Promise<int>> states;
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return states.size();
  }
  void AnswerAll(int value) {
    std::vector<qormarshal::Promise<int>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(states);
    }
    for (auto& s : taken) s.SetValue(value);
  }
};

Held gHeld;
std::atomic<int> gNotes{0};
std::mutex gNoteMutex;
std::string gLastNote;

class TypedCall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qormarshal::Serve(Add, [](double a, double b) { return a + b; });
    qormarshal::Serve(Repeat, [](const std::string& text, int times) {
      std::string out;
      for (int i = 0; i < times; ++i) out += text;
      return out;
    });
    qormarshal::Serve(Mirror, [](Point p) { return Point{p.y, p.x}; });
    qormarshal::Serve(Fail, [](int code) { throw RemoteError(code, "failed on purpose \xC3\xA9"); });
    qormarshal::Serve(Throws, [](int) -> int { throw std::runtime_error("plain exception"); });
    // Answered later, from whichever thread completes the returned reply.
    qormarshal::Serve(Hold, [](int) {
      qormarshal::Promise<int> promise;
      {
        std::lock_guard<std::mutex> lock(gHeld.mutex);
        gHeld.states.push_back(promise);
      }
      return promise.GetReply();
    });
    // A coroutine handler: awaits another typed call, then answers.
    qormarshal::Serve(Later, [](int n) -> Reply<int> {
      co_return static_cast<int>(co_await sClient->Call(Add, n, 1));
    });
    qormarshal::Serve(Note, [](std::string text) {
      std::lock_guard<std::mutex> lock(gNoteMutex);
      gLastNote = text;
      ++gNotes;
    });
    // n, n-1, ..., 1, then nothing more: the client decides when it has had enough.
    qormarshal::Serve(Countdown, [](qormarshal::StreamWriter<int> out, int n) {
      for (int i = n; i > 0; --i) out.Write(i);
    });
    qormarshal::Serve(FailingStream, [](qormarshal::StreamWriter<int> out, int code) {
      out.Write(1);
      throw RemoteError(code, "stream failed");
    });
    qormarshal::Serve(Silent, [](qormarshal::StreamWriter<int>, int) {});
    qormarshal::RegisterDiscoveryHandler();
  }

  void SetUp() override {
    static std::atomic<int> serial{0};
    mTransport = qortransport::InProcessTransport::Create(2);
    mName = "typed-" + std::to_string(serial++);
    mServerTransport = mTransport->ServerStart(mName);
    ASSERT_TRUE(mServerTransport);
    mServer = std::make_unique<RPCServer>(mServerTransport, u"TypedServer");
    mClient = NewClient();
    sClient = mClient.get();
  }

  void TearDown() override {
    gHeld.AnswerAll(0);
    sClient = nullptr;
    mClient.reset();
    mServer.reset();
    mServerTransport->Stop();
  }

  std::unique_ptr<RPCClient> NewClient() {
    auto session = mTransport->ClientStart(mName);
    EXPECT_TRUE(session);
    return std::make_unique<RPCClient>(session, u"TypedClient");
  }

  // Every response sent to the client before this call's has been delivered once it returns.
  void Drain() { Drain(*mClient); }
  static void Drain(RPCClient& client) { EXPECT_EQ(2.0, client.Call(Add, 1, 1).get()); }

  template <class T>
  static int ErrorCode(Reply<T>& reply) {
    try {
      reply.get();
    } catch (const RemoteError& e) {
      return e.code();
    }
    return 0;
  }

  static inline RPCClient* sClient = nullptr;  // for the coroutine handler
  std::shared_ptr<qortransport::InProcessTransport> mTransport;
  std::string mName;
  std::shared_ptr<qortransport::Server> mServerTransport;
  std::unique_ptr<RPCServer> mServer;
  std::unique_ptr<RPCClient> mClient;
};

TEST_F(TypedCall, FutureGivesTheDeclaredResult) {
  EXPECT_EQ(5.5, mClient->Call(Add, 2, 3.5).get());  // an int for a double
  EXPECT_EQ("ababab", mClient->Call(Repeat, "ab", 3).get());
  const Point p = mClient->Call(Mirror, Point{1, 2}).get();
  EXPECT_EQ(2, p.x);
  EXPECT_EQ(1, p.y);
  auto reply = mClient->Call(Add, 1.0, 1.0);
  EXPECT_EQ(std::future_status::ready, reply.wait_for(5s));
  EXPECT_TRUE(reply.IsReady());
  // Waits at the ends of their clocks' ranges: no overflow on the way to the deadline.
  EXPECT_EQ(std::future_status::ready, reply.wait_for(std::chrono::hours::max()));
  EXPECT_EQ(std::future_status::ready, reply.wait_for(std::chrono::duration<double>(1e300)));
  EXPECT_EQ(std::future_status::ready,
            reply.wait_until(std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>::max()));
  EXPECT_EQ(std::future_status::ready,
            reply.wait_until(std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>::max()));
  EXPECT_EQ(std::future_status::ready, reply.wait_for(std::chrono::seconds::min()));
  auto held = mClient->Call(Hold, 1);
  EXPECT_EQ(std::future_status::timeout, held.wait_for(std::chrono::seconds::min()));
  EXPECT_EQ(std::future_status::timeout,
            held.wait_until(std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>::min()));
  EXPECT_TRUE(held.Cancel());
  EXPECT_EQ(2.0, reply.get());
  EXPECT_EQ(2.0, reply.get());  // an lvalue's get copies: again
}

TEST_F(TypedCall, ContinuationRunsOnceWithTheAnswer) {
  std::atomic<int> runs{0};
  std::atomic<double> got{0};
  auto reply = mClient->Call(Add, 20.0, 22.0);
  EXPECT_TRUE(reply.Then([&](Reply<double> r) {
    got = r.get();
    ++runs;
  }));
  EXPECT_FALSE(reply.Then([](Reply<double>) {}));  // one continuation per reply
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  EXPECT_EQ(42.0, got.load());

  // Set after the answer is in: runs at once, on this thread.
  reply = mClient->Call(Add, 1.0, 2.0);
  reply.wait();
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  int code = 1;
  reply.Then([&](double v) { code = v == 3.0 ? 0 : 2; ranOn = std::this_thread::get_id(); },
             [&](const RemoteError& e) { code = e.code(); });
  EXPECT_EQ(0, code);
  EXPECT_EQ(self, ranOn);
}

TEST_F(TypedCall, ErrorsReachTheCallerAsRemoteError) {
  auto failed = mClient->Call(Fail, 42);
  try {
    failed.get();
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(42, e.code());
    EXPECT_STREQ("failed on purpose \xC3\xA9", e.what());
  }
  // Any other exception of a handler is answered as for every handler.
  qortest::AssertCapture asserts;
  auto thrown = mClient->Call(Throws, 1);
  try {
    thrown.get();
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(-10000, e.code());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Got std::exception 'plain exception'"));
  }
  // The continuation form gives the error to onError only.
  std::atomic<int> code{0};
  mClient->Call(Fail, 7).Then([&] { code = -1; }, [&](const RemoteError& e) { code = e.code(); });
  ASSERT_TRUE(WaitFor([&] { return code.load() != 0; }));
  EXPECT_EQ(7, code.load());
}

TEST_F(TypedCall, ResultThatDoesNotConvertIsAnErrorOfItsOwn) {
  auto reply = mClient->Call(RepeatAsInt, "x", 2);
  try {
    reply.get();
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(qormarshal::kResultConversionCode, e.code());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Result expected convertible to int"));
  }
  // A number where text is declared: an error, not the empty string JSONConvert would read.
  static constexpr qormarshal::Method<std::string(double, double)> AddAsText{"typed.add"};
  auto text = mClient->Call(AddAsText, 1.0, 2.0);
  EXPECT_EQ(qormarshal::kResultConversionCode, ErrorCode(text));
}

TEST_F(TypedCall, DeclarationsThatDisagreeWithTheServerFailAtRunTime) {
  qortest::AssertCapture asserts;  // the server reports each
  struct Case {
    const char* what;
    Reply<double> reply;
    int code;
  };
  Case cases[] = {{"wrong type", mClient->Call(AddWithText, "2", 3.0), -10004},
                  {"wrong count", mClient->Call(AddOfOne, 2.0), -10003},
                  {"unknown method", mClient->Call(Missing, 1.0, 2.0), -10002}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, ErrorCode(c.reply));
  }
}

TEST_F(TypedCall, CancelRacingTheAnswerEndsEachReplyExactlyOnce) {
  constexpr int kCalls = 300;
  std::vector<Reply<double>> replies;
  std::vector<std::unique_ptr<std::atomic<int>>> runs;
  for (int i = 0; i < kCalls; ++i) {
    replies.push_back(mClient->Call(Add, i, 1));
    runs.push_back(std::make_unique<std::atomic<int>>(0));
    replies.back().Then([counter = runs.back().get()](Reply<double>) { ++*counter; });
  }
  std::vector<bool> cancelled(kCalls);
  std::thread canceller([&] {
    for (int i = 0; i < kCalls; ++i) cancelled[static_cast<std::size_t>(i)] = replies[static_cast<std::size_t>(i)].Cancel();
  });
  canceller.join();
  for (int i = 0; i < kCalls; ++i) {
    const auto at = static_cast<std::size_t>(i);
    ASSERT_EQ(std::future_status::ready, replies[at].wait_for(10s));
    if (cancelled[at]) {
      EXPECT_EQ(qormarshal::kRequestCancelledCode, ErrorCode(replies[at]));
    } else {
      EXPECT_EQ(i + 1.0, replies[at].get());
    }
  }
  // A reply is ready before its continuation has run (on the transport thread, next): once a
  // later answer on the same session is in, every continuation of an earlier one has.
  Drain();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(1, runs[static_cast<std::size_t>(i)]->load()) << i;
}

TEST_F(TypedCall, TimeoutEndsTheReplyWithMinus10005) {
  qormarshal::CallOptions options;
  options.timeout = 50ms;
  auto reply = mClient->Call(options, Hold, 1);
  EXPECT_EQ(qormarshal::kRequestTimedOutCode, ErrorCode(reply));
  options = {};
  options.deadline = std::chrono::steady_clock::now() + 20ms;
  auto absolute = mClient->Call(options, Hold, 1);
  EXPECT_EQ(qormarshal::kRequestTimedOutCode, ErrorCode(absolute));
}

TEST_F(TypedCall, CancelEndsTheReplyAndDropsTheLateAnswer) {
  auto reply = mClient->Call(Hold, 1);
  ASSERT_TRUE(WaitFor([] { return gHeld.Count() == 1; }));
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  reply.Then([&](Reply<int> r) {
    ranOn = std::this_thread::get_id();
    EXPECT_EQ(qormarshal::kRequestCancelledCode, ErrorCode(r));
    ++runs;
  });
  EXPECT_TRUE(reply.Cancel());
  EXPECT_EQ(1, runs.load());  // on the cancelling thread, before Cancel returns
  EXPECT_EQ(std::this_thread::get_id(), ranOn);
  EXPECT_FALSE(reply.Cancel());
  gHeld.AnswerAll(5);  // the late answer is dropped
  EXPECT_EQ(7.0, mClient->Call(Add, 3, 4).get());
  EXPECT_EQ(1, runs.load());
  // Too late: the answer stands.
  auto answered = mClient->Call(Add, 1, 1);
  answered.wait();
  EXPECT_FALSE(answered.Cancel());
  EXPECT_EQ(2.0, answered.get());
}

TEST_F(TypedCall, DroppedReplyRunsOnUnlessAskedToCancel) {
  qortest::TraceRecorder traces("qormarshal", 0);
  const auto dropped = [&] { return traces.Texts("RPCClient dropped a response (no pending request)").size(); };
  {
    auto kept = mClient->Call(Hold, 1);
    auto copy = kept;  // copies share the answer: only the last one's going counts
    ASSERT_TRUE(WaitFor([] { return gHeld.Count() == 1; }));
  }
  gHeld.AnswerAll(1);  // still pending on the client: taken, not dropped
  Drain();
  EXPECT_EQ(0u, dropped());

  qormarshal::CallOptions cancel;
  cancel.cancelOnDrop = true;
  {
    auto first = mClient->Call(cancel, Hold, 2);
    ASSERT_TRUE(WaitFor([] { return gHeld.Count() == 1; }));
    auto second = first;
    first = Reply<int>();  // one copy left: nothing cancelled yet
  }
  gHeld.AnswerAll(2);  // cancelled when the last copy went: the answer finds nothing pending
  Drain();
  EXPECT_EQ(1u, dropped());
}

TEST_F(TypedCall, ClientDestroyedWithRepliesPendingFailsThemBeforeItReturns) {
  std::vector<Reply<int>> replies;
  std::atomic<int> continued{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> afterDestructor{0};
  for (int i = 0; i < 5; ++i) {
    replies.push_back(mClient->Call(Hold, i));
    replies.back().Then([&](Reply<int> r) {
      if (destroyed) ++afterDestructor;
      EXPECT_EQ(qormarshal::kConnectionTerminatedCode, ErrorCode(r));
      ++continued;
    });
  }
  ASSERT_TRUE(WaitFor([] { return gHeld.Count() == 5; }));
  sClient = nullptr;
  mClient.reset();
  destroyed = true;
  EXPECT_EQ(5, continued.load());
  gHeld.AnswerAll(3);  // the server answers a client that is gone
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0, afterDestructor.load());
  for (auto& r : replies) EXPECT_EQ(qormarshal::kConnectionTerminatedCode, ErrorCode(r));
}

TEST_F(TypedCall, CallOnAClosedSessionFailsAtOnce) {
  mServerTransport->Stop();
  ASSERT_TRUE(WaitFor([&] { return mClient->GetSession()->IsDisconnected(); }));
  auto reply = mClient->Call(Add, 1, 2);
  EXPECT_EQ(std::future_status::ready, reply.wait_for(5s));
  EXPECT_EQ(qormarshal::kConnectionTerminatedCode, ErrorCode(reply));
}

// A coroutine that awaits typed calls; its own Reply carries what it returns.
Reply<double> SumOfThree(RPCClient& client, double a, double b, double c) {
  const double ab = co_await client.Call(Add, a, b);
  co_return co_await client.Call(Add, ab, c);
}

Reply<int> CodeOf(RPCClient& client, int code) {
  try {
    co_await client.Call(Fail, code);
  } catch (const RemoteError& e) {
    co_return e.code();
  }
  co_return 0;
}

TEST_F(TypedCall, CoroutinesAwaitRepliesAndRethrowErrors) {
  EXPECT_EQ(6.0, SumOfThree(*mClient, 1, 2, 3).get());
  EXPECT_EQ(9, CodeOf(*mClient, 9).get());
  // A coroutine handler on the server awaits a call of its own.
  EXPECT_EQ(11, mClient->Call(Later, 10).get());
}

TEST_F(TypedCall, CoroutineResumesOnTheExecutorWhenGivenOne) {
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  qormarshal::CallOptions options;
  options.executor = [&](std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    queued.push_back(std::move(work));
  };
  std::thread::id resumedOn;
  auto body = [&]() -> Reply<double> {
    const double v = co_await mClient->Call(options, Add, 1, 2);
    resumedOn = std::this_thread::get_id();
    co_return v;
  };
  auto result = body();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return queued.size() == 1;
  }));
  EXPECT_FALSE(result.IsReady());
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(mutex);
    work = std::move(queued[0]);
  }
  work();
  EXPECT_EQ(std::this_thread::get_id(), resumedOn);
  EXPECT_EQ(3.0, result.get());
}

TEST_F(TypedCall, NotificationsAndDiscovery) {
  mClient->Notify(Note, "hello");
  ASSERT_TRUE(WaitFor([] { return gNotes.load() >= 1; }));
  {
    std::lock_guard<std::mutex> lock(gNoteMutex);
    EXPECT_EQ("hello", gLastNote);
  }
  static constexpr qormarshal::Method<qorcore::serialization::JSONValue()> Methods{qormarshal::kDiscoveryMethodName};
  const std::string text = qorcore::serialization::GetJSONUTF8String(mClient->Call(Methods).get(), false).c_str();
  EXPECT_NE(std::string::npos,
            text.find(R"({"description":"adds two numbers","kind":"request","method":"typed.add","paramCount":2,)"
                      R"("params":["number","number"],"result":"number"})"))
      << text;
  EXPECT_NE(std::string::npos, text.find(R"("method":"typed.fail","paramCount":1,"params":["integer"],"result":"null")"))
      << text;
}

// Reads up to count responses of a stream in a coroutine, as a caller that stops then.
Reply<std::vector<int>> ReadSome(qormarshal::StreamReader<int>& reader, std::size_t count) {
  std::vector<int> got;
  while (got.size() < count) {
    std::optional<int> item = co_await reader.Next();
    if (!item) break;
    got.push_back(*item);
  }
  co_return got;
}

TEST_F(TypedCall, StreamGivesResponsesUntilTheCallerStops) {
  auto reader = mClient->Stream(Countdown, 5);
  EXPECT_EQ((std::vector<int>{5, 4, 3}), ReadSome(reader, 3).get());
  EXPECT_EQ((std::vector<int>{2, 1}), ReadSome(reader, 2).get());
  EXPECT_TRUE(reader.Stop());
  EXPECT_FALSE(reader.Stop());
  // After the stop, Next gives the end at once.
  EXPECT_EQ((std::vector<int>{}), ReadSome(reader, 1).get());

  // The callback form: what came before Each first, then each as it comes.
  auto second = mClient->Stream(Countdown, 3);
  std::mutex mutex;
  std::vector<int> got;
  second.Each([&](int v) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(v);
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size() == 3;
  }));
  EXPECT_EQ((std::vector<int>{3, 2, 1}), got);
}

TEST_F(TypedCall, StreamEndsWithEveryKindOfError) {
  {
    auto reader = mClient->Stream(FailingStream, 77);
    auto read = ReadSome(reader, 5);
    try {
      read.get();
      FAIL() << "no error";
    } catch (const RemoteError& e) {
      EXPECT_EQ(77, e.code());
      EXPECT_STREQ("stream failed", e.what());
    }
  }
  {
    auto reader = mClient->Stream(CountdownAsText, 2);
    std::atomic<int> code{0};
    std::atomic<int> items{0};
    reader.Each([&](const std::string&) { ++items; }, [&](const RemoteError& e) { code = e.code(); });
    ASSERT_TRUE(WaitFor([&] { return code.load() != 0; }));
    EXPECT_EQ(qormarshal::kResultConversionCode, code.load());
    EXPECT_EQ(0, items.load());
  }
  {
    qormarshal::CallOptions options;
    options.timeout = 50ms;
    auto reader = mClient->Stream(options, Silent, 1);
    auto read = ReadSome(reader, 1);
    EXPECT_EQ(qormarshal::kRequestTimedOutCode, ErrorCode(read));
  }
  {
    qormarshal::CallOptions options;
    options.maxQueued = 2;
    auto reader = mClient->Stream(options, Countdown, 5);
    Drain();
    auto read = ReadSome(reader, 5);
    EXPECT_EQ(qormarshal::kStreamOverflowCode, ErrorCode(read));
  }
}

TEST_F(TypedCall, ClientDestroyedEndsItsStreamsBeforeItReturns) {
  auto reader = mClient->Stream(Silent, 1);
  std::atomic<bool> destroyed{false};
  std::atomic<int> resumedAfter{0};
  auto body = [&]() -> Reply<int> {
    try {
      co_await reader.Next();
    } catch (const RemoteError& e) {
      if (destroyed) ++resumedAfter;
      co_return e.code();
    }
    co_return 0;
  };
  auto read = body();
  EXPECT_FALSE(read.IsReady());
  sClient = nullptr;
  mClient.reset();
  destroyed = true;
  ASSERT_TRUE(read.IsReady());
  EXPECT_EQ(qormarshal::kConnectionTerminatedCode, read.get());
  EXPECT_EQ(0, resumedAfter.load());
  EXPECT_FALSE(reader.Stop());  // already ended; the client is not touched
}

// Whoever a coroutine's answer wakes may destroy what the coroutine's locals use: here its
// continuation destroys the client under the coroutine's StreamReader, whose end completes the
// request on that client. The answer must come only after the locals are gone.
TEST_F(TypedCall, CoroutineAnswersOnlyOnceItsLocalsAreGone) {
  auto body = [](RPCClient& client) -> Reply<int> {
    qormarshal::StreamReader<int> reader = client.Stream(Countdown, 3);
    const std::optional<int> first = co_await reader.Next();
    co_return first ? *first : 0;
  };
  std::atomic<bool> destroyed{false};
  auto reply = body(*mClient);
  reply.Then([&](Reply<int>) {
    sClient = nullptr;
    mClient.reset();
    destroyed = true;
  });
  ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
  EXPECT_EQ(3, reply.get());
}

TEST_F(TypedCall, StreamEndsWhenTheConnectionDoes) {
  auto reader = mClient->Stream(Silent, 1);
  auto read = ReadSome(reader, 1);
  mServerTransport->Stop();
  ASSERT_EQ(std::future_status::ready, read.wait_for(10s));
  EXPECT_EQ(qormarshal::kConnectionTerminatedCode, ErrorCode(read));
  // Started on a connection already closed: ends at once.
  auto late = mClient->Stream(Countdown, 1);
  auto lateRead = ReadSome(late, 1);
  ASSERT_TRUE(lateRead.IsReady());
  EXPECT_EQ(qormarshal::kConnectionTerminatedCode, ErrorCode(lateRead));
}

TEST_F(TypedCall, PushesReachTheSubscribersOfTheirSession) {
  auto other = NewClient();
  std::mutex mutex;
  std::vector<std::string> seen;
  auto record = [&](const char* who) {
    return [&, who](Point p, std::string label) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::string(who) + ":" + std::to_string(p.x) + "," + std::to_string(p.y) + ":" + label);
    };
  };
  auto mine = mClient->On(OnMoved, record("a"));
  auto theirs = other->On(OnMoved, record("b"));
  ASSERT_TRUE(mine.IsActive());
  Drain();
  Drain(*other);
  const auto sessions = mServer->GetSessions();
  ASSERT_EQ(2u, sessions.size());
  EXPECT_EQ(2u, mServer->PushToAll(OnMoved, Point{1, 2}, "all"));
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  // One session only: whichever client it belongs to sees it.
  EXPECT_TRUE(mServer->Push(sessions[0], OnMoved, Point{3, 4}, "one"));
  ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
  // A push whose parameters do not convert is reported and reaches no handler.
  {
    qortest::AssertCapture asserts;
    mServer->GetPusher(sessions[0])->SendPushNotification(
        qorcore::serialization::BuildCall("typed.moved", {qortest::Int(1), qortest::Text("x")}));
    Drain();
    Drain(*other);
    EXPECT_EQ(3u, count());
    EXPECT_LE(1u, asserts.Count());
  }
  theirs.Cancel();
  mine = qormarshal::Subscription();  // cancels the first
  EXPECT_EQ(2u, mServer->PushToAll(OnMoved, Point{5, 6}, "after"));
  Drain();
  Drain(*other);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(3u, seen.size());
  std::sort(seen.begin(), seen.begin() + 2);
  EXPECT_EQ("a:1,2:all", seen[0]);
  EXPECT_EQ("b:1,2:all", seen[1]);
  EXPECT_TRUE(seen[2] == "a:3,4:one" || seen[2] == "b:3,4:one") << seen[2];
}

// A client type of its own (as a channel is) gets the same typed calls from TypedCalls: here one
// with no server to reach, which fails every request at once as a channel does.
class UnavailableChannel : public qormarshal::TypedCalls<UnavailableChannel> {
 public:
  std::int64_t SendRequest(const qorcore::serialization::JSONValue&, const qormarshal::ResultCallback&,
                           const qormarshal::ErrorCallback& onError, std::int64_t) {
    ++sent;
    onError(-10006, u"Server unavailable", 1);
    return 1;
  }
  template <class Deadline>
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const qormarshal::ResultCallback& onResult,
                           const qormarshal::ErrorCallback& onError, Deadline, std::int64_t nested) {
    return SendRequest(call, onResult, onError, nested);
  }
  template <class Deadline>
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue&, const qormarshal::ResultExCallback&,
                             const qormarshal::ErrorExCallback& onError, Deadline, std::int64_t) {
    onError(1, -10006, u"Server unavailable");
    return 1;
  }
  void SendNotification(const qorcore::serialization::JSONValue&) {}
  bool CancelRequest(std::int64_t, bool) { return false; }
  bool CompleteRequestEx(std::int64_t) { return false; }
  std::shared_ptr<qortransport::Session> GetSession() const { return {}; }
  int sent = 0;
};

TEST(TypedChannel, AnotherClientTypeGetsTheSameCallsAndItsCodes) {
  UnavailableChannel channel;
  auto reply = channel.Call(Add, 1, 2);
  ASSERT_TRUE(reply.IsReady());
  try {
    reply.get();
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_EQ(-10006, e.code());
    EXPECT_STREQ("Server unavailable", e.what());
  }
  auto reader = channel.Stream(Countdown, 2);
  EXPECT_EQ(-10006, [&] {
    try {
      ReadSome(reader, 1).get();
    } catch (const RemoteError& e) {
      return e.code();
    }
    return 0;
  }());
  EXPECT_EQ(1, channel.sent);
}

// Two client types that keep what they were asked to send: one takes the call's text (the typed
// fast path), the other the call object. Both must put the same bytes on the wire.
struct SentText : qormarshal::TypedCalls<SentText> {
  std::int64_t SendRequestText(qormarshal::RPCClient::CallTextWriter write, const void* context,
                               qormarshal::ResultCallback&&, qormarshal::ErrorCallback&&, qormarshal::RequestDeadline,
                               std::int64_t) {
    text.clear();
    write(context, 42, text);
    return 42;
  }
  std::chrono::milliseconds GetDefaultTimeout() const { return std::chrono::milliseconds::zero(); }
  bool CancelRequest(std::int64_t, bool) { return true; }
  qorcore::UTF8String text;
};
struct SentTree : qormarshal::TypedCalls<SentTree> {
  template <class... Rest>
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, Rest&&...) {
    qorcore::serialization::AddToObject(call, "id", std::any(42LL), false);
    text = qorcore::serialization::GetJSONUTF8String(call, false);
    return 42;
  }
  bool CancelRequest(std::int64_t, bool) { return true; }
  qorcore::UTF8String text;
};

inline constexpr qormarshal::Method<int(std::string, double, long long, Point, bool)> Mixed{"typed.mixed"};
inline constexpr qormarshal::Method<int(std::string)> Quoted{"typed.\"quoted\"\\name\n"};

TEST(TypedFastPath, CallTextIsWhatTheCallObjectWrites) {
  SentText text;
  SentTree tree;
  const std::string awkward = "tab\tquote\"back\\slash\x01 \xC3\xA9 \xFF";
  text.Call(Mixed, awkward, 1.0, -9007199254740993LL, Point{-1, 2}, true);
  tree.Call(Mixed, awkward, 1.0, -9007199254740993LL, Point{-1, 2}, true);
  EXPECT_EQ(tree.text, text.text);
  EXPECT_NE(std::string::npos, std::string(text.text.c_str()).find("\"params\":[\"tab\\t")) << text.text.c_str();
  text.Call(Quoted, "x");
  tree.Call(Quoted, "x");
  EXPECT_EQ(tree.text, text.text);
  for (double v : {0.1, 1e300, -0.0, 5e-324, std::numeric_limits<double>::infinity()}) {
    text.Call(Add, v, 2);
    tree.Call(Add, v, 2);
    EXPECT_EQ(tree.text, text.text);
  }
}

}  // namespace

namespace {

// The same typed calls over a channel: one implementation of the client side over both.
TEST_F(TypedCall, RunOverAChannelAsOverAClient) {
  auto sockets = qortransport::SocketTransport::Create(2);
  auto listener = sockets->ServerStart(0, true);
  ASSERT_TRUE(listener);
  auto server = std::make_unique<RPCServer>(listener, u"TypedChannelServer");
  qormarshal::ChannelOptions o;
  o.targets = {"127.0.0.1:" + std::to_string(listener->GetPort())};
  {
    qormarshal::RPCChannel channel(sockets, o, u"TypedChannel");
    ASSERT_TRUE(channel.WaitForReady(5s));
    EXPECT_EQ(5.5, channel.Call(Add, 2, 3.5).get());
    qormarshal::CallOptions retry;
    retry.safeToRetry = true;
    retry.timeout = 5s;
    EXPECT_EQ("abab", channel.Call(retry, Repeat, "ab", 2).get());
    auto failed = channel.Call(Fail, 42);
    EXPECT_EQ(42, ErrorCode(failed));
    const int notes = gNotes;
    channel.Notify(Note, "over a channel");
    EXPECT_TRUE(WaitFor([&] { return gNotes > notes; }));
    auto pending = channel.Call(Hold, 1);  // never answered: ended by the channel's end
    (void)pending;
  }
  // Nothing to reach: the typed call fails with the channel's own code.
  qormarshal::ChannelOptions nowhere;
  nowhere.targets = {"unix:/nonexistent-qor-dir/x.sock"};
  qormarshal::RPCChannel empty(sockets, nowhere, u"TypedChannel");
  auto unavailable = empty.Call(Add, 1, 1);
  EXPECT_EQ(qormarshal::kServerUnavailableCode, ErrorCode(unavailable));
  server.reset();
  listener->Stop();
}

}  // namespace
