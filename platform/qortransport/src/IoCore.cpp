#include "IoCore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>

#include <boost/asio/post.hpp>

#include "TransportTrace.h"
#include "qorcore/threads/Threads.h"

namespace qortransport::internal {
namespace {

// Read around every callback: initial-exec, so no __tls_get_addr call.
#define QORTRANSPORT_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local const IoCore* tCurrentCore QORTRANSPORT_FAST_TLS = nullptr;
thread_local std::atomic<std::int64_t>* tCallbackSince QORTRANSPORT_FAST_TLS = nullptr;  // of this thread's context
thread_local int tCallbackDepth QORTRANSPORT_FAST_TLS = 0;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a callback began, read at every callback: the coarse clock (a few milliseconds) costs a
// memory read where the precise one costs a clock read, and is plenty to tell a callback stuck for
// long from one under way. Never 0 (that means "in no callback").
std::int64_t CallbackStampNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

int ThreadCount(int requested) {
  if (requested > 0) return std::min(requested, 64);
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

}  // namespace

IoCore::IoCore(int threads, bool acceptThread, int busyPollUs)
    : mExecutor(std::make_shared<qorcore::threads::AsyncExecutor>(1)) {
  mFirstSessionContext = acceptThread ? 1 : 0;
  mBusyPollNs = std::int64_t{std::max(busyPollUs, 0)} * 1000;
  const auto count = static_cast<std::size_t>(ThreadCount(threads)) + mFirstSessionContext;
  mContexts.reserve(count);
  mWork.reserve(count);
  mThreads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    mContexts.push_back(std::make_unique<OwnedContext>());
    mContexts.back()->runsSessions = i >= mFirstSessionContext;
    mWork.push_back(boost::asio::make_work_guard(*mContexts.back()));
  }
  for (auto& context : mContexts) {
    OwnedContext* c = context.get();
    mThreads.emplace_back([this, c] { Run(*c); });
  }
}

boost::asio::io_context& IoCore::NextContext() {
  const std::size_t n = mContexts.size() - mFirstSessionContext;
  const std::size_t start = mNextContext.fetch_add(1, std::memory_order_relaxed) % n;
  const std::int64_t now = CallbackStampNs();
  // A thread inside a callback may be blocked there for as long as the application likes: a new
  // session goes to a thread that is not, else to the one whose callback began last.
  std::size_t best = start;
  std::int64_t bestAge = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = (start + i) % n;
    const std::int64_t since =
        mContexts[mFirstSessionContext + index]->callbackSince.load(std::memory_order_relaxed);
    if (since == 0) return *mContexts[mFirstSessionContext + index];
    const std::int64_t age = now - since;
    if (bestAge < 0 || age < bestAge) {
      best = index;
      bestAge = age;
    }
  }
  return *mContexts[mFirstSessionContext + best];
}

IoCore::CallbackScope::CallbackScope() {
  if (tCallbackSince && tCallbackDepth++ == 0) tCallbackSince->store(CallbackStampNs(), std::memory_order_relaxed);
}

IoCore::CallbackScope::~CallbackScope() {
  if (tCallbackSince && --tCallbackDepth == 0) tCallbackSince->store(0, std::memory_order_relaxed);
}

IoCore::~IoCore() {
  // Normally Shutdown ran long before; this covers a core that never saw one.
  Shutdown();
}

void IoCore::Run(OwnedContext& context) {
  tCurrentCore = this;
  if (context.runsSessions) tCallbackSince = &context.callbackSince;
  for (;;) {
    try {
      if (mBusyPollNs > 0 && context.runsSessions) {
        RunPolling(context);
      } else {
        context.run();
      }
      break;
    } catch (const std::exception& e) {
      // Callbacks are called behind catch blocks; whatever still escapes must not end the thread.
      if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, std::string("I/O thread caught: ") + e.what());
    } catch (...) {
      if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, "I/O thread caught an unknown exception");
    }
  }
  tCallbackSince = nullptr;
  tCurrentCore = nullptr;
  // The thread's OpenSSL state (its error queue, from TLS sessions it ran) goes with it, here
  // rather than at process exit.
  OPENSSL_thread_stop();
}

// Waking a thread that sleeps in the kernel costs more on an idle core than the whole work of a
// small message, and a request pays it once per hop. So after its last work a thread polls for a
// while (yielding, so a busy core's other threads go first) before it sleeps.
void IoCore::RunPolling(OwnedContext& context) {
  std::int64_t last = NowNs();
  while (!context.stopped()) {
    if (context.poll() > 0) {
      last = NowNs();
      continue;
    }
    if (NowNs() - last < mBusyPollNs) {
      std::this_thread::yield();
      continue;
    }
    context.sleeping.store(true, std::memory_order_relaxed);
    context.run_one();
    context.sleeping.store(false, std::memory_order_relaxed);
    last = NowNs();
  }
}

void IoCore::ExpectAnswer(boost::asio::io_context& context) {
  auto& owned = static_cast<OwnedContext&>(context);
  // One wake-up per sleep, however many messages leave meanwhile; a thread caught just before it
  // sleeps is not woken, and its answer only waits as it would without polling.
  if (owned.sleeping.load(std::memory_order_relaxed) && owned.sleeping.exchange(false, std::memory_order_relaxed)) {
    boost::asio::post(context, [] {});
  }
}

std::shared_ptr<qorcore::threads::AsyncExecutor> IoCore::Executor() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mExecutor;
}

bool IoCore::IsOwnThread() const { return tCurrentCore == this; }

bool IoCore::IsShuttingDown() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mShuttingDown;
}

bool IoCore::AddSession(const std::shared_ptr<Closable>& session) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mShuttingDown) return false;
  ++mLiveSessions;
  if (mClosables.size() >= mPruneAt) {
    std::erase_if(mClosables, [](const auto& w) { return w.expired(); });
    mPruneAt = std::max<std::size_t>(64, mClosables.size() * 2);
  }
  mClosables.push_back(session);
  return true;
}

void IoCore::SessionFinished() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mLiveSessions > 0 && --mLiveSessions == 0) mCv.notify_all();
}

bool IoCore::AddServer(const std::shared_ptr<Closable>& server) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mShuttingDown) return false;
  mClosables.push_back(server);
  return true;
}

void IoCore::Shutdown() {
  std::vector<std::shared_ptr<Closable>> closables;
  std::shared_ptr<qorcore::threads::AsyncExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mShuttingDown) return;
    mShuttingDown = true;
    for (const auto& weak : mClosables) {
      if (auto c = weak.lock()) closables.push_back(std::move(c));
    }
    mClosables.clear();
  }
  for (const auto& c : closables) c->CloseForShutdown();
  closables.clear();  // a session whose last owner this was goes here, its close already under way
  {
    // Every close is bounded by the close timeout; what remains is callbacks that are running.
    std::unique_lock<std::mutex> lock(mMutex);
    mCv.wait(lock, [this] { return mLiveSessions == 0; });
    executor = std::move(mExecutor);
  }
  mWork.clear();
  for (auto& context : mContexts) context->stop();
  for (auto& t : mThreads) {
    if (t.joinable()) t.join();
  }
  for (auto& context : mContexts) context->DestroyPendingHandlers();
  // Dropped last and outside every lock: its destructor runs what is queued, then joins.
  executor.reset();
}

void IoCore::ShutdownFromAnyThread(const std::shared_ptr<IoCore>& core) {
  if (!core) return;
  if (core->IsOwnThread()) {
    std::thread([core] {
      core->Shutdown();  // may free TLS sessions
      OPENSSL_thread_stop();
    }).detach();
  } else {
    core->Shutdown();
  }
}

}  // namespace qortransport::internal
