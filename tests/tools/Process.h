// Child processes for tests that run qorrpc as a user would: pipes for standard output and error,
// bounded waits, and a destructor that kills whatever still runs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace qortest {

using Ms = std::chrono::milliseconds;
using TestClock = std::chrono::steady_clock;

class Process {
 public:
  // env: variables to set on top of ours. pipeStdin: standard input is a pipe fed by WriteStdin
  // (else /dev/null).
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          bool pipeStdin = false) {
    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    if (pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeStdin) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name)) envText.push_back(entry);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child starts with default signal handling whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&mPid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) mPid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    mOutFd = out[0];
    mErrFd = err[0];
    if (pipeStdin) {
      ::close(in[0]);
      mInFd = in[1];
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (mPid > 0 && !mExited) {
      ::kill(mPid, SIGKILL);
      int st = 0;
      ::waitpid(mPid, &st, 0);
    }
    if (mOutFd >= 0) ::close(mOutFd);
    if (mErrFd >= 0) ::close(mErrFd);
    CloseStdin();
  }

  // Blocking write of all of text to the child's standard input (small texts: the pipe holds them).
  bool WriteStdin(const std::string& text) {
    // A child that has already gone must fail the write, not end the test.
    static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    std::size_t done = 0;
    while (mInFd >= 0 && done < text.size()) {
      const ssize_t n = ::write(mInFd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return mInFd >= 0;
  }
  void CloseStdin() {
    if (mInFd >= 0) ::close(mInFd);
    mInFd = -1;
  }

  bool Started() const { return mPid > 0; }
  pid_t Pid() const { return mPid; }
  void Signal(int sig) {
    if (mPid > 0 && !mExited) ::kill(mPid, sig);
  }

  // Waits until standard output holds a line starting with prefix; returns the rest of it.
  bool WaitForLine(const std::string& prefix, std::string& rest, Ms timeout) {
    const auto deadline = TestClock::now() + timeout;
    while (true) {
      std::size_t start = 0;
      while (true) {
        const std::size_t nl = mOut.find('\n', start);
        if (nl == std::string::npos) break;
        if (mOut.compare(start, prefix.size(), prefix) == 0) {
          rest = mOut.substr(start + prefix.size(), nl - start - prefix.size());
          return true;
        }
        start = nl + 1;
      }
      if (TestClock::now() >= deadline || !Pump(deadline)) return false;
    }
  }

  // Waits for the exit, reading both pipes to their end; kills the child at the deadline.
  // Returns the exit status, 128 + signal for a signal, or -1 when it had to be killed.
  int Wait(Ms timeout) {
    const auto deadline = TestClock::now() + timeout;
    while (mOutFd >= 0 || mErrFd >= 0) {
      if (!Pump(deadline)) break;
    }
    while (!mExited) {
      int st = 0;
      const pid_t r = ::waitpid(mPid, &st, WNOHANG);
      if (r == mPid) {
        mExited = true;
        mStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (TestClock::now() >= deadline) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, &st, 0);
        mExited = true;
        mStatus = -1;
        break;
      }
      ::usleep(5000);
    }
    return mStatus;
  }

  const std::string& Out() const { return mOut; }
  const std::string& Err() const { return mErr; }

 private:
  // Reads whatever is available until the deadline; false when nothing more can come or time is up.
  bool Pump(TestClock::time_point deadline) {
    pollfd fds[2];
    int n = 0;
    if (mOutFd >= 0) fds[n++] = {mOutFd, POLLIN, 0};
    if (mErrFd >= 0) fds[n++] = {mErrFd, POLLIN, 0};
    if (n == 0) return false;
    const auto left = std::chrono::duration_cast<Ms>(deadline - TestClock::now()).count();
    if (left <= 0) return false;
    const int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left < 100 ? left : 100));
    if (r < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool isOut = fds[i].fd == mOutFd;
      if (got > 0) {
        (isOut ? mOut : mErr).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (isOut ? mOutFd : mErrFd) = -1;
      }
    }
    return true;
  }

  pid_t mPid = -1;
  int mInFd = -1;
  int mOutFd = -1;
  int mErrFd = -1;
  bool mExited = false;
  int mStatus = -1;
  std::string mOut;
  std::string mErr;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  Ms took{0};
};

inline RunResult RunProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                            Ms timeout = Ms(20000)) {
  Process p(args, env);
  RunResult r;
  const auto start = TestClock::now();
  r.status = p.Wait(timeout);
  r.took = std::chrono::duration_cast<Ms>(TestClock::now() - start);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

// As RunProcess, with input on standard input (closed after it).
inline RunResult RunWithInput(const std::vector<std::string>& args, const std::string& input, Ms timeout = Ms(20000),
                              const std::map<std::string, std::string>& env = {}) {
  Process p(args, env, true);
  p.WriteStdin(input);
  p.CloseStdin();
  RunResult r;
  r.status = p.Wait(timeout);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

}  // namespace qortest
