// Claiming and releasing the file of a listening local socket.
//
// Claims are made under an exclusive flock on the file's directory, taken by every server of this
// library for as long as it probes, replaces, binds and starts listening (and while a stopping
// server removes its file). So a file another server is still setting up is never taken for a
// dead one's, two starts on one stale path cannot both succeed, and a server removes only the
// file it made (the device and inode it recorded at bind).
//
// The file is made in a private directory beside the path and renamed into place, so its mode is
// never set through a path that another user who may write the directory could redirect.
#pragma once
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

namespace qortransport::internal {

// Held while a path's directory is locked; without a lock when the directory does not support
// one (then bind alone decides).
class LocalPathLock {
 public:
  explicit LocalPathLock(const std::string& path);
  ~LocalPathLock();
  LocalPathLock(const LocalPathLock&) = delete;
  LocalPathLock& operator=(const LocalPathLock&) = delete;
  // False when another claim held the directory longer than the wait allows.
  bool Acquired() const { return mAcquired; }

 private:
  int mFd = -1;
  bool mAcquired = false;
};

// A bound, listening local socket at path and the identity of its file; fd < 0 on failure, with a
// trace line. Replaces a stale file, never a live server's or a file that is no socket.
struct ClaimedPath {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
ClaimedPath ClaimLocalPath(const std::string& path, const sockaddr_un& address);

// Removes path if it is still the file recorded at bind. REQUIRES: the path's lock held.
void RemoveOwnSocketFile(const std::string& path, dev_t device, ino_t inode);

}  // namespace qortransport::internal
