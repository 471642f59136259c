// Traffic-log files under the settings of this process (see CMakeLists.txt for the cases):
// Off* tests run with file logging off, On* and Pid* with it on, Unwritable* with a temporary
// directory that does not exist.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "RPCLogger.h"
#include "qorcore/config/Application.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/Responder.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"
#include "support/TraceRecorder.h"
#include "support/Files.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which stops
// the walk in getenv below.
extern char** environ;

namespace {
// Atomic because getenv can be called from several threads at once. Both counters are
// constant-initialised, so a call made before main, during static initialisation, already finds
// them valid.
std::atomic<int> gLoggingReads{0};
std::atomic<int> gPidReads{0};
}  // namespace

// Probe of the settings reads: the settings store falls back to the environment, so every
// read of a setting that is not set in the store passes through here. Uses nothing but environ,
// so it is safe however early it runs. Exported so that it interposes for the libraries.
extern "C" __attribute__((visibility("default"))) char* getenv(const char* name) noexcept {
  // Counts the read whether or not the variable is set, so the tests can tell "read and found
  // unset" from "not read".
  if (std::strcmp(name, "QorMarshalRPCLogging") == 0) gLoggingReads.fetch_add(1);
  if (std::strcmp(name, "QorMarshalRPCLoggingPidFilename") == 0) gPidReads.fetch_add(1);
  // The '=' check rejects names that merely begin alike: looking up "TMP" meets "TMPDIR=/x", where
  // the character at index 3 is 'D', and moves on. Indexing there stays inside the entry, because
  // strncmp has just matched that many characters.
  const std::size_t length = std::strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  }
  return nullptr;
}

namespace {

using qormarshal::LogClientSessionStart;
using qormarshal::LogClientSessionStop;
using qormarshal::LogPush;
using qormarshal::LogRequest;
using qormarshal::LogResponse;
using qormarshal::LogServerSessionStart;
using qormarshal::LogServerSessionStop;
using qormarshal::LogServerStart;
using qormarshal::LogServerStop;
using qorcore::UTF8String;

// Must equal the name that main hands to SetApplicationName; otherwise LogPath points at files the
// library does not write.
constexpr const char* kApp = "LogTestApp";

// TMPDIR must be set: a std::string cannot be built from the null pointer that getenv returns for
// an unset variable.
std::string TmpDir() { return std::getenv("TMPDIR"); }

// Where the file of an endpoint must be, computed here rather than asked of the library.
std::string LogPath(const std::string& entity, bool withPid = false) {
  // Entity "Format" gives TMPDIR/brisel.rpc.LogTestApp.Format.log, and with process id 42 it gives
  // TMPDIR/brisel.rpc.LogTestApp.42.Format.log.
  std::string path = TmpDir() + "/brisel.rpc." + kApp + ".";
  if (withPid) path += std::to_string(::getpid()) + ".";
  return path + entity + ".log";
}

// lstat looks at the link itself, so a symbolic link counts as existing even when its target does
// not.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using qortest::ReadFile;

// The final chmod is needed because open filters the mode through the umask and ignores it for a
// file that already exists. Without it a requested 0644 could silently become 0600, and the test
// that expects the mode to be tightened would prove nothing. A failed assertion leaves only this
// helper, not the calling test.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// The names come in no particular order. A missing directory makes the iterator throw, which ends
// the calling test as failed.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Lower-case digits without prefix or padding, as the log headers print identities: 100 becomes
// "64", and -2 converted to unsigned becomes "fffffffffffffffe".
std::string Hex(unsigned long long v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llx", v);
  return buffer;
}

// One file entry taken apart.
struct Entry {
  // The prefix writes the process id in decimal but the thread id in hexadecimal.
  long long pid = 0;
  unsigned long long tid = 0;
  // Local time in the ranges that mktime expects, so the month counts from 0 and the year from
  // 1900.
  std::tm time {};
  int millis = 0;
  std::string header;  // the header line without its newline
  std::string text;    // message entries: the text; others: empty
  bool message = false;
};

// Decides whether ParseLog looks for a text after the header. rfind with position 0 is a "starts
// with" test, so an event word further along in a spec does not match.
bool IsMessageHeader(const std::string& header) {
  for (const char* event : {"request: ", "notification: ", "response: ", "push: "}) {
    if (header.rfind(event, 0) == 0) return header.find(" msgid=") != std::string::npos;
  }
  return false;
}

// "DD/DD/DDDD DD:DD:DD.DDD " with D a digit.
bool IsTimestamp(std::string_view s) {
  // A '0' stands for any digit; every other character must match exactly. The trailing space
  // belongs to the shape, which makes it the 24 characters that ParseLog skips.
  constexpr std::string_view kShape = "00/00/0000 00:00:00.000 ";
  if (s.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
  }
  return true;
}

// Parses every entry of a log file, failing the test at the first byte that does not fit.
std::vector<Entry> ParseLog(const std::string& content) {
  // An entry is "[pid:tid] timestamp header\n", then the text for messages only, then the newlines
  // that leave one empty line. On a misfit the entries parsed so far are returned, so callers
  // check the size before they index.
  std::vector<Entry> entries;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t newline = content.find('\n', pos);
    const std::string line = content.substr(pos, newline == std::string::npos ? std::string::npos : newline - pos);
    Entry e;
    int consumed = 0;
    const std::size_t close = line.find("] ");
    // sscanf alone is too lenient, since it accepts signs, spaces and a 0x prefix; the two
    // find_first_not_of tests insist on bare digits. In "[42:7f0a] " the first non-digit is the
    // ':' at 3, the first non-hex character after it is the ']' at 8, and consumed must be 10. If
    // the bracket does not match, consumed stays 0.
    if (newline == std::string::npos || line.empty() || line[0] != '[' || close == std::string::npos ||
        std::sscanf(line.c_str(), "[%lld:%llx] %n", &e.pid, &e.tid, &consumed) != 2 ||
        static_cast<std::size_t>(consumed) != close + 2 || line.find_first_not_of("0123456789", 1) != line.find(':') ||
        line.find_first_not_of("0123456789abcdef", line.find(':') + 1) != close ||
        !IsTimestamp(std::string_view(line).substr(close + 2))) {
      ADD_FAILURE() << "no entry prefix at byte " << pos << ": " << line.substr(0, 80);
      return entries;
    }
    const char* t = line.c_str() + close + 2;
    // The month is read first. IsTimestamp has already vouched for the digits, so the result needs
    // no check.
    std::sscanf(t, "%2d/%2d/%4d %2d:%2d:%2d.%3d", &e.time.tm_mon, &e.time.tm_mday, &e.time.tm_year,
                &e.time.tm_hour, &e.time.tm_min, &e.time.tm_sec, &e.millis);
    // Converts to the ranges of std::tm: "03/09/2024" ends up as tm_mon 2 and tm_year 124. The -1
    // in tm_isdst lets mktime work out daylight saving itself.
    e.time.tm_mon -= 1;
    e.time.tm_year -= 1900;
    e.time.tm_isdst = -1;
    e.header = line.substr(close + 2 + 24);
    pos = newline + 1;
    e.message = IsMessageHeader(e.header);
    if (e.message) {
      // The text runs to the first empty line, so a payload that itself contains "\n\n" would be
      // cut there; the payloads in these tests contain no newline. NUL bytes do no harm, as
      // std::string searches by length.
      const std::size_t end = content.find("\n\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "message entry without its empty line: " << e.header;
        return entries;
      }
      e.text = content.substr(pos, end - pos);
      pos = end + 2;
    } else {
      // pos already stands behind the header's newline, so one more newline must follow at once.
      if (content.compare(pos, 1, "\n") != 0) {
        ADD_FAILURE() << "entry without its empty line: " << e.header;
        return entries;
      }
      pos += 1;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The one report of a log file that cannot be written: its path and why, in the message.
void ExpectOpenFailures(const qortest::AssertCapture& asserts,
                        const std::vector<std::pair<std::string, std::string>>& pathsAndReasons) {
  auto reports = asserts.Records();
  ASSERT_EQ(pathsAndReasons.size(), reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    EXPECT_EQ("qormarshal/src/RPCLogger", r.file);
    EXPECT_EQ(121, r.line);
    EXPECT_EQ("qormarshal::RPCLogInit", r.function);
    EXPECT_EQ("false", r.condition);
    EXPECT_EQ("cannot write the traffic log " + pathsAndReasons[i].first + ": " + pathsAndReasons[i].second +
                  "; its entries are dropped",
              r.message);
  }
}

// ---- file logging off -------------------------------------------------------------------

TEST(OffTest, NothingIsWrittenAndThePidSettingIsNotRead) {
  auto session = std::make_shared<qortest::FakeSession>(4);
  // Of the twelve calls below, six leave a trace record: two server starts, two responses, one
  // push and one server stop.
  qortest::TraceRecorder trace("RPCLogger", 20);
  LogServerStart(u"Off", 1, "spec");
  LogClientSessionStart(u"Off", 1, session);
  LogServerStart(u"Off", 1, "spec");
  LogServerSessionStart(u"Off", 1, session);
  LogRequest(u"Off", 1, session, 7, UTF8String("{}"));
  LogRequest(u"Off", 1, session, 7, qortest::BufferOf("{}"));
  LogResponse(u"Off", 1, session, 7, UTF8String("{}"));
  LogResponse(u"Off", 1, session, 7, qortest::BufferOf("{}"));
  LogPush(u"Off", 1, session, 0, UTF8String("{}"));
  LogServerSessionStop(u"Off", 1, session);
  LogClientSessionStop(u"Off", 1, session);
  LogServerStop(u"Off", 1, 1);

  EXPECT_FALSE(qormarshal::RPCLoggingEnabled());
  // Holds only while no test in this process writes to the directory, hence the separate run for
  // the Off* tests.
  EXPECT_TRUE(DirEntries(TmpDir()).empty());
  EXPECT_EQ(1, gLoggingReads.load()) << "the switch is read once per process";
  EXPECT_EQ(0, gPidReads.load()) << "the pid setting is read only with file logging on";
  EXPECT_FALSE(qormarshal::TestOnlyRPCLogPidInFileName());
  // Sent traffic and server events are traced all the same; received traffic and sessions not.
  EXPECT_EQ(6u, trace.Texts().size());
}

// ---- file logging on ----------------------------------------------------------------------

TEST(OnTest, SettingsAreReadOnce) {
  LogServerStart(u"Once", 1, "s");
  LogClientSessionStart(u"Once", 1, nullptr);
  // Repeats the first call, so a read per call or per endpoint would push the counters above 1.
  // The exact count also holds when other tests ran earlier in the process, because the counters
  // are reset only in main.
  LogServerStart(u"Once", 1, "s");
  EXPECT_TRUE(qormarshal::RPCLoggingEnabled());
  EXPECT_EQ(1, gLoggingReads.load());
  EXPECT_EQ(1, gPidReads.load());
}

TEST(OnTest, EveryEntryKindHasItsFormat) {
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the caller's umask
  auto session = std::make_shared<qortest::FakeSession>(12);
  const std::int64_t identity = -2;  // printed "%llx" of the unsigned value in files
  const std::string id = Hex(static_cast<unsigned long long>(identity));
  const std::string request = R"({"id":7,"method":"Add","params":[1,2]})";
  qortest::TraceRecorder trace("RPCLogger", 20);
  // before and after bracket the calls, so each entry's timestamp can be checked against a range.
  const std::time_t before = std::time(nullptr);

  LogServerStart(u"Format", identity, "tcp 127.0.0.1:4000");
  LogServerSessionStart(u"Format", identity, session);
  LogRequest(u"Format", identity, session, 7, qortest::BufferOf(request));
  // The message id alone separates the two kinds: LogRequest with id 0 is written as
  // "notification", with any other id used here as "request".
  LogRequest(u"Format", identity, session, 0, UTF8String(R"({"id":0,"method":"n","params":[]})"));
  LogResponse(u"Format", identity, session, 7, UTF8String(R"({"id":7,"result":3})"));
  LogResponse(u"Format", identity, session, -1, qortest::BufferOf(R"({"what":1})"));
  LogPush(u"Format", identity, session, 0, UTF8String(R"({"method":"p","params":[],"push":true})"));
  LogServerSessionStop(u"Format", identity, session);
  LogClientSessionStart(u"Format", identity, session);
  LogClientSessionStop(u"Format", identity, session);
  LogClientSessionStart(u"Format", identity, nullptr);  // no session: no entry
  LogServerStop(u"Format", identity, 5);
  const std::time_t after = std::time(nullptr);
  ::umask(oldMask);

  const std::string path = LogPath("Format");
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  struct Expected {
    std::string header;
    std::string text;
    bool message;
  };
  // Texts passed through BufferOf come out with one NUL at the end, those passed as UTF8String
  // without it. Twelve calls give eleven entries, since the client start without a session writes
  // none.
  const std::vector<Expected> expected = {
      {"server-start: " + id + " spec=\"tcp 127.0.0.1:4000\"", "", false},
      {"server-sess-start: " + id + " sessid=12, spec=\"fake 12\"", "", false},
      {"request: " + id + " sessid=12 msgid=7", request + std::string(1, '\0'), true},
      {"notification: " + id + " sessid=12 msgid=0", R"({"id":0,"method":"n","params":[]})", true},
      {"response: " + id + " sessid=12 msgid=7", R"({"id":7,"result":3})", true},
      {"response: " + id + " sessid=12 msgid=-1", std::string(R"({"what":1})") + '\0', true},
      {"push: " + id + " sessid=12 msgid=0", R"({"method":"p","params":[],"push":true})", true},
      {"server-sess-stop: " + id + " sessid=12, spec=\"fake 12\"", "", false},
      {"client-sess-start: " + id + " sessid=12, spec=\"fake 12\"", "", false},
      {"client-sess-stop: " + id + " sessid=12, spec=\"fake 12\"", "", false},
      {"server-stop: " + id + " sesscount=5", "", false},
  };
  const std::vector<Entry> entries = ParseLog(ReadFile(path));
  // Must be an ASSERT: the loop below indexes expected by the position in entries.
  ASSERT_EQ(expected.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].header);
    const Entry& e = entries[i];
    EXPECT_EQ(expected[i].header, e.header);
    EXPECT_EQ(expected[i].message, e.message);
    EXPECT_EQ(expected[i].text, e.text);
    EXPECT_EQ(::getpid(), e.pid);
    EXPECT_EQ(static_cast<unsigned long long>(::gettid()), e.tid);
    std::tm copy = e.time;
    const std::time_t when = std::mktime(&copy);
    // A second of slack on either side, because the entry is cut to whole seconds here and
    // std::time may lag slightly behind a finer clock.
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);
    EXPECT_GE(e.millis, 0);
    EXPECT_LE(e.millis, 999);
  }

  // With the file written, sessions and received messages are traced too (signed identity).
  const std::vector<std::string> texts = trace.Texts();
  // The same eleven as in the file: the call without a session leaves no trace either. Checking
  // index 10 confirms that the records keep the order of the calls.
  ASSERT_EQ(11u, texts.size());
  EXPECT_EQ("server-start: -2 entity: Format spec=tcp 127.0.0.1:4000\r\n", texts[0]);
  EXPECT_EQ("server-sess-start: -2 sessid=12 spec=fake 12\r\n", texts[1]);
  EXPECT_EQ("request: -2 sessid=12 msgid=7 entity: Format " + request + std::string(1, '\0') + "\r\n", texts[2]);
  EXPECT_EQ("server-stop: -2 entity: Format sesscount=5\r\n", texts[10]);
}

// Two endpoints of one name share one file; concurrent entries alternate but never mix.
TEST(OnTest, ConcurrentWritersOfOneNameNeverMixEntries) {
  auto session = std::make_shared<qortest::FakeSession>(1);
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  // A pure function of thread and step, so the check after the join can rebuild each text instead
  // of storing it. The padding is 997 characters for k = 1, 8973 for k = 9 and 970 for k = 10. Its
  // letter differs per thread, so foreign bytes inside an entry show up in the comparison.
  auto textOf = [](int t, int k) {
    // Sizes up to past the stream's buffer, so an entry takes several writes.
    return "{\"t\":" + std::to_string(t) + ",\"k\":" + std::to_string(k) + ",\"pad\":\"" +
           std::string(static_cast<std::size_t>((k * 997) % 9000), 'a' + static_cast<char>(t)) + "\"}";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // Alternates between the two text types so that both ways of writing run concurrently. The
        // id is k + 1 because a request with id 0 would be logged as a notification, which the
        // check below does not accept.
        if (k % 2 == 0) {
          LogRequest(u"Shared", 100 + t, session, k + 1, UTF8String(textOf(t, k)));
        } else {
          LogResponse(u"Shared", 100 + t, session, k + 1, qortest::BufferOf(textOf(t, k)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::vector<Entry> entries = ParseLog(ReadFile(LogPath("Shared")));
  // 4 threads times 150 entries make 600. Together with the consecutive order checked below, this
  // proves that nothing is lost or doubled.
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), entries.size());
  // The step expected next from each writer; operator[] starts it at 0. Entries of different
  // writers may interleave freely, but those of one writer must keep their order.
  std::map<int, int> next;
  std::set<unsigned long long> writers;
  for (const Entry& e : entries) {
    unsigned long long identity = 0;
    int msgid = 0;
    const bool request = e.header.rfind("request: ", 0) == 0;
    ASSERT_TRUE(request || e.header.rfind("response: ", 0) == 0) << e.header;
    // Reverses the writer's numbering: "64 sessid=1 msgid=8" is identity 100, hence thread 0 and k
    // = 7, which must be a response because k is odd.
    ASSERT_EQ(2, std::sscanf(e.header.c_str() + e.header.find(": ") + 2, "%llx sessid=1 msgid=%d", &identity, &msgid))
        << e.header;
    const int t = static_cast<int>(identity) - 100;
    const int k = msgid - 1;
    EXPECT_EQ(k % 2 == 0, request);
    ASSERT_EQ(next[t], k) << "entries of one writer out of order or lost";
    const std::string text = textOf(t, k);
    EXPECT_EQ(k % 2 == 0 ? text : text + '\0', e.text);
    next[t] = k + 1;
    writers.insert(e.tid);
  }
  // Shows that the prefix carries the id of the thread that made the call.
  EXPECT_EQ(static_cast<std::size_t>(kThreads), writers.size());
}

// A second process of the same application appends to the same file without the pid setting.
TEST(OnNoPidTest, TwoProcessesShareOneFile) {
  EXPECT_FALSE(qormarshal::TestOnlyRPCLogPidInFileName());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's assertions would not reach the parent's test result, so its check travels in the
  // exit status. _exit skips the exit handlers and static destructors inherited from the parent.
  if (child == 0) {
    LogServerStart(u"TwoProc", 1, "child");
    ::_exit(Exists(LogPath("TwoProc")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Logged only after waitpid has seen the child end, which fixes the order of the two entries in
  // the file.
  LogServerStart(u"TwoProc", 2, "parent");
  const auto entries = ParseLog(ReadFile(LogPath("TwoProc")));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(child, entries[0].pid);
  EXPECT_EQ("server-start: 1 spec=\"child\"", entries[0].header);
  EXPECT_EQ(::getpid(), entries[1].pid);
  EXPECT_EQ("server-start: 2 spec=\"parent\"", entries[1].header);
}

TEST(OnTest, SymbolicLinkAtTheLogPathIsNotFollowed) {
  qortest::AssertCapture asserts;
  qortest::TraceRecorder trace("RPCLogger", 20);
  const std::string victim = TmpDir() + "/victim.txt";
  WriteFile(victim, "keep\n");
  ASSERT_EQ(0, ::symlink(victim.c_str(), LogPath("Planted").c_str()));
  const std::string absent = TmpDir() + "/created-through-link";
  ASSERT_EQ(0, ::symlink(absent.c_str(), LogPath("Dangling").c_str()));

  LogServerStart(u"Planted", 1, "s");
  LogRequest(u"Planted", 1, nullptr, 3, UTF8String("{}"));  // nothing remembered: tried again
  LogServerStart(u"Dangling", 1, "s");

  // Reported once for each file, however many entries try again.
  ExpectOpenFailures(asserts, {{LogPath("Planted"), "it is a symbolic link, not followed"},
                               {LogPath("Dangling"), "it is a symbolic link, not followed"}});
  EXPECT_EQ("keep\n", ReadFile(victim));
  EXPECT_FALSE(Exists(absent));
  // The traffic records do not depend on the file.
  EXPECT_EQ(3u, trace.Texts().size());
}

// Only a regular file of this user, with no other name, is appended to.
TEST(OnTest, PlantedFilesAreRefused) {
  const std::string linked = TmpDir() + "/linked-victim.txt";
  WriteFile(linked, "keep\n");
  ASSERT_EQ(0, ::link(linked.c_str(), LogPath("HardLink").c_str()));
  ASSERT_EQ(0, ::mkfifo(LogPath("Fifo").c_str(), 0600));
  const bool root = ::geteuid() == 0;
  if (root) {
    WriteFile(LogPath("Foreign"), "theirs\n");
    ASSERT_EQ(0, ::chown(LogPath("Foreign").c_str(), 65534, 65534));
  }

  qortest::AssertCapture asserts;
  LogServerStart(u"HardLink", 1, "s");
  LogServerStart(u"Fifo", 1, "s");  // must neither block nor write into a pipe
  if (root) LogServerStart(u"Foreign", 1, "s");
  std::vector<std::pair<std::string, std::string>> refused = {
      {LogPath("HardLink"), "it has another name (a hard link)"}, {LogPath("Fifo"), "it is not a regular file"}};
  if (root) refused.emplace_back(LogPath("Foreign"), "it belongs to user 65534");
  ExpectOpenFailures(asserts, refused);
  EXPECT_EQ("keep\n", ReadFile(linked));
  if (root) {
    EXPECT_EQ("theirs\n", ReadFile(LogPath("Foreign")));
  }
}

TEST(OnTest, ExistingFileIsAppendedToAndMadePrivate) {
  WriteFile(LogPath("Wide"), "old\n\n", 0644);
  LogServerStop(u"Wide", 1, 0);
  const std::string content = ReadFile(LogPath("Wide"));
  // Guards the substr below, which skips the 5 bytes of old content; ParseLog would reject "old"
  // as an entry without a prefix.
  ASSERT_EQ(0u, content.find("old\n\n"));
  EXPECT_EQ(1u, ParseLog(content.substr(5)).size());
  struct stat st {};
  ASSERT_EQ(0, ::stat(LogPath("Wide").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// An endpoint name is one file-name component: separators and NULs cannot move the file.
TEST(OnTest, EndpointNamesStayInsideTheTemporaryDirectory) {
  // With this directory present, an unsanitised "x/../../Escape" would land beside TMPDIR.
  ASSERT_TRUE(std::filesystem::create_directory(TmpDir() + "/brisel.rpc." + kApp + ".x"));
  const std::string outside = TmpDir() + "/../Escape.log";
  // Clears what an earlier run may have left, since main empties only TMPDIR and this path lies
  // beside it.
  std::filesystem::remove(outside);
  qortest::AssertCapture asserts;
  LogServerStart(u"x/../../Escape", 1, "s");
  // The explicit length 5 keeps the embedded NUL and the x; built from the bare literal, the name
  // would end at "nul".
  LogServerStart(qorcore::UTF16String(u"nul\0x", 5), 1, "s");
  LogServerStart(u"a/b", 1, "s");
  EXPECT_EQ(0u, asserts.Count());
  EXPECT_FALSE(Exists(outside));
  // Each separator becomes an underscore while dots stay, so "x/../../Escape" turns into one
  // harmless component, "x_.._.._Escape".
  EXPECT_TRUE(Exists(LogPath("x_.._.._Escape")));
  EXPECT_TRUE(Exists(LogPath("nul_x")));
  EXPECT_TRUE(Exists(LogPath("a_b")));
  EXPECT_EQ(LogPath("a_b"), qormarshal::TestOnlyRPCLogFilePath(u"a/b"));
}

TEST(OnTest, LongHeaderLineIsWrittenWhole) {
  // Long enough that a header formatted into a small fixed buffer would come out cut.
  const std::string spec(5000, 's');
  LogServerStart(u"LongSpec", 1, spec);
  const auto entries = ParseLog(ReadFile(LogPath("LongSpec")));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("server-start: 1 spec=\"" + spec + "\"", entries[0].header);
}

// ---- file logging on, pid in the file name ------------------------------------------------

TEST(PidTest, FileNameCarriesTheProcessId) {
  LogServerStart(u"PidName", 1, "s");
  EXPECT_TRUE(qormarshal::TestOnlyRPCLogPidInFileName());
  EXPECT_EQ(1, gPidReads.load());
  EXPECT_TRUE(Exists(LogPath("PidName", true)));
  // Both names are checked, so a file written under the plain name as well would fail the test.
  EXPECT_FALSE(Exists(LogPath("PidName", false)));
}

TEST(PidTest, TwoProcessesWriteTwoFiles) {
  // The name must carry the id of the process that writes. An id remembered from before the fork
  // would send the child's entry to the parent's file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogServerStart(u"PidTwo", 1, "child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  LogServerStart(u"PidTwo", 2, "parent");
  // Spelled out because LogPath would insert the id of the calling process, here the parent.
  const std::string childFile = TmpDir() + "/brisel.rpc." + kApp + "." + std::to_string(child) + ".PidTwo.log";
  const auto childEntries = ParseLog(ReadFile(childFile));
  const auto ownEntries = ParseLog(ReadFile(LogPath("PidTwo", true)));
  ASSERT_EQ(1u, childEntries.size());
  ASSERT_EQ(1u, ownEntries.size());
  EXPECT_EQ(child, childEntries[0].pid);
  EXPECT_EQ(::getpid(), ownEntries[0].pid);
}

// ---- file logging on, temporary directory missing ------------------------------------------

// TMPDIR and its parent are missing: both are made, owner-only, and the log is written.
TEST(AbsentTest, TheFolderIsCreatedOwnerOnlyAndWrittenTo) {
  const std::string parent = TmpDir().substr(0, TmpDir().rfind('/'));
  ASSERT_FALSE(Exists(parent));
  qortest::AssertCapture asserts;
  LogServerStart(u"Made", 1, "s");
  EXPECT_EQ(0u, asserts.Count());
  EXPECT_EQ(1u, ParseLog(ReadFile(LogPath("Made"))).size());
  for (const std::string& made : {parent, TmpDir()}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(made.c_str(), &st)) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777) << made;
  }
}

// A folder that cannot be reached or written: one plain report naming the path and why, traffic
// unaffected.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) : mOld(TmpDir()) { ::setenv("TMPDIR", dir.c_str(), 1); }
  ~ScopedTmpDir() { ::setenv("TMPDIR", mOld.c_str(), 1); }

 private:
  std::string mOld;
};

TEST(AbsentTest, AFolderThatCannotBeUsedIsReportedOnceWithItsReason) {
  LogServerStart(u"Base", 1, "s");  // TMPDIR itself, made as above
  const std::string base = TmpDir();
  WriteFile(base + "/afile", "x");
  struct Case {
    const char* name;
    std::string folder;
    const char* entity;
    std::string reason;  // empty: written
  };
  std::vector<Case> cases = {
      {"a file where a folder is wanted", base + "/afile/logs", "UnderFile", base + "/afile is not a folder"},
      {"a link of ours to a folder", base + "/ours", "OursLinked", ""},
  };
  ASSERT_TRUE(std::filesystem::create_directory(base + "/target"));
  ASSERT_EQ(0, ::symlink((base + "/target").c_str(), (base + "/ours").c_str()));
  if (::geteuid() == 0) {
    // Only root can give a link to another user, as that user planting it would.
    ASSERT_EQ(0, ::symlink((base + "/target").c_str(), (base + "/planted").c_str()));
    ASSERT_EQ(0, ::lchown((base + "/planted").c_str(), 65534, 65534));
    cases.push_back({"a link another user planted", base + "/planted/logs", "Planted",
                     base + "/planted is a symbolic link of user 65534, not followed"});
  } else {
    std::printf("not root: the planted link of another user is not tried\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTmpDir tmp(c.folder);
    qortest::AssertCapture asserts;
    auto session = std::make_shared<qortest::FakeSession>(2);
    const qorcore::UTF16String entity(c.entity, c.entity + std::strlen(c.entity));
    for (int i = 0; i < 3; ++i) LogServerSessionStart(entity, 1, session);
    const std::string path = c.folder + "/brisel.rpc." + kApp + "." + c.entity + ".log";
    if (c.reason.empty()) {
      EXPECT_EQ(0u, asserts.Count());
      EXPECT_EQ(3u, ParseLog(ReadFile(path)).size());
    } else {
      ExpectOpenFailures(asserts, {{path, c.reason}});
    }
  }
  EXPECT_TRUE(DirEntries(base + "/target").size() == 1u);  // only the log written through our own link
}

// A folder this user cannot write, and one it cannot make: as another user when run as root.
TEST(AbsentTest, AFolderWithoutPermissionIsReportedOnceWithTheSystemsReason) {
  char templ[] = "/tmp/qor-logperm-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(templ));
  const std::string base = templ;
  ASSERT_EQ(0, ::chmod(base.c_str(), 0755));
  ASSERT_TRUE(std::filesystem::create_directory(base + "/closed"));
  ASSERT_EQ(0, ::chmod((base + "/closed").c_str(), 0555));
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string report;
    for (const std::string& folder : {base + "/closed", base + "/closed/deeper"}) {
      const ScopedTmpDir tmp(folder);
      qortest::AssertCapture asserts;
      for (int i = 0; i < 3; ++i) LogServerStart(u"Closed", 1, "s");
      for (const auto& r : asserts.Records()) report += r.message + "\n";
    }
    ::_exit(::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string file = std::string("/brisel.rpc.") + kApp + ".Closed.log";
  EXPECT_EQ("cannot write the traffic log " + base + "/closed" + file + ": Permission denied; its entries are dropped\n" +
                "cannot write the traffic log " + base + "/closed/deeper" + file + ": cannot create the folder " + base +
                "/closed/deeper: Permission denied; its entries are dropped\n",
            report);
  std::filesystem::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any library call: the file names depend on the application name.
  qorcore::config::SetApplicationName(u"LogTestApp");
  const char* state = std::getenv("QOR_LOGTEST_TMPDIR_STATE");
  const char* tmp = std::getenv("TMPDIR");
  if (state != nullptr && tmp != nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
    if (std::strcmp(state, "fresh") == 0) std::filesystem::create_directories(tmp);
    // "absent": its parent goes too, so that more than one folder has to be made.
    if (std::strcmp(state, "absent") == 0) {
      const std::string path = tmp;
      std::filesystem::remove_all(path.substr(0, path.rfind('/')), ignored);
    }
  }
  // Counted from here: gtest and the runtime may look at the environment before main.
  gLoggingReads = 0;
  gPidReads = 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
