/*
 * Keeps a weak record of a server's live sessions and passes registrations on to its callback
 * lists. Sessions enter through AddSession and leave through SessionFinished. CloseAll bars new
 * ones before it closes the rest, so a WaitAllFinished that follows it waits on a record that can
 * only shrink.
 */
#include "ServerCore.h"

#include <vector>

#include "SessionCore.h"

namespace qortransport::internal {

qorcore::utility::Guid ServerCore::RegisterMessageReceivedCallback(const MessageReceivedCallback& fn) {
  // Added before the sessions are collected, so the drains posted below find the new listener.
  const qorcore::utility::Guid id = mMessages.Add(fn);
  // Sessions that held messages for want of a listener deliver them now.
  std::vector<std::shared_ptr<SessionCore>> sessions;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, weak] : mSessions) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (const auto& s : sessions) s->PostDrainHeld();
  return id;
}

void ServerCore::UnregisterCallback(const qorcore::utility::Guid& id) {
  if (mStarted.Remove(id)) return;
  if (mClosed.Remove(id)) return;
  mMessages.Remove(id);
}

bool ServerCore::AddSession(const std::shared_ptr<SessionCore>& session) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStopped) return false;
  mSessions.emplace(session.get(), session);
  return true;
}

void ServerCore::SessionFinished(const SessionCore* session) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mSessions.erase(session) > 0 && mSessions.empty()) mCv.notify_all();
}

std::size_t ServerCore::SessionCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSessions.size();
}

void ServerCore::CloseAll() {
  // Outlives the locked block: dropping a last reference runs ~SessionCore, which can call
  // SessionFinished and lock mMutex again.
  std::vector<std::shared_ptr<SessionCore>> sessions;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopped = true;
    for (const auto& [key, weak] : mSessions) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (const auto& s : sessions) s->Close();
}

void ServerCore::WaitAllFinished() {
  std::unique_lock<std::mutex> lock(mMutex);
  mCv.wait(lock, [this] { return mSessions.empty(); });
}

}  // namespace qortransport::internal
