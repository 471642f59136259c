#include "UnansweredRequests.h"

#include <algorithm>
#include <string>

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
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    if (mCount >= mLimit && !mPaused) {
      mPaused = true;
      if (!mTraced) {
        mTraced = true;
        static qorcore::debug::TraceSite site;
        if (site.Enabled("qormarshal", 0)) {
          std::string text = "RPCServer ";
          text += qorcore::string::UTF16to8(mServerName).c_str();
          text += ": session " + std::to_string(mSessionID) + " has " + std::to_string(mCount) +
                  " unanswered requests (QorMarshalMaxUnansweredRequests); reading paused until answers go out\r\n";
          qorcore::debug::Trace(0, "qormarshal", text);
        }
      }
      if (auto session = mSession.lock()) session->SetReadingPaused(true);
    }
  }
  return std::make_shared<RequestSlot>(shared_from_this());
}

void UnansweredRequests::Leave() {
  std::lock_guard<std::mutex> lock(mMutex);
  --mCount;
  // Half way down ends the episode: the next time at the limit is traced again.
  if (mCount <= mLimit / 2) mTraced = false;
  if (mPaused && mCount < mLimit) {
    mPaused = false;
    if (auto session = mSession.lock()) session->SetReadingPaused(false);
  }
}

std::size_t UnansweredRequests::Count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCount;
}

}  // namespace qormarshal
