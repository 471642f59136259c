// The threads and I/O contexts behind one transport, and the record of its live servers and
// sessions so that the transport can close them all when it goes.
//
// Each I/O thread runs an I/O context of its own, and each session lives on one of them: a
// session's completions and callbacks all run on the thread whose reactor saw its socket ready,
// with no hand-over between threads, while sessions spread over every thread. An application's
// callback may block its thread; so listeners accept on a thread of their own (when the core has
// one), and a new session goes to the next thread in turn that is not inside a callback, or,
// when every one is, to the one whose callback began last.
//
// Lifetime: sessions and servers hold the core by shared_ptr (their sockets and timers must not
// outlive the I/O context); the core holds them only weakly. Shutdown closes everything, waits
// for every closed callback, joins the threads and destroys the handlers that never ran, which
// breaks the cycle handler -> session -> core -> context -> handler.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <atomic>
#include <thread>
#include <vector>

namespace qorcore::threads {
class AsyncExecutor;
}

namespace qortransport::internal {

// What Shutdown can close: a session (graceful Close) or a server (stop listening, close its
// sessions, without waiting).
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void CloseForShutdown() = 0;
};

class IoCore {
 public:
  // threads <= 0: one per core, at most 4. acceptThread: one more thread, for listeners only.
  // busyPollUs: how long a session thread keeps polling for work after its last before it
  // sleeps (0: it sleeps at once).
  IoCore(int threads, bool acceptThread, int busyPollUs = 0);
  ~IoCore();
  IoCore(const IoCore&) = delete;
  IoCore& operator=(const IoCore&) = delete;

  boost::asio::io_context& Context() { return *mContexts.front(); }  // listeners, name lookups
  boost::asio::io_context& NextContext();                              // for a new session

  // A message that will be answered has just left on a session of `context` (one of a core's
  // session contexts) from another thread: a sleeping thread of that context is woken now, while
  // the message travels, and polls, so the answer does not wait for a wake-up of its own.
  static void ExpectAnswer(boost::asio::io_context& context);

  // Marks the calling thread as inside an application's callback while it lives (nests).
  class CallbackScope {
   public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
  };
  std::shared_ptr<qorcore::threads::AsyncExecutor> Executor() const;
  bool IsOwnThread() const;  // true on one of this core's I/O threads
  bool IsShuttingDown() const;

  // Counts a live session until SessionFinished; false (and not counted) once shutting down.
  bool AddSession(const std::shared_ptr<Closable>& session);
  void SessionFinished();
  bool AddServer(const std::shared_ptr<Closable>& server);

  // Closes every server and session, waits for their closed callbacks, joins the threads.
  // Idempotent. REQUIRES: not called on one of this core's threads (see ShutdownFromAnyThread).
  void Shutdown();
  // Shutdown, handed to a new detached thread when called on one of the core's own threads
  // (the last owner let go inside a callback), so nothing joins itself.
  static void ShutdownFromAnyThread(const std::shared_ptr<IoCore>& core);

 private:
  class OwnedContext : public boost::asio::io_context {
   public:
    OwnedContext() : boost::asio::io_context(1) {}  // one thread runs it
    // Destroys handlers that were queued but never ran. Safe to repeat: the destructor does it too.
    void DestroyPendingHandlers() { shutdown(); }
    // When its thread entered the application's callback it is in (steady clock, ns); 0: none.
    std::atomic<std::int64_t> callbackSince{0};
    // True while its thread blocks waiting for work, with polling enabled.
    std::atomic<bool> sleeping{false};
    bool runsSessions = true;
  };
  void Run(OwnedContext& context);
  void RunPolling(OwnedContext& context);

  std::vector<std::unique_ptr<OwnedContext>> mContexts;  // fixed after construction
  std::size_t mFirstSessionContext = 0;                  // 1 when the first is the accept thread's
  std::int64_t mBusyPollNs = 0;                          // fixed after construction
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mWork;
  std::vector<std::thread> mThreads;
  std::atomic<std::size_t> mNextContext{0};

  mutable std::mutex mMutex;
  std::condition_variable mCv;                        // signalled when mLiveSessions drops to 0
  std::shared_ptr<qorcore::threads::AsyncExecutor> mExecutor;  // guarded by mMutex
  std::vector<std::weak_ptr<Closable>> mClosables;    // guarded by mMutex; pruned as it grows
  std::size_t mPruneAt = 64;                          // guarded by mMutex
  std::size_t mLiveSessions = 0;                      // guarded by mMutex
  bool mShuttingDown = false;                         // guarded by mMutex
};

}  // namespace qortransport::internal
