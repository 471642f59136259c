// The requests one server session received and has not answered yet. While their count is at the
// limit, reading from the session pauses (Session::SetReadingPaused), so a peer whose calls the
// handlers keep, or never answer, cannot grow the server's memory without bound; what the peer
// sends meanwhile waits in the kernel's buffers, and nothing is dropped. Each request holds a
// RequestSlot, released once: when its Responder answers, or when the last copy of that Responder
// goes unanswered. Extended requests and notifications take no slot: the library keeps nothing of
// them once their handler returns, and the server is never told that an extended request ended.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qorcore/Types.h"
#include "qortransport/Transport.h"

namespace qormarshal {

class UnansweredRequests;

class RequestSlot {
 public:
  explicit RequestSlot(std::shared_ptr<UnansweredRequests> owner) : mOwner(std::move(owner)) {}
  ~RequestSlot() { Release(); }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

  void Release();  // the first call counts; any thread

 private:
  const std::shared_ptr<UnansweredRequests> mOwner;
  std::atomic<bool> mReleased{false};
};

class UnansweredRequests : public std::enable_shared_from_this<UnansweredRequests> {
 public:
  // QorMarshalMaxUnansweredRequests, read when an RPCServer is created.
  static constexpr std::size_t kDefaultLimit = 1024;
  static std::size_t ReadLimitSetting();

  // REQUIRES: limit >= 1.
  UnansweredRequests(const std::shared_ptr<qortransport::Session>& session, std::size_t limit,
                     const qorcore::UTF16String& serverName);
  UnansweredRequests(const UnansweredRequests&) = delete;
  UnansweredRequests& operator=(const UnansweredRequests&) = delete;

  // One more request; reaching the limit pauses reading (with a trace line).
  std::shared_ptr<RequestSlot> Enter();
  std::size_t Count() const;

 private:
  friend class RequestSlot;
  void Leave();  // resumes reading once below the limit

  const std::weak_ptr<qortransport::Session> mSession;
  const std::uint64_t mSessionID;
  const std::size_t mLimit;
  const qorcore::UTF16String mServerName;
  // The count moves without the lock; only a request that reaches the limit, and an answer while
  // reading is paused or an episode was traced, take it. The count and the flags are sequentially
  // consistent, so of an Enter that pauses and a Leave that takes the count below the limit at
  // the same moment, one sees the other: reading never stays paused below the limit.
  mutable std::mutex mMutex;  // held across SetReadingPaused, which never blocks nor calls back
  std::atomic<std::size_t> mCount{0};
  std::atomic<bool> mPaused{false};  // written under mMutex
  std::atomic<bool> mTraced{false};  // written under mMutex; one trace line per episode at the limit
};

}  // namespace qormarshal
