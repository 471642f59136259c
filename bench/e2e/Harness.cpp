/*
 * Gives the benchmark's client and server roles their plumbing: sockets, length-prefixed frames, a
 * small JSON scanner, canned answers and process usage readings. A peer opens a socket, lets a
 * FrameReader cut the byte stream into messages, scans each one, and appends the framed answer to
 * an output string that WriteAll sends. The scanned fields are views into the reader's buffer, so
 * a message must be finished with before the reader is asked for another. Failures come back as
 * false, -1 or an unknown usage, and the caller decides what to do.
 */
#include "Harness.h"

#include <charconv>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {
// Read buffers stop doubling on a backlog once they reach this size. From 16 KiB that takes four
// doublings; a single large frame can still push a buffer beyond it.
constexpr std::size_t kBurstBytes = 256 * 1024;
}  // namespace

// Percentiles cannot be merged from per-block figures, so all samples are kept in out and sorted
// again on each call. The order in which they were measured is lost.
void AddRoundTrips(const std::vector<double>& block, double seconds, Figures& out) {
  std::vector<double>& us = out.roundTripUs;
  us.insert(us.end(), block.begin(), block.end());
  out.roundTripSeconds += seconds;
  // With no samples the percentile indexing would run off the vector, and with no time the rate
  // would divide by zero; the earlier figures then stay as they are.
  if (us.empty() || out.roundTripSeconds <= 0) return;
  out.roundTripsPerSecond = static_cast<double>(us.size()) / out.roundTripSeconds;
  std::sort(us.begin(), us.end());
  // With 200 samples, p50 is the element at index 100 and p99 the one at index 198.
  out.p50us = us[us.size() / 2];
  out.p99us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The size must not be negative, because the cast would turn it into a huge length.
std::string BigText(int bytes) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(static_cast<std::size_t>(bytes), 'a');
  // The literal's NUL is left out of the period, so the text repeats after 36 characters and byte
  // 36 is 'a' again.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = kAlphabet[i % (sizeof(kAlphabet) - 1)];
  return s;
}

// Each thread writes only its own slots of done and ok, so no lock is needed; they are read only
// after the joins. On failure, rate keeps its old value.
bool PipelineThreads(int connections, const Counts& c,
                     const std::function<bool(int connection, Clock::time_point end, long long& done)>& pipeline,
                     double& rate) {
  const auto n = static_cast<std::size_t>(connections);
  std::vector<long long> done(n, 0);
  // Not vector<bool>: that packs neighbours into one word, and threads writing different elements
  // would race.
  std::vector<char> ok(n, 0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
  // A connection made on this thread moves to its own: the thread's start orders its use after.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { ok[i] = pipeline(static_cast<int>(i), end, done[i]); });
  }
  for (auto& t : threads) t.join();
  // This is the planned window, not the time until the last join, so a pipeline that drains past
  // the end does not lengthen the divisor.
  const double seconds = std::chrono::duration<double>(end - start).count();
  long long total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ok[i]) return false;
    total += done[i];
  }
  rate = static_cast<double>(total) / seconds;
  return true;
}

std::string AnswerRequest(const Scanned& m) {
  const std::string id = std::to_string(m.id);
  if (m.method == "Add") {
    // An element count other than two gives the sum 0, not an error.
    const auto v = IntegerElements(m.params);
    const long long sum = v.size() == 2 ? v[0] + v[1] : 0;
    return "{\"id\":" + id + ",\"result\":" + std::to_string(sum) + "}";
  }
  if (m.method == "Echo" && m.params.size() >= 2) {
    std::string reply;
    reply.reserve(m.params.size() + 32);
    reply = "{\"id\":";
    reply += id;
    reply += ",\"result\":";
    // Dropping the brackets turns ["x"] into "x". The result is a valid JSON value only when the
    // array holds exactly one element.
    reply += m.params.substr(1, m.params.size() - 2);
    reply += '}';
    return reply;
  }
  return "{\"error\":{\"code\":-10002,\"message\":\"Unknown request\"},\"id\":" + id + "}";
}

void AppendAnswerFrame(std::string& out, const Scanned& m) {
  // An offset, not a pointer: out may already hold other frames, and appending may move its
  // storage.
  const std::size_t start = out.size();
  out.append(4, '\0');  // the length, once the text is there
  // Large enough for any 64-bit integer: at most 19 digits and a sign.
  char number[24];
  auto append = [&out, &number](long long v) {
    const auto r = std::to_chars(number, number + sizeof(number), v);
    out.append(number, static_cast<std::size_t>(r.ptr - number));
  };
  out += "{\"id\":";
  append(m.id);
  if (m.method == "Add") {
    long long sum = 0;
    int seen = 0;
    // "[a,b]": the two integers, read in place.
    const char* p = m.params.data() + 1;
    const char* end = m.params.data() + m.params.size();
    for (; p < end && seen < 2; ++seen) {
      long long v = 0;
      while (p < end && (*p == ' ' || *p == ',')) ++p;
      const auto r = std::from_chars(p, end, v);
      // Stopping here leaves seen below 2, so a missing or malformed operand gives the result 0.
      if (r.ec != std::errc()) break;
      sum += v;
      p = r.ptr;
    }
    out += ",\"result\":";
    append(seen == 2 ? sum : 0);
    out += '}';
  } else if (m.method == "Echo" && m.params.size() >= 2) {
    out += ",\"result\":";
    out.append(m.params.substr(1, m.params.size() - 2));
    out += '}';
  } else {
    // The id was already written, but the error reply puts it last, so the text is cut back to
    // just after the length slot and started again.
    out.resize(start + 4);
    out += "{\"error\":{\"code\":-10002,\"message\":\"Unknown request\"},\"id\":";
    append(m.id);
    out += '}';
  }
  out += '\0';
  // The length counts the NUL but not its own four bytes. The reply {"id":7,"result":3} has 19
  // characters, so the header is 00 00 00 14 in hex.
  const auto n = static_cast<std::uint32_t>(out.size() - start - 4);
  out[start] = static_cast<char>(n >> 24);
  out[start + 1] = static_cast<char>(n >> 16);
  out[start + 2] = static_cast<char>(n >> 8);
  out[start + 3] = static_cast<char>(n);
}

// Adds no NUL: the message must already end with one if the peer expects it.
void AppendFrame(std::string& out, std::string_view message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  out.append(header, 4);
  out.append(message);
}

// send may accept only part of the data, so the loop advances until nothing is left. After a false
// return, part of the data may already be on the wire, so the stream cannot be resumed at a frame
// boundary.
bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE would end the process by
    // default.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

FrameReader::FrameReader(int fd, std::size_t maxFrame) : mFd(fd), mMaxFrame(maxFrame), mBuffer(16 * 1024) {}

bool FrameReader::Fill() { return Read(0); }

bool FrameReader::FillPolling() { return Read(MSG_DONTWAIT); }

// Adds bytes after mEnd; the unread ones lie in [mBegin, mEnd). It may move or reallocate the
// buffer, which invalidates message views handed out earlier.
bool FrameReader::Read(int flags) {
  // When everything has been consumed, rewinding frees the whole buffer without copying.
  if (mBegin == mEnd) mBegin = mEnd = 0;
  // There must be free space before recv: a zero-length read returns 0, which would be taken for
  // end of stream.
  if (mEnd == mBuffer.size()) {
    // Keep the unread tail; grow only when one frame needs more than the buffer holds.
    if (mBegin > 0) {
      std::memmove(mBuffer.data(), mBuffer.data() + mBegin, mEnd - mBegin);
      mEnd -= mBegin;
      mBegin = 0;
    } else {
      mBuffer.resize(mBuffer.size() * 2);
    }
  }
  for (;;) {
    const ssize_t r = ::recv(mFd, mBuffer.data() + mEnd, mBuffer.size() - mEnd, flags);
    // An empty socket is retried only when polling, which burns CPU on purpose. On a blocking read
    // the same error, such as from a receive timeout, ends the read with false.
    if (r < 0 && (errno == EINTR || ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (r <= 0) return false;
    // A read that fills the buffer means a backlog: read more at once next time.
    if (static_cast<std::size_t>(r) == mBuffer.size() - mEnd && mBuffer.size() < kBurstBytes) {
      mBuffer.resize(mBuffer.size() * 2);
    }
    mEnd += static_cast<std::size_t>(r);
    return true;
  }
}

// False means either that more bytes are needed or that the frame is too long; only mFailed tells
// them apart. The view points into mBuffer and holds until the next call that reads or looks for a
// frame.
bool FrameReader::TryNext(std::string_view& msg) {
  const std::size_t available = mEnd - mBegin;
  if (available < 4) return false;
  // Unsigned bytes keep values from 0x80 up from being sign-extended in the shifts. The header 00
  // 00 01 02 gives 258.
  const auto* p = reinterpret_cast<const unsigned char*>(mBuffer.data() + mBegin);
  const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  // mBegin stays on the bad header, so the reader cannot get past it and later calls fail too.
  if (length > mMaxFrame) {
    mFailed = true;
    return false;
  }
  if (available < 4 + length) {
    // Make room now so that the next Fill can complete this frame.
    if (4 + length > mBuffer.size() - mBegin) {
      // The header moves along with the partial body, so the frame is parsed again from offset 0
      // once more bytes arrive. The ranges may overlap, hence memmove.
      std::memmove(mBuffer.data(), mBuffer.data() + mBegin, available);
      mBegin = 0;
      mEnd = available;
      if (4 + length > mBuffer.size()) mBuffer.resize(4 + length);
    }
    return false;
  }
  msg = std::string_view(mBuffer.data() + mBegin + 4, length);
  mBegin += 4 + length;
  return true;
}

bool FrameReader::Next(std::string_view& msg) {
  while (!TryNext(msg)) {
    // mFailed is tested first, since reading more would never complete an oversized frame.
    if (mFailed || !Fill()) return false;
  }
  return true;
}

bool FrameReader::NextPolling(std::string_view& msg) {
  while (!TryNext(msg)) {
    if (mFailed || !FillPolling()) return false;
  }
  return true;
}

namespace {

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Leaves i just past the closing quote. memchr jumps from quote to quote, which keeps long strings
// cheap to skip.
bool SkipString(std::string_view s, std::size_t& i) {  // at the opening quote
  const std::size_t n = s.size();
  ++i;
  while (i < n) {
    const void* hit = std::memchr(s.data() + i, '"', n - i);
    if (hit == nullptr) return false;
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // A quote closes the string only after an even number of backslashes: \" is an escaped quote,
    // while \\" is an escaped backslash and then the end.
    std::size_t backslashes = 0;
    while (q - backslashes > i && s[q - backslashes - 1] == '\\') ++backslashes;
    i = q + 1;
    if (backslashes % 2 == 0) return true;
  }
  return false;
}

// Finds where a value ends without validating it. Square and curly brackets share one depth count,
// so mismatched kinds are not noticed.
bool SkipValue(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '[' || s[i] == '{') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      // Strings are jumped over whole, so brackets inside them do not change the depth.
      if (c == '"') {
        if (!SkipString(s, i)) return false;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ') ++i;
  return true;
}

}  // namespace

// ok is set only when the closing brace is reached; an early return leaves it false, though
// members found before it remain filled in. Of duplicate keys the last wins, and text after the
// object is ignored. The views point into the caller's message, which must outlive them.
Scanned Scan(std::string_view s) {
  Scanned out;
  if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  std::size_t i = 0;
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    SkipSpace(s, i);
    if (i < s.size() && s[i] == '}') break;
    if (i >= s.size() || s[i] != '"') return out;
    const std::size_t keyBegin = i + 1;
    if (!SkipString(s, i)) return out;
    // i is already past the closing quote. In {"id":7} the key begins at 2 and i is 5, so its
    // length is 5 - 1 - 2 = 2.
    const std::string_view key = s.substr(keyBegin, i - 1 - keyBegin);
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return out;
    ++i;
    SkipSpace(s, i);
    const std::size_t valueBegin = i;
    if (!SkipValue(s, i)) return out;
    const std::string_view value = s.substr(valueBegin, i - valueBegin);
    if (key == "id") {
      out.hasId = true;
      // strtoll needs a NUL-terminated string, hence the copy. An id that is not a number reads as
      // 0, with hasId still set.
      out.id = std::strtoll(std::string(value).c_str(), nullptr, 10);
    } else if (key == "xid") {
      out.hasXid = true;
      out.xid = std::strtoll(std::string(value).c_str(), nullptr, 10);
    } else if (key == "push") {
      out.hasPush = true;
    } else if (key == "method" && value.size() >= 2) {
      // Only the outer quotes are removed; escapes inside the name stay as written.
      out.method = value.substr(1, value.size() - 2);
    } else if (key == "params") {
      out.params = value;
    } else if (key == "result") {
      out.result = value;
    }
    SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    return out;
  }
  out.ok = true;
  return out;
}

std::vector<long long> IntegerElements(std::string_view array) {
  std::vector<long long> out;
  std::string text(array);
  const char* p = text.c_str();
  while (*p != '\0') {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      char* end = nullptr;
      out.push_back(std::strtoll(p, &end, 10));
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

namespace {
// False when the path does not fit a socket address.
bool UnixAddress(const std::string& path, sockaddr_un& addr) {
  addr.sun_family = AF_UNIX;
  // A path of exactly the field's size is refused too, because the terminating NUL needs a byte.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

// With TCP port 0 the system picks a free port, and bound carries the real one for clients to
// connect to.
int ListenSocket(const Address& where, Address& bound) {
  bound = where;
  if (where.transport == Transport::kTcp) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(where.port);
    socklen_t len = sizeof(addr);
    // getsockname comes after bind, since only then is the port decided.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    bound.port = ntohs(addr.sin_port);
    return fd;
  }
  sockaddr_un addr{};
  // Checked before the socket is created, so a path that is too long leaves no descriptor to
  // close.
  if (!UnixAddress(where.path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(where.path.c_str());
  // bind creates the socket file and fails if the path exists, which is why the path is unlinked
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectSocket(const Address& where) {
  if (where.transport == Transport::kTcp) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(where.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    // Small requests go out at once instead of being held back until earlier data is acknowledged,
    // which would distort the latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  sockaddr_un addr{};
  if (!UnixAddress(where.path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double OwnCpuSeconds() { return OwnUsage().cpuSeconds; }

// Covers all threads of the process. If the call fails, cpuSeconds keeps its -1 and the usage is
// not Known().
ProcessUsage OwnUsage() {
  ProcessUsage out;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return out;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  out.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  out.voluntarySwitches = usage.ru_nvcsw;
  out.involuntarySwitches = usage.ru_nivcsw;
  return out;
}

double IdleCpuShare(ServerProbe& probe) {
  const ProcessUsage before = probe.Used();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleWatchSeconds));
  const ProcessUsage used = probe.Used() - before;
  // The real elapsed time is used, as the sleep may overrun and the second probe takes time. 0.01
  // s of CPU over 0.5 s gives 0.02.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return used.Known() ? used.cpuSeconds / seconds : -1;
}

ProcessUsage operator-(const ProcessUsage& a, const ProcessUsage& b) {
  ProcessUsage d;
  // Without this check, subtracting two unknown usages would give -1 - -1 = 0, which passes for a
  // real measurement.
  if (!a.Known() || !b.Known()) return d;
  d.cpuSeconds = a.cpuSeconds - b.cpuSeconds;
  d.voluntarySwitches = a.voluntarySwitches - b.voluntarySwitches;
  d.involuntarySwitches = a.involuntarySwitches - b.involuntarySwitches;
  return d;
}

std::string UsageText(const ProcessUsage& u) {
  char text[96];
  std::snprintf(text, sizeof(text), "%.6f %lld %lld", u.cpuSeconds, u.voluntarySwitches, u.involuntarySwitches);
  return text;
}

// An unknown usage survives the trip: its -1 is printed and then refused here, which leaves the
// default. The values go through locals so that a partly parsed line changes nothing.
ProcessUsage ParseUsage(const char* text) {
  ProcessUsage u;
  double cpu = -1;
  long long voluntary = 0, involuntary = 0;
  if (std::sscanf(text, "%lf %lld %lld", &cpu, &voluntary, &involuntary) == 3 && cpu >= 0) {
    u.cpuSeconds = cpu;
    u.voluntarySwitches = voluntary;
    u.involuntarySwitches = involuntary;
  }
  return u;
}

long long OwnResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size.
  long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return -1;
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace e2e
