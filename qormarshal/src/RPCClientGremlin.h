// The state of one RPCClient: its session, its two pending tables and its dead flag. The client
// owns it; a queued ClearRequest owns it while it waits; the session's callbacks hold only weak
// references. mMutex is held only to look up, store, remove or move entries and to read or set the
// dead flag: never while sending, logging, calling a callback or taking the nested-request lock.
// The deadline scheduler's lock is taken under it (to arm a wake-up): that one never calls a client.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/Transport.h"

namespace qorcore::threads {
class AsyncExecutor;
}

namespace qormarshal {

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
  bool CancelRequest(std::int64_t id, bool cancelNested);
  bool CancelRequestEx(std::int64_t xid, bool cancelNested);

  // Fails every pending request once with -10001 (discards them when dead), in ascending id order,
  // then removes this client's nested records. Extended requests are left alone.
  void TerminatePendingRequests();
  void MarkDead();

  // The deadline a request sent now gets from the client's default (max() when it has none).
  RequestDeadline DefaultDeadline() const;
  void SetDefaultTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds GetDefaultTimeout() const;
  // Where the -10005 callbacks run; without one (or when it refuses) on the deadline thread.
  void SetExecutor(const std::shared_ptr<qorcore::threads::AsyncExecutor>& executor);
  // From the deadline thread: hands the expiry to the executor, or runs it.
  void OnDeadlineWake();
  // Removes every entry whose deadline has passed and fails each once with -10005, then arms the
  // next wake-up.
  void ExpireDeadlines();

  qortransport::TransportError OnMessageReceived(const std::shared_ptr<qortransport::Session>& session,
                                                 const qorcore::ByteBuffer& buffer);

  std::int64_t Identity() const { return reinterpret_cast<std::int64_t>(this); }

 private:
  qortransport::TransportError OnResponseReceived(const std::shared_ptr<qortransport::Session>& session,
                                                  const qorcore::ByteBuffer& buffer,
                                                  const qorcore::serialization::JSONValue& message);
  qortransport::TransportError OnResponseExReceived(const std::shared_ptr<qortransport::Session>& session,
                                                    const qorcore::ByteBuffer& buffer,
                                                    const qorcore::serialization::JSONValue& message);
  qortransport::TransportError OnPushNotificationReceived(const std::shared_ptr<qortransport::Session>& session,
                                                          const qorcore::ByteBuffer& buffer,
                                                          const qorcore::serialization::JSONValue& message);
  void CheckCall(const qorcore::serialization::JSONValue& call, const char* function);
  bool SendMessage(const qorcore::serialization::JSONValue& call, std::int64_t id);

  // The shared steps of both request kinds; key is "id" or "xid", table the kind's pending table.
  template <class Entry>
  std::int64_t SendPending(const qorcore::serialization::JSONValue& call, Entry entry, const char* key,
                           std::map<std::int64_t, Entry>& table, const char* function);
  template <class Entry>
  bool CancelPending(std::int64_t id, bool cancelNested, std::map<std::int64_t, Entry>& table, bool extended);
  // keep: the entry is copied and stays pending (extended), instead of being removed.
  template <class Entry>
  qortransport::TransportError ReceivePending(const std::shared_ptr<qortransport::Session>& session,
                                              const qorcore::ByteBuffer& buffer,
                                              const qorcore::serialization::JSONValue& message, const char* key,
                                              std::map<std::int64_t, Entry>& table, bool keep,
                                              bool (*dispatch)(std::int64_t, const qorcore::serialization::JSONValue&,
                                                               const Entry&),
                                              const char* function);

  using DeadlineSet = std::set<std::pair<RequestDeadline, std::int64_t>>;
  DeadlineSet& DeadlinesOf(const std::map<std::int64_t, PendingRequest>&) { return mDeadlines; }
  DeadlineSet& DeadlinesOf(const std::map<std::int64_t, PendingRequestEx>&) { return mDeadlinesEx; }
  // Under mMutex: records the entry's deadline and arms the wake-up when it is the earliest.
  void AddDeadline(DeadlineSet& set, std::int64_t id, RequestDeadline deadline);

  std::mutex mMutex;
  const std::shared_ptr<qortransport::Session> mSession;  // may be empty
  std::map<std::int64_t, PendingRequest> mRequests;       // guarded by mMutex; ascending ids
  std::map<std::int64_t, PendingRequestEx> mRequestsEx;   // guarded by mMutex; ascending xids
  // (deadline, id) of each entry that has one; guarded by mMutex.
  DeadlineSet mDeadlines;
  DeadlineSet mDeadlinesEx;
  // The wake-up asked of the deadline scheduler (max(): none); guarded by mMutex. A wake-up may
  // come early (its entry was answered): it then finds nothing due and arms the next.
  RequestDeadline mArmedAt = RequestDeadline::max();
  bool mDead = false;                                     // guarded by mMutex; set once
  const qorcore::UTF16String mName;
  std::atomic<long long> mDefaultTimeoutMs{0};            // zero or less: none
  std::weak_ptr<qorcore::threads::AsyncExecutor> mExecutor;  // guarded by mMutex
};

// The next id of the process-wide request counter (32-bit, starting at 1, so the first id is 2;
// wraps from 2147483647 to -2147483648), shared by every client and both kinds of request.
std::int64_t NextRequestID();
// Sets the counter (the next id is value + 1, wrapped) and returns its previous value.
QORMARSHAL_EXPORT std::int32_t TestOnlySetRequestCounter(std::int32_t value);

}  // namespace qormarshal
