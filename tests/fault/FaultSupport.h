// What the fault and load tests and their peer program share: the methods the peer serves, the
// value layout of a checked request, counts that scale down under the sanitizers, and readers of a
// process's descriptors and memory from /proc.
#pragma once
#include <dirent.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Exported by both sanitizer runtimes; GCC ships no header declaring it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define QOR_FAULT_SANITIZER_HEAP 1
#endif

namespace qorfault {

inline constexpr const char kEcho[] = "fault.echo";  // answers its one parameter
inline constexpr const char kHold[] =
    "fault.hold";  // keeps the request (of one parameter) unanswered
inline constexpr const char kBlock[] = "fault.block";  // blocks its session's thread for a minute
inline constexpr const char kLater[] =
    "fault.later";  // answers its one parameter later, from another thread

// A checked request carries who sent it and its index, so a response delivered to the wrong
// request, session or process shows as a wrong value.
inline long long RequestValue(long long tag, long long session, long long index) {
  return (tag << 40) | (session << 20) | index;
}

// Sanitized builds run several times slower: the counts of the longest test are divided by this,
// and time bounds that are the behaviour under test get slack.
#ifdef QOR_FAULT_SCALED_DOWN
inline constexpr int kScaleDown = 4;
#else
inline constexpr int kScaleDown = 1;
#endif
inline long long Scaled(long long full, long long least = 1) {
  const long long n = full / kScaleDown;
  return n < least ? least : n;
}

// Open descriptors of a process; -1 when it cannot be read.
inline int CountDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return pid == ::getpid() ? n - 1
                           : n;  // the directory's own descriptor, when a process reads itself
}

// Resident memory in KiB (statm's second field); -1 when it cannot be read.
inline long long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0;
  long long resident = -1;
  if (!(in >> size >> resident)) return -1;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The peak of resident memory since the process started, in KiB (VmHWM); -1 when it cannot be read.
inline long long PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// The heap in use, in KiB: what a leak grows, without the allocator's caches and arenas that make
// resident memory drift (and, under a sanitizer, its quarantine of freed blocks).
inline long long HeapInUseKiB() {
#ifdef QOR_FAULT_SANITIZER_HEAP
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long long>((m.uordblks + m.hblkhd) / 1024);
#endif
}

}  // namespace qorfault
