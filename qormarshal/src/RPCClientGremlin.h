// The state of one RPCClient: its session, its two pending tables and its dead flag. The client
// owns it; a queued ClearRequest owns it while it waits; the session's callbacks hold only weak
// references. mMutex is held only to look up, store, remove or move entries and to read or set the
// dead flag: never while sending, logging, calling a callback or taking the nested-request lock.
//
// A termination (session close, ClearRequest on the executor) takes the pending table as a batch
// and fails its entries one at a time, so that Kill can take over what a termination running on
// another thread has not reached yet and wait only for the callback it is in.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/Export.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/Transport.h"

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
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const ResultCallback& onResult,
                           const ErrorCallback& onError, std::int64_t initialRequestID);
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call, const ResultExCallback& onResult,
                             const ErrorExCallback& onError, std::int64_t initialRequestID);
  bool CancelRequest(std::int64_t id, bool cancelNested);
  bool CancelRequestEx(std::int64_t xid, bool cancelNested);

  // Fails every pending request once with -10001, in ascending id order, then removes this
  // client's nested records; does nothing once dead. Extended requests are left alone.
  void TerminatePendingRequests();
  // The client's end: marks the gremlin dead, then fails on the calling thread every request still
  // pending or not yet reached by a termination under way, after waiting for the callbacks such
  // terminations are running on other threads. A termination running on the calling thread (the
  // client destroyed from inside one of its callbacks) is not waited for. No termination callback
  // runs after it returns.
  void Kill();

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

  std::mutex mMutex;
  const std::shared_ptr<qortransport::Session> mSession;  // may be empty
  std::map<std::int64_t, PendingRequest> mRequests;       // guarded by mMutex; ascending ids
  std::map<std::int64_t, PendingRequestEx> mRequestsEx;   // guarded by mMutex; ascending xids
  bool mDead = false;                                     // guarded by mMutex; set once
  // Batches taken by terminations under way, not yet failed; guarded by mMutex.
  std::list<std::map<std::int64_t, PendingRequest>> mTerminations;
  // One entry per termination callback running now, the thread it runs on; guarded by mMutex.
  std::vector<std::thread::id> mTerminatingThreads;
  std::condition_variable mTerminationCallbackDone;
  const qorcore::UTF16String mName;
};

// The next id of the process-wide request counter (32-bit, starting at 1, so the first id is 2;
// wraps from 2147483647 to -2147483648), shared by every client and both kinds of request.
std::int64_t NextRequestID();
// Sets the counter (the next id is value + 1, wrapped) and returns its previous value.
QORMARSHAL_EXPORT std::int32_t TestOnlySetRequestCounter(std::int32_t value);

}  // namespace qormarshal
