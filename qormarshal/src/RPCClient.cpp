#include "qormarshal/RPCClient.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DeadlineScheduler.h"
#include "DispatchMessage.h"
#include "DispatchResponse.h"
#include "NestedRequests.h"
#include "RPCClientGremlin.h"
#include "RPCLogger.h"
#include "Utils.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/serialization/JSONView.h"
#include "qorcore/string/StringConversion.h"
#include "qorcore/threads/Threads.h"
#include "qormarshal/Health.h"
#include "qormarshal/MessageRegistrar.h"

namespace qormarshal {

namespace {

using qorcore::ByteBuffer;
using qorcore::UTF16String;
using qorcore::UTF8String;
using qorcore::serialization::JSONValue;
using qortransport::Session;
using qortransport::TransportError;

constexpr const char* kSource = "qormarshal/src/RPCClient";
constexpr const char* kTerminated = "RPC connection terminated";
constexpr const char* kTimedOut = "Request timed out";
constexpr long long kMaxDefaultDeadlineMs = 2147483647;

// Process-wide, shared by every client and both kinds of request. Atomic arithmetic wraps.
// Written by every request on every thread: on a cache line of its own, so that the trace sites
// and flags beside it, which every message reads, are not taken from their readers each time.
struct alignas(64) RequestCounter {
  std::atomic<std::int32_t> value{1};
};
RequestCounter gRequestCounter;

// One trace line for a message the client drops without dispatching it; the text is cut at its
// first NUL and never read past the buffer.
void TraceDroppedMessage(const char* reason, const ByteBuffer& buffer, std::size_t textLimit = SIZE_MAX) {
  static qorcore::debug::TraceSite site;
  if (!site.Enabled("qormarshal", 0)) return;
  std::string text = "RPCClient dropped a message (";
  text += reason;
  text += "): ";
  AppendTracedText(text, buffer, textLimit);
  text += "\r\n";
  qorcore::debug::Trace(0, "qormarshal", text);
}

// A response whose request is no longer pending here: answered already, cancelled, completed,
// timed out, or never sent by this client.
void TraceUnmatchedResponse(const char* key, std::int64_t id) {
  static qorcore::debug::TraceSite site;
  if (!site.Enabled("qormarshal", 0)) return;
  std::string text = "RPCClient dropped a response (no pending request): ";
  text += key;
  text += ' ';
  text += std::to_string(id);
  text += "\r\n";
  qorcore::debug::Trace(0, "qormarshal", text);
}

// No registered handler would take the drain push of a server (kDrainPushMethod): a plain client
// has no other session to go to, so it is not a peer's mistake.
bool DrainPushUnhandled() {
  const MessageRegistrar* registrar = MessageRegistrar::Instance();
  return !registrar || !registrar->Find(kDrainPushMethod);
}

// now + timeout, saturating; zero or less: none.
RequestDeadline DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return RequestDeadline::max();
  const auto now = RequestDeadline::clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(RequestDeadline::max() - now)) {
    return RequestDeadline::max();
  }
  return now + timeout;
}

// An exception out of an application's callback stops at the receipt path: reported, never
// passed into the transport's thread (nor out of a destructor).
// Called inside a catch block; a std::exception's text follows the report's own.
void ReportCallbackException(const char* function) {
  std::string message = "a result or error callback raised an exception";
  try {
    throw;
  } catch (const std::exception& e) {
    message += ": ";
    message += e.what();
  } catch (...) {
  }
  QOR_ASSERT(false, kSource, function, "false", message.c_str());
}

bool DispatchSharedEx(std::int64_t xid, const ResponseParts& response, const SharedRequestEx& entry) {
  return entry.callbacks ? DispatchResponseExParts(xid, response, *entry.callbacks) : true;
}

}  // namespace

std::int64_t NextRequestID() {
  // The value after the increment, computed without signed overflow (the atomic itself wraps).
  // 0 is skipped where the counter wraps through it: SendRequest returns 0 for "not sent".
  std::uint32_t after = 0;
  while (after == 0) after = static_cast<std::uint32_t>(gRequestCounter.value.fetch_add(1)) + 1u;
  return static_cast<std::int64_t>(static_cast<std::int32_t>(after));
}

std::int32_t TestOnlySetRequestCounter(std::int32_t value) { return gRequestCounter.value.exchange(value); }

// ---------------------------------------------------------------------------------------------
// RPCClientGremlin: sending

RPCClientGremlin::RPCClientGremlin(const std::shared_ptr<Session>& session, const UTF16String& name)
    : mSession(session),
      mName(name),
      mMaxMessageNodes(ReadMaxMessageNodesSetting()),
      mStrictConversions(ReadStrictConversionsSetting()) {
  const long long ms = qorcore::debug::GetIntegerSetting("QorMarshalDefaultDeadlineMs", 0);
  mDefaultTimeoutMs = ms < 0 ? 0 : (ms > kMaxDefaultDeadlineMs ? kMaxDefaultDeadlineMs : ms);
  LogClientSessionStart(mName, Identity(), mSession);
}

RPCClientGremlin::~RPCClientGremlin() {
  DeadlineScheduler::Instance().Disarm(this);
  LogClientSessionStop(mName, Identity(), mSession);
  RemoveNestedRequestsOf(this);  // what is still pending goes without a call
}

bool RPCClientGremlin::CheckCall(const JSONValue& call, const char* function) {
  // One pass over the call's few keys in place of four lookups.
  bool method = false;
  bool params = false;
  bool identifier = false;
  if (const qorcore::serialization::grammar::object* object = ObjectOf(call)) {
    for (const auto& property : *object) {
      const std::string_view key(property.first);
      method = method || key == "method";
      params = params || key == "params";
      identifier = identifier || key == "id" || key == "xid";
    }
  }
  QOR_ASSERT(method, kSource, function, "qorcore::serialization::ObjectHasProperty(call, \"method\")", "");
  QOR_ASSERT(params, kSource, function, "qorcore::serialization::ObjectHasProperty(call, \"params\")", "");
  QOR_ASSERT(!identifier, kSource, function,
             "!qorcore::serialization::ObjectHasProperty(call, \"id\") && "
             "!qorcore::serialization::ObjectHasProperty(call, \"xid\")",
             "");
  return identifier;
}

TransportError RPCClientGremlin::SendMessage(const JSONValue& call, std::int64_t id, std::size_t* bytes) {
  UTF8String text = qorcore::serialization::GetJSONUTF8String(call, false);
  LogRequest(mName, Identity(), mSession, id, text);
  if (bytes) *bytes = text.size() + 1;
  return TrySendMessageText(mSession, std::move(text));
}

bool RPCClientGremlin::SendNotification(const JSONValue& call) {
  CheckCall(call, "qormarshal::RPCClientGremlin::SendNotification");
  return SendMessage(call, 0) == qortransport::TransportError_kSuccess;
}

template <class Entry>
void RPCClientGremlin::AddDeadline(PendingSlot<Entry>& slot) {
  DeadlinesOf(slot).Add(slot);
  // Only a request due sooner than every other pending one re-arms, or any while the scheduler's
  // thread is not running (not yet, or not in this fork()ed child yet): arming starts it.
  DeadlineScheduler& scheduler = DeadlineScheduler::Instance();
  if ((slot.deadline < mArmedAt || !scheduler.Running()) && !mDead) {
    mArmedAt = std::min(mArmedAt, slot.deadline);
    scheduler.Arm(this, weak_from_this(), mArmedAt);
  }
}

template <class Entry>
PendingSlot<Entry>& RPCClientGremlin::PlacePending(PendingTable<Entry>& table, std::int64_t id) {
  SpareSlots<Entry>& spares = SparesOf(table);
  // ids mostly increase: the end is the place
  if (spares.empty()) return table.try_emplace(table.end(), id)->second;
  typename PendingTable<Entry>::node_type node = std::move(spares.back());
  spares.pop_back();
  node.key() = id;
  const auto it = table.insert(table.end(), std::move(node));
  if (node) spares.push_back(std::move(node));  // id still pending: its slot is reused
  return it->second;
}

template <class Entry>
void RPCClientGremlin::ErasePending(PendingTable<Entry>& table, typename PendingTable<Entry>::iterator it) {
  // A few spares cover a window of requests in flight; what goes beyond is freed.
  constexpr std::size_t kMaxSpares = 8;
  DeadlinesOf(it->second).Remove(it->second);
  SpareSlots<Entry>& spares = SparesOf(table);
  if (spares.size() < kMaxSpares) {
    spares.push_back(table.extract(it));
  } else {
    table.erase(it);
  }
}

namespace {

// "id" sorts before the other keys of a call and "xid" after them: with that hint the map inserts
// without a search (a wrong hint only costs the search). A call that holds no object goes to
// AddToObject, which reports it. present: the call has an "id" or "xid" already (reported by
// CheckCall), which is then replaced; without one the key is only inserted.
void WriteIdentifier(const JSONValue& call, const char* key, std::int64_t id, bool present) {
  auto* object = call ? std::any_cast<qorcore::serialization::grammar::object>(call.get()) : nullptr;
  if (!object) {
    qorcore::serialization::AddToObject(call, key, std::any(static_cast<long long>(id)), false);
    return;
  }
  const auto hint = key[0] == 'x' ? object->end() : object->begin();
  JSONValue value = qorcore::serialization::MakeJSONValue(static_cast<long long>(id));
  if (present) {
    object->insert_or_assign(hint, UTF8String(key), std::move(value));
  } else {
    object->emplace_hint(hint, key, std::move(value));
  }
}

}  // namespace

template <class Entry>
std::int64_t RPCClientGremlin::SendPending(const JSONValue& call, Entry&& entry, RequestDeadline deadline,
                                           const char* key, PendingTable<Entry>& table, const char* function) {
  const bool present = CheckCall(call, function);
  const std::int64_t id = NextRequestID();
  WriteIdentifier(call, key, id, present);
  return SendPendingAs(id, std::move(entry), deadline, table,
                       [this, &call](std::int64_t sentId, std::size_t* bytes) { return SendMessage(call, sentId, bytes); });
}

template <class Entry, class Send>
std::int64_t RPCClientGremlin::SendPendingAs(std::int64_t id, Entry&& entry, RequestDeadline deadline,
                                             PendingTable<Entry>& table, const Send& send) {
  const std::int64_t initial = entry.initialRequestID;
  Entry replaced;  // only after the counter wrapped; its callbacks are destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mMutex);
    PendingSlot<Entry>& slot = PlacePending(table, id);
    DeadlinesOf(slot).Remove(slot);
    replaced = std::move(static_cast<Entry&>(slot));
    static_cast<Entry&>(slot) = std::move(entry);
    slot.id = id;
    slot.deadline = deadline;
    if (deadline != RequestDeadline::max()) AddDeadline(slot);
  }
  // Recorded before the send: a response may be dispatched before SendMessage returns.
  if (initial != 0) StartNestedRequest(id, initial, weak_from_this());
  std::size_t bytes = 0;
  const TransportError sent = send(id, &bytes);
  if (sent == qortransport::TransportError_kSuccess) return id;
  if (sent == qortransport::TransportError_kMessageTooLarge) FailUnsent(&table, id, bytes, true);
  return 0;
}

std::int64_t RPCClientGremlin::SendRequestText(RPCClient::CallTextWriter write, const void* context,
                                               PendingRequest entry, RequestDeadline deadline) {
  const std::int64_t id = NextRequestID();
  return SendPendingAs(id, std::move(entry), deadline, mRequests,
                       [this, write, context](std::int64_t sentId, std::size_t* bytes) {
                         UTF8String text;
                         write(context, sentId, text);
                         LogRequest(mName, Identity(), mSession, sentId, text);
                         *bytes = text.size() + 1;
                         return TrySendMessageText(mSession, std::move(text));
                       });
}

std::int64_t RPCClientGremlin::SendRequest(const JSONValue& call, const ResultCallback& onResult,
                                           const ErrorCallback& onError, std::int64_t initialRequestID,
                                           RequestDeadline deadline) {
  return SendPending(call, PendingRequest{onResult, onError, initialRequestID}, deadline, "id", mRequests,
                     "qormarshal::RPCClientGremlin::SendRequest");
}

std::int64_t RPCClientGremlin::SendRequestEx(const JSONValue& call, const ResultExCallback& onResult,
                                             const ErrorExCallback& onError, std::int64_t initialRequestID,
                                             RequestDeadline deadline) {
  auto callbacks = std::make_shared<const PendingRequestEx>(PendingRequestEx{onResult, onError, initialRequestID});
  return SendPending(call, SharedRequestEx{std::move(callbacks), initialRequestID}, deadline, "xid", mRequestsEx,
                     "qormarshal::RPCClientGremlin::SendRequestEx");
}

template <class Entry>
bool RPCClientGremlin::CancelPending(std::int64_t id, bool cancelNested, PendingTable<Entry>& table,
                                     bool extended) {
  bool found = false;
  Entry removed;  // its callbacks are destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = table.find(id);
    if (it != table.end()) {
      found = true;
      removed = std::move(static_cast<Entry&>(it->second));
      ErasePending(table, it);
    }
  }
  if (found) {
    if (removed.initialRequestID != 0) FinishNestedRequest(id);
    return true;
  }
  return cancelNested ? CancelNestedRequest(id, extended) : false;
}

bool RPCClientGremlin::CancelRequest(std::int64_t id, bool cancelNested) {
  return CancelPending(id, cancelNested, mRequests, false);
}

bool RPCClientGremlin::CancelRequestEx(std::int64_t xid, bool cancelNested) {
  return CancelPending(xid, cancelNested, mRequestsEx, true);
}

namespace {

// Calls an entry's error callback, in its kind's argument order; an exception out of it is
// reported as coming from `function`, and the caller goes on with the next entry.
void FailEntry(std::int64_t id, const PendingRequest& entry, int code, const UTF16String& message,
               const char* function) {
  if (!entry.onError) return;
  try {
    entry.onError(code, message, id);
  } catch (...) {
    ReportCallbackException(function);
  }
}

void FailEntry(std::int64_t xid, const SharedRequestEx& entry, int code, const UTF16String& message,
               const char* function) {
  if (!entry.callbacks || !entry.callbacks->onError) return;
  try {
    entry.callbacks->onError(xid, code, message);
  } catch (...) {
    ReportCallbackException(function);
  }
}

// Fails each entry with -10001.
void FailRequest(std::int64_t id, const PendingRequest& entry, const UTF16String& message) {
  FailEntry(id, entry, kConnectionTerminatedCode, message, "qormarshal::RPCClientGremlin::TerminatePendingRequests");
}

}  // namespace

template <class Entry>
void RPCClientGremlin::FailUnsent(PendingTable<Entry>* table, std::int64_t id, std::size_t bytes, bool async) {
  if (async) {
    std::shared_ptr<qorcore::threads::AsyncExecutor> executor;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      executor = mExecutor.lock();
    }
    // As ClearRequest: the caller may hold a lock its own error callback takes.
    std::shared_ptr<RPCClientGremlin> self = shared_from_this();
    if (executor &&
        qorcore::threads::CallAsync(executor, [self, table, id, bytes] { self->FailUnsent(table, id, bytes, false); },
                                    0)) {
      return;
    }
  }
  const std::thread::id thread = std::this_thread::get_id();
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDead) return;  // Kill fails or drops it
    const auto it = table->find(id);
    if (it == table->end()) return;  // cancelled, or already failed by a termination
    entry = std::move(static_cast<Entry&>(it->second));
    ErasePending(*table, it);
    mCallingThreads.push_back(thread);  // Kill waits for this callback as for a termination's
  }
  const std::size_t limit = mSession ? mSession->GetMaxMessageBytes() : 0;
  const UTF16String message = qorcore::string::UTF8to16(
      "Request not sent: " + qortransport::MessageTooLargeText(bytes, limit), nullptr, nullptr);
  FailEntry(id, entry, kMessageTooLargeCode, message, "qormarshal::RPCClientGremlin::SendRequest");
  if (entry.initialRequestID != 0) FinishNestedRequest(id);
  entry = Entry();  // the application's captures go before Kill may return
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mCallingThreads.erase(std::find(mCallingThreads.begin(), mCallingThreads.end(), thread));
  }
  mCallbackDone.notify_all();
}

void RPCClientGremlin::TerminatePendingRequests() {
  std::list<PendingTable<PendingRequest>>::iterator batch;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDead) return;  // Kill failed them, or fails them now
    batch = mTerminations.emplace(mTerminations.end());
    mDeadlines.Clear();      // unlinks the slots before they leave the table
    batch->swap(mRequests);  // each request is failed by at most one termination
  }
  const UTF16String message = qorcore::string::UTF8to16(kTerminated, nullptr, nullptr);
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::int64_t id = 0;
    PendingRequest entry;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Empty when done, or when Kill took the rest over.
      if (batch->empty()) {
        mTerminations.erase(batch);
        break;
      }
      auto first = batch->begin();
      id = first->first;
      entry = std::move(static_cast<PendingRequest&>(first->second));
      batch->erase(first);
      mCallingThreads.push_back(self);
    }
    FailRequest(id, entry, message);
    entry = PendingRequest();  // the application's captures go before Kill may return
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = std::find(mCallingThreads.begin(), mCallingThreads.end(), self);
      mCallingThreads.erase(it);
    }
    mCallbackDone.notify_all();
  }
  RemoveNestedRequestsOf(this);
}

void RPCClientGremlin::Kill() {
  const std::thread::id self = std::this_thread::get_id();
  PendingTable<PendingRequest> taken;
  std::vector<SharedRequestEx> dropped;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mDead = true;  // a clear still queued will find nothing to call
    mDeadlines.Clear();
    taken.swap(mRequests);
    for (auto& batch : mTerminations) {
      taken.merge(batch);
      batch.clear();  // only an id reused after the counter wrapped stays behind: dropped
    }
    // What expiry passes have not reached: plain requests fail here as pending ones do, extended
    // ones go without a call.
    for (ExpiryBatch& expiry : mExpiries) {
      for (; expiry.plainDone < expiry.plain.size(); ++expiry.plainDone) {
        auto& [id, entry] = expiry.plain[expiry.plainDone];
        static_cast<PendingRequest&>(taken.try_emplace(id).first->second) = std::move(entry);
      }
      for (; expiry.extendedDone < expiry.extended.size(); ++expiry.extendedDone) {
        dropped.push_back(std::move(expiry.extended[expiry.extendedDone].second));
      }
    }
    mCallbackDone.wait(lock, [&] {
      return std::all_of(mCallingThreads.begin(), mCallingThreads.end(),
                         [&](const std::thread::id& t) { return t == self; });
    });
    mDeadlines.Clear();
    taken.merge(mRequests);  // sent by a callback that ran meanwhile
    mRequests.clear();
  }
  dropped.clear();  // the application's captures, outside the lock
  const UTF16String message = qorcore::string::UTF8to16(kTerminated, nullptr, nullptr);
  for (const auto& [id, entry] : taken) FailRequest(id, entry, message);
  taken.clear();
  // The extended requests go without a call, but now rather than with the last reference to the
  // gremlin: what their callbacks hold is released before the destructor returns.
  PendingTable<SharedRequestEx> takenEx;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mDeadlinesEx.Clear();
    takenEx.swap(mRequestsEx);
  }
  takenEx.clear();
  RemoveNestedRequestsOf(this);
}

// ---------------------------------------------------------------------------------------------
// RPCClientGremlin: deadlines

RequestDeadline RPCClientGremlin::DefaultDeadline() const {
  return DeadlineAfter(std::chrono::milliseconds(mDefaultTimeoutMs.load(std::memory_order_relaxed)));
}

void RPCClientGremlin::SetDefaultTimeout(std::chrono::milliseconds timeout) {
  mDefaultTimeoutMs.store(timeout.count() < 0 ? 0 : timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds RPCClientGremlin::GetDefaultTimeout() const {
  return std::chrono::milliseconds(mDefaultTimeoutMs.load(std::memory_order_relaxed));
}

void RPCClientGremlin::SetExecutor(const std::shared_ptr<qorcore::threads::AsyncExecutor>& executor) {
  std::lock_guard<std::mutex> lock(mMutex);
  mExecutor = executor;
}

void RPCClientGremlin::OnDeadlineWake() {
  std::shared_ptr<qorcore::threads::AsyncExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDead) return;
    // One pass at a time: a client whose callback blocks holds one thread, never a second.
    if (mExpiryQueued) {
      mExpiryAgain = true;
      return;
    }
    mExpiryQueued = true;
    executor = mExecutor.lock();
  }
  // Never here, on the deadline thread: a slow callback would delay every other client's deadlines.
  std::shared_ptr<RPCClientGremlin> self = shared_from_this();
  const auto pass = [self] { self->RunExpiryPasses(); };
  if (executor && qorcore::threads::CallAsync(executor, pass, 0)) return;
  if (DeadlineScheduler::Instance().PostToPool(pass)) return;
  RunExpiryPasses();  // neither takes it (threads cannot be started): better late than never
}

void RPCClientGremlin::RunExpiryPasses() {
  for (;;) {
    ExpireDeadlines();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mExpiryAgain || mDead) {
      mExpiryQueued = false;
      mExpiryAgain = false;
      return;
    }
    mExpiryAgain = false;
  }
}

void RPCClientGremlin::ExpireDeadlines() {
  std::list<ExpiryBatch>::iterator batch;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mArmedAt = RequestDeadline::max();
    if (mDead) return;  // the destructor discards what is left
    const auto now = RequestDeadline::clock::now();
    batch = mExpiries.emplace(mExpiries.end());
    // Returns the deadline of the earliest slot left, max() when none is.
    const auto take = [this, now](auto& index, auto& table, auto& out) {
      using Entry = typename std::decay_t<decltype(out)>::value_type::second_type;
      for (auto* slot = index.Earliest(); slot; slot = index.Earliest()) {
        if (slot->deadline > now) return slot->deadline;
        const std::int64_t id = slot->id;
        out.emplace_back(id, std::move(static_cast<Entry&>(*slot)));
        const auto it = table.find(id);
        if (it != table.end()) {
          ErasePending(table, it);
        } else {
          index.Remove(*slot);  // not expected: an indexed slot is always in its table
        }
      }
      return RequestDeadline::max();
    };
    const RequestDeadline nextPlain = take(mDeadlines, mRequests, batch->plain);
    const RequestDeadline next = std::min(nextPlain, take(mDeadlinesEx, mRequestsEx, batch->extended));
    if (next != RequestDeadline::max()) {
      mArmedAt = next;
      DeadlineScheduler::Instance().Arm(this, weak_from_this(), next);
    }
    if (batch->plain.empty() && batch->extended.empty()) {
      mExpiries.erase(batch);
      return;
    }
  }
  // One entry at a time, as TerminatePendingRequests does, so that Kill can take over the rest.
  const UTF16String message = qorcore::string::UTF8to16(kTimedOut, nullptr, nullptr);
  const std::thread::id self = std::this_thread::get_id();
  constexpr const char* kFunction = "qormarshal::RPCClientGremlin::ExpireDeadlines";
  for (;;) {
    std::int64_t id = 0;
    PendingRequest plain;
    SharedRequestEx extended;
    bool isPlain = true;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Done, or Kill took the rest over.
      if (batch->plainDone < batch->plain.size()) {
        auto& [takenId, entry] = batch->plain[batch->plainDone++];
        id = takenId;
        plain = std::move(entry);
      } else if (batch->extendedDone < batch->extended.size()) {
        auto& [takenId, entry] = batch->extended[batch->extendedDone++];
        id = takenId;
        extended = std::move(entry);
        isPlain = false;
      } else {
        mExpiries.erase(batch);
        break;
      }
      mCallingThreads.push_back(self);
    }
    std::int64_t initial = 0;
    if (isPlain) {
      FailEntry(id, plain, kRequestTimedOutCode, message, kFunction);
      initial = plain.initialRequestID;
    } else {
      FailEntry(id, extended, kRequestTimedOutCode, message, kFunction);
      initial = extended.initialRequestID;
    }
    if (initial != 0) FinishNestedRequest(id);
    plain = PendingRequest();  // the application's captures go before Kill may return
    extended = SharedRequestEx();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = std::find(mCallingThreads.begin(), mCallingThreads.end(), self);
      mCallingThreads.erase(it);
    }
    mCallbackDone.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// RPCClientGremlin: receipt

// The members of a received message that its dispatch reads ("result", "xid", "id", "method",
// "params", "push", "error"; absent where the message lacks them or is no object). A text of up to
// kInPlaceMaxBytes is read in place in its parse: an identifier, a push's method or its mark builds
// nothing, and a tree is built only for what a callback takes or a handler that does not read its
// params in place. A longer one (mostly one long string, as a rule) goes to the one-pass reader of
// long texts, which builds the members.
class ReceivedMessage {
 public:
  enum Member : unsigned { kResult, kXid, kId, kMethod, kParams, kPush, kError, kMembers };

  // Throws what the parser throws, JSONParseLimitError for a text of more than maxNodes nodes.
  ReceivedMessage(const std::vector<std::uint8_t>& bytes, std::size_t maxNodes)
      : mInPlace(bytes.size() <= kInPlaceMaxBytes),
        mDocument(mInPlace ? ParseMessageDocument(bytes, maxNodes) : qorcore::serialization::JSONDocument()) {
    static constexpr std::string_view kKeys[kMembers] = {"result", "xid", "id", "method", "params", "push", "error"};
    if (!mInPlace) {
      ParseMessageMembers(bytes, kKeys, kMembers, mFound, nullptr, maxNodes);
      for (unsigned i = 0; i < kMembers; ++i) mHas[i] = static_cast<bool>(mFound[i]);
      return;
    }
    // Every member is looked at: the last of a repeated key wins, as in a tree.
    for (const auto member : mDocument.Root().Members()) {
      const unsigned i = MemberOf(member.key);
      if (i == kMembers) continue;
      mViews[i] = member.value;
      mHas[i] = true;
    }
  }

  bool Has(Member member) const { return mHas[member]; }
  // The member's tree; empty when absent.
  JSONValue Tree(Member member) const {
    if (!mHas[member]) return JSONValue();
    return mInPlace ? mViews[member].ToTree() : mFound[member];
  }
  // "id" (key "id") or "xid" as the property extraction reads it: the low 64 bits of any integer;
  // throws for a value that is no integer.
  std::int64_t Identifier(const char* key) const {
    const Member member = key[0] == 'x' ? kXid : kId;
    long long value = 0;
    if (mInPlace && mViews[member].GetInteger(value)) return value;
    return qorcore::serialization::ExtractFoundProperty<long long>(Tree(member), key);
  }
  // The method and params of a push, for its dispatch: read in place (a handler that reads its
  // params so gets them without a tree), or the members built.
  template <class Dispatch>
  bool DispatchPush(const Dispatch& dispatch) const {
    static const JSONValue kAbsent;
    if (mInPlace) {
      const CallViews views{{}, mViews[kMethod], mViews[kParams], {}};
      return dispatch(CallParts{kAbsent, kAbsent, kAbsent, kAbsent, true, &views});
    }
    // The members were built for this dispatch alone: their strings may move into the handler's
    // parameters.
    return dispatch(CallParts{kAbsent, mFound[kMethod], mFound[kParams], kAbsent, true});
  }
  // Whether "method" is the text name.
  bool MethodIs(std::string_view name) const {
    if (mInPlace) {
      std::string_view method;
      return mViews[kMethod].GetString(method) && method == name;
    }
    const auto* method = mFound[kMethod] ? std::any_cast<UTF8String>(mFound[kMethod].get()) : nullptr;
    return method && std::string_view(*method) == name;
  }

 private:
  // Beyond it a text is read by the parser's path for long texts (see above).
  static constexpr std::size_t kInPlaceMaxBytes = 64u << 10;

  // The member a key names, kMembers for any other key; one comparison of the key's own length.
  static unsigned MemberOf(std::string_view key) {
    switch (key.size()) {
      case 2:
        return key == "id" ? kId : kMembers;
      case 3:
        return key == "xid" ? kXid : kMembers;
      case 4:
        return key == "push" ? kPush : kMembers;
      case 5:
        return key == "error" ? kError : kMembers;
      case 6:
        return key == "result" ? kResult : key == "method" ? kMethod : key == "params" ? kParams : kMembers;
      default:
        return kMembers;
    }
  }

  const bool mInPlace;  // before mDocument, which it decides
  bool mHas[kMembers] = {};
  const qorcore::serialization::JSONDocument mDocument;
  qorcore::serialization::JSONView mViews[kMembers];
  JSONValue mFound[kMembers];
};

// What never reaches the transport's thread as an exception, and how it is disposed of:
// - a missing or empty buffer, text the parser rejects, a non-integer "id" or "xid": dropped with
//   a trace line ("qormarshal", level 0), result 4, no callback;
// - an exception out of a push dispatch (a call without a usable "params"): a failed push, as for
//   any other push that could not be dispatched ("success" assertion, result 0);
// - an exception out of a result or error callback: reported, result 0.
TransportError RPCClientGremlin::OnMessageReceived(const std::shared_ptr<Session>& session, const ByteBuffer& buf) {
  if (!buf || buf->empty()) {
    TraceDroppedMessage("empty buffer", buf);
    return qortransport::TransportError_kBufferRejected;
  }
  QOR_ASSERT(buf->at(buf->size() - 1) == 0, kSource, "qormarshal::RPCClientGremlin::OnMessageReceived",
             "buf->at(buf->size() - 1) == 0", "");
  std::optional<ReceivedMessage> message;
  try {
    message.emplace(*buf, mMaxMessageNodes);
  } catch (const qorcore::serialization::JSONParseLimitError& e) {
    TraceDroppedMessage(DescribeNodeLimit(e, buf->size()).c_str(), buf, kTracedTextOfRefused);
    return qortransport::TransportError_kBufferRejected;
  } catch (...) {
    TraceDroppedMessage("JSON error", buf);
    return qortransport::TransportError_kBufferRejected;
  }
  try {
    switch (ClassifyClientMessage(message->Has(ReceivedMessage::kId), message->Has(ReceivedMessage::kXid),
                                  message->Has(ReceivedMessage::kPush))) {
      case ClientMessageKind::kResponse:
        return OnResponseReceived(session, buf, *message);
      case ClientMessageKind::kResponseEx:
        return OnResponseExReceived(session, buf, *message);
      case ClientMessageKind::kPush:
        OnPushNotificationReceived(session, buf, *message);
        return qortransport::TransportError_kSuccess;
      case ClientMessageKind::kIllegal:
        break;
    }
  } catch (...) {
    TraceDroppedMessage("identifier is not an integer", buf);
    return qortransport::TransportError_kBufferRejected;
  }
  LogResponse(mName, Identity(), session, -1, buf);
  QOR_ASSERT(false, kSource, "qormarshal::RPCClientGremlin::OnMessageReceived", "false",
             "illegal message type received by client - not a push or response");
  return qortransport::TransportError_kBufferRejected;
}

template <class Entry>
TransportError RPCClientGremlin::ReceivePending(const std::shared_ptr<Session>& session, const ByteBuffer& buffer,
                                                const ReceivedMessage& message, const char* key,
                                                PendingTable<Entry>& table, bool keep,
                                                bool (*dispatch)(std::int64_t, const ResponseParts&, const Entry&),
                                                const char* function) {
  const std::int64_t id = message.Identifier(key);
  LogResponse(mName, Identity(), session, id, buffer);  // every response, matched or not
  Entry entry;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = table.find(id);
    if (it != table.end() && !mDead) {
      if (keep) {
        entry = static_cast<const Entry&>(it->second);
      } else {
        entry = std::move(static_cast<Entry&>(it->second));
        ErasePending(table, it);
      }
      taken = true;
    }
  }
  if (!taken) TraceUnmatchedResponse(key, id);
  if (taken) {
    try {
      // Built only now, for the callback: a response nobody waits for builds nothing.
      const JSONValue error = message.Tree(ReceivedMessage::kError);
      const JSONValue result = message.Tree(ReceivedMessage::kResult);
      dispatch(id, ResponseParts{error, result}, entry);
    } catch (...) {
      ReportCallbackException(function);
    }
    // After the callback, so that GetInitialRequestID still answers from inside it.
    if (entry.initialRequestID != 0) FinishNestedRequest(id);
  }
  return qortransport::TransportError_kSuccess;
}

TransportError RPCClientGremlin::OnResponseReceived(const std::shared_ptr<Session>& session, const ByteBuffer& buffer,
                                                    const ReceivedMessage& message) {
  return ReceivePending(session, buffer, message, "id", mRequests, false, &DispatchResponseParts,
                        "qormarshal::RPCClientGremlin::OnResponseReceived");
}

// The entry stays: an extended request is pending until the caller completes or cancels it.
TransportError RPCClientGremlin::OnResponseExReceived(const std::shared_ptr<Session>& session,
                                                      const ByteBuffer& buffer, const ReceivedMessage& message) {
  return ReceivePending(session, buffer, message, "xid", mRequestsEx, true, &DispatchSharedEx,
                        "qormarshal::RPCClientGremlin::OnResponseExReceived");
}

TransportError RPCClientGremlin::OnPushNotificationReceived(const std::shared_ptr<Session>& session,
                                                            const ByteBuffer& buffer, const ReceivedMessage& message) {
  if (message.MethodIs(kDrainPushMethod) && DrainPushUnhandled()) {
    // A draining server tells every session; a client that cannot act on it has nothing to do.
    static qorcore::debug::TraceSite site;
    if (site.Enabled("qormarshal", 5)) {
      qorcore::debug::Trace(5, "qormarshal", "RPCClient ignored the server's qormarshal.drain push (no handler)\r\n");
    }
    return qortransport::TransportError_kSuccess;
  }
  bool success = false;
  const CallOutcomeScope outcome;
  const StrictConversionScope conversions(mStrictConversions);
  try {
    success = message.DispatchPush([&](const CallParts& push) {
      return DispatchNotification(session, mName, Identity(), buffer, push);
    });
  } catch (...) {
    success = false;
  }
  if (!success) {
    const std::string plain = PlainCallLine("RPCClient", mName, session, buffer, outcome, true);
    qorcore::debug::ReportAssertPlainly(kSource, __LINE__, "qormarshal::RPCClientGremlin::OnPushNotificationReceived",
                                        "success", "", plain.c_str());
  }
  return qortransport::TransportError_kSuccess;
}

// ---------------------------------------------------------------------------------------------
// RPCClient

RPCClient::RPCClient(const std::shared_ptr<Session>& session, const UTF16String& name)
    : mSession(session), mName(name) {
  mGremlin = std::make_shared<RPCClientGremlin>(session, name);
  if (!mSession) return;
  std::weak_ptr<RPCClientGremlin> weak = mGremlin;
  mMessageToken = mSession->RegisterMessageReceivedCallback(
      [weak](const std::shared_ptr<Session>& s, const ByteBuffer& b) -> TransportError {
        std::shared_ptr<RPCClientGremlin> gremlin = weak.lock();
        if (!gremlin) return qortransport::TransportError_kEndpointGone;
        // The transport holds the session and the buffer for the whole call: no copies needed.
        return gremlin->OnMessageReceived(s, b);
      });
  mClosedToken = mSession->RegisterSessionClosedCallback([weak](const std::shared_ptr<Session>&) -> TransportError {
    std::shared_ptr<RPCClientGremlin> gremlin = weak.lock();
    if (!gremlin) return qortransport::TransportError_kEndpointGone;
    gremlin->TerminatePendingRequests();
    return qortransport::TransportError_kSuccess;
  });
  mTransporter = mSession->GetTransporter();
  if (mTransporter) mExecutor = mTransporter->GetAsyncExecutor();
  mGremlin->SetExecutor(mExecutor);
}

RPCClient::~RPCClient() {
  if (mSession) {
    mSession->UnregisterCallback(mMessageToken);
    mSession->UnregisterCallback(mClosedToken);
    mSession.reset();
  }
  if (mGremlin) {
    mGremlin->Kill();
    mGremlin.reset();
  }
  mExecutor.reset();
  mName.clear();
  mTransporter.reset();
}

void RPCClient::SendNotification(const JSONValue& call) {
  if (!QOR_ASSERT(mGremlin, kSource, "qormarshal::RPCClient::SendNotification", "mGremlin", "")) return;
  mGremlin->SendNotification(call);
}

std::int64_t RPCClient::SendRequest(const JSONValue& call, const ResultCallback& onResult,
                                    const ErrorCallback& onError, std::int64_t initialRequestID) {
  return SendRequest(call, onResult, onError, mGremlin ? mGremlin->DefaultDeadline() : RequestDeadline::max(),
                     initialRequestID);
}

std::int64_t RPCClient::SendRequest(const JSONValue& call, const ResultCallback& onResult,
                                    const ErrorCallback& onError, std::chrono::milliseconds timeout,
                                    std::int64_t initialRequestID) {
  return SendRequest(call, onResult, onError, DeadlineAfter(timeout), initialRequestID);
}

std::int64_t RPCClient::SendRequest(const JSONValue& call, const ResultCallback& onResult,
                                    const ErrorCallback& onError, RequestDeadline deadline,
                                    std::int64_t initialRequestID) {
  if (!QOR_ASSERT(mGremlin, kSource, "qormarshal::RPCClient::SendRequest", "mGremlin", "")) return 0;
  const std::int64_t id = mGremlin->SendRequest(call, onResult, onError, initialRequestID, deadline);
  // A request sent into a dead connection would otherwise wait for a close that already happened.
  if (mExecutor && (!mSession || mSession->IsDisconnected())) ClearRequest();
  return id;
}

std::int64_t RPCClient::SendRequestText(CallTextWriter write, const void* context, ResultCallback&& onResult,
                                        ErrorCallback&& onError, RequestDeadline deadline,
                                        std::int64_t initialRequestID) {
  if (!QOR_ASSERT(mGremlin && write, kSource, "qormarshal::RPCClient::SendRequestText", "mGremlin && write", "")) {
    return 0;
  }
  const std::int64_t id = mGremlin->SendRequestText(
      write, context, PendingRequest{std::move(onResult), std::move(onError), initialRequestID}, deadline);
  if (mExecutor && (!mSession || mSession->IsDisconnected())) ClearRequest();  // as SendRequest
  return id;
}

// No disconnection check: extended requests outlive the connection.
std::int64_t RPCClient::SendRequestEx(const JSONValue& call, const ResultExCallback& onResult,
                                      const ErrorExCallback& onError, std::int64_t initialRequestID) {
  return SendRequestEx(call, onResult, onError, RequestDeadline::max(), initialRequestID);
}

std::int64_t RPCClient::SendRequestEx(const JSONValue& call, const ResultExCallback& onResult,
                                      const ErrorExCallback& onError, std::chrono::milliseconds timeout,
                                      std::int64_t initialRequestID) {
  return SendRequestEx(call, onResult, onError, DeadlineAfter(timeout), initialRequestID);
}

std::int64_t RPCClient::SendRequestEx(const JSONValue& call, const ResultExCallback& onResult,
                                      const ErrorExCallback& onError, RequestDeadline deadline,
                                      std::int64_t initialRequestID) {
  if (!QOR_ASSERT(mGremlin, kSource, "qormarshal::RPCClient::SendRequestEx", "mGremlin", "")) return 0;
  return mGremlin->SendRequestEx(call, onResult, onError, initialRequestID, deadline);
}

void RPCClient::SetDefaultTimeout(std::chrono::milliseconds timeout) {
  if (mGremlin) mGremlin->SetDefaultTimeout(timeout);
}

std::chrono::milliseconds RPCClient::GetDefaultTimeout() const {
  return mGremlin ? mGremlin->GetDefaultTimeout() : std::chrono::milliseconds::zero();
}

bool RPCClient::CancelRequest(std::int64_t id, bool cancelNested) {
  return mGremlin ? mGremlin->CancelRequest(id, cancelNested) : false;
}

bool RPCClient::CancelRequestEx(std::int64_t xid, bool cancelNested) {
  return mGremlin ? mGremlin->CancelRequestEx(xid, cancelNested) : false;
}

bool RPCClient::CompleteRequestEx(std::int64_t xid) { return CancelRequestEx(xid, false); }

void RPCClient::ClearRequest() {
  if (!mGremlin) return;
  if (!mExecutor) {
    // Nothing to queue on: the calling thread fails them. Held here, since a callback may destroy
    // the client.
    std::shared_ptr<RPCClientGremlin> gremlin = mGremlin;
    gremlin->TerminatePendingRequests();
    return;
  }
  // Asynchronous even when called from SendRequest, so no -10001 callback runs inside a send.
  // Should the executor refuse (only while it shuts down), the close or the destruction of the
  // client fails the requests instead.
  // Copies, since the queued work may destroy the client (from a callback) before CallAsync returns.
  std::shared_ptr<RPCClientGremlin> gremlin = mGremlin;
  std::shared_ptr<qorcore::threads::AsyncExecutor> executor = mExecutor;
  qorcore::threads::CallAsync(executor, [gremlin] { gremlin->TerminatePendingRequests(); }, 0);
}

}  // namespace qormarshal
