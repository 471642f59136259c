#include "DeadlineScheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "RPCClientGremlin.h"
#include "qorcore/debug/Assert.h"

namespace qormarshal {

namespace {
constexpr const char* kSource = "qormarshal/src/DeadlineScheduler";
}  // namespace

struct DeadlineScheduler::State {
  struct Armed {
    DeadlineClock::time_point when;
    std::weak_ptr<RPCClientGremlin> client;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::map<const RPCClientGremlin*, Armed> armed;                           // guarded by mutex
  std::set<std::pair<DeadlineClock::time_point, const RPCClientGremlin*>> order;  // guarded by mutex
  bool started = false;                                                     // guarded by mutex

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (order.empty()) {
        wake.wait(lock);
        continue;
      }
      const auto now = DeadlineClock::now();
      if (order.begin()->first > now) {
        // A copy: the entry may be erased while the wait has let go of the lock.
        const DeadlineClock::time_point until = order.begin()->first;
        wake.wait_until(lock, until);
        continue;
      }
      std::vector<std::weak_ptr<RPCClientGremlin>> due;
      while (!order.empty() && order.begin()->first <= now) {
        auto it = armed.find(order.begin()->second);
        if (it != armed.end()) {
          due.push_back(std::move(it->second.client));
          armed.erase(it);
        }
        order.erase(order.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        // The last owner may let go here: the client's destructor disarms, taking the lock anew.
        if (std::shared_ptr<RPCClientGremlin> client = weak.lock()) client->OnDeadlineWake();
      }
      due.clear();
      lock.lock();
    }
  }
};

DeadlineScheduler& DeadlineScheduler::Instance() {
  static DeadlineScheduler* const instance = new DeadlineScheduler;
  return *instance;
}

DeadlineScheduler::State& DeadlineScheduler::Shared() {
  static State* const state = new State;  // its thread runs until the process ends
  return *state;
}

void DeadlineScheduler::Arm(const RPCClientGremlin* key, std::weak_ptr<RPCClientGremlin> client,
                            DeadlineClock::time_point when) {
  State& s = Shared();
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started) {
      try {
        std::thread(&State::Run, &s).detach();
        s.started = true;
      } catch (const std::system_error& e) {
        // Without the thread no deadline fires; the requests still end by response or close.
        ::qorcore::debug::ReportAssert(kSource, __LINE__, "qormarshal::DeadlineScheduler::Arm", "thread started",
                                       e.what());
        return;
      }
    }
    auto [it, inserted] = s.armed.try_emplace(key, State::Armed{when, std::move(client)});
    if (!inserted) {
      s.order.erase({it->second.when, key});
      it->second.when = when;
    }
    s.order.emplace(when, key);
    notify = s.order.begin()->second == key;  // the thread sleeps until a later time
  }
  if (notify) s.wake.notify_one();
}

void DeadlineScheduler::Disarm(const RPCClientGremlin* key) {
  State& s = Shared();
  std::weak_ptr<RPCClientGremlin> released;  // released outside the lock
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.armed.find(key);
  if (it == s.armed.end()) return;
  s.order.erase({it->second.when, key});
  released = std::move(it->second.client);
  s.armed.erase(it);
}

}  // namespace qormarshal
