// Where a local server puts its socket file: the mode is given without a path lookup another
// user could redirect, and the socket's directory decides whether the server starts at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TransportHarness.h"
#include "TransportTestSupport.h"
#include "support/Files.h"
#include "qortransport/SocketTransport.h"

namespace qortest {
namespace {

using qortransport::SocketTransport;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Names in dir besides the expected ones: what a start left behind.
std::vector<std::string> Leftovers(const std::string& dir, const std::vector<std::string>& expected) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) left.push_back(name);
  }
  return left;
}

TEST(LocalSocketDirectoryTest, ALinkRenamedOverTheFreshSocketNeverChangesAnotherFilesMode) {
  ScratchDir dir("qortransport-dir");
  ASSERT_FALSE(dir.Path().empty());
  const std::string outside = dir.Path() + "/outside";
  const std::string path = dir.Path() + "/s.sock";
  const std::string link = dir.Path() + "/link";
  { std::ofstream(outside) << "somebody's file"; }
  ASSERT_EQ(0, ::chmod(outside.c_str(), 0644));

  // The other user: as soon as a socket appears at the path, a link to their chosen file is
  // renamed over it.
  std::atomic<bool> stop{false};
  std::atomic<int> swapped{0};
  std::thread attacker([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      ::symlink(outside.c_str(), link.c_str());
      if (S_ISSOCK(ModeOf(path)) && ::rename(link.c_str(), path.c_str()) == 0) ++swapped;
    }
  });
  auto transport = SocketTransport::Create(1);
  int started = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
    ::unlink(path.c_str());
    if (auto server = transport->LocalServerStart(path)) {
      ++started;
      server->Stop();
    }
    if ((ModeOf(outside) & 07777) != 0644) break;
  }
  stop = true;
  attacker.join();
  EXPECT_EQ(0644u, ModeOf(outside) & 07777) << "after " << started << " starts, " << swapped << " swaps";
  EXPECT_GT(swapped.load(), 0) << "the race was never run";
  EXPECT_EQ((std::vector<std::string>{}), Leftovers(dir.Path(), {"outside", "s.sock", "link"}));
}

TEST(LocalSocketDirectoryTest, TheDirectorysModeDecidesAndTheSocketIsOwnerOnlyWhateverTheUmask) {
  struct Case {
    mode_t directoryMode;
    mode_t umask;
    bool starts;
    const char* traced;  // the one of `lines` the start must write; empty: none of them
  } const cases[] = {
      {0700, 022, true, ""},
      {0700, 0377, true, ""},  // the umask leaves no bit, the file is still 0600
      {0750, 0, true, ""},
      {0770, 022, true, "warning: the directory"},
      {0777, 022, false, "writable by every user and not sticky"},
      {01777, 022, true, "is shared"},
      {01770, 022, true, ""},
  };
  const char* const lines[] = {"warning: the directory", "writable by every user and not sticky", "is shared"};
  ScratchDir dir("qortransport-dir");
  ASSERT_FALSE(dir.Path().empty());
  auto transport = SocketTransport::Create(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("directory mode " + std::to_string(c.directoryMode) + ", umask " + std::to_string(c.umask));
    const std::string sub = dir.Path() + "/d" + std::to_string(n++);
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(sub.c_str(), c.directoryMode));
    const std::string path = sub + "/s.sock";
    TraceCapture trace;
    const mode_t previous = ::umask(c.umask);
    auto server = transport->LocalServerStart(path);
    ::umask(previous);
    EXPECT_EQ(c.starts, server != nullptr) << trace.All();
    for (const char* line : lines) {
      EXPECT_EQ(std::string(c.traced) == line, trace.Contains(line))
          << line << " in " << trace.All();
    }
    if (server) {
      EXPECT_EQ(S_IFSOCK | 0600, ModeOf(path));
      Recorder recorder;
      server->RegisterMessageReceivedCallback(recorder.OnMessage());
      auto client = transport->LocalClientStart(path);
      ASSERT_TRUE(client);
      client->Send(Block("reached"), {});
      EXPECT_TRUE(recorder.WaitCount(1));
      server->Stop();
    }
    EXPECT_EQ((std::vector<std::string>{}), Leftovers(sub, {}));
  }
}

}  // namespace
}  // namespace qortest
