#include "LocalSocketPath.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "TransportTrace.h"

namespace qortransport::internal {
namespace {

using Clock = std::chrono::steady_clock;

// How long a probe of a socket file waits for a listener to answer.
constexpr std::chrono::milliseconds kStaleProbeTimeout{300};
// How long a claim waits for another one in the same directory: far above what a claim takes
// (one probe and a bind).
constexpr std::chrono::milliseconds kLockWait{5000};

void TraceFailure(const std::string& text) {
  if (TraceOn(TraceLevel_kError)) TraceLine(TraceLevel_kError, text);
}

std::string ErrnoText(int error) { return std::strerror(error); }

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A socket file left at path: true when it may be replaced (a dead server's), false when a live
// server holds it or it is no socket at all (never deleted: it may be somebody's file).
bool ClearStaleSocketFile(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    TraceFailure("cannot listen on " + path + ": it exists and is not a socket");
    return false;
  }
  // Non-blocking and bounded: a live listener that is not accepting (its backlog full) would hold
  // a blocking connect for as long as it does not accept.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    return false;
  }
  int r;
  do {
    r = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (r != 0 && errno == EINTR);
  int error = r == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    // Not promised answered at once: wait a little, and count silence as a live listener.
    const Clock::time_point deadline = Clock::now() + kStaleProbeTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{probe, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        socklen_t length = sizeof(error);
        ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length);
      }
      break;
    }
  }
  ::close(probe);
  if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
    TraceFailure("cannot listen on " + path + ": a server is listening there");
    return false;
  }
  if (error != ECONNREFUSED && error != ENOENT) {
    TraceFailure("cannot listen on " + path + ": probing it failed: " + ErrnoText(error));
    return false;
  }
  if (error == ECONNREFUSED) {
    if (TraceOn(TraceLevel_kInfo)) TraceLine(TraceLevel_kInfo, "replacing the stale socket file " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      TraceFailure("cannot remove the stale socket file " + path + ": " + ErrnoText(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

LocalPathLock::LocalPathLock(const std::string& path) {
  mFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mFd < 0) {
    mAcquired = true;  // bind reports what is wrong with the directory
    return;
  }
  const Clock::time_point deadline = Clock::now() + kLockWait;
  for (;;) {
    if (::flock(mFd, LOCK_EX | LOCK_NB) == 0) {
      mAcquired = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // A file system without locks: go on unlocked rather than refuse to serve at all.
      ::close(mFd);
      mFd = -1;
      mAcquired = true;
      return;
    }
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LocalPathLock::~LocalPathLock() {
  if (mFd >= 0) ::close(mFd);  // releases the lock
}

ClaimedPath ClaimLocalPath(const std::string& path, const sockaddr_un& address) {
  ClaimedPath claimed;
  LocalPathLock lock(path);
  if (!lock.Acquired()) {
    TraceFailure("cannot listen on " + path + ": another server kept its directory locked");
    return claimed;
  }
  if (!ClearStaleSocketFile(path, address)) return claimed;
  // Non-blocking: the server accepts only when told a connection waits, and another may have
  // taken it by then.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    return claimed;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    ::close(fd);
    return claimed;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    ::close(fd);
    return claimed;
  }
  // Owner-only before anybody can connect: no connection is accepted before listen.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    ::close(fd);
    RemoveOwnSocketFile(path, st.st_dev, st.st_ino);
    return claimed;
  }
  claimed.fd = fd;
  claimed.device = st.st_dev;
  claimed.inode = st.st_ino;
  return claimed;
}

void RemoveOwnSocketFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
}

}  // namespace qortransport::internal
