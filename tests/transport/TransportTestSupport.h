// Helpers shared by the transport tests: message blocks, a recording listener, bounded waits,
// settings and trace capture, and raw POSIX sockets that play misbehaving peers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/allocator/MemoryRecycler.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/debug/Trace.h"
#include "qortransport/Transport.h"

namespace qortest {

using namespace std::chrono_literals;

// Copies the bytes into a new block of exactly their size, so the string may go away afterwards.
// An empty string skips the copy and still yields a block, of size 0.
inline std::shared_ptr<qorcore::allocator::RecycledMemory> Block(const std::string& bytes) {
  auto block = qorcore::allocator::RecycledMemory::Create(bytes.size());
  if (!bytes.empty()) std::memcpy(block->MutableData(), bytes.data(), bytes.size());
  return block;
}

// A null buffer gives the same empty string as a buffer of size 0, so a record made through this
// cannot tell the two apart.
inline std::string Text(const qorcore::ByteBuffer& buffer) {
  return buffer ? std::string(buffer->begin(), buffer->end()) : std::string();
}

// Polls pred until true or timeout; every wait in these tests is bounded.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the limit right even when the system time is changed during a wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a timeout of
  // zero, and once more after the last sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records messages and closes of the sessions it is registered on. The callbacks share the
// record, so they stay safe when a transport calls them after the Recorder itself is gone.
class Recorder {
 public:
  qortransport::MessageReceivedCallback OnMessage() {
    // Registered on several sessions, the callback puts all their messages into one list, in the
    // order in which the calls get the lock.
    return [state = mState](const std::shared_ptr<qortransport::Session>&, const qorcore::ByteBuffer& buffer) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->messages.push_back(Text(buffer));
      // Counts buffers with fewer than 64 spare bytes behind the message: one of 7 bytes needs a
      // capacity of at least 71 to stay uncounted. A null buffer is recorded as an empty message
      // but not counted here.
      if (buffer && buffer->capacity() < buffer->size() + 64) ++state->shortCapacity;
      return qortransport::TransportError_kSuccess;
    };
  }
  qortransport::SessionCallback OnClosed() {
    return [state = mState](const std::shared_ptr<qortransport::Session>& session) {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->closed;
      // Once false, this stays false: a single close with a null or still connected session
      // decides the result for all later ones.
      state->closedDisconnected = state->closedDisconnected && session && session->IsDisconnected();
      // One entry per close, in order. An entry of 2 while Count() later gives 3 means that a
      // message was recorded after that close.
      state->messagesAtClose.push_back(state->messages.size());
      return qortransport::TransportError_kSuccess;
    };
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->messages.size();
  }
  int Closed() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->closed;
  }
  // Returns a copy made under the lock, so the caller can go through it while callbacks keep
  // adding.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->messages;
  }
  // Satisfied by n or more messages; a test that wants exactly n has to check Count() as well. The
  // lock is released between probes, so the callbacks can get on.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] { return Count() >= n; }, timeout);
  }
  bool WaitClosed(int n = 1, std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] { return Closed() >= n; }, timeout);
  }
  int ShortCapacity() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->shortCapacity;
  }
  // Also true before any session has closed, so it tells something only after WaitClosed.
  bool ClosedSawDisconnected() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->closedDisconnected;
  }
  std::vector<std::size_t> MessagesAtClose() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->messagesAtClose;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::size_t> messagesAtClose;
    int closed = 0;
    int shortCapacity = 0;
    bool closedDisconnected = true;
  };
  std::shared_ptr<State> mState = std::make_shared<State>();
};

// Sets settings for the life of the object (transports read them when created).
class ScopedSettings {
 public:
  ScopedSettings(std::initializer_list<std::pair<const char*, const char*>> entries) {
    for (const auto& [key, value] : entries) {
      qorcore::debug::DebugDatabase::Instance().SetEntry(key, value);
      mKeys.emplace_back(key);
    }
  }
  ~ScopedSettings() {
    // The entry is cleared, not set back to an earlier value: when two scopes name the same key,
    // the end of the inner one clears it for the outer one too.
    for (const auto& key : mKeys) qorcore::debug::DebugDatabase::Instance().ClearEntry(key.c_str());
  }

 private:
  std::vector<std::string> mKeys;
};

// Captures the transport's trace lines for the life of the object.
class TraceCapture {
 public:
  TraceCapture() {
    mPrevious = qorcore::debug::SetTraceSink([this](int, const char* category, std::string_view text) {
      // Lines of other categories are dropped here; they are not passed on to the previous sink.
      if (std::string_view(category) != "qortransport") return;
      std::lock_guard<std::mutex> lock(mMutex);
      mLines.emplace_back(text);
    });
    // Raised only after the sink is in place, so the lines this level lets through are captured
    // from the first.
    qorcore::debug::SetTraceLevel("qortransport", 10);
  }
  ~TraceCapture() {
    qorcore::debug::SetTraceLevel("qortransport", -1);
    qorcore::debug::SetTraceSink(mPrevious);
  }
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  std::string All() const {  // for failure messages
    std::lock_guard<std::mutex> lock(mMutex);
    std::string all;
    for (const auto& line : mLines) all += line;
    return all;
  }
  // Counts lines, not occurrences: a line that holds the part twice adds one.
  std::size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t n = 0;
    for (const auto& line : mLines) {
      if (line.find(part) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mLines;
  qorcore::debug::TraceSink mPrevious;
};

// ---- raw POSIX peers

inline int RawConnectTcp(std::uint16_t port) {
  // If no socket can be made, connect fails on the descriptor -1 and the function returns -1 as
  // well. On success the caller has to close the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw loopback listener that never answers by itself: the kernel completes connections into
// its backlog, and the test reads and writes on them (Accept) as the misbehaving server it plays.
class SilentTcpServer {
 public:
  SilentTcpServer() {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, which makes the kernel pick a free one at bind; getsockname below
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(mFd, 8);
    socklen_t length = sizeof(address);
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
  }
  // Closes only the listening socket. Descriptors returned by Accept belong to the test.
  ~SilentTcpServer() { ::close(mFd); }
  std::uint16_t Port() const { return mPort; }
  // The next connection within the timeout, or -1.
  int Accept(std::chrono::milliseconds timeout = 10s) const {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int mFd = -1;
  std::uint16_t mPort = 0;
};

inline sockaddr_un LocalAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed last byte always ends the
  // path; a longer path is cut short.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  return address;
}

inline int RawConnectLocal(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = LocalAddress(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole test process; this way it is a plain false. A send may also take only part of
    // the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts the body's length in front as four bytes, highest first: 300 is 0x012C and becomes 00 00 01
// 2C. ReadFrame undoes this.
inline std::string Frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return frame + body;
}

// Reads exactly n bytes within the timeout; false on end of stream, error or timeout.
inline bool ReadExactly(int fd, std::size_t n, std::string* out, std::chrono::milliseconds timeout = 10s) {
  // On failure, out keeps whatever arrived before it, which may be part of what was asked for.
  out->clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (out->size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. Leaving here also keeps a negative
    // value from poll, which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Never asks for more than is missing, so the bytes of a following frame stay in the socket.
    // For n = 70000 the first read takes at most 65536 bytes; if it gets them all, the next asks
    // for 4464.
    const ssize_t r = ::recv(fd, chunk, std::min(sizeof(chunk), n - out->size()), 0);
    if (r <= 0) return false;
    out->append(chunk, static_cast<std::size_t>(r));
  }
  return true;
}

// The header and the body each get the full timeout, so a call can take up to twice as long.
inline bool ReadFrame(int fd, std::string* body, std::chrono::milliseconds timeout = 10s) {
  std::string header;
  if (!ReadExactly(fd, 4, &header, timeout)) return false;
  // The cast to an unsigned byte comes first because char may be signed: a byte 0xC8 would
  // otherwise widen to 0xFFFFFFC8 instead of 200 and spoil the higher bytes.
  const std::uint32_t n = (std::uint32_t{static_cast<std::uint8_t>(header[0])} << 24) |
                          (std::uint32_t{static_cast<std::uint8_t>(header[1])} << 16) |
                          (std::uint32_t{static_cast<std::uint8_t>(header[2])} << 8) |
                          std::uint32_t{static_cast<std::uint8_t>(header[3])};
  return ReadExactly(fd, n, body, timeout);
}

// True when the peer ended the stream (or reset it) within the timeout.
inline bool WaitForEnd(int fd, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Data that still arrives is read and thrown away, so bytes sent before the end do not hide
    // it. A result of 0 is an orderly end, a negative one an error such as a reset.
    if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) return true;
  }
}

}  // namespace qortest
