// Typed calls from C++20 coroutines, with deadlines and cancellation: one program, its server and
// client in process (the in-process transport), the client's coroutines resumed on a thread of
// the program's own.
//
// Usage: typed_coroutines   (exit status 0 when every step went as expected)
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qormarshal/qormarshal.h>
#include <qortransport/InProcessTransport.h>

#include "calculator.h"

namespace {

using namespace std::chrono_literals;
using namespace calculator;

// One thread that runs the work given to it in order: where the coroutines resume.
class WorkThread {
 public:
  WorkThread() : mThread([this] { Run(); }) {}
  ~WorkThread() {
    Post({});
    mThread.join();
  }
  void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(work));
    mReady.notify_one();
  }
  qormarshal::Executor AsExecutor() {
    return [this](std::function<void()> work) { Post(std::move(work)); };
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mReady.wait(lock, [this] { return !mQueue.empty(); });
        work = std::move(mQueue.front());
        mQueue.pop_front();
      }
      if (!work) return;
      work();
    }
  }
  std::mutex mMutex;
  std::condition_variable mReady;
  std::deque<std::function<void()>> mQueue;
  std::thread mThread;
};

std::vector<std::thread> gSlowThreads;
std::mutex gSlowMutex;

// [typed-guide]
// A coroutine returning qormarshal::Reply<T>: it starts at once, and its caller may get(), Then()
// or co_await what it co_returns.
qormarshal::Reply<std::string> Session(qormarshal::RPCClient& client, const qormarshal::Executor& resumeOn) {
  qormarshal::CallOptions options;
  options.executor = resumeOn;  // without one, a coroutine resumes on the transport thread

  const double sum = co_await client.Call(options, Add, 1, 2);

  // A deadline: the call ends with -10005 when no answer came in time.
  qormarshal::CallOptions hurried = options;
  hurried.timeout = 100ms;
  std::string slow;
  try {
    slow = co_await client.Call(hurried, Slow, 400);
  } catch (const qormarshal::RemoteError& e) {
    slow = e.code() == qormarshal::kRequestTimedOutCode ? "timed out" : e.what();
  }

  // Cancellation: Cancel ends the reply at once with -10008; a late answer is dropped.
  qormarshal::Reply<std::string> unwanted = client.Call(options, Slow, 400);
  unwanted.Cancel();
  std::string cancelled;
  try {
    cancelled = co_await unwanted;
  } catch (const qormarshal::RemoteError& e) {
    cancelled = e.code() == qormarshal::kRequestCancelledCode ? "cancelled" : e.what();
  }

  // A stream read as an asynchronous generator, stopped after two responses.
  qormarshal::StreamReader<int> reader = client.Stream(options, Countdown, 10);
  std::string counted;
  while (std::optional<int> n = co_await reader.Next()) {
    counted += std::to_string(*n) + " ";
    if (counted.size() >= 4) break;  // the reader's destruction completes the request
  }
  co_return std::to_string(sum) + " | " + slow + " | " + cancelled + " | " + counted;
}
// [/typed-guide]

}  // namespace

int main() {
  qormarshal::Serve(Add, [](double a, double b) { return a + b; });
  qormarshal::Serve(Countdown, [](qormarshal::StreamWriter<int> out, int from) {
    for (int i = from; i > 0; --i) out.Write(i);
  });
  qormarshal::Serve(Slow, [](int ms) {
    qormarshal::Promise<std::string> promise;
    std::lock_guard<std::mutex> lock(gSlowMutex);
    gSlowThreads.emplace_back([promise, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      promise.SetValue("slept");
    });
    return promise.GetReply();
  });

  auto transport = qortransport::InProcessTransport::Create(2);
  auto listener = transport->ServerStart("typed-coroutines");
  std::string result;
  {
    qormarshal::RPCServer server(listener, u"CoroutineServer");
    qormarshal::RPCClient client(transport->ClientStart("typed-coroutines"), u"CoroutineClient");
    WorkThread resumeOn;
    qormarshal::Reply<std::string> session = Session(client, resumeOn.AsExecutor());
    if (session.wait_for(10s) != std::future_status::ready) {
      std::cerr << "the coroutine did not finish" << std::endl;
      return 1;
    }
    result = session.get();
  }
  {
    std::lock_guard<std::mutex> lock(gSlowMutex);
    for (auto& t : gSlowThreads) t.join();
  }
  listener->Stop();
  std::cout << result << std::endl;
  const bool ok = result == "3.000000 | timed out | cancelled | 10 9 ";
  std::cout << (ok ? "typed coroutines ok" : "typed coroutines FAILED") << std::endl;
  return ok ? 0 : 1;
}
