#include "LocalSocketPath.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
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

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : mFd(fd) {}
  ~Descriptor() {
    if (mFd >= 0) ::close(mFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return mFd; }
  int Release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }

 private:
  int mFd;
};

// Whether a server may put its socket in this directory. Whoever can write a directory can
// rename, remove or replace the entries in it, unless it is sticky (as /tmp is), where only an
// entry's owner can: in a directory every user may write that is not sticky, any of them could
// put their own socket in place of this one, so it is refused. A directory a group may write, or
// another user owns, leaves the socket to them: a warning. A sticky directory others can write
// protects the file, but leaves the path free to whoever takes it first while no server holds it
// (clients can require the server's user): a note at the event level.
bool DirectoryAcceptable(int directory, const std::string& path) {
  struct stat st {};
  if (::fstat(directory, &st) != 0) {
    TraceFailure("cannot listen on " + path + ": cannot read its directory: " + ErrnoText(errno));
    return false;
  }
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool othersWrite = (st.st_mode & S_IWOTH) != 0;
  const bool groupWrites = (st.st_mode & S_IWGRP) != 0;
  const uid_t self = ::geteuid();
  if (othersWrite && !sticky) {
    TraceFailure("cannot listen on " + path + ": its directory " + DirectoryOf(path) +
                 " is writable by every user and not sticky, so any of them could replace the socket");
    return false;
  }
  if (!sticky && (groupWrites || (st.st_uid != self && st.st_uid != 0))) {
    if (TraceOn(TraceLevel_kError)) {
      TraceLine(TraceLevel_kError, "warning: the directory " + DirectoryOf(path) + " of " + path + " is " +
                                       (groupWrites ? "writable by its group" : "another user's") +
                                       ", who can replace the socket while this server runs");
    }
  } else if (othersWrite && TraceOn(TraceLevel_kInfo)) {
    TraceLine(TraceLevel_kInfo, "the directory " + DirectoryOf(path) + " of " + path +
                                    " is shared (sticky, writable by every user): while no server holds the "
                                    "path, another user's socket may take it");
  }
  return true;
}

// A directory of this process's own, mode 0700, in directory: what is bound in it is out of every
// other user's reach until it is renamed into place. Returns its descriptor (or -1 with a trace
// line) and its name.
int MakePrivateDirectory(int directory, const std::string& path, std::string* name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char text[32];
    std::snprintf(text, sizeof(text), ".qor-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    if (::mkdirat(directory, text, S_IRWXU) != 0) {
      if (errno == EEXIST) continue;
      TraceFailure("cannot listen on " + path + ": cannot make a directory beside it: " + ErrnoText(errno));
      return -1;
    }
    // Made a moment ago, yet checked: whoever may write the directory could have put their own
    // in its place meanwhile.
    const int fd = ::openat(directory, text, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07077) != 0) {
      TraceFailure("cannot listen on " + path + ": the directory made beside it was replaced");
      if (fd >= 0) ::close(fd);
      return -1;
    }
    // The umask may have taken the owner's own bits; restored through the descriptor's link, as
    // the name could be somebody else's by now.
    if ((st.st_mode & S_IRWXU) != S_IRWXU && ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), S_IRWXU) != 0) {
      TraceFailure("cannot listen on " + path + ": the umask leaves the owner no access to a directory beside it");
      ::close(fd);
      ::unlinkat(directory, text, AT_REMOVEDIR);
      return -1;
    }
    *name = text;
    return fd;
  }
  TraceFailure("cannot listen on " + path + ": cannot make a directory beside it: every name tried is taken");
  return -1;
}

// Binds fd as "s" in the private directory: through /proc's link to the directory's descriptor,
// which no rename can redirect, or, without /proc, through the directory's path.
bool BindInPrivateDirectory(int fd, int privateDirectory, const std::string& privatePath, const std::string& path) {
  const std::string candidates[] = {"/proc/self/fd/" + std::to_string(privateDirectory) + "/s", privatePath + "/s"};
  int error = 0;
  for (const std::string& candidate : candidates) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (candidate.size() >= sizeof(address.sun_path)) {
      error = ENAMETOOLONG;
      continue;
    }
    std::memcpy(address.sun_path, candidate.data(), candidate.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    error = errno;
    if (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG) break;
  }
  TraceFailure("cannot listen on " + path + ": " + ErrnoText(error));
  return false;
}

// Moves the socket file from the private directory to the path, never over anything there: the
// probe found the path free, and whatever appeared there since is somebody else's.
bool MoveIntoPlace(int privateDirectory, int directory, const std::string& name, const std::string& path) {
  if (::renameat2(privateDirectory, "s", directory, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a link does not replace either.
    if (::linkat(privateDirectory, "s", directory, name.c_str(), 0) == 0) return true;
    error = errno;
  }
  TraceFailure("cannot listen on " + path + ": " +
               (error == EEXIST ? std::string("something else took the path meanwhile") : ErrnoText(error)));
  return false;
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
  const std::string name = NameOf(path);
  if (name.empty() || name == "." || name == "..") {
    TraceFailure("cannot listen on " + path + ": it names a directory");
    return claimed;
  }
  // Every step below goes through this descriptor rather than the directory's path, which a
  // rename could point elsewhere meanwhile.
  const Descriptor directory(::open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    return claimed;
  }
  if (!DirectoryAcceptable(directory.Get(), path) || !ClearStaleSocketFile(path, address)) return claimed;
  // Non-blocking: the server accepts only when told a connection waits, and another may have
  // taken it by then.
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.Get() < 0) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    return claimed;
  }
  // The file is made, given its mode and set listening where nobody else can reach it, then
  // renamed into place: no path lookup another user can win ever touches a mode (chmod on the
  // path would follow a link renamed over the fresh socket), and the path names a listening
  // socket from its first instant.
  std::string privateName;
  const Descriptor privateDirectory(MakePrivateDirectory(directory.Get(), path, &privateName));
  if (privateDirectory.Get() < 0) return claimed;
  struct stat st {};
  bool ready = BindInPrivateDirectory(socket.Get(), privateDirectory.Get(), DirectoryOf(path) + "/" + privateName, path);
  // Exactly owner-only, whatever the umask took away at bind.
  if (ready && (::fchmodat(privateDirectory.Get(), "s", S_IRUSR | S_IWUSR, 0) != 0 ||
                ::fstatat(privateDirectory.Get(), "s", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                ::listen(socket.Get(), SOMAXCONN) != 0)) {
    TraceFailure("cannot listen on " + path + ": " + ErrnoText(errno));
    ready = false;
  }
  ready = ready && MoveIntoPlace(privateDirectory.Get(), directory.Get(), name, path);
  ::unlinkat(privateDirectory.Get(), "s", 0);  // left after a failure, or a link's second name
  ::unlinkat(directory.Get(), privateName.c_str(), AT_REMOVEDIR);
  if (!ready) return claimed;
  claimed.fd = socket.Release();
  claimed.device = st.st_dev;
  claimed.inode = st.st_ino;
  return claimed;
}

void RemoveOwnSocketFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
}

}  // namespace qortransport::internal
