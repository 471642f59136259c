// What a server shares with its sessions: the callbacks that apply to all of them, and the
// record of the live ones. Sessions keep it alive, so server-wide callbacks still reach a session
// after the Server object itself is gone.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "CallbackList.h"
#include "qortransport/Transport.h"

namespace qortransport::internal {

class SessionCore;

class ServerCore {
 public:
  CallbackList<SessionCallback>& Started() { return mStarted; }
  CallbackList<SessionCallback>& Closed() { return mClosed; }
  CallbackList<MessageReceivedCallback>& Messages() { return mMessages; }

  qorcore::utility::Guid RegisterMessageReceivedCallback(const MessageReceivedCallback& fn);
  void UnregisterCallback(const qorcore::utility::Guid& id);

  // Counts a live session until SessionFinished; false once stopped.
  bool AddSession(const std::shared_ptr<SessionCore>& session);
  void SessionFinished(const SessionCore* session);
  // Sessions counted and not yet finished.
  std::size_t SessionCount() const;

  // Refuses new sessions and closes every live one (gracefully, bounded by the close timeout).
  void CloseAll();
  // Returns when every session has run its closed callbacks. REQUIRES: not on an I/O thread of
  // the transport, which those callbacks may need.
  void WaitAllFinished();

 private:
  CallbackList<SessionCallback> mStarted;
  CallbackList<SessionCallback> mClosed;
  CallbackList<MessageReceivedCallback> mMessages{true};  // called by every session's thread

  mutable std::mutex mMutex;
  std::condition_variable mCv;  // signalled when mSessions becomes empty
  std::unordered_map<const SessionCore*, std::weak_ptr<SessionCore>> mSessions;  // guarded by mMutex
  bool mStopped = false;                                                        // guarded by mMutex
};

}  // namespace qortransport::internal
