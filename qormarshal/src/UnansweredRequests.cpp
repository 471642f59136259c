#include "UnansweredRequests.h"

#include <algorithm>
#include <string>

#include "qorcore/allocator/STLAllocator.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/string/StringConversion.h"

namespace qormarshal {

namespace {

// Far above any sensible use, and far below what the count could hold.
constexpr long long kMaxLimit = 1LL << 30;

}  // namespace

void RequestSlot::Release() {
  if (!mReleased.exchange(true, std::memory_order_acq_rel)) mOwner->Leave();
}

std::size_t UnansweredRequests::ReadLimitSetting() {
  const long long value =
      qorcore::debug::GetIntegerSetting("QorMarshalMaxUnansweredRequests", static_cast<long long>(kDefaultLimit));
  return static_cast<std::size_t>(std::clamp(value, 1LL, kMaxLimit));
}

UnansweredRequests::UnansweredRequests(const std::shared_ptr<qortransport::Session>& session, std::size_t limit,
                                       const qorcore::UTF16String& serverName)
    : mSession(session),
      mSessionID(session ? session->GetSessionID() : 0),
      mLimit(std::max<std::size_t>(limit, 1)),
      mServerName(serverName) {}

std::shared_ptr<RequestSlot> UnansweredRequests::Enter() {
  if (mCount.fetch_add(1) + 1 >= mLimit) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Read again under the lock: answers may have taken the count back below the limit.
    const std::size_t count = mCount.load();
    if (count >= mLimit && !mPaused.load()) {
      mPaused.store(true);
      if (!mTraced.load()) {
        mTraced.store(true);
        static qorcore::debug::TraceSite site;
        if (site.Enabled("qormarshal", 0)) {
          std::string text = "RPCServer ";
          text += qorcore::string::UTF16to8(mServerName).c_str();
          text += ": session " + std::to_string(mSessionID) + " has " + std::to_string(count) +
                  " unanswered requests (QorMarshalMaxUnansweredRequests); reading paused until answers go out\r\n";
          qorcore::debug::Trace(0, "qormarshal", text);
        }
      }
      if (auto session = mSession.lock()) session->SetReadingPaused(true);
      // A Leave that ran between the count's reading and the flag saw no pause: resume for it.
      if (mCount.load() < mLimit) {
        mPaused.store(false);
        if (auto session = mSession.lock()) session->SetReadingPaused(false);
      }
    }
  }
  return std::allocate_shared<RequestSlot>(qorcore::STLAllocator<RequestSlot>(), shared_from_this());
}

void UnansweredRequests::Leave() {
  const std::size_t count = mCount.fetch_sub(1) - 1;
  const bool endsEpisode = count <= mLimit / 2 && mTraced.load();
  if (!endsEpisode && !(count < mLimit && mPaused.load())) return;
  std::lock_guard<std::mutex> lock(mMutex);
  const std::size_t now = mCount.load();
  // Half way down ends the episode: the next time at the limit is traced again.
  if (now <= mLimit / 2) mTraced.store(false);
  if (mPaused.load() && now < mLimit) {
    mPaused.store(false);
    if (auto session = mSession.lock()) session->SetReadingPaused(false);
  }
}

std::size_t UnansweredRequests::Count() const { return mCount.load(); }

}  // namespace qormarshal
