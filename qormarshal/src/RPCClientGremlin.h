// The state of one RPCClient: its session, its two pending tables and its dead flag. The client
// owns it; a queued ClearRequest owns it while it waits; the session's callbacks hold only weak
// references. mMutex is held only to look up, store, remove or move entries and to read or set the
// dead flag: never while sending, logging, calling a callback or taking the nested-request lock.
//
// A termination (session close, ClearRequest on the executor) takes the pending table as a batch
// and fails its entries one at a time, so that Kill can take over what a termination running on
// another thread has not reached yet and wait only for the callback it is in. An expiry pass
// (passed deadlines) does the same with the entries it took out of the tables.
// The deadline scheduler's lock is taken under it (to arm a wake-up): that one never calls a client.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/Transport.h"

namespace qorcore::threads {
class AsyncExecutor;
}

namespace qormarshal {

struct ResponseParts;
class ReceivedMessage;

// A pending table's value: the entry, and when it has a deadline its place in the table's
// deadline index. The index links the map's own nodes, so keeping it allocates nothing.
namespace bi = boost::intrusive;
using InOrderHook = bi::list_member_hook<bi::link_mode<bi::safe_link>>;
using OutOfOrderHook = bi::set_member_hook<bi::link_mode<bi::safe_link>>;

template <class Entry>
struct PendingSlot : Entry {
  std::int64_t id = 0;
  RequestDeadline deadline = RequestDeadline::max();  // max(): none, not in the index
  InOrderHook inOrder;
  OutOfOrderHook outOfOrder;
};

// The slots with a deadline, earliest first. Deadlines of one timeout arrive in increasing order:
// those go to the back of a list (adding and removing are a few pointer writes); one due sooner
// than the latest goes to an ordered tree instead (logarithmic), so any mix stays correct.
template <class Entry>
class DeadlineIndex {
 public:
  using Slot = PendingSlot<Entry>;

  void Add(Slot& slot) {
    if (mInOrder.empty() || !(slot.deadline < mInOrder.back().deadline)) {
      mInOrder.push_back(slot);
    } else {
      mOutOfOrder.insert(slot);
    }
  }
  void Remove(Slot& slot) {
    if (slot.inOrder.is_linked()) {
      mInOrder.erase(mInOrder.iterator_to(slot));
    } else if (slot.outOfOrder.is_linked()) {
      mOutOfOrder.erase(mOutOfOrder.iterator_to(slot));
    }
  }
  Slot* Earliest() {
    Slot* a = mInOrder.empty() ? nullptr : &mInOrder.front();
    Slot* b = mOutOfOrder.empty() ? nullptr : &*mOutOfOrder.begin();
    if (!a) return b;
    if (!b) return a;
    return b->deadline < a->deadline ? b : a;
  }
  void Clear() {
    mInOrder.clear();
    mOutOfOrder.clear();
  }

 private:
  struct Less {
    bool operator()(const Slot& a, const Slot& b) const { return a.deadline < b.deadline; }
  };
  bi::list<Slot, bi::member_hook<Slot, InOrderHook, &Slot::inOrder>, bi::constant_time_size<false>> mInOrder;
  bi::multiset<Slot, bi::member_hook<Slot, OutOfOrderHook, &Slot::outOfOrder>, bi::compare<Less>,
               bi::constant_time_size<false>>
      mOutOfOrder;
};

template <class Entry>
using PendingTable = std::map<std::int64_t, PendingSlot<Entry>>;

// An extended request's entry. Each of its responses takes a reference to the callbacks instead
// of copies of both; a copy taken stays callable after a CompleteRequestEx, as a copy did.
struct SharedRequestEx {
  std::shared_ptr<const PendingRequestEx> callbacks;  // null only once moved from
  std::int64_t initialRequestID = 0;
};
// Nodes taken out of a table, kept for the next request so that a call and its answer allocate
// no table node; their entries are empty and their hooks unlinked.
template <class Entry>
using SpareSlots = std::vector<typename PendingTable<Entry>::node_type>;

class RPCClientGremlin : public std::enable_shared_from_this<RPCClientGremlin> {
 public:
  RPCClientGremlin(const std::shared_ptr<qortransport::Session>& session, const qorcore::UTF16String& name);
  // Logs "client-sess-stop", then discards (dead) whatever is still pending without a call.
  ~RPCClientGremlin();
  RPCClientGremlin(const RPCClientGremlin&) = delete;
  RPCClientGremlin& operator=(const RPCClientGremlin&) = delete;

  bool SendNotification(const qorcore::serialization::JSONValue& call);
  // Return the new id, or 0 when the transport did not take the message (the entry stays).
  // deadline: RequestDeadline::max() for none.
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, std::int64_t initialRequestID, RequestDeadline deadline);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, std::int64_t initialRequestID,
                             RequestDeadline deadline);
  // The same with the call's text written by write once the id is known (RPCClient::SendRequestText).
  std::int64_t SendRequestText(RPCClient::CallTextWriter write, const void* context, PendingRequest entry,
                               RequestDeadline deadline);
  bool CancelRequest(std::int64_t id, bool cancelNested);
  bool CancelRequestEx(std::int64_t xid, bool cancelNested);

  // Fails every pending request once with -10001, in ascending id order, then removes this
  // client's nested records; does nothing once dead. Extended requests are left alone.
  void TerminatePendingRequests();
  // The client's end: marks the gremlin dead, then fails on the calling thread with -10001 every
  // request still pending or not yet reached by a termination or an expiry pass under way (the
  // extended requests such a pass has not reached are dropped without a call), after waiting for
  // the callbacks such passes are running on other threads. A pass running on the calling thread
  // (the client destroyed from inside one of its callbacks) is not waited for. No callback of a
  // termination or an expiry pass runs after it returns.
  void Kill();

  // The deadline a request sent now gets from the client's default (max() when it has none).
  RequestDeadline DefaultDeadline() const;
  void SetDefaultTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds GetDefaultTimeout() const;
  // Where the -10005 callbacks run; without one (or when it refuses) on the deadline scheduler's
  // pool.
  void SetExecutor(const std::shared_ptr<qorcore::threads::AsyncExecutor>& executor);
  // From the deadline thread: hands an expiry pass to the executor or the pool, unless one is
  // queued or running already (that one then runs once more). Runs it here only when neither
  // takes it. Calls no callback itself otherwise.
  void OnDeadlineWake();

  qortransport::TransportError OnMessageReceived(const std::shared_ptr<qortransport::Session>& session,
                                                 const qorcore::ByteBuffer& buffer);

  std::int64_t Identity() const { return reinterpret_cast<std::int64_t>(this); }

 private:
  qortransport::TransportError OnResponseReceived(const std::shared_ptr<qortransport::Session>& session,
                                                  const qorcore::ByteBuffer& buffer, const ReceivedMessage& message);
  qortransport::TransportError OnResponseExReceived(const std::shared_ptr<qortransport::Session>& session,
                                                    const qorcore::ByteBuffer& buffer, const ReceivedMessage& message);
  qortransport::TransportError OnPushNotificationReceived(const std::shared_ptr<qortransport::Session>& session,
                                                          const qorcore::ByteBuffer& buffer,
                                                          const ReceivedMessage& message);
  // The pass OnDeadlineWake hands on: ExpireDeadlines, again as long as wake-ups came meanwhile.
  void RunExpiryPasses();
  // Removes every entry whose deadline has passed and fails each once with -10005, one at a time
  // (Kill may take over the rest), after arming the next wake-up.
  void ExpireDeadlines();
  // Reports a call without "method" or "params", or with "id" or "xid"; true when it has either.
  bool CheckCall(const qorcore::serialization::JSONValue& call, const char* function);
  // The transport's answer; bytes, when given, receives the size of the message.
  qortransport::TransportError SendMessage(const qorcore::serialization::JSONValue& call, std::int64_t id,
                                           std::size_t* bytes = nullptr);
  // A request whose message the transport refused as too large: removed, and its onError called
  // once with kMessageTooLargeCode (on the executor, else here), unless cancelled or killed first.
  template <class Entry>
  void FailUnsent(PendingTable<Entry>* table, std::int64_t id, std::size_t bytes, bool async);

  // The shared steps of both request kinds; key is "id" or "xid", table the kind's pending table.
  template <class Entry>
  std::int64_t SendPending(const qorcore::serialization::JSONValue& call, Entry&& entry, RequestDeadline deadline,
                           const char* key, PendingTable<Entry>& table, const char* function);
  // What every send does once the id is chosen: the entry stored, then send(id, &bytes) puts the
  // message on the session.
  template <class Entry, class Send>
  std::int64_t SendPendingAs(std::int64_t id, Entry&& entry, RequestDeadline deadline, PendingTable<Entry>& table,
                             const Send& send);
  template <class Entry>
  bool CancelPending(std::int64_t id, bool cancelNested, PendingTable<Entry>& table, bool extended);
  // keep: the entry is copied and stays pending (extended), instead of being removed.
  // key: the identifier's property key, "id" or "xid". Throws (before the log entry and the
  // lookup) for an identifier that is no integer.
  template <class Entry>
  qortransport::TransportError ReceivePending(const std::shared_ptr<qortransport::Session>& session,
                                              const qorcore::ByteBuffer& buffer, const ReceivedMessage& message,
                                              const char* key, PendingTable<Entry>& table, bool keep,
                                              bool (*dispatch)(std::int64_t, const ResponseParts&, const Entry&),
                                              const char* function);

  DeadlineIndex<PendingRequest>& DeadlinesOf(const PendingSlot<PendingRequest>&) { return mDeadlines; }
  DeadlineIndex<SharedRequestEx>& DeadlinesOf(const PendingSlot<SharedRequestEx>&) { return mDeadlinesEx; }
  // Under mMutex: indexes the slot's deadline and arms the wake-up when it is the earliest.
  template <class Entry>
  void AddDeadline(PendingSlot<Entry>& slot);
  SpareSlots<PendingRequest>& SparesOf(const PendingTable<PendingRequest>&) { return mSpareRequests; }
  SpareSlots<SharedRequestEx>& SparesOf(const PendingTable<SharedRequestEx>&) { return mSpareRequestsEx; }
  // Under mMutex: the slot for id, in a spare node when there is one (an id still pending after
  // the counter wrapped keeps its slot).
  template <class Entry>
  PendingSlot<Entry>& PlacePending(PendingTable<Entry>& table, std::int64_t id);
  // Under mMutex: takes the slot out of the index (when in it) and the table; its entry must have
  // been moved out.
  template <class Entry>
  void ErasePending(PendingTable<Entry>& table, typename PendingTable<Entry>::iterator it);

  std::mutex mMutex;
  const std::shared_ptr<qortransport::Session> mSession;  // may be empty
  PendingTable<PendingRequest> mRequests;                 // guarded by mMutex; ascending ids
  PendingTable<SharedRequestEx> mRequestsEx;              // guarded by mMutex; ascending xids
  // The slots of each table that have a deadline, earliest first; guarded by mMutex. Declared
  // after the tables: destroyed first, so no slot is destroyed while linked.
  DeadlineIndex<PendingRequest> mDeadlines;
  DeadlineIndex<SharedRequestEx> mDeadlinesEx;
  SpareSlots<PendingRequest> mSpareRequests;      // guarded by mMutex
  SpareSlots<SharedRequestEx> mSpareRequestsEx;  // guarded by mMutex
  // The wake-up asked of the deadline scheduler (max(): none); guarded by mMutex. A wake-up may
  // come early (its entry was answered): it then finds nothing due and arms the next.
  RequestDeadline mArmedAt = RequestDeadline::max();
  bool mDead = false;                                     // guarded by mMutex; set once
  // Batches taken by terminations under way, not yet failed; guarded by mMutex.
  std::list<PendingTable<PendingRequest>> mTerminations;
  // What an expiry pass took out of the tables, in deadline order, and how far it has got.
  struct ExpiryBatch {
    std::vector<std::pair<std::int64_t, PendingRequest>> plain;
    std::vector<std::pair<std::int64_t, SharedRequestEx>> extended;
    std::size_t plainDone = 0;     // entries before it are failed (or being failed) by the pass
    std::size_t extendedDone = 0;  // or taken over by Kill
  };
  // Batches of expiry passes under way; guarded by mMutex.
  std::list<ExpiryBatch> mExpiries;
  // One entry per termination or expiry callback running now, the thread it runs on; guarded by
  // mMutex.
  std::vector<std::thread::id> mCallingThreads;
  std::condition_variable mCallbackDone;
  // An expiry pass is queued or running (at most one at a time); guarded by mMutex.
  bool mExpiryQueued = false;
  // A wake-up came while it was: it runs once more before it ends; guarded by mMutex.
  bool mExpiryAgain = false;
  const qorcore::UTF16String mName;
  std::atomic<long long> mDefaultTimeoutMs{0};            // zero or less: none
  // QorMarshalMaxMessageNodes: a message of more nodes is dropped as unparsable, before its tree
  // is built.
  const std::size_t mMaxMessageNodes;
  // QorMarshalStrictConversions: typed push handlers refuse the lenient readings of arguments.
  const bool mStrictConversions;
  std::weak_ptr<qorcore::threads::AsyncExecutor> mExecutor;  // guarded by mMutex
};

// The next id of the process-wide request counter (32-bit, starting at 1, so the first id is 2;
// wraps from 2147483647 to -2147483648), shared by every client and both kinds of request.
std::int64_t NextRequestID();
// Sets the counter (the next id is value + 1, wrapped) and returns its previous value.
QORMARSHAL_EXPORT std::int32_t TestOnlySetRequestCounter(std::int32_t value);

}  // namespace qormarshal
