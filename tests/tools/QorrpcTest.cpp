// Runs the qorrpc tool as a user would: a demo server process on a free loopback port (or a local
// socket) and client processes against it, checking output and exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Process.h"
#include "qorcore/serialization/JSON.h"
#include "support/Files.h"
#include "transport/TransportTestSupport.h"

namespace {

using qortest::Ms;
using qortest::Process;
using qortest::RunProcess;
using qortest::RunResult;
using qortest::RunWithInput;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace json = qorcore::serialization;

// QORRPC_UNDER_TEST runs these tests against another build of the tool (an installed one).
const std::string kQorrpc = std::getenv("QORRPC_UNDER_TEST") ? std::getenv("QORRPC_UNDER_TEST") : QORRPC_PATH;
// An upper bound, not a delay: Process::WaitForLine returns as soon as the awaited line is in, so
// a quick start costs little. It covers the DemoServer constructor's wait for the first "listening
// on " line and the WebSocket test's wait for the second one.
constexpr Ms kStartTimeout(15000);

// Builds an argument list with the tool's path as element 0. Process hands that element to
// posix_spawn, which does no PATH search, so it has to be a path and not a bare program name.
// Tests whose words come from a table start from {kQorrpc} and insert the words themselves, since
// this takes only a braced list.
std::vector<std::string> Cmd(std::initializer_list<std::string> words) {
  std::vector<std::string> v{kQorrpc};
  v.insert(v.end(), words);
  return v;
}

// A final newline adds no empty last line, because getline stops at the end of the input: "a\nb\n"
// gives 2 lines, and "" gives none. A blank line in the middle still counts as one. The exact line
// counts asserted below depend on this.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The length goes along with the pointer, so the extent of the text is given by its size and not
// by a terminator.
json::JSONValue Parse(const std::string& text) { return json::JSONParse(text.data(), text.size()); }

// A missing key is a non-fatal failure: the test goes on with the empty value. IntOf and StrOf can
// take such a value, since the pointer form of any_cast yields null for a null pointer. They then
// record a failure of their own and return 0 or "".
json::JSONValue Member(const json::JSONValue& v, const char* key) {
  json::JSONValue m = json::GetVariantInObject(v, key);
  EXPECT_TRUE(m) << "no member " << key;
  return m;
}

// The pointer form of any_cast returns null instead of throwing when the stored type differs. The
// match is on the exact type long long, so a number parsed as a double fails here; fields that may
// hold either kind go through NumberOf. After a mismatch the caller gets 0 and the test continues,
// already marked as failed.
long long IntOf(const json::JSONValue& v) {
  if (const auto* i = std::any_cast<long long>(v.get())) return *i;
  ADD_FAILURE() << "not an integer";
  return 0;
}

// For figures such as latencies and rates, which may be stored as a double or as an integer. The
// double is tried first; anything else goes to IntOf, so a value that is no number at all is
// reported there, as "not an integer".
double NumberOf(const json::JSONValue& v) {
  if (const auto* d = std::any_cast<double>(v.get())) return *d;
  return static_cast<double>(IntOf(v));
}

// Copied by data and size, so a NUL inside the text does not cut it short.
std::string StrOf(const json::JSONValue& v) {
  if (const auto* s = std::any_cast<qorcore::UTF8String>(v.get())) return std::string(s->data(), s->size());
  ADD_FAILURE() << "not a string";
  return {};
}

// A fresh directory per test, removed at the end.
class ScratchDir {
 public:
  // mkdtemp rewrites the X's in place, which is why it gets the string's own buffer and why tmpl
  // holds the real path once the condition has been evaluated. The directory has mode 0700, so
  // tests that involve another user open it up themselves. On failure the path stays empty.
  ScratchDir() {
    std::string tmpl = "/tmp/qorrpc-test.XXXXXX";
    mPath = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  // The error_code overload keeps remove_all from throwing out of a destructor. Tests declare the
  // ScratchDir before the servers and sockets that use it: locals are destroyed in reverse order,
  // so the processes are gone before their directory is removed.
  ~ScratchDir() {
    std::error_code ec;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// A port that nothing listens on: bound once, then released.
int UnusedPort() {
  // sin_port stays 0 from the value initialisation, so bind picks a free port and getsockname
  // reads it back. The socket never listens, so no connection is left over to hold the port after
  // the close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A TCP listener on a free loopback port that never accepts. With room in its backlog the kernel
// completes every connect and the peer then stays silent; with full set, its backlog is filled
// first, so that a new connect stalls (the SYN is dropped).
class SilentListener {
 public:
  // The constructor does all the work: bind to port 0, listen, learn the port, then optionally
  // fill the queue. The tests use both forms: a connect that succeeds and then hears nothing (full
  // is false), and a connect that does not complete (full is true).
  explicit SilentListener(bool full) {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(mFd, full ? 0 : 16);
    // getsockname overwrites sa with the port the kernel chose. The filler connects below reuse
    // sa, so this has to come before them: until now its port was 0.
    socklen_t len = sizeof sa;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len);
    mPort = ntohs(sa.sin_port);
    // The fillers are non-blocking, because a blocking connect would itself hang here once the
    // queue is full. With a backlog of 0 the queue has room for very few connections, so 8
    // attempts are more than it can take. With full false the condition fails at once and no
    // filler is made.
    for (int i = 0; full && i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      mFillers.push_back(c);
    }
    ::usleep(50000);  // the fillers' handshakes settle
  }
  // The fillers stay open for the whole life of the listener, since it is their connections that
  // occupy the queue.
  ~SilentListener() {
    for (const int c : mFillers) ::close(c);
    ::close(mFd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(mPort); }

 private:
  int mFd = -1;
  int mPort = 0;
  std::vector<int> mFillers;
};

// A local socket that never accepts, its backlog full: a connect finds no room.
class FullLocalSocket {
 public:
  // Unlike TCP, where a new connect stalls without an answer, a local socket tells a non-blocking
  // connect at once that the queue is full. The constructor therefore needs no settling pause: it
  // connects until it is told so.
  explicit FullLocalSocket(const std::string& path) {
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts the path to the size of sun_path and terminates it. Paths under a ScratchDir
    // are short enough to fit whole; a longer one would bind under a different name than the one
    // the test passes to the tool.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(mFd, 0);
    // 64 is only a ceiling. The loop normally ends much earlier, at the first EAGAIN, which is how
    // Linux reports a full queue on a non-blocking local connect.
    for (int i = 0; i < 64; ++i) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int rc = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // Stored before the result is examined, so the descriptor whose connect was turned away is
      // closed by the destructor like the others.
      mFillers.push_back(c);
      if (rc != 0 && errno == EAGAIN) break;
    }
  }
  ~FullLocalSocket() {
    for (const int c : mFillers) ::close(c);
    ::close(mFd);
  }

 private:
  int mFd = -1;
  std::vector<int> mFillers;
};

// A server played by the test: accepts one client and writes the frames it is given.
class ScriptedServer {
 public:
  // The socket listens as soon as the object exists. A test can therefore construct the server,
  // start the client process with Address() and only then call Accept: the kernel completes the
  // connection in the meantime. Send and Receive need a successful Accept first, because they work
  // on mClient.
  ScriptedServer() {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(mFd, 4);
    socklen_t len = sizeof sa;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len);
    mPort = ntohs(sa.sin_port);
  }
  ~ScriptedServer() {
    if (mClient >= 0) ::close(mClient);
    ::close(mFd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(mPort); }
  // poll comes before accept so that a client which never connects fails the test within the
  // timeout instead of blocking it for good. Anything but exactly one ready descriptor, including
  // a poll error, counts as failure.
  bool Accept(Ms timeout) {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    mClient = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    return mClient >= 0;
  }
  // The client sees the end of the stream here. Resetting mClient keeps the destructor from
  // closing the same descriptor number a second time.
  void CloseClient() {
    if (mClient >= 0) ::close(mClient);
    mClient = -1;
  }
  // One frame: 4-byte big-endian length, the text and its NUL.
  bool Send(const std::string& text) {
    // The length counts the NUL but not itself: for "{}" it is 3, the header bytes are 00 00 00 03
    // and 7 bytes go out. The shifts run 24, 16, 8, 0, which puts the high byte first whatever the
    // byte order of the host. The result is true only if send took the whole frame in one call;
    // MSG_NOSIGNAL turns a vanished client into false instead of a SIGPIPE.
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    frame += text;
    frame += '\0';
    return ::send(mClient, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The text of the next frame from the client (its NUL dropped); "" on timeout or close.
  std::string Receive(Ms timeout) {
    std::string bytes;
    const auto until = qortest::TestClock::now() + timeout;
    // Reads until bytes holds size bytes in total, counted from the start of the header and not
    // from the current position: hence fill(4) for the header and fill(4 + n) for the rest. The
    // deadline is fixed once, outside, so a peer that trickles its bytes cannot stretch the
    // timeout.
    auto fill = [&](std::size_t size) {
      while (bytes.size() < size) {
        const auto left = std::chrono::duration_cast<Ms>(until - qortest::TestClock::now()).count();
        pollfd p{mClient, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        char chunk[4096];
        // The request is capped at what is still missing, so the read stops exactly at the end of
        // the frame. Bytes of a following frame stay in the socket for the next Receive, which
        // starts with an empty buffer and would otherwise lose them.
        const ssize_t n = ::recv(mClient, chunk, std::min(sizeof chunk, size - bytes.size()), 0);
        if (n <= 0) return false;
        bytes.append(chunk, static_cast<std::size_t>(n));
      }
      return true;
    };
    if (!fill(4)) return "";
    std::uint32_t n = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set the high bits of n.
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // A length of 0 is rejected, as it would leave no room for the NUL and make n - 1 below wrap
    // around. Lengths above 1 MiB are rejected before any of the body is read.
    if (n == 0 || n > (1u << 20) || !fill(4 + n)) return "";
    return bytes.substr(4, n - 1);
  }

 private:
  int mFd = -1;
  int mPort = 0;
  int mClient = -1;
};

// One demo server process for the test; killed at the end if the test did not stop it.
class DemoServer {
 public:
  // Without --socket the server is told to use port 0, so parallel runs do not collide; the real
  // address is taken from its output. The extra words come last, so a test that gives its own
  // --port has it after the "--port 0" added here.
  explicit DemoServer(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = Cmd({"serve"});
    if (std::find(extra.begin(), extra.end(), "--socket") == extra.end()) {
      args.push_back("--port");
      args.push_back("0");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    mProcess = std::make_unique<Process>(args, env);
    if (!mProcess->WaitForLine("listening on ", mAddress, kStartTimeout)) {
      ADD_FAILURE() << "server did not start: " << mProcess->Err();
    }
  }
  const std::string& Address() const { return mAddress; }
  Process& Proc() { return *mProcess; }
  // SIGTERM, then the exit status (128 + the signal after a clean stop).
  int Stop(int sig = SIGTERM) {
    // Process::Wait also reads both pipes to their end, so Out() and Err() are complete only after
    // this call, and checks of the server's final output have to follow it. Once the server has
    // ended, a second Stop sends nothing and returns the stored status. A server that does not end
    // within the 15 s is killed and gives -1.
    mProcess->Signal(sig);
    return mProcess->Wait(Ms(15000));
  }

 private:
  std::unique_ptr<Process> mProcess;
  std::string mAddress;
};

// googletest builds a new fixture object for each test, so each TEST_F gets its own server process
// on its own port, and nothing a test does to the server reaches the next one.
class QorrpcServerTest : public ::testing::Test {
 protected:
  // Takes the command line without the address and puts it in after the command: {"call", "add",
  // "2", "3"} runs "qorrpc call ADDRESS add 2 3". The list has to hold at least the command, as
  // words[0] is read unconditionally. Commands whose address is not the fixture's are run with
  // RunProcess and Cmd directly.
  RunResult Call(std::vector<std::string> words) {
    std::vector<std::string> args{kQorrpc};
    args.push_back(words[0]);
    args.push_back(mServer.Address());
    args.insert(args.end(), words.begin() + 1, words.end());
    return RunProcess(args);
  }
  // Every test ends with a clean stop: a server that crashed (or a sanitizer report) fails it.
  void TearDown() override {
    // 143 is 128 + 15, a stop by SIGTERM. A test that stopped the server with another signal sets
    // mStopped, because a second Stop would only return the first status, 130 for SIGINT, and fail
    // here.
    if (!mStopped) {
      EXPECT_EQ(143, mServer.Stop());
    }
    // Read after the stop, because only then has standard error been drained to its end; a report
    // written while the server exits would be missed earlier.
    EXPECT_EQ(std::string::npos, mServer.Proc().Err().find("Sanitizer")) << mServer.Proc().Err();
  }
  // Ticks every 100 ms give the listen tests something to receive. They also mean that tests
  // reading raw frames must expect tick pushes between the replies.
  DemoServer mServer{{"--tick-ms", "100"}};
  bool mStopped = false;
};

// ------------------------------------------------------------------ arguments

TEST(QorrpcCliTest, EveryCommandHasHelp) {
  // Both ways to ask for help have to print the same text on standard output with status 0. Help
  // that was not asked for, when the command is absent or unknown, is a usage error with status 2.
  for (const char* command : {"serve", "call", "notify", "stream", "listen", "bench", "raw", "log", "methods"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunProcess(Cmd({command, "--help"}));
    EXPECT_EQ(0, r.status);
    EXPECT_THAT(r.out, StartsWith(std::string("usage: qorrpc ") + command));
    const RunResult viaHelp = RunProcess(Cmd({"help", command}));
    EXPECT_EQ(0, viaHelp.status);
    EXPECT_EQ(r.out, viaHelp.out);
  }
  const RunResult top = RunProcess(Cmd({"--help"}));
  EXPECT_EQ(0, top.status);
  EXPECT_THAT(top.out, HasSubstr("commands:"));
  EXPECT_EQ(2, RunProcess(Cmd({})).status);
  const RunResult unknown = RunProcess(Cmd({"frobnicate"}));
  EXPECT_EQ(2, unknown.status);
  EXPECT_THAT(unknown.err, HasSubstr("unknown command 'frobnicate'\n"));  // nothing is near it

  // Each slip is a single dropped letter or one swapped pair: "benhc" for bench, "rwa" for raw.
  // The message is compared up to its closing quote and question mark, so a suggestion that merely
  // begins with the right name does not pass.
  struct Slip {
    const char* typed;
    const char* meant;
  };
  for (const Slip& slip : {Slip{"cal", "call"}, Slip{"stram", "stream"}, Slip{"lisen", "listen"},
                           Slip{"benhc", "bench"}, Slip{"serv", "serve"}, Slip{"rwa", "raw"}}) {
    SCOPED_TRACE(slip.typed);
    const RunResult r = RunProcess(Cmd({slip.typed}));
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr(std::string("unknown command '") + slip.typed + "'; did you mean '" + slip.meant + "'?"));
  }
  const RunResult helpUnknown = RunProcess(Cmd({"help", "notfy"}));
  EXPECT_EQ(2, helpUnknown.status);
  EXPECT_THAT(helpUnknown.err, HasSubstr("did you mean 'notify'?"));
}

TEST(QorrpcCliTest, BadArgumentsAreReportedBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Port 1 is never contacted: each case fails while its arguments are read.
  const Case cases[] = {
      {{"call", "localhost", "add"}, "a local socket is named unix:PATH or by a path containing '/' (unix:localhost"},
      {{"call", "demo.sock", "add"}, "(unix:demo.sock or ./demo.sock for one in this directory)"},
      {{"call", "unix:", "add"}, "the socket path after 'unix:' is missing"},
      {{"call", "tcp://localhost", "add"}, "expected tcp://HOST:PORT"},
      {{"call", "http://127.0.0.1:1", "add"}, "bad address 'http://127.0.0.1:1': unknown scheme 'http://'"},
      {{"call", "tls://127.0.0.1:1/x", "add"}, "unknown scheme 'tls://' (addresses are tcp://HOST:PORT"},
      {{"call", "tcp://127.0.0.1:0", "add"}, "the port must be a number from 1 to 65535"},
      {{"call", "127.0.0.1:1", "add", "--params", "@/nonexistent/params.json"}, "cannot open --params file"},
      {{"call", "127.0.0.1:1", "add", "--connect-timeout", "0"}, "bad --connect-timeout '0'"},
      {{"stream", "127.0.0.1:1", "countdown", "--idle-timeout", "x"}, "bad --idle-timeout 'x'"},
      {{"bench", "127.0.0.1:1", "--rate", "0"}, "bad --rate '0'"},
      {{"bench", "127.0.0.1:1", "--duration", "0"}, "bad --duration '0'"},
      {{"bench", "127.0.0.1:1", "--format", "xml"}, "bad --format 'xml': text, json or csv"},
      {{"bench", "127.0.0.1:1", "--warmup", "some"}, "bad --warmup 'some'"},
      {{"bench", "127.0.0.1:1", "--request-timeout", "0"}, "bad --request-timeout '0'"},
      {{"raw", "127.0.0.1:1", "--wait", "later"}, "bad --wait 'later'"},
      {{"raw"}, "raw needs exactly one ADDRESS"},
      {{"call", "127.0.0.1:99999", "add"}, "the port must be a number from 1 to 65535"},
      {{"call", "127.0.0.1:http", "add"}, "the port must be a number from 1 to 65535"},
      {{"call", ":4000", "add"}, "the host is missing"},
      {{"call", "::1:4000", "add"}, "write IPv6 hosts in brackets"},
      {{"call", "127.0.0.1:1"}, "call needs a METHOD"},
      {{"call"}, "call needs an ADDRESS"},
      {{"call", "127.0.0.1:1", "add", "{a:1}"}, "bad JSON parameter '{a:1}'"},
      {{"call", "127.0.0.1:1", "add", "1x"}, "bad JSON parameter '1x'"},
      {{"call", "127.0.0.1:1", "add", "--params", "{}"}, "--params must be a JSON array"},
      {{"call", "127.0.0.1:1", "add", "--timeout", "soon"}, "bad --timeout 'soon'"},
      {{"call", "127.0.0.1:1", "add", "--frobnicate"}, "unknown option '--frobnicate'"},
      {{"stream", "127.0.0.1:1", "countdown", "--count", "0"}, "bad --count '0'"},
      {{"listen", "127.0.0.1:1", "tick/x"}, "bad METHOD/N 'tick/x'"},
      {{"bench", "127.0.0.1:1", "--requests", "0"}, "bad --requests '0'"},
      {{"serve", "--port", "70000"}, "bad --port '70000'"},
      {{"serve", "--port", "1", "--socket", "/tmp/x"}, "give either --port or --socket"},
      {{"serve", "--socket", "/nonexistent/x.sock", "--allow-user", "nobody"},
       "bad --allow-user 'nobody': a numeric user id from 0 to 4294967294"},
      {{"serve", "--socket", "/nonexistent/x.sock", "--allow-user", "-1"}, "bad --allow-user '-1'"},
      {{"serve", "--socket", "/nonexistent/x.sock", "--allow-user", "4294967295"}, "bad --allow-user '4294967295'"},
      {{"serve", "--socket", "/nonexistent/x.sock", "--allow-user", "1", "--allow-user", "1e3"},
       "bad --allow-user '1e3'"},
      {{"serve", "--allow-user", "0"}, "--allow-user and --allow-any-user apply to a local socket: give --socket PATH"},
      {{"serve", "--port", "0", "--allow-any-user"}, "apply to a local socket"},
      {{"serve", "--socket", "/nonexistent/x.sock", "--allow-user", "1", "--allow-any-user"},
       "give either --allow-user or --allow-any-user"},
      {{"log"}, "log needs at least one FILE"},
      {{"serve", "--listen", "localhost"}, "bad --listen 'localhost': an IPv4 or IPv6 address"},
      {{"serve", "--listen", "[::1"}, "bad --listen '[::1'"},
      {{"serve", "--listen", "10.1.2.3"},
       "--listen 10.1.2.3 serves beyond this host: give --tls-cert and --tls-key, or --insecure to serve in the clear"},
      {{"serve", "--listen", "::"}, "--listen :: serves beyond this host"},
      {{"serve", "--listen", "::1", "--insecure"},
       "--insecure applies only with --listen-any or a --listen address beyond loopback"},
      {{"serve", "--listen", "::1", "--listen-any"}, "give either --listen ADDRESS or --listen-any"},
      {{"serve", "--listen", "::1", "--socket", "/nonexistent/x.sock"}, "--listen applies to TCP"},
  };
  // The address is already part of the words here, so the command line is simply the tool followed
  // by them. The message is matched as a part of standard error, but standard output has to be
  // exactly empty: a script reading it must not take an error for a result.
  for (const Case& c : cases) {
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    const RunResult r = RunProcess(args);
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ("", r.out);
  }
}

// Three reasons for not connecting, all with status 3: a TCP port nobody listens on, a socket file
// that does not exist and a name that does not resolve. Each one has to carry its own cause in the
// message.
TEST(QorrpcCliTest, RefusedConnectionsSayWhy) {
  const RunResult tcp = RunProcess(Cmd({"call", "127.0.0.1:" + std::to_string(UnusedPort()), "add", "1", "2"}));
  EXPECT_EQ(3, tcp.status);
  EXPECT_THAT(tcp.err, HasSubstr("cannot connect to 127.0.0.1:"));
  EXPECT_THAT(tcp.err, HasSubstr("Connection refused"));

  ScratchDir dir;
  const RunResult local = RunProcess(Cmd({"call", dir.Path() + "/none.sock", "add", "1", "2"}));
  EXPECT_EQ(3, local.status);
  EXPECT_THAT(local.err, HasSubstr("No such file or directory"));

  // The top-level domain .invalid is reserved never to exist, so the lookup fails on any network.
  // notify is used here so that a command without a reply is shown to report the failure too.
  const RunResult host = RunProcess(Cmd({"notify", "no-such-host.invalid:4000", "note", "x"}));
  EXPECT_EQ(3, host.status);
  EXPECT_THAT(host.err, HasSubstr("cannot resolve host 'no-such-host.invalid'"));
}

// A server on one given address, IPv6 included; a client that tries the other IP version of
// loopback is told where the server does listen.
TEST(QorrpcListenAddressTest, ServesOnTheAddressGivenAndNamesTheOtherFamily) {
  // Ticks are off because this test only looks at addresses and single calls. The server is not
  // the fixture's, so the test stops it at the end and checks the status itself.
  DemoServer v6({"--listen", "::1", "--tick-ms", "0"});
  ASSERT_THAT(v6.Address(), StartsWith("[::1]:"));
  // "[::1]:" is 6 characters long, so "[::1]:4000" leaves "4000". The assertion before it
  // guarantees that prefix.
  const std::string port6 = v6.Address().substr(6);
  const RunResult call = RunProcess(Cmd({"call", v6.Address(), "add", "1", "2"}));
  EXPECT_EQ(0, call.status) << call.err;
  EXPECT_EQ("3\n", call.out);
  const RunResult url = RunProcess(Cmd({"call", "tcp://" + v6.Address(), "add", "2", "2"}));
  EXPECT_EQ("4\n", url.out) << url.err;
  const RunResult v4Client = RunProcess(Cmd({"call", "127.0.0.1:" + port6, "add", "1", "2"}));
  EXPECT_EQ(3, v4Client.status);
  EXPECT_THAT(v4Client.err, HasSubstr("Connection refused (the server listens on IPv6 only: [::1]:" + port6 + " accepts)"));

  DemoServer v4({"--tick-ms", "0"});
  const std::string port4 = v4.Address().substr(v4.Address().rfind(':') + 1);
  const RunResult v6Client = RunProcess(Cmd({"call", "[::1]:" + port4, "add", "1", "2"}));
  EXPECT_EQ(3, v6Client.status);
  EXPECT_THAT(v6Client.err,
              HasSubstr("Connection refused (the server listens on IPv4 only: 127.0.0.1:" + port4 + " accepts)"));

  const RunResult absent = RunProcess(Cmd({"serve", "--listen", "192.0.2.1", "--insecure", "--port", "0"}));
  EXPECT_EQ(3, absent.status);
  EXPECT_THAT(absent.err, HasSubstr("cannot listen on 192.0.2.1:0: Cannot assign requested address"));
  EXPECT_EQ(143, v6.Stop());
  EXPECT_EQ(143, v4.Stop());
}

// ------------------------------------------------------------------ calls

TEST_F(QorrpcServerTest, CallPrintsTheResultAsJSON) {
  struct Case {
    std::vector<std::string> words;
    const char* out;
  };
  // Results are compared as exact text, which also pins the printed form: no spaces, object keys
  // sorted (the echo case sends b before a and gets a first) and one newline at the end. The -2
  // and -3 show that a negative number is taken as a parameter and not as an option.
  const Case cases[] = {
      {{"call", "add", "2", "3"}, "5\n"},
      {{"call", "add", "-2", "-3"}, "-5\n"},
      {{"call", "add", "--params", "[40,2]"}, "42\n"},
      {{"call", "echo", "{\"b\":[1,2.5,true,null],\"a\":\"x\"}"}, "{\"a\":\"x\",\"b\":[1,2.5,true,null]}\n"},
      {{"call", "echo", "hello"}, "\"hello\"\n"},  // a bare word is a string
      {{"call", "echo", "\"1x\""}, "\"1x\"\n"},
      {{"call", "echo", "caf\xc3\xa9"}, "\"caf\xc3\xa9\"\n"},
      {{"call", "sleep", "10"}, "{\"slept\":10}\n"},  // answered later, from the timer thread
  };
  for (const Case& c : cases) {
    // A third word is not required of a case, so the trace checks the size before reading
    // words[2].
    SCOPED_TRACE(c.words[1] + " " + (c.words.size() > 2 ? c.words[2] : ""));
    const RunResult r = Call(c.words);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  const RunResult pretty = Call({"call", "echo", "{\"a\":[1]}", "--pretty"});
  EXPECT_EQ(0, pretty.status);
  // Only the fact that --pretty spreads over several lines is fixed, not its layout. The content
  // is then compared by value, so a change of indentation does not break the test.
  EXPECT_GT(Split(pretty.out).size(), 1u) << pretty.out;
  EXPECT_TRUE(json::JSONEqual(Parse("{\"a\":[1]}"), Parse(pretty.out)));
}

TEST_F(QorrpcServerTest, ErrorRepliesExitWithStatusOne) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // Status 1 means that the server answered, and answered with an error; 2 is kept for bad usage
  // and 3 for a failed connection. The table mixes errors of the library (the codes around -10000)
  // with those of the handlers themselves (42 and 1).
  const Case cases[] = {
      {{"call", "nosuch"}, "error -10002: Unknown request\n  original request: {\"id\":"},
      {{"call", "add", "1"}, "error -10003: Expected 2 parameters, got 1 , for: add"},
      {{"call", "add", "1", "two"}, "error -10004: Argument 2 expected convertible to"},
      {{"call", "fail", "42", "went wrong"}, "error 42: went wrong"},
      {{"call", "sleep", "-1"}, "error 1: ms must be from 0 to"},
      {{"call", "note", "x"}, "error -10002: Handler exists but does not provide a response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = Call(c.words);
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ("", r.out);
  }
  // The original request is shown without its terminating NUL.
  const RunResult unknown = Call({"call", "nosuch", "1"});
  EXPECT_THAT(unknown.err, HasSubstr("\"method\":\"nosuch\",\"params\":[1]}\n"));
  EXPECT_EQ(std::string::npos, unknown.err.find("\\x00"));
}

// ------------------------------------------------------------------ methods

TEST_F(QorrpcServerTest, MethodsListsWhatTheServerRegistered) {
  const RunResult table = Call({"methods"});
  ASSERT_EQ(0, table.status) << table.err;
  const std::vector<std::string> lines = Split(table.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], StartsWith("METHOD "));
  // Each row: the method, then its columns separated by two spaces or more.
  auto row = [&lines, &table](const std::string& method) -> std::vector<std::string> {
    // Two spaces are appended to the name before comparing, so "add" cannot match a longer method
    // that only begins with it. rfind with position 0 is a starts-with test: it looks nowhere else
    // in the line.
    for (const std::string& line : lines) {
      if (line.rfind(method + "  ", 0) != 0) continue;
      std::vector<std::string> cells;
      for (std::size_t at = 0; at < line.size();) {
        // Columns are padded with at least two spaces while a cell holds single ones, so a double
        // space marks a border. "integer, integer" therefore stays one cell, and "a + b
        // (integers)" does too.
        const std::size_t gap = line.find("  ", at);
        cells.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
        if (gap == std::string::npos) break;
        // Skips the rest of the padding. If only spaces followed, the result would be npos, which
        // is not below the line's size, and the loop would end without adding an empty cell.
        at = line.find_first_not_of(' ', gap);
      }
      return cells;
    }
    ADD_FAILURE() << "no row for " << method << " in\n" << table.out;
    return {};
  };
  using Cells = std::vector<std::string>;
  // The extra parentheses around Cells{...} are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would otherwise split the macro's arguments.
  EXPECT_EQ((Cells{"add", "request", "2", "integer, integer", "a + b (integers)"}), row("add"));
  EXPECT_EQ((Cells{"countdown", "extendedRequest", "2", "integer, integer", "n, n-1, ..., 0, one response every ms"}),
            row("countdown"));
  EXPECT_EQ((Cells{"fail", "request", "2", "integer, string", "an error reply with that code and message"}),
            row("fail"));
  EXPECT_EQ((Cells{"note", "notification", "1", "string", "prints 'note: text' on standard output"}), row("note"));
  EXPECT_EQ((Cells{"stats", "request", "0", "(none)", "{\"sessions\": N}, the sessions it keeps (open ones)"}),
            row("stats"));
  const Cells self = row("qormarshal.methods");
  // Fatal on purpose, because the cells are indexed right after it.
  ASSERT_EQ(5u, self.size());
  EXPECT_EQ("0", self[2]);
  EXPECT_EQ("-", self[3]) << "written by hand: no parameter types";

  const RunResult raw = Call({"methods", "--json"});
  ASSERT_EQ(0, raw.status) << raw.err;
  const json::JSONValue list = Parse(raw.out);
  // The reference form of any_cast copies nothing and throws if the result is not an array. It
  // refers into list, which therefore has to stay in scope while entries is used.
  const auto& entries = std::any_cast<const json::grammar::array&>(*list);
  // The table has one header line that the JSON form lacks, so lines.size() - 1 is the number of
  // methods.
  ASSERT_EQ(lines.size() - 1, entries.size());
  std::vector<std::string> names;
  for (const json::JSONValue& entry : entries) names.push_back(StrOf(Member(entry, "method")));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The complete list, the library's own qormarshal methods included. A method added to or removed
  // from the demo server has to be changed here too, and because entries are picked by position
  // below, a new name sorting before "echo" also shifts entries[2].
  EXPECT_EQ((std::vector<std::string>{"add", "countdown", "echo", "fail", "methods", "note", "qormarshal.health",
                                      "qormarshal.methods", "sleep", "stats"}),
            names);
  EXPECT_TRUE(json::JSONEqual(Parse(R"j({"method":"echo","kind":"request","paramCount":1,"params":["any"],)j"
                                    R"j("description":"value, unchanged (any JSON value)"})j"),
                              entries[2]))
      << raw.out;

  // One method, described alone; one the server lacks, with the nearest name.
  const RunResult one = Call({"methods", "add"});
  EXPECT_EQ(0, one.status) << one.err;
  EXPECT_EQ("method       add\nkind         request\nparameters   2\n  1. -  integer\n  2. -  integer\n"
            "description  a + b (integers)\n",
            one.out);
  const RunResult oneJSON = Call({"methods", "countdown", "--json", "--compact"});
  EXPECT_EQ(0, oneJSON.status) << oneJSON.err;
  EXPECT_EQ("extendedRequest", StrOf(Member(Parse(oneJSON.out), "kind")));
  // Two different failures: a name the server lacks is known only after asking it and gives 1,
  // while a second METHOD is wrong whatever the server offers and gives 2.
  const RunResult missing = Call({"methods", "ad"});
  EXPECT_EQ(1, missing.status);
  EXPECT_THAT(missing.err, HasSubstr("has no method 'ad'; did you mean 'add'?"));
  const RunResult extra = Call({"methods", "add", "echo"});
  EXPECT_EQ(2, extra.status);
  EXPECT_THAT(extra.err, HasSubstr("methods takes an ADDRESS and at most one METHOD, not 'echo'"));
}

// A server whose handlers name their parameters (a Python one, say): the names are shown.
TEST(QorrpcMethodsTest, OneMethodShowsTheParameterNamesItsHandlerGave) {
  ScriptedServer server;
  // Process returns right after the spawn, so the test can go on to play the server's side while
  // the client waits. RunProcess could not be used: it blocks until the client exits, and the
  // client exits only once it has been answered.
  Process methods(Cmd({"methods", server.Address(), "scale", "--timeout", "10s"}));
  ASSERT_TRUE(server.Accept(Ms(10000)));
  // The reply has to carry the id of the request, so the request is read and parsed first. A fixed
  // number in the reply would tie the test to the way the client counts its requests.
  const long long id = IntOf(Member(Parse(server.Receive(Ms(10000))), "id"));
  ASSERT_TRUE(server.Send("{\"id\":" + std::to_string(id) +
                          R"(,"result":[{"method":"scale","kind":"request","paramCount":2,"params":["number","any"],)"
                          R"("paramNames":["factor","shape"],"result":"any"}]})"));
  EXPECT_EQ(0, methods.Wait(Ms(15000))) << methods.Err();
  EXPECT_EQ("method       scale\nkind         request\nparameters   2\n  1. factor  number\n  2. shape  any\n"
            "result       any\n",
            methods.Out());
}

// A discovery answer that is no list says nothing: the stream waits as it would without one.
TEST(QorrpcMethodsTest, ADiscoveryAnswerOfAnotherShapeIsNoVerdict) {
  ScriptedServer server;
  Process stream(Cmd({"stream", server.Address(), "ticks", "--idle-timeout", "1s"}));
  ASSERT_TRUE(server.Accept(Ms(10000)));
  // The order of the two frames is part of what is tested: the stream's own request goes out
  // first, and the question about the server's methods follows on the same connection.
  EXPECT_EQ("ticks", StrOf(Member(Parse(server.Receive(Ms(10000))), "method")));
  const json::JSONValue ask = Parse(server.Receive(Ms(10000)));
  EXPECT_EQ("qormarshal.methods", StrOf(Member(ask, "method")));
  ASSERT_TRUE(server.Send("{\"id\":" + std::to_string(IntOf(Member(ask, "id"))) + R"(,"result":{"ticks":"?"}})"));
  // Status 4 shows that the stream ran into its idle timeout. Had the odd answer been taken to
  // mean "no such method", the command would have ended at once with status 1.
  EXPECT_EQ(4, stream.Wait(Ms(15000)));
  EXPECT_THAT(stream.Err(), HasSubstr("no response for 1 s"));
}

// A request that can never be answered (an extended request's method through call, a request's
// through stream, a method the server lacks through stream) fails at once, by the server's
// discovery, instead of waiting out the timeout.
TEST_F(QorrpcServerTest, AMethodCalledWithTheWrongCommandFailsAtOnce) {
  const std::string a = mServer.Address();
  struct Row {
    std::vector<std::string> words;
    int status;
    std::string message;
  };
  // The messages contain the server's address, known only at run time, so they are built as
  // strings instead of literals. They are compared with the whole of standard error below, so any
  // additional line would fail the row.
  const Row rows[] = {
      {{"call", "countdown", "3", "10"}, 2,
       "qorrpc: 'countdown' is an extended request on " + a + ", which 'call' gets no answer from: use qorrpc stream " +
           a + " countdown\n"},
      {{"stream", "add", "1", "2"}, 2,
       "qorrpc: 'add' is a request on " + a + ", which 'stream' gets no answer from: use qorrpc call " + a + " add\n"},
      {{"stream", "note", "x"}, 2,
       "qorrpc: 'note' is a notification on " + a + ", which 'stream' gets no answer from: use qorrpc notify " + a +
           " note\n"},
      {{"stream", "ad", "1", "2"}, 1,
       "qorrpc: " + a + " has no method 'ad'; did you mean 'add'? (qorrpc methods " + a + " lists them)\n"},
  };
  // The statuses separate two kinds of mistake: 2 when the method exists but belongs to another
  // command, 1 when the server has no such method.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const RunResult r = Call(row.words);
    EXPECT_EQ(row.status, r.status);
    EXPECT_EQ(row.message, r.err);
    EXPECT_LT(r.took, Ms(10000));  // the default timeouts are 30 s
  }
  // A request of the right kind that takes its time is left to answer.
  const RunResult slow = Call({"call", "sleep", "600"});
  EXPECT_EQ(0, slow.status) << slow.err;
  EXPECT_EQ("{\"slept\":600}\n", slow.out);
}

TEST(QorrpcMethodsTest, AServerWithoutDiscoveryIsNamedSo) {
  ScriptedServer server;
  Process methods(Cmd({"methods", server.Address(), "--timeout", "10s"}));
  ASSERT_TRUE(server.Accept(Ms(10000)));
  const std::string request = server.Receive(Ms(10000));
  const json::JSONValue call = Parse(request);
  EXPECT_EQ("qormarshal.methods", StrOf(Member(call, "method")));
  const long long id = IntOf(Member(call, "id"));
  // A server without discovery treats the question as any unknown method and answers -10002. The
  // command has to turn that into its own message instead of passing the bare error on.
  ASSERT_TRUE(server.Send("{\"id\":" + std::to_string(id) + R"(,"error":{"code":-10002,"message":"Unknown request"}})"));
  EXPECT_EQ(1, methods.Wait(Ms(15000)));
  EXPECT_THAT(methods.Err(), HasSubstr("offers no method discovery"));
  EXPECT_EQ("", methods.Out());
}

TEST_F(QorrpcServerTest, TimeoutCancelsTheRequest) {
  // The handler would take 5000 ms and the client gives up after 200, so the reply cannot win the
  // race. The add afterwards goes over a new connection and shows that the server still answers.
  const RunResult r = Call({"call", "sleep", "5000", "--timeout", "200ms"});
  EXPECT_EQ(4, r.status);
  EXPECT_THAT(r.err, HasSubstr("timed out: no reply to 'sleep' within 200 ms"));
  EXPECT_THAT(r.err, HasSubstr("cancelled"));
  // The server is unaffected.
  EXPECT_EQ("2\n", Call({"call", "add", "1", "1"}).out);
}

TEST_F(QorrpcServerTest, NotifyReachesTheServer) {
  // A notification has no reply, so neither status 0 nor the empty output proves that it arrived.
  // The proof is the line the server's handler prints, which the test picks up from the server's
  // own standard output.
  const RunResult r = Call({"notify", "note", "hello there"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  std::string rest;
  EXPECT_TRUE(mServer.Proc().WaitForLine("note: ", rest, Ms(10000)));
  EXPECT_EQ("hello there", rest);
}

TEST_F(QorrpcServerTest, StreamPrintsEachResponse) {
  // countdown from 3 gives 3, 2, 1, 0, which is n + 1 responses, so --count 4 ends the stream
  // exactly at its last one.
  const RunResult r = Call({"stream", "countdown", "3", "10", "--count", "4"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("3\n2\n1\n0\n", r.out);

  // The first answer comes at once, the next only after 5 s: the idle timeout ends it, or the
  // command's own.
  const RunResult idle = Call({"stream", "countdown", "2", "5000", "--idle-timeout", "300ms"});
  EXPECT_EQ(4, idle.status);
  EXPECT_EQ("2\n", idle.out);
  EXPECT_THAT(idle.err, HasSubstr("no response for 300 ms (after 1 responses)"));
  const RunResult whole = Call({"stream", "countdown", "2", "5000", "--timeout", "300ms"});
  EXPECT_EQ(4, whole.status);
  EXPECT_EQ("2\n", whole.out);
  EXPECT_THAT(whole.err, HasSubstr("timed out after 300 ms (after 1 responses)"));

  // An error raised by the handler ends the stream with status 1 at once, so no --count or timeout
  // is needed to get out.
  const RunResult bad = Call({"stream", "countdown", "-1", "10"});
  EXPECT_EQ(1, bad.status);
  EXPECT_THAT(bad.err, HasSubstr("error 1: n must be from 0"));

  // A wrong argument type is answered in an extended response, without an original request.
  const RunResult type = Call({"stream", "countdown", "x", "10"});
  EXPECT_EQ(1, type.status);
  EXPECT_THAT(type.err, HasSubstr("error -10004: Argument 1 expected convertible to"));
  EXPECT_EQ(std::string::npos, type.err.find("original request"));
  EXPECT_EQ(std::string::npos, type.err.find("warning")) << type.err;

  // An unknown method answers nothing at all to an extended request: the server's discovery
  // tells it at once.
  const RunResult unknown = Call({"stream", "nosuch", "--idle-timeout", "20s"});
  // The time limit is what proves the early verdict: waiting out --idle-timeout would take 20 s,
  // so ending in under 10 s means that it was not waited for.
  EXPECT_EQ(1, unknown.status);
  EXPECT_THAT(unknown.err, HasSubstr("has no method 'nosuch'"));
  EXPECT_LT(unknown.took, Ms(10000));
}

TEST_F(QorrpcServerTest, StopSignalsGiveTheirExitStatusInEveryCommand) {
  // A stream ends with the request completed, a call with it cancelled; either way the status
  // tells a script which signal ended it: 128 + its number.
  struct Case {
    std::vector<std::string> words;
    const char* readyLine;  // printed once the command is under way; "" to wait a moment instead
    int sig;
  };
  // For stream and listen the ready line shows that the command has received something before the
  // signal goes out. The calls and the bench print nothing while they run, so they get a fixed 300
  // ms. Their work (a 60 s sleep, a 60 s run) is long enough that they cannot finish on their own
  // first.
  const Case cases[] = {
      {{"stream", mServer.Address(), "countdown", "100", "50"}, "99", SIGTERM},
      {{"listen", mServer.Address()}, "tick ", SIGINT},
      {{"listen", mServer.Address(), "tick"}, "tick ", SIGTERM},
      {{"call", mServer.Address(), "sleep", "60000"}, "", SIGINT},
      {{"call", mServer.Address(), "sleep", "60000"}, "", SIGTERM},
      {{"bench", mServer.Address(), "--duration", "60s", "--method", "sleep", "--params", "[100]"}, "", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + std::to_string(c.sig));
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Process p(args);
    std::string rest;
    if (*c.readyLine) {
      ASSERT_TRUE(p.WaitForLine(c.readyLine, rest, Ms(10000))) << p.Err();
    } else {
      ::usleep(300000);
    }
    p.Signal(c.sig);
    // 130 for SIGINT and 143 for SIGTERM. Process::Wait yields the same number for a process that
    // exits with that status and for one the signal killed, so this check covers the status a
    // shell would see.
    EXPECT_EQ(128 + c.sig, p.Wait(Ms(10000))) << p.Err();
  }
  // raw takes its messages from standard input. Without the pipe it would get /dev/null and meet
  // the end of its input at once; the open, silent pipe keeps it running until the signal.
  Process raw(Cmd({"raw", mServer.Address()}), {}, true);
  std::string rest;
  ASSERT_TRUE(raw.WaitForLine("{\"method\":\"welcome\"", rest, Ms(10000))) << raw.Err();
  raw.Signal(SIGTERM);
  EXPECT_EQ(143, raw.Wait(Ms(10000)));

  Process stream(Cmd({"stream", mServer.Address(), "countdown", "100", "50"}));
  ASSERT_TRUE(stream.WaitForLine("99", rest, Ms(10000))) << stream.Err();
  stream.Signal(SIGINT);
  EXPECT_EQ(130, stream.Wait(Ms(10000)));
  // The request was completed by the signal, not thrown away: what had been received before it is
  // still printed in order.
  EXPECT_THAT(stream.Out(), StartsWith("100\n99\n"));
}

TEST(QorrpcConnectionTest, LostConnectionIsReported) {
  DemoServer server({"--tick-ms", "0"});
  Process call(Cmd({"call", server.Address(), "sleep", "60000"}));
  ::usleep(200000);
  // SIGKILL leaves the server no chance to answer or to close its sessions in order; the kernel
  // just ends the connection. The test does not call Stop: the destructor of Process reaps the
  // killed child.
  server.Proc().Signal(SIGKILL);
  EXPECT_EQ(3, call.Wait(Ms(10000)));
  // Ended after the request was sent, or, on a slow machine, before it could connect.
  EXPECT_THAT(call.Err(), ::testing::AnyOf(HasSubstr("ended before the reply"), HasSubstr("cannot connect")));
}

TEST_F(QorrpcServerTest, ListenPrintsPushes) {
  // Three pushes are the welcome and two ticks, which at one tick in 100 ms arrive well within the
  // 10 s. --count ends the command with status 0; reaching --timeout first would give 4.
  const RunResult r = Call({"listen", "--count", "3", "--timeout", "10s"});
  EXPECT_EQ(0, r.status) << r.err;
  const auto lines = Split(r.out);
  ASSERT_EQ(3u, lines.size()) << r.out;
  // The welcome push is sent while the session starts: it arrives because the handler was
  // registered before the client was constructed.
  EXPECT_THAT(lines[0], StartsWith("welcome [{\"server\":\"demo-server\",\"session\":"));
  EXPECT_THAT(lines[1], StartsWith("tick [{\"seq\":"));
  EXPECT_THAT(lines[2], StartsWith("tick [{\"seq\":"));

  // With a filter for tick, the welcome that comes first on the new session must not use up the
  // count of 1.
  const RunResult asJSON = Call({"listen", "tick", "--json", "--count", "1", "--timeout", "10s"});
  EXPECT_EQ(0, asJSON.status) << asJSON.err;
  const json::JSONValue push = Parse(asJSON.out);
  EXPECT_EQ("tick", StrOf(Member(push, "method")));

  // Too few pushes of an unknown method within the timeout.
  const RunResult none = Call({"listen", "nothing", "--count", "1", "--timeout", "300ms"});
  EXPECT_EQ(4, none.status);
  EXPECT_THAT(none.err, HasSubstr("0 of 1 pushes within 300 ms"));
  EXPECT_EQ("", none.out);
}

TEST_F(QorrpcServerTest, BenchReportsThroughputAndLatency) {
  // 300 requests shared by two connections: the totals are for the whole run, not for a
  // connection.
  const RunResult r = Call({"bench", "--requests", "300", "--in-flight", "4", "--connections", "2", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  const json::JSONValue report = Parse(r.out);
  EXPECT_EQ(300, IntOf(Member(report, "completed")));
  EXPECT_EQ(0, IntOf(Member(report, "errors")));
  EXPECT_GT(NumberOf(Member(report, "throughput")), 0.0);
  const json::JSONValue latency = Member(report, "latencyMs");
  // Only the order of the percentiles is checked, since absolute times depend on the machine.
  // NumberOf is used because a figure may be stored as a double or as an integer.
  EXPECT_LE(NumberOf(Member(latency, "p50")), NumberOf(Member(latency, "p90")));
  EXPECT_LE(NumberOf(Member(latency, "p90")), NumberOf(Member(latency, "p99")));
  EXPECT_LE(NumberOf(Member(latency, "p99")), NumberOf(Member(latency, "max")));
  // Each answered request has to fall into exactly one bucket, so the buckets add up to the 300
  // completed. A sample lost or counted twice at a bucket's edge would show here.
  long long counted = 0;
  for (const auto& bucket : std::any_cast<const json::grammar::array&>(*Member(report, "histogram"))) {
    counted += IntOf(Member(bucket, "count"));
  }
  EXPECT_EQ(300, counted);

  const RunResult text = Call({"bench", "--requests", "100"});
  EXPECT_EQ(0, text.status) << text.err;
  EXPECT_THAT(text.out, HasSubstr("100 of 100 answered, 0 errors"));
  EXPECT_THAT(text.out, HasSubstr("throughput"));
  EXPECT_THAT(text.out, HasSubstr("p50"));
  EXPECT_THAT(text.out, HasSubstr("latency histogram"));

  // Requests that are answered with errors still complete the run. The report is printed as usual
  // and the status becomes 1, with the first error quoted on standard error.
  const RunResult failing = Call({"bench", "--requests", "20", "--method", "nosuch", "--json"});
  EXPECT_EQ(1, failing.status);
  EXPECT_EQ(20, IntOf(Member(Parse(failing.out), "errors")));
  EXPECT_THAT(failing.err, HasSubstr("first error: error -10002: Unknown request"));
}

// A peer written from the wire-format document alone: 4-byte big-endian length, JSON text, NUL.
TEST_F(QorrpcServerTest, ARawSocketPeerFollowsTheWireFormat) {
  const std::string& addr = mServer.Address();
  // The address is HOST:PORT, so the digits after the last colon are the port.
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  // A receive timeout of 10 s, so that a reply which does not come makes recv fail and the test
  // report "(closed)" instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Written out here and not taken from the library under test, so that both sides cannot share
  // the same mistake. The length includes the NUL, as in ScriptedServer::Send.
  auto send = [fd](const std::string& text) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    frame += text;
    frame += '\0';
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  };
  auto receive = [fd]() {
    // TCP may deliver a frame in pieces, so the read is repeated until n bytes are there. Zero
    // means that the peer closed; a negative result covers errors and the receive timeout.
    auto readAll = [fd](char* p, std::size_t n) {
      while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
      }
      return true;
    };
    while (true) {
      unsigned char header[4];
      if (!readAll(reinterpret_cast<char*>(header), 4)) return std::string("(closed)");
      // Puts the length together from the high byte down. header is unsigned char, so no byte is
      // sign-extended on the way.
      const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
      std::string body(n, '\0');
      if (n > (1u << 20) || !readAll(body.data(), n)) return std::string("(bad frame)");
      // The fixture's server ticks every 100 ms; those pushes may come between replies.
      if (body.rfind("{\"method\":\"tick\"", 0) != 0) return body;
    }
  };
  using namespace std::string_literals;
  // The server greets every session first.
  EXPECT_THAT(receive(), StartsWith("{\"method\":\"welcome\",\"params\":[{\"server\":\"demo-server\",\"session\":"));
  ASSERT_TRUE(send(R"({"id":5,"method":"add","params":[1,2]})"));
  // The s suffix makes a std::string of the literal's full length, so the \0 written at the end is
  // part of the comparison. As a plain C string the expected text would stop in front of it, and
  // the check for the terminating NUL would be lost.
  EXPECT_EQ("{\"id\":5,\"result\":3}\0"s, receive());
  // A request with "xid" in place of "id" is an extended one: it gets a response for each step,
  // each carrying the xid. countdown [1,0] gives 1 and then 0, with no pause between them.
  ASSERT_TRUE(send(R"({"method":"countdown","params":[1,0],"xid":6})"));
  EXPECT_EQ("{\"result\":1,\"xid\":6}\0"s, receive());
  EXPECT_EQ("{\"result\":0,\"xid\":6}\0"s, receive());
  ASSERT_TRUE(send(R"({"id":7,"method":"nosuch","params":[]})"));
  EXPECT_EQ(
      "{\"error\":{\"code\":-10002,\"message\":\"Unknown request\",\"originalRequest\":"
      "\"{\\\"id\\\":7,\\\"method\\\":\\\"nosuch\\\",\\\"params\\\":[]}\\u0000\"},\"id\":7}\0"s,
      receive());
  ::close(fd);
}

TEST_F(QorrpcServerTest, ServerStopsCleanlyOnSignals) {
  // 130 is 128 + 2. The "stopped" line matters as much as the status: a process that the signal
  // simply killed would give 130 as well, but could not have printed it.
  EXPECT_EQ(130, mServer.Stop(SIGINT));
  // Tells TearDown to leave the status alone, since it expects 143. The Sanitizer check there
  // still runs.
  mStopped = true;
  EXPECT_THAT(mServer.Proc().Out(), HasSubstr("stopped\n"));
  DemoServer second;
  EXPECT_EQ(143, second.Stop(SIGTERM));
  EXPECT_THAT(second.Proc().Out(), HasSubstr("stopped\n"));
}

TEST(QorrpcWebSocketTest, ServesAndCallsOverWebSocket) {
  // Port 0 for the WebSocket listener as well; the plain TCP listener is there too, because
  // DemoServer adds "--port 0" itself. The server prints one "listening on" line for each.
  DemoServer server({"--ws", "0", "--tick-ms", "100"});
  std::string ws;
  // WaitForLine searches all the output gathered so far, from its beginning, so it does not matter
  // that the constructor has already looked through it. The longer prefix skips the line of the
  // TCP listener.
  ASSERT_TRUE(server.Proc().WaitForLine("listening on ws://", ws, kStartTimeout)) << server.Proc().Out();
  EXPECT_THAT(server.Proc().Out(), StartsWith("listening on 127.0.0.1:"));  // the main listener's line first
  // WaitForLine returns only what follows the prefix, so the scheme has to be put back to make a
  // usable address.
  ws = "ws://" + ws;
  EXPECT_THAT(ws, testing::EndsWith("/qormarshal"));
  const RunResult call = RunProcess(Cmd({"call", ws, "add", "2", "3"}));
  EXPECT_EQ(0, call.status) << call.err;
  EXPECT_EQ("5\n", call.out);
  const RunResult stream = RunProcess(Cmd({"stream", ws, "countdown", "2", "10", "--count", "3"}));
  EXPECT_EQ("2\n1\n0\n", stream.out) << stream.err;
  const RunResult listen = RunProcess(Cmd({"listen", ws, "--count", "2", "--timeout", "10s"}));
  EXPECT_EQ(0, listen.status) << listen.err;
  const auto lines = Split(listen.out);
  ASSERT_EQ(2u, lines.size()) << listen.out;
  EXPECT_THAT(lines[0], StartsWith("welcome [{"));
  EXPECT_THAT(lines[1], StartsWith("tick [{\"seq\":"));
  const std::string base = ws.substr(0, ws.rfind('/'));
  // A wrong path can only be found out by asking the server, so it is a connection failure with
  // status 3. The three cases after it are wrong by their arguments alone and give 2.
  const RunResult wrongPath = RunProcess(Cmd({"call", base + "/other", "add", "1", "2"}));
  EXPECT_EQ(3, wrongPath.status);
  EXPECT_THAT(wrongPath.err, HasSubstr("the server declined the WebSocket upgrade of /other: HTTP 404 Not Found"));
  const RunResult noPort = RunProcess(Cmd({"call", "ws://127.0.0.1/qormarshal", "add", "1", "2"}));
  EXPECT_EQ(2, noPort.status);
  EXPECT_THAT(noPort.err, HasSubstr("expected ws://HOST:PORT[/PATH]"));
  const RunResult wssWithoutTls = RunProcess(Cmd({"serve", "--port", "0", "--wss", "0"}));
  EXPECT_EQ(2, wssWithoutTls.status);
  EXPECT_THAT(wssWithoutTls.err, HasSubstr("--wss needs the TLS server options"));
  const RunResult tlsOnWs = RunProcess(Cmd({"call", ws, "add", "1", "2", "--tls"}));
  EXPECT_EQ(2, tlsOnWs.status);
  EXPECT_THAT(tlsOnWs.err, HasSubstr("go with wss://"));
  EXPECT_EQ(143, server.Stop());
}

TEST(QorrpcLocalSocketTest, ServesAndCallsOverALocalSocket) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/demo.sock";
  DemoServer server({"--socket", path});
  // For a local socket the address printed by the server is the path exactly as it was given, so
  // it can be handed on to the clients unchanged.
  EXPECT_EQ(path, server.Address());
  const RunResult r = RunProcess(Cmd({"call", path, "add", "20", "22"}));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("42\n", r.out);
  // The same socket named with the unix: prefix, also relative to the working directory.
  const RunResult prefixed = RunProcess(Cmd({"call", "unix:" + path, "add", "1", "2"}));
  EXPECT_EQ(0, prefixed.status) << prefixed.err;
  EXPECT_EQ("3\n", prefixed.out);
  // A shell is used because Process has no way to set the working directory. exec replaces the
  // shell with the tool, so the status and the output are the tool's own. The path of the tool
  // must not be relative here, as it is looked up after the cd.
  const RunResult relative = RunProcess({"/bin/sh", "-c", "cd '" + dir.Path() + "' && exec '" + kQorrpc +
                                                              "' call unix:demo.sock add 2 2"});
  EXPECT_EQ(0, relative.status) << relative.err;
  EXPECT_EQ("4\n", relative.out);
  EXPECT_EQ(143, server.Stop());
}


TEST(QorrpcLocalSocketTest, ServeSaysWhyItCannotListen) {
  ScratchDir dir;
  const std::string open = dir.Path() + "/open";
  ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
  // chmod is needed on top of mkdir because mkdir's mode is reduced by the umask, while chmod sets
  // the mode as given. The result, 0777 without the sticky bit, is the state the server has to
  // refuse.
  ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {open + "/s.sock", "cannot listen on " + open + "/s.sock: its directory " + open +
                             " is writable by every user and not sticky"},
      {dir.Path() + "/missing/s.sock", "cannot listen on " + dir.Path() + "/missing/s.sock: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The shorter limit bounds the damage if the server did start: it would run until it is killed
    // after 10 s and give -1 instead of 3.
    const RunResult r = RunProcess(Cmd({"serve", "--socket", c.path}), {}, Ms(10000));
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

TEST(QorrpcLocalSocketTest, ServerUserRequiresWhoListens) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/demo.sock";
  DemoServer server({"--socket", path});
  // getpwuid returns null when the user id has no entry, as can happen in a container. The case
  // that names the user then falls back to "root", which is the right name only for user 0.
  const passwd* own = ::getpwuid(::geteuid());
  const std::string uid = std::to_string(::geteuid());
  // Any id that differs from our own will do. It needs no account behind it, because --server-user
  // takes numbers as they are.
  const std::string other = std::to_string(::geteuid() + 1);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    std::string err;  // a part of standard error
  } const cases[] = {
      {{"call", path, "add", "1", "2", "--server-user", uid}, 0, "3\n", ""},
      {{"call", path, "add", "1", "2", "--server-user=" + std::string(own ? own->pw_name : "root")}, 0, "3\n", ""},
      {{"call", path, "add", "1", "2", "--server-user", other},
       3,
       "",
       "cannot connect to " + path + ": the server there runs as user " + uid + ", not user " + other +
           " (--server-user)"},
      {{"notify", path, "note", "x", "--server-user", other}, 3, "", "runs as user " + uid},
      {{"call", path, "add", "1", "2", "--server-user", "no-such-user-here"}, 2, "", "no such user"},
      {{"call", "127.0.0.1:1", "add", "--server-user", uid}, 2, "", "--server-user applies to local sockets only"},
  };
  // The cases that succeed have an empty err, and HasSubstr("") matches any text, so their
  // standard error is not restricted. Status 3 means that the wrong user was found on connecting,
  // and 2 that the option itself was refused.
  for (const Case& c : cases) {
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
    const RunResult r = RunProcess(args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  EXPECT_EQ(143, server.Stop());
}

// What another user runs: the tool and the libraries it loads from outside the system's
// directories, copied into `into` and made readable to every user, for the build tree may sit in
// a private folder (a checkout in a home of mode 0700) that the other user cannot enter. Returns
// the copy of the tool; empty, with *why, when it cannot be made.
std::string CopyToolForAnotherUser(const ScratchDir& into, std::string* why) {
  namespace fs = std::filesystem;
  // ldd lists the shared libraries the loader would pick for this build, including those found
  // through paths inside the build tree. Those are the ones the other user may be unable to read.
  const RunResult ldd = RunProcess({"/usr/bin/ldd", kQorrpc});
  if (ldd.status != 0) {
    *why = "ldd " + kQorrpc + " failed: " + ldd.err;
    return {};
  }
  // The tool is the first entry, which the return at the end relies on when it hands back
  // copies.front().second.
  std::vector<std::pair<std::string, std::string>> copies{{kQorrpc, into.Path() + "/qorrpc"}};
  for (const std::string& line : Split(ldd.out)) {
    // "\tlibqorcore.so.0 => /checkout/build/ci/platform/qorcore/libqorcore.so.0 (0x...)"
    const auto arrow = line.find(" => /");
    const auto address = line.rfind(" (");
    // Skips lines without a file to copy, such as the kernel's virtual library, which has no " =>
    // /", and the loader itself, which is listed by its path alone.
    if (arrow == std::string::npos || address == std::string::npos || address < arrow) continue;
    // " => /" was found at arrow, so arrow + 4 is the slash itself. In the example above, from
    // becomes /checkout/build/ci/platform/qorcore/libqorcore.so.0, without the load address.
    const std::string from = line.substr(arrow + 4, address - arrow - 4);
    if (from.rfind("/usr/", 0) == 0 || from.rfind("/lib", 0) == 0) continue;  // every user reads these
    const auto name = line.find_first_not_of(" \t");
    // The copy is named after the left side of the arrow and not after the file on the right: the
    // loader searches LD_LIBRARY_PATH for the name the program asks for, and the two may differ.
    copies.emplace_back(from, into.Path() + "/" + line.substr(name, arrow - name));
  }
  std::error_code ec;
  // Each step reports through ec, and the permissions are set only if the copy worked, so the
  // message names the first file that failed and its cause. 0755 lets another user read and run
  // the copies whatever mode the originals had.
  for (const auto& [from, to] : copies) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, fs::perms(0755), ec);
    if (ec) {
      *why = "cannot copy " + from + ": " + ec.message();
      return {};
    }
  }
  // mkdtemp made the directory with mode 0700. Until it is opened up, the other user cannot enter
  // it, however readable the files in it are.
  fs::permissions(into.Path(), fs::perms(0755), ec);
  if (ec) {
    *why = "cannot open up " + into.Path() + ": " + ec.message();
    return {};
  }
  return copies.front().second;
}

// Another user is played by "nobody" through setpriv, which needs root; the socket file and its
// directory are opened up by the test, as a deployment would, so that only the server's own
// check of the peer's user decides.
TEST(QorrpcLocalSocketTest, ServesItsOwnUserAndTheUsersItIsToldTo) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/users.sock";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool otherServed;
  };
  const passwd* nobody = ::getpwnam("nobody");
  // Switching users needs root, an account to switch to and the setpriv program. Without any of
  // these the loop still runs and checks the server's own user, and the test is marked as skipped
  // at the end.
  const bool canSwitch = ::geteuid() == 0 && nobody && ::access("/usr/bin/setpriv", X_OK) == 0;
  ScratchDir toolDir;
  std::string noCopy;
  const std::string otherTool = canSwitch ? CopyToolForAnotherUser(toolDir, &noCopy) : std::string();
  // Reads as "if we can switch, there must be a copy". A copy that failed on a machine able to run
  // the whole test is an error and must not turn into a quiet skip.
  ASSERT_TRUE(!canSwitch || !otherTool.empty()) << noCopy;
  const std::string nobodyUid = nobody ? std::to_string(nobody->pw_uid) : "65534";
  const std::string nobodyGid = nobody ? std::to_string(nobody->pw_gid) : "65534";
  const Case cases[] = {
      {"default", {}, false},
      {"other uids only", {"--allow-user", "4000000000"}, false},
      {"that user among others", {"--allow-user", "4000000000", "--allow-user=" + nobodyUid}, true},
      {"any user", {"--allow-any-user"}, true},
  };
  // Opens the socket's directory, made by mkdtemp with mode 0700, for the other user. Otherwise
  // the connect would fail on the path and say nothing about the server's check.
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra{"--socket", path, "--tick-ms", "0"};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    // A new server for each set of options on the same path. The previous one has been stopped at
    // the end of its round, so the path is free to be used again.
    DemoServer server(extra, {{"QORCORE_TRACE", "qortransport=0"}});
    // The server's own user is served whatever the options.
    const RunResult own = RunProcess(Cmd({"call", path, "add", "1", "2"}));
    EXPECT_EQ(0, own.status) << own.err;
    EXPECT_EQ("3\n", own.out);
    if (canSwitch) {
      struct stat st {};
      ASSERT_EQ(0, ::stat(path.c_str(), &st));
      // The mask leaves only the permission bits, since st_mode also holds the file type. This is
      // checked before the chmod that follows, which deliberately widens the mode.
      EXPECT_EQ(0600u, st.st_mode & 0777u) << "the socket file starts owner-only";
      // Connecting to a local socket needs write permission on its file. With 0666 the kernel lets
      // the other user through, and the refusal expected in the first two cases can come only from
      // the server.
      ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
      // --clear-groups drops root's supplementary groups along with the user and group ids, so the
      // client keeps no access through them. The "--" ends setpriv's own options before the tool's
      // command line starts.
      std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + nobodyUid, "--regid=" + nobodyGid,
                                    "--clear-groups", "--"};
      args.insert(args.end(), {otherTool, "call", path, "add", "2", "2", "--timeout", "10s"});
      // The loader finds the copied libraries through this variable. The paths built into the tool
      // may still point into a tree that the other user cannot enter.
      const RunResult other = RunProcess(args, {{"LD_LIBRARY_PATH", toolDir.Path()}});
      if (c.otherServed) {
        EXPECT_EQ(0, other.status) << other.err;
        EXPECT_EQ("4\n", other.out);
      } else {
        EXPECT_EQ(3, other.status) << other.err;
        EXPECT_EQ("", other.out);
      }
    }
    EXPECT_EQ(143, server.Stop());
    // Checked after Stop, because the server's standard error is complete only then. The refusal
    // has to name the user that was turned away.
    if (!c.otherServed && canSwitch) {
      EXPECT_THAT(server.Proc().Err(), HasSubstr("refused a connection from user " + nobodyUid));
    }
  }
  // Placed last so that the checks for the server's own user have already run. A failure recorded
  // by them still fails the test, even though it is also marked as skipped.
  if (!canSwitch) GTEST_SKIP() << "another user needs root, setpriv and a user 'nobody'; only the own user was tried";
}

// ------------------------------------------------------------------ deadlines

// --timeout bounds the whole command; the bound checked is far below what the waits it replaced
// took (a fixed one-second close, a five-second connect and a two-second probe).
TEST(QorrpcTimeoutTest, TimeoutBoundsConnectCallAndClose) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // ADDRESS is filled in
    const char* message;
  };
  // Three kinds of silence: a peer that connects and says nothing, a TCP connect that stalls and a
  // local socket without room in its queue. They outlive the loop, since several cases share them.
  SilentListener silent(false);
  SilentListener stalled(true);
  ScratchDir dir;
  const std::string socketPath = dir.Path() + "/full.sock";
  FullLocalSocket full(socketPath);
  const Case cases[] = {
      {"silent peer, call", {"call", silent.Address(), "add", "1", "2", "--timeout", "200ms"},
       "timed out: no reply to 'add' within 200 ms"},
      {"silent peer, notify", {"notify", silent.Address(), "note", "x", "--timeout", "200ms"},
       "timed out closing the connection"},
      {"silent peer, stream", {"stream", silent.Address(), "countdown", "1", "1", "--timeout", "200ms"},
       "timed out after 200 ms"},
      {"stalled connect", {"call", stalled.Address(), "add", "1", "2", "--timeout", "200ms"},
       "timed out connecting to"},
      {"stalled connect, own limit", {"call", stalled.Address(), "add", "1", "2", "--connect-timeout", "200ms"},
       "timed out connecting to"},
      {"local socket never accepting", {"call", "unix:" + socketPath, "add", "--timeout", "200ms"},
       "timed out connecting to"},
      {"stalled connect, listen", {"listen", stalled.Address(), "--count", "1", "--timeout", "200ms"},
       "timed out connecting to"},
      {"stalled connect, bench", {"bench", stalled.Address(), "--timeout", "200ms"}, "timed out connecting to"},
  };
  // A close given up at the deadline ends the process with transport threads still running;
  // ThreadSanitizer would wait a second at such an exit.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // Appends to the caller's options instead of replacing them: "halt_on_error=1" becomes
  // "halt_on_error=1:atexit_sleep_ms=0", and an unset or empty variable gives just
  // "atexit_sleep_ms=0" with no leading colon.
  const std::map<std::string, std::string> env{
      {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + (tsan && *tsan ? ":" : "") + "atexit_sleep_ms=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProcess(args, env);
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The limit given is 200 ms. 1000 leaves room for starting a process on a busy machine, yet is
    // too short for the fixed waits named above.
    EXPECT_LT(r.took.count(), 1000) << "took " << r.took.count() << " ms";
  }
}

TEST_F(QorrpcServerTest, ATimeoutLeavesAnAnsweredCallAlone) {
  // Both limits are far above what the call needs, so they must change neither its result nor its
  // status.
  const RunResult r = Call({"call", "add", "1", "2", "--timeout", "5s", "--connect-timeout", "2s"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("3\n", r.out);
  const RunResult n = Call({"notify", "note", "bounded", "--timeout", "5s"});
  EXPECT_EQ(0, n.status) << n.err;
  std::string rest;
  EXPECT_TRUE(mServer.Proc().WaitForLine("note: bounded", rest, Ms(10000)));
}

// ------------------------------------------------------------------ output for scripts

TEST_F(QorrpcServerTest, JSONOutputCarriesResultsErrorsAndFailures) {
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* out;
  };
  // Each row fixes the whole of standard output: one object a line, with "result", "error" or
  // "sent" telling what it is. A server's error goes to standard output here, whereas without
  // --json that stays empty.
  const Case cases[] = {
      {{"call", "add", "2", "3", "--json"}, 0, "{\"result\":5}\n"},
      {{"call", "echo", "{\"a\":[1]}", "--json"}, 0, "{\"result\":{\"a\":[1]}}\n"},
      {{"call", "fail", "7", "boom", "--json"}, 1, "{\"error\":{\"code\":7,\"message\":\"boom\"}}\n"},
      {{"call", "fail", "-3", "caf\xc3\xa9 \"q\"", "--json"}, 1,
       "{\"error\":{\"code\":-3,\"message\":\"caf\xc3\xa9 \\\"q\\\"\"}}\n"},
      {{"notify", "note", "x", "--json"}, 0, "{\"sent\":true}\n"},
      {{"stream", "countdown", "2", "0", "--json"}, 0, "{\"result\":2}\n{\"result\":1}\n{\"result\":0}\n"},
      {{"stream", "countdown", "-1", "0", "--json"}, 1,
       "{\"error\":{\"code\":1,\"message\":\"n must be from 0 to 1000000 and ms from 0 to 60000\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    std::vector<std::string> words = c.words;
    // A stream does not know which response is the last, so the successful one needs --count 3 to
    // end after 2, 1, 0. The failing one is ended by its error and is run without it.
    if (words[0] == "stream" && c.status == 0) {
      words.push_back("--count");
      words.push_back("3");
    }
    const RunResult r = Call(words);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  // The library's own errors keep the request they answer apart from the message.
  const RunResult unknown = Call({"call", "nosuch", "1", "--json"});
  EXPECT_EQ(1, unknown.status);
  const json::JSONValue error = Member(Parse(unknown.out), "error");
  EXPECT_EQ(-10002, IntOf(Member(error, "code")));
  EXPECT_EQ("Unknown request", StrOf(Member(error, "message")));
  EXPECT_THAT(StrOf(Member(error, "originalRequest")), HasSubstr("\"method\":\"nosuch\",\"params\":[1]}"));
}

TEST(QorrpcJSONTest, FailuresOfTheToolAreJSONToo) {
  const std::string refused = "127.0.0.1:" + std::to_string(UnusedPort());
  // The failure object repeats the exit status, so a script that keeps only the output can still
  // tell a refused connection (3) from a timeout (4) or bad usage (2).
  for (const char* command : {"call", "notify", "stream"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunProcess(Cmd({command, refused, "add", "--json"}));
    EXPECT_EQ(3, r.status);
    const json::JSONValue failure = Member(Parse(r.out), "failure");
    EXPECT_EQ(3, IntOf(Member(failure, "status")));
    EXPECT_THAT(StrOf(Member(failure, "message")), HasSubstr("Connection refused"));
  }
  SilentListener silent(false);
  const RunResult late = RunProcess(Cmd({"call", silent.Address(), "add", "--json", "--timeout", "200ms"}));
  EXPECT_EQ(4, late.status);
  EXPECT_EQ(4, IntOf(Member(Member(Parse(late.out), "failure"), "status")));

  // Usage errors too, also those found before a command has read its options: one object, and
  // nothing else, on standard output.
  struct Usage {
    std::vector<std::string> words;
    const char* message;
  };
  const Usage usage[] = {
      {{"call", "127.0.0.1:1", "add", "--frobnicate", "--json"}, "unknown option '--frobnicate'"},
      {{"call", "--json"}, "call needs an ADDRESS"},
      {{"call", "http://127.0.0.1:1", "add", "--json"}, "unknown scheme 'http://'"},
      {{"frobnicate", "--json"}, "unknown command 'frobnicate'"},
      {{"bench", "127.0.0.1:1", "--requests", "0", "--json"}, "bad --requests '0'"},
      {{"log", "--json"}, "log needs at least one FILE"},
      {{"methods", "--json", "127.0.0.1:1", "--timeout", "soon"}, "bad --timeout 'soon'"},
      {{"raw", "127.0.0.1:1", "--wait", "later", "--json"}, "bad --wait 'later'"},
  };
  // --json is honoured even when the command line is wrong in another place or the command is
  // unknown. In several rows it stands after the faulty word, so it has to be found although
  // reading the arguments has already failed.
  for (const Usage& u : usage) {
    SCOPED_TRACE(u.message);
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), u.words.begin(), u.words.end());
    const RunResult r = RunProcess(args);
    EXPECT_EQ(2, r.status);
    // Fatal, because Parse below is given the whole output and expects it to be that single
    // object.
    ASSERT_EQ(1u, Split(r.out).size()) << r.out;
    const json::JSONValue failure = Member(Parse(r.out), "failure");
    EXPECT_EQ(2, IntOf(Member(failure, "status")));
    EXPECT_THAT(StrOf(Member(failure, "message")), HasSubstr(u.message));
  }
  // After "--" the word --json is data. The command still fails, as there is no METHOD, but in the
  // plain form, which leaves standard output empty.
  const RunResult plain = RunProcess(Cmd({"call", "--", "--json"}));  // an argument, not the option
  EXPECT_EQ("", plain.out);
}

TEST_F(QorrpcServerTest, ParamsComeFromStandardInputOrAFile) {
  // "@-" stands for standard input, as "@FILE" does for a file. RunWithInput writes the text and
  // closes the pipe, and the close is what tells the tool that the array is complete. The line
  // break inside the input shows that it is read as a whole and not line by line.
  const std::vector<std::string> fromStdin = {kQorrpc, "call", mServer.Address(), "add", "--params", "@-"};
  const RunResult piped = RunWithInput(fromStdin, "[40,\n 2]\n");
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ("42\n", piped.out);

  ScratchDir dir;
  const std::string file = dir.Path() + "/params.json";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the tool opens it.
  std::ofstream(file) << "[{\"big\":\"" << std::string(100000, 'x') << "\"}]";
  const RunResult fromFile = Call({"call", "echo", "--params", "@" + file});
  EXPECT_EQ(0, fromFile.status) << fromFile.err;
  // echo returns its one parameter, so the array's brackets are gone and 11 characters surround
  // the x's: {"big":""} and a newline, 100011 in total. That is more than a pipe holds by default
  // on Linux; the child is not blocked, because Process::Wait reads while it runs.
  EXPECT_EQ(100000u + std::string("{\"big\":\"\"}\n").size(), fromFile.out.size());

  struct Case {
    std::string input;
    const char* message;
  };
  // Three inputs the tool must refuse before it connects: valid JSON of the wrong kind, JSON that
  // is cut off, and nothing at all. The message names standard input as the source, not a file.
  for (const Case& c : {Case{"{\"a\":1}", "--params @- (standard input) must be a JSON array"},
                        Case{"[1,", "bad JSON in --params @- (standard input)"}, Case{"", "bad JSON in --params @-"}}) {
    SCOPED_TRACE(c.message);
    const RunResult r = RunWithInput(fromStdin, c.input);
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST_F(QorrpcServerTest, AddressesTakeTheirURLForms) {
  // A plain call first, so that a server which does not work stops the test here instead of
  // looking like a problem with the address forms.
  const RunResult r = Call({"call", "add", "1", "1"});
  ASSERT_EQ(0, r.status);
  const RunResult tcp = RunProcess(Cmd({"call", "tcp://" + mServer.Address(), "add", "20", "22"}));
  EXPECT_EQ(0, tcp.status) << tcp.err;
  EXPECT_EQ("42\n", tcp.out);
  const RunResult slash = RunProcess(Cmd({"call", "tcp://" + mServer.Address() + "/", "add", "1", "2"}));
  EXPECT_EQ(0, slash.status) << slash.err;
}

// ------------------------------------------------------------------ pushes and raw frames

TEST(QorrpcListenTest, EveryPushIsShownUnlessFiltered) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> lines;
    const char* warning;  // on stderr, once; "" for none
  };
  // A filter is a method name, optionally with a parameter count: custom/1 lets through "custom
  // [4]" but not the push with three parameters. The warning cases contain a name that matches
  // nothing but lies close to one that does arrive, differing in a letter or only in case.
  const Case cases[] = {
      {{}, {"custom [1,\"two\",null]", "other []", "custom [4]"}, ""},
      {{"other"}, {"other []"}, ""},
      {{"custom/1", "other/0"}, {"other []", "custom [4]"}, ""},
      {{"custom/3"}, {"custom [1,\"two\",null]"}, ""},
      {{"custm", "other"}, {"other []"},
       "qorrpc: warning: no push matches the filter 'custm', but pushes of 'custom' arrive (a typo?)\n"},
      {{"Custom/3", "other"}, {"other []"},
       "qorrpc: warning: no push matches the filter 'Custom/3', but pushes of 'custom' arrive (a typo?)\n"},
      {{"custom/1", "custm"}, {"custom [4]"}, ""},  // another filter names the method: no typo
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.empty() ? std::string("no filter") : c.filters[0]);
    ScriptedServer server;
    // --count is the number of lines the case expects, so the command ends by itself with status 0
    // as soon as they have been shown. One line too few makes it run into the 10 s timeout
    // instead.
    std::vector<std::string> args = Cmd({"listen", server.Address(), "--timeout", "10s", "--count",
                                         std::to_string(c.lines.size())});
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    Process listen(args);
    ASSERT_TRUE(server.Accept(Ms(10000)));
    // The first push may come before the client is ready for it: it is not lost.
    ASSERT_TRUE(server.Send(R"({"method":"custom","params":[1,"two",null],"push":true})"));
    // The same four frames are sent in every case, and only the filters decide what is printed. In
    // the warning cases the stray "custom" comes before the "other" that ends the command, so it
    // has been seen by the time the command exits.
    ASSERT_TRUE(server.Send(R"({"method":"other","params":[],"push":true})"));
    ASSERT_TRUE(server.Send(R"({"id":3,"result":1})"));  // not a push: never shown
    ASSERT_TRUE(server.Send(R"({"method":"custom","params":[4],"push":true})"));
    EXPECT_EQ(0, listen.Wait(Ms(15000))) << listen.Err();
    std::string expected;
    for (const auto& l : c.lines) expected += l + "\n";
    EXPECT_EQ(expected, listen.Out());
    // With a warning expected, standard error has to equal it exactly, which also shows that it is
    // given once although two "custom" pushes arrive.
    if (*c.warning) {
      EXPECT_EQ(c.warning, listen.Err());
    } else {
      EXPECT_THAT(listen.Err(), Not(HasSubstr("warning")));
    }
  }
}

TEST_F(QorrpcServerTest, RawSendsLinesAsFramesAndPrintsEachMessage) {
  const RunResult r =
      RunWithInput(Cmd({"raw", mServer.Address(), "--nul", "--wait", "300ms"}),
                   "{\"id\":1,\"method\":\"add\",\"params\":[1,2]}\n{\"id\":2,\"method\":\"echo\",\"params\":[\"a\\nb\"]}\n"
                   "{\"id\":3,\"method\":\"nosuch\",\"params\":[]}");  // the last line has no newline
  EXPECT_EQ(0, r.status) << r.err;
  const auto lines = Split(r.out);
  // The replies are looked up by content and not by position: ticks arrive between them, and the
  // order of the replies is not what is being tested. Only the welcome has a fixed place, as the
  // first line.
  auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_THAT(lines.at(0), StartsWith("{\"method\":\"welcome\",\"params\":[{\"server\":\"demo-server\""));
  EXPECT_TRUE(has("{\"id\":1,\"result\":3}\\x00")) << r.out;
  EXPECT_TRUE(has("{\"id\":2,\"result\":\"a\\nb\"}\\x00")) << r.out;
  // This reply quotes the whole request, so only its beginning and its id at the end are checked.
  // The id shows that the last line was sent although no newline follows it.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("{\"error\":{\"code\":-10002,", 0) == 0 && l.find("\"id\":3}\\x00") != std::string::npos;
  })) << r.out;

  // Without --nul the frame is the line alone: what the server makes of it is shown as it comes.
  const RunResult bare = RunWithInput(Cmd({"raw", mServer.Address(), "--wait", "300ms"}),
                                      "{\"id\":9,\"method\":\"add\",\"params\":[2,2]}\n");
  EXPECT_EQ(0, bare.status) << bare.err;
  EXPECT_THAT(bare.out, HasSubstr("{\"id\":9,\"result\":4}\\x00\n"));
}

TEST(QorrpcRawTest, JSONPrintsEachMessageAsOneLineWithoutItsNul) {
  ScriptedServer server;
  // Standard input is an open pipe that nothing is written to, so raw does not see the end of its
  // input and stays until the peer closes.
  Process raw(Cmd({"raw", server.Address(), "--json", "--wait", "10s"}), {}, true);
  ASSERT_TRUE(server.Accept(Ms(10000)));
  // The message contains a real line break between two members and an escaped one inside a string.
  // The first has to disappear, as the output is one line for each message; the second is part of
  // the data and has to survive.
  ASSERT_TRUE(server.Send("{\"push\": true,\n \"method\":\"tick\",\"params\":[\"a\\nb\"]}"));
  ASSERT_TRUE(server.Send("{not json"));
  std::string rest;
  // Waiting for the line about the bad message before closing makes sure that both messages have
  // been printed, so the close can only add the third line.
  ASSERT_TRUE(raw.WaitForLine("{\"error\":\"JSON parse error at byte 1: ", rest, Ms(10000))) << raw.Out() << raw.Err();
  server.CloseClient();
  EXPECT_EQ(3, raw.Wait(Ms(10000)));
  const auto lines = Split(raw.Out());
  ASSERT_EQ(3u, lines.size()) << raw.Out();
  EXPECT_EQ("{\"method\":\"tick\",\"params\":[\"a\\nb\"],\"push\":true}", lines[0]);
  // Text that is no JSON is still shown, quoted in "invalid" beside the error, so a line-by-line
  // reader does not lose it.
  EXPECT_THAT(lines[1], HasSubstr("\"invalid\":\"{not json\"}"));
  EXPECT_THAT(lines[2], StartsWith("{\"failure\":{\"message\":\"the peer closed the connection"));
}

TEST(QorrpcRawTest, APeerThatClosesEndsRaw) {
  ScriptedServer server;
  Process raw(Cmd({"raw", server.Address(), "--wait", "10s"}), {}, true);
  ASSERT_TRUE(server.Accept(Ms(10000)));
  ASSERT_TRUE(server.Send("{\"greeting\":1}"));
  std::string rest;
  // Waited for before the close, so the test does not depend on how data and the end of the stream
  // are handled when they arrive together.
  ASSERT_TRUE(raw.WaitForLine("{\"greeting\":1}\\x00", rest, Ms(10000))) << raw.Err();
  server.CloseClient();
  EXPECT_EQ(3, raw.Wait(Ms(10000)));
  EXPECT_THAT(raw.Err(), HasSubstr("the peer closed the connection"));
}

// ------------------------------------------------------------------ message size

// The sender knows its limit and says so at once, naming the size and the setting; a server that
// closes a connection for a frame above its own limit says why on stderr without being asked.
TEST(QorrpcSizeTest, AMessageAboveTheLimitIsRefusedAndItsCloseExplained) {
  // The same setting is given to the server and, in the first part, to the clients. 5000
  // characters exceed its 4096 whatever is put around them.
  const std::map<std::string, std::string> small{{"QorTransportMaxMessageBytes", "4096"}};
  DemoServer server({}, small);
  const std::string big(5000, 'x');
  const std::string reason = " bytes exceeds QorTransportMaxMessageBytes (4096)";
  struct Row {
    const char* command;
    const char* what;
  };
  for (const Row& row : {Row{"call", "the request to "}, Row{"notify", "the notification to "},
                         Row{"stream", "the request to "}}) {
    SCOPED_TRACE(row.command);
    const RunResult r = RunProcess(Cmd({row.command, server.Address(), "echo", big, "--json"}), small);
    // 2 and not 3: the client refuses on its own side, before anything is sent, so this counts as
    // a usage error and not as a lost connection.
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("qorrpc: cannot send " + std::string(row.what) + server.Address() + ": a message of "));
    EXPECT_THAT(r.err, HasSubstr(reason));
    EXPECT_THAT(r.out, StartsWith("{\"failure\":"));
    EXPECT_LT(r.took, Ms(10000));
  }
  // raw sends the line as it is: without --nul neither a NUL nor the newline is added, so the size
  // reported is exactly 5000.
  const RunResult raw = RunWithInput(Cmd({"raw", server.Address()}), big + "\n", Ms(20000), small);
  EXPECT_EQ(2, raw.status) << raw.err;
  EXPECT_THAT(raw.err, HasSubstr("cannot send line 1: a message of 5000" + reason));

  // Sent by a client with the default limit, the same request reaches the server, which closes
  // (the request: {"id":2,"method":"echo","params":["x..."]} and its NUL).
  const RunResult lost = RunProcess(Cmd({"call", server.Address(), "echo", big}));
  EXPECT_EQ(3, lost.status) << lost.err;
  EXPECT_EQ(143, server.Stop());
  // The 39 extra bytes are {"id":2,"method":"echo","params":[" (35 characters), the closing "]}
  // (3) and the NUL (1), so the frame is 5039 bytes. The count depends on the id being a single
  // digit.
  EXPECT_THAT(server.Proc().Err(), HasSubstr("[qortransport:0] frame of " + std::to_string(big.size() + 39) +
                                             " bytes exceeds the limit of 4096 (QorTransportMaxMessageBytes) on tcp "
                                             "127.0.0.1:"));
}

// ------------------------------------------------------------------ bench modes

TEST_F(QorrpcServerTest, BenchCountsErrorsApartFromLatency) {
  // The handler fails each request with code 7. Error replies count as completed but give no
  // latency sample, so samples is 0 and the histogram adds up to 0; quick failures would otherwise
  // improve the figures.
  const RunResult failing = Call({"bench", "--requests", "20", "--method", "fail", "--params", "[7,\"x\"]", "--json"});
  EXPECT_EQ(1, failing.status);
  const json::JSONValue report = Parse(failing.out);
  EXPECT_EQ(20, IntOf(Member(report, "errors")));
  EXPECT_EQ(0, IntOf(Member(report, "succeeded")));
  // The codes are the keys of a JSON object and therefore strings, which is why "7" is looked up
  // and not a number.
  EXPECT_EQ(20, IntOf(Member(Member(report, "errorCodes"), "7")));
  EXPECT_EQ(0, IntOf(Member(Member(report, "latencyMs"), "samples")));
  long long counted = 0;
  for (const auto& bucket : std::any_cast<const json::grammar::array&>(*Member(report, "histogram"))) {
    counted += IntOf(Member(bucket, "count"));
  }
  EXPECT_EQ(0, counted);

  const RunResult text = Call({"bench", "--requests", "10", "--method", "nosuch"});
  EXPECT_EQ(1, text.status);
  EXPECT_THAT(text.out, HasSubstr("error codes -10002 x10"));
  // With no successful request there is nothing to measure, so the text report leaves the latency
  // part out altogether.
  EXPECT_EQ(std::string::npos, text.out.find("latency")) << text.out;
}

TEST_F(QorrpcServerTest, BenchRunsForADurationOrAtARate) {
  const RunResult timed = Call({"bench", "--duration", "300ms", "--json"});
  ASSERT_EQ(0, timed.status) << timed.err;
  const json::JSONValue t = Parse(timed.out);
  EXPECT_EQ("closed-loop", StrOf(Member(t, "mode")));
  EXPECT_GT(IntOf(Member(t, "completed")), 0);
  // When the time is up, no new requests are started but those under way are still awaited. That
  // makes sent and completed equal.
  EXPECT_EQ(IntOf(Member(t, "sent")), IntOf(Member(t, "completed")));
  EXPECT_GE(NumberOf(Member(t, "elapsedSeconds")), 0.3);

  // 200 per second for half a second: about 100 requests, each timed from its due moment.
  const RunResult paced = Call({"bench", "--rate", "200", "--duration", "500ms", "--json"});
  ASSERT_EQ(0, paced.status) << paced.err;
  const json::JSONValue p = Parse(paced.out);
  EXPECT_EQ("rate", StrOf(Member(p, "mode")));
  // 200 a second for 0.5 s is exactly 100 requests: the number follows from the schedule, not from
  // how fast the server answers. The rate actually held depends on the machine, so it is allowed
  // 25 to either side, from 175 to 225.
  EXPECT_EQ(100, IntOf(Member(p, "sent")));
  EXPECT_EQ(IntOf(Member(p, "sent")), IntOf(Member(p, "succeeded")));
  EXPECT_EQ(200, IntOf(Member(Member(p, "rate"), "target")));
  EXPECT_NEAR(200.0, NumberOf(Member(Member(p, "rate"), "held")), 25.0);

  // With --requests the count ends the run instead of the clock. At 1000 a second the 50 requests
  // are scheduled over about 50 ms.
  const RunResult counted = Call({"bench", "--rate", "1000", "--requests", "50"});
  EXPECT_EQ(0, counted.status) << counted.err;
  EXPECT_THAT(counted.out, HasSubstr("50 of 50 answered"));
  EXPECT_THAT(counted.out, HasSubstr("requests/s held of 1000 asked"));
}

TEST_F(QorrpcServerTest, BenchWarmsUpBoundsEachRequestAndWritesCsv) {
  const RunResult warm = Call({"bench", "--requests", "300", "--warmup", "100", "--format", "json"});
  ASSERT_EQ(0, warm.status) << warm.err;
  const json::JSONValue report = Parse(warm.out);
  EXPECT_EQ(300, IntOf(Member(report, "sent")));  // the warm-up is not among them
  EXPECT_EQ(100, IntOf(Member(report, "warmup")));
  const json::JSONValue latency = Member(report, "latencyMs");
  // Walks the percentiles in rising order and checks that each is at least as large as the one
  // before. p95 and p99.9 are covered here in addition to those of the basic test.
  double previous = 0;
  for (const char* key : {"p50", "p90", "p95", "p99", "p99.9", "max"}) {
    SCOPED_TRACE(key);
    const double v = NumberOf(Member(latency, key));
    EXPECT_LE(previous, v);
    previous = v;
  }

  // Requests the server holds longer than --request-timeout fail with -10005, counted as errors.
  const RunResult bounded = Call({"bench", "--method", "sleep", "--params", "[2000]", "--requests", "3",
                                  "--in-flight", "3", "--request-timeout", "100ms", "--json"});
  EXPECT_EQ(1, bounded.status) << bounded.err;
  EXPECT_EQ(3, IntOf(Member(Member(Parse(bounded.out), "errorCodes"), "-10005")));
  EXPECT_LT(bounded.took, Ms(1900));

  const RunResult csv = Call({"bench", "--requests", "50", "--format", "csv"});
  ASSERT_EQ(0, csv.status) << csv.err;
  const auto lines = Split(csv.out);
  ASSERT_EQ(2u, lines.size()) << csv.out;
  EXPECT_THAT(lines[0], StartsWith("method,mode,requests,sent,completed,succeeded,errors,"));
  EXPECT_THAT(lines[0], HasSubstr(",p95_ms,p99_ms,p99_9_ms,max_ms,"));
  // Equal numbers of commas mean that the header and the row have the same number of columns, so a
  // column added to one and forgotten in the other is caught.
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), std::count(lines[1].begin(), lines[1].end(), ','));
  // The first columns follow the header checked above: method add, mode closed-loop, then 50
  // requests, 50 sent, 50 completed, 50 succeeded and 0 errors.
  EXPECT_THAT(lines[1], StartsWith("add,closed-loop,50,50,50,50,0,1,16,0,"));
  const RunResult both = Call({"bench", "--format", "csv", "--json"});
  EXPECT_EQ(2, both.status);
  EXPECT_THAT(both.err, HasSubstr("--json is --format json: give one of them"));
}

TEST(QorrpcBenchTest, BenchStopsWhenItsConnectionIsLost) {
  DemoServer server({"--tick-ms", "0"});
  Process bench(Cmd({"bench", server.Address(), "--duration", "60s", "--json"}));
  ::usleep(300000);
  // The 300 ms before this let the bench connect and get answers, so there are figures to report.
  // The run would last 60 s by itself, so ending within 10 s means that the loss was noticed.
  server.Proc().Signal(SIGKILL);
  EXPECT_EQ(3, bench.Wait(Ms(10000)));
  EXPECT_THAT(bench.Err(), HasSubstr("was lost"));
  // The figures up to the loss, then the failure, one JSON object a line.
  const auto lines = Split(bench.Out());
  // Fatal, since both lines are indexed below. The report and the failure are separate objects, so
  // a reader that takes one line at a time gets the figures even though the run failed.
  ASSERT_EQ(2u, lines.size()) << bench.Out();
  const json::JSONValue report = Parse(lines[0]);
  EXPECT_TRUE(std::any_cast<bool>(*Member(report, "connectionLost")));
  EXPECT_EQ(0, IntOf(Member(report, "errors")));  // the loss fails no request as a server error
  EXPECT_EQ(3, IntOf(Member(Member(Parse(lines[1]), "failure"), "status")));
}

// ------------------------------------------------------------------ the demo server's sessions

TEST(QorrpcServeTest, ClosedSessionsAreForgottenWithoutTicks) {
  // No ticks at all, so the server cannot rely on a failed tick to find out that a session has
  // gone. It has to forget sessions when they close.
  DemoServer server({"--tick-ms", "0"});
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(0, RunProcess(Cmd({"notify", server.Address(), "note", "x"})).status);
  }
  // The server sees each close a moment after the client has gone: look a few times.
  std::string last;
  // Up to 100 looks with 20 ms between them. Each look opens a session of its own, which is why
  // the target is 1 and not 0. last keeps the final answer so that a failure shows how many
  // sessions were left.
  for (int i = 0; i < 100; ++i) {
    last = RunProcess(Cmd({"call", server.Address(), "stats"})).out;
    if (last == "{\"sessions\":1}\n") break;  // the asking session itself
    ::usleep(20000);
  }
  EXPECT_EQ("{\"sessions\":1}\n", last);
  EXPECT_EQ(143, server.Stop());
}

// ------------------------------------------------------------------ traffic log

using qortest::ReadFile;

TEST(QorrpcLogTest, ReadsTheTrafficLogTheServerWrote) {
  ScratchDir dir;
  // No drain: the sleep still waiting at SIGTERM is answered at once.
  DemoServer server({"--tick-ms", "0", "--drain-timeout", "0"},
                    {{"QorMarshalRPCLogging", "true"}, {"TMPDIR", dir.Path()}});
  // The commands below run in a fixed order and number, because the totals checked further down
  // count them: three plain calls, one stream, one notification and, last, the sleep.
  const std::string& addr = server.Address();
  EXPECT_EQ("5\n", RunProcess(Cmd({"call", addr, "add", "2", "3"})).out);
  EXPECT_EQ(1, RunProcess(Cmd({"call", addr, "nosuch"})).status);
  EXPECT_EQ("2\n1\n0\n", RunProcess(Cmd({"stream", addr, "countdown", "2", "10", "--count", "3"})).out);
  EXPECT_EQ(0, RunProcess(Cmd({"notify", addr, "note", "logged"})).status);
  // A client with the log on writes its own file: what it sent, and what it received.
  const std::map<std::string, std::string> logging{{"QorMarshalRPCLogging", "true"}, {"TMPDIR", dir.Path()}};
  EXPECT_EQ("15\n", RunProcess(Cmd({"call", addr, "add", "7", "8"}), logging).out);
  std::string rest;
  // Makes sure that the notification has been handled before the server is stopped. Its client
  // exits without a reply to wait for.
  ASSERT_TRUE(server.Proc().WaitForLine("note: ", rest, Ms(10000)));

  // A request still waiting when the server stops is answered, not dropped.
  const std::string file = dir.Path() + "/brisel.rpc.qorrpc.demo-server.log";
  Process sleeper(Cmd({"call", addr, "sleep", "60000"}));
  // Polls the log for up to about 10 s until the sleep shows up in it. A signal sent before the
  // request had reached the server would test nothing. The assertion after the loop tells a slow
  // start from a finished wait.
  for (int i = 0; i < 1000 && ReadFile(file).find("\"method\":\"sleep\"") == std::string::npos; ++i) ::usleep(10000);
  ASSERT_NE(std::string::npos, ReadFile(file).find("\"method\":\"sleep\""));
  EXPECT_EQ(143, server.Stop());
  // The client ends with 1, a reply with an error, and not with 3, a lost connection. The server
  // therefore has to send the answer before it closes the session.
  EXPECT_EQ(1, sleeper.Wait(Ms(15000)));
  EXPECT_THAT(sleeper.Err(), HasSubstr("error 2: server is shutting down"));

  using namespace std::string_literals;
  // Received messages keep their NUL in the log.
  EXPECT_NE(std::string::npos, ReadFile(file).find("\"params\":[2,3]}\0\n\n"s));

  const RunResult log = RunProcess(Cmd({"log", file}));
  ASSERT_EQ(0, log.status) << log.err;
  EXPECT_THAT(log.out, HasSubstr("server-start"));
  EXPECT_THAT(log.out, HasSubstr("server-sess-start"));
  EXPECT_THAT(log.out, HasSubstr("add [2,3] -> 5  ("));
  EXPECT_THAT(log.out, HasSubstr("nosuch [] -> error -10002: Unknown request"));
  EXPECT_THAT(log.out, HasSubstr("countdown [2,10] -> 3 responses: 2, 1, 0"));
  EXPECT_THAT(log.out, HasSubstr("notify"));
  EXPECT_THAT(log.out, HasSubstr("note [\"logged\"]"));
  EXPECT_THAT(log.out, HasSubstr("push"));
  EXPECT_THAT(log.out, HasSubstr("welcome"));
  EXPECT_THAT(log.out, HasSubstr("sleep [60000] -> error 2: server is shutting down"));
  EXPECT_THAT(log.out, HasSubstr("server-stop"));
  // One session for each client process: add 2 3, nosuch, countdown, note, add 7 8 and sleep make
  // 6.
  EXPECT_THAT(log.out, HasSubstr("sessions=6"));
  // The four requests are the two adds, nosuch and sleep. Two of them failed, nosuch with -10002
  // and sleep with error 2. The stream and the notification are counted apart from them.
  EXPECT_THAT(log.out, HasSubstr("4 request(s): 2 error(s), 0 without response; 1 stream(s), 1 notification(s)"));

  const RunResult add = RunProcess(Cmd({"log", file, "--method", "add", "--json"}));
  ASSERT_EQ(0, add.status) << add.err;
  const auto lines = Split(add.out);
  // Both adds, 2 + 3 and 7 + 8, are in the server's log, one line each. The first line is the
  // earlier one, hence the result 5 below.
  ASSERT_EQ(2u, lines.size()) << add.out;
  const json::JSONValue entry = Parse(lines[0]);
  EXPECT_EQ("add", StrOf(Member(entry, "method")));
  EXPECT_EQ("request", StrOf(Member(entry, "kind")));
  EXPECT_EQ("server", StrOf(Member(entry, "role")));
  EXPECT_EQ(5, IntOf(Member(entry, "result")));
  EXPECT_GE(IntOf(Member(entry, "latencyMs")), 0);

  const std::string clientFile = dir.Path() + "/brisel.rpc.qorrpc.qorrpc-client.log";
  // Both files are given, but the endpoint filter leaves only what the client wrote. Each line
  // therefore has to have the role "client", and the one request in it is the add with result 15.
  const RunResult client = RunProcess(Cmd({"log", clientFile, file, "--endpoint", "qorrpc-client", "--json"}));
  ASSERT_EQ(0, client.status) << client.err;
  bool sawRequest = false;
  for (const std::string& line : Split(client.out)) {
    const json::JSONValue e = Parse(line);
    EXPECT_EQ("client", StrOf(Member(e, "role")));
    if (StrOf(Member(e, "kind")) == "request") {
      sawRequest = true;
      EXPECT_EQ(15, IntOf(Member(e, "result")));
    }
  }
  EXPECT_TRUE(sawRequest) << client.out;

  const RunResult errors = RunProcess(Cmd({"log", file, "--errors"}));
  EXPECT_EQ(0, errors.status);
  EXPECT_THAT(errors.out, HasSubstr("nosuch"));
  EXPECT_THAT(errors.out, HasSubstr("sleep"));
  EXPECT_EQ(std::string::npos, errors.out.find("add [2,3]"));

  // A filter that matches nothing is not a failure: the log was read, so the status is 0. A file
  // that cannot be opened gives 2.
  const RunResult other = RunProcess(Cmd({"log", file, "--endpoint", "someone-else"}));
  EXPECT_EQ(0, other.status);
  EXPECT_EQ("no entries match\n", other.out);

  const RunResult missing = RunProcess(Cmd({"log", dir.Path() + "/nothing.log"}));
  EXPECT_EQ(2, missing.status);
  EXPECT_THAT(missing.err, HasSubstr("cannot open"));
}

TEST(QorrpcLogTest, PairsEntriesOfAHandWrittenLog) {
  ScratchDir dir;
  const std::string file = dir.Path() + "/brisel.rpc.app.peer.log";
  std::string text = "stray line\n";
  // Appends one entry in the log's layout: a header line with a thread mark, date and time, then
  // the body if there is one, then a blank line. The date follows from the first digit of the
  // time: "23:59..." is given 02/29 and "00:00..." 03/01.
  auto entry = [&text](const std::string& time, const std::string& header, const std::string& body) {
    // A leap day, then midnight: the timeline keeps the order across the change of date.
    text += "[77:1f] " + std::string(time[0] == '2' ? "02/29/2024 " : "03/01/2024 ") + time + " " + header + "\n";
    if (!body.empty()) text += body + "\n";
    text += "\n";
  };
  using namespace std::string_literals;
  entry("23:59:59.990", "client-sess-start: 1a sessid=4, spec=\"tcp a -> b\"", "");
  // msgid ties the lines of one exchange together. This request is answered by the next entry,
  // which lies past midnight: from 23:59:59.995 to 00:00:00.005 is 10 ms, the figure expected
  // below. A difference taken from the times of day alone would be negative.
  entry("23:59:59.995", "request: 1a sessid=4 msgid=7", R"({"id":7,"method":"add","params":[1,2]})");
  // A foreign peer's reply spread over several lines, received (NUL), after midnight.
  entry("00:00:00.005", "response: 1a sessid=4 msgid=7", "{\n  \"id\": 7,\n\n  \"result\": 3\n}\0"s);
  // An extended request with two responses: asked at .010, answered at .020 and .030, which gives
  // "first 10 ms, last 20 ms". The second response is an error and still belongs to the same list.
  entry("00:00:00.010", "request: 1a sessid=4 msgid=8", R"({"method":"watch","params":[],"xid":8})");
  entry("00:00:00.020", "response: 1a sessid=4 msgid=8", "{\"result\":\"a\",\"xid\":8}\0"s);
  entry("00:00:00.030", "response: 1a sessid=4 msgid=8", "{\"error\":{\"code\":5,\"message\":\"m\"},\"xid\":8}\0"s);
  // Nothing in the file asks with msgid 9, so this response has to be reported as unmatched and
  // not attached to another request.
  entry("00:00:00.040", "response: 1a sessid=4 msgid=9", "{\"id\":9,\"result\":0}\0"s);
  entry("00:00:00.050", "notification: 1a sessid=4 msgid=0", "{\"method\":\"tick\",\"params\":[1],\"push\":true}\0"s);
  entry("00:00:00.060", "request: 1a sessid=4 msgid=10", "this is not json");
  // Binary mode and a std::string keep the NULs and line breaks as they are. The temporary stream
  // is closed at the end of the statement, before the tool reads the file.
  std::ofstream(file, std::ios::binary) << text;

  const RunResult r = RunProcess(Cmd({"log", file}));
  ASSERT_EQ(0, r.status) << r.err;
  // The one skipped line is "stray line" at the very top. The reply spread over several lines,
  // with a blank one inside, must not add to the count.
  EXPECT_THAT(r.err, HasSubstr("skipped 1 line(s)"));
  EXPECT_THAT(r.out, HasSubstr("--- 02/29/2024 ---"));
  EXPECT_THAT(r.out, HasSubstr("--- 03/01/2024 ---"));
  EXPECT_THAT(r.out, HasSubstr("app.peer  s4  request"));
  EXPECT_THAT(r.out, HasSubstr("add [1,2] -> 3  (10 ms)"));
  EXPECT_THAT(r.out, HasSubstr("watch [] -> 2 responses: \"a\", error 5: m  (first 10 ms, last 20 ms)"));
  EXPECT_THAT(r.out, HasSubstr("no matching request: 0"));
  EXPECT_THAT(r.out, HasSubstr("push"));
  EXPECT_THAT(r.out, HasSubstr("tick [1]"));
  EXPECT_THAT(r.out, HasSubstr("(not JSON) this is not json -> no response"));

  // The window is a time of day without a date and keeps what lies from .015 to .045 after
  // midnight. The unmatched response at .040 is inside it, while the add from before midnight is
  // not.
  const RunResult late = RunProcess(Cmd({"log", file, "--since", "00:00:00.015", "--until", "00:00:00.045"}));
  EXPECT_EQ(0, late.status);
  EXPECT_THAT(late.out, HasSubstr("no matching request"));
  EXPECT_EQ(std::string::npos, late.out.find("add [1,2]")) << late.out;

  const RunResult bad = RunProcess(Cmd({"log", file, "--since", "noon"}));
  EXPECT_EQ(2, bad.status);

  // JSON times are ISO 8601 with the offset of the reader's zone (the log has none).
  const RunResult iso = RunProcess(Cmd({"log", file, "--json", "--method", "add"}), {{"TZ", "XST-5:30"}});
  ASSERT_EQ(0, iso.status) << iso.err;
  const json::JSONValue add = Parse(Split(iso.out).at(0));
  EXPECT_EQ("2024-02-29T23:59:59.995+05:30", StrOf(Member(add, "time")));
  const RunResult west = RunProcess(Cmd({"log", file, "--json", "--method", "watch"}), {{"TZ", "YST8"}});
  const json::JSONValue watch = Parse(Split(west.out).at(0));
  EXPECT_EQ("2024-03-01T00:00:00.010-08:00", StrOf(Member(watch, "time")));
  // Each response carries its own time, here .020, while the entry's time is that of the request,
  // .010.
  const auto& responses = std::any_cast<const json::grammar::array&>(*Member(watch, "responses"));
  EXPECT_EQ("2024-03-01T00:00:00.020-08:00", StrOf(Member(responses.at(0), "time")));
}

TEST(QorrpcLogTest, AStopSignalWhileReadingGivesItsStatus) {
  // A pipe as the log file: the reader is surely still at work when the signal comes.
  ScratchDir dir;
  const std::string fifo = dir.Path() + "/live.log";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  Process log(Cmd({"log", fifo, "--json"}));
  int fd = -1;
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    // Opening a pipe for writing with O_NONBLOCK fails while nobody has it open for reading, so
    // the first success also proves that the tool has reached its input. The loop allows about 10
    // s for that.
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails until the reader opened it
    if (fd < 0) ::usleep(10000);
  }
  ASSERT_GE(fd, 0);
  const std::string entry = "[1:1] 03/01/2024 00:00:00.000 server-start: 1a spec=\"tcp listen x\"\n\n";
  ASSERT_EQ(static_cast<ssize_t>(entry.size()), ::write(fd, entry.data(), entry.size()));
  ::usleep(100000);
  // The write end is still open, so the reader has not met the end of the file and cannot have
  // finished by itself. It is closed only after the signal; the end of input then releases a
  // reader still waiting for data, and the status has to be 143 all the same.
  log.Signal(SIGTERM);
  ::usleep(100000);
  ::close(fd);
  EXPECT_EQ(143, log.Wait(Ms(10000))) << log.Err();
}

TEST(QorrpcLogTest, AFileWithoutAnyEntryFails) {
  ScratchDir dir;
  const std::string junk = dir.Path() + "/notes.txt";
  std::ofstream(junk) << "these are\nnot log lines\n";
  const std::string empty = dir.Path() + "/empty.log";
  // Creates an empty file. The braces are needed: with parentheses the statement would declare a
  // new variable named empty instead of opening the path.
  std::ofstream{empty};
  for (const std::string& file : {junk, empty}) {
    SCOPED_TRACE(file);
    for (const char* format : {"--json", "--full"}) {
      const RunResult r = RunProcess(Cmd({"log", file, format}));
      // Status 1 tells a file that could be read but holds no entry from one that cannot be
      // opened, which gives 2. An empty file and a file with other content are treated alike.
      EXPECT_EQ(1, r.status);
      EXPECT_THAT(r.err, HasSubstr("no traffic-log entry in '" + file + "'"));
    }
  }
}

// ------------------------------------------------------------------ TLS

// serve and the client commands over mutual TLS, with certificates made for the run; each
// refusal is a connection failure (3) that says why, and bad TLS arguments are usage errors.
TEST(QorrpcTlsTest, CommandsRunOverMutualTlsAndRefusalsSayWhy) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // The certificates are made anew for each run, so none can expire in the source tree. The script
  // gets the target directory as its argument and writes there the authorities, certificates and
  // keys named below.
  const std::string make = "bash '" QOR_SOURCE_DIR "/tests/transport/data/make-test-certificates.sh' '" + dir.Path() + "'";
  ASSERT_EQ(0, std::system(make.c_str()));
  const auto file = [&](const char* name) { return dir.Path() + "/" + name; };
  // Mutual TLS: the server shows its own certificate and, because of the last option, demands one
  // signed by ca.pem from each client.
  DemoServer server({"--tick-ms", "0", "--tls-cert", file("server.pem"), "--tls-key", file("server.key"), "--tls-ca",
                     file("ca.pem"), "--tls-require-client-cert"});
  const std::vector<std::string> tls = {"--tls-ca", file("ca.pem"), "--tls-cert", file("client.pem"), "--tls-key",
                                        file("client.key")};
  // Puts the command and the server's address first, then the command's words, the TLS options and
  // a 10 s limit. The same words can thus be run with different certificates, or with none for the
  // plain client.
  const auto run = [&](std::vector<std::string> words, const std::vector<std::string>& extra) {
    std::vector<std::string> args{kQorrpc, words[0], server.Address()};
    args.insert(args.end(), words.begin() + 1, words.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--timeout", "10s"});
    return RunProcess(args);
  };
  const RunResult call = run({"call", "add", "2", "3"}, tls);
  EXPECT_EQ(0, call.status) << call.err;
  EXPECT_EQ("5\n", call.out);
  const RunResult stream = run({"stream", "countdown", "2", "10", "--count", "3"}, tls);
  EXPECT_EQ(0, stream.status) << stream.err;
  EXPECT_EQ("2\n1\n0\n", stream.out);
  const RunResult methods = run({"methods", "--json"}, tls);
  EXPECT_EQ(0, methods.status) << methods.err;
  EXPECT_THAT(methods.out, HasSubstr("countdown"));

  struct Refusal {
    const char* name;
    std::vector<std::string> options;
    const char* reason;  // empty: the server ends the connection, having refused the certificate
  };
  // The beginning shared by the refusals. With the reason and a newline it has to equal the whole
  // of standard error, so the hint in parentheses is fixed word by word too.
  const std::string prefix = "qorrpc: cannot connect to " + server.Address() + ": TLS handshake failed: ";
  const Refusal refusals[] = {
      {"wrong CA", {"--tls-ca", file("other-ca.pem"), "--tls-cert", file("client.pem"), "--tls-key", file("client.key")},
       "certificate verify failed: self-signed certificate in certificate chain (does --tls-ca name the CA that "
       "signed the server's certificate?)"},
      {"wrong name",
       {"--tls-ca", file("ca.pem"), "--tls-cert", file("client.pem"), "--tls-key", file("client.key"),
        "--tls-server-name", "elsewhere.example"},
       "certificate verify failed: hostname mismatch (the certificate does not name this host: see "
       "--tls-server-name)"},
      {"no client certificate", {"--tls-ca", file("ca.pem")},
       "the server refused our certificate: certificate required (give a client certificate the server trusts "
       "with --tls-cert/--tls-key)"},
      {"client certificate of another CA",
       {"--tls-ca", file("ca.pem"), "--tls-cert", file("stranger.pem"), "--tls-key", file("stranger.key")},
       "the server refused our certificate: unknown CA (give a client certificate the server trusts with "
       "--tls-cert/--tls-key)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // A notification too: a refused certificate must not pass for a notification sent.
    for (const char* command : {"call", "notify"}) {
      // command is a const char*, so it is compared through a std::string; comparing the pointers
      // would not compare the text. The single "2" is enough even for add, as the connection is
      // refused before the server could count parameters.
      const RunResult refused = run({command, command == std::string("call") ? "add" : "note", "2"}, r.options);
      EXPECT_EQ(3, refused.status) << command << ": " << refused.err;
      EXPECT_EQ(prefix + r.reason + "\n", refused.err);
      EXPECT_EQ("", refused.out);
    }
  }
  // A plain client: the server answers its first bytes with a TLS alert, which the client names.
  const RunResult plainCall = run({"call", "add", "2", "3"}, {});
  EXPECT_EQ(3, plainCall.status);
  EXPECT_EQ("qorrpc: the connection to " + server.Address() +
                " ended before the reply: the server speaks TLS (use --tls / --tls-ca)\n",
            plainCall.err);
  const RunResult plainNotify = run({"notify", "note", "x", "--json"}, {});
  EXPECT_EQ(3, plainNotify.status);
  EXPECT_EQ("qorrpc: the notification to " + server.Address() +
                " was not read: the server speaks TLS (use --tls / --tls-ca)\n",
            plainNotify.err);
  // "sent" would be the JSON form of a successful notification, so it must not appear in the
  // output of one that was not read.
  EXPECT_EQ(std::string::npos, plainNotify.out.find("sent")) << plainNotify.out;
  // A TLS client against a plain server.
  DemoServer plainServer({"--tick-ms", "0"});
  const RunResult tlsToPlain =
      RunProcess({kQorrpc, "call", plainServer.Address(), "add", "1", "2", "--tls-ca", file("ca.pem")});
  EXPECT_EQ(3, tlsToPlain.status);
  EXPECT_EQ("qorrpc: cannot connect to " + plainServer.Address() +
                ": TLS handshake failed: the server does not speak TLS (its answer is no TLS record) (leave out the "
                "--tls options)\n",
            tlsToPlain.err);
  // Stops the server before its standard error is examined, so that the reports of the refused
  // handshakes have been collected. This test has no fixture, so the Sanitizer check is repeated
  // by hand.
  EXPECT_EQ(143, server.Stop());
  EXPECT_EQ(std::string::npos, server.Proc().Err().find("Sanitizer")) << server.Proc().Err();
  // The server reported refused handshakes on stderr, though nobody turned tracing on (the
  // first ones: the rest of this burst was held back).
  EXPECT_THAT(server.Proc().Err(), HasSubstr("TLS handshake failed: tlsv1 alert unknown ca"));

  struct Bad {
    std::vector<std::string> words;
    int status;
    const char* reason;
  };
  // Nearly all of these are found in the arguments or the files they name, before any connection
  // is tried: port 1 is not reached, and the serve cases do not get as far as listening.
  const Bad bad[] = {
      {Cmd({"call", "127.0.0.1:1", "add", "--tls-cert", file("client.pem")}), 2, "--tls-cert and --tls-key together"},
      {Cmd({"call", dir.Path() + "/app.sock", "add", "--tls"}), 2, "TCP addresses only"},
      {Cmd({"serve", "--port", "0", "--tls-ca", file("ca.pem")}), 2, "needs --tls-cert and --tls-key"},
      {Cmd({"serve", "--port", "0", "--tls-cert", file("server.pem"), "--tls-key", file("server.key"),
            "--tls-require-client-cert"}),
       2, "needs --tls-ca"},
      // This side's configuration, not a connection: exit status 2.
      {Cmd({"serve", "--port", "0", "--tls-cert", file("server.pem"), "--tls-key", file("client.key")}), 2,
       "key values mismatch"},
      {Cmd({"serve", "--port", "0", "--tls-cert", file("none.pem"), "--tls-key", file("server.key")}), 2,
       "cannot read --tls-cert '"},
      {Cmd({"call", "127.0.0.1:1", "add", "--tls-ca", file("none.pem")}), 2, "cannot read --tls-ca '"},
      {Cmd({"call", "127.0.0.1:1", "add", "--tls-ca", file("ca.pem"), "--tls-cert", file("client.pem"), "--tls-key",
            file("none.key")}),
       2, "none.key': No such file or directory"},
      {Cmd({"call", "127.0.0.1:1", "add", "--tls-ca", file("ca.pem"), "--tls-cert", file("client.pem"), "--tls-key",
            file("server.key")}),
       2, "cannot use the TLS options: "},
      {Cmd({"serve", "--port", "0", "--listen-any"}), 2, "give --tls-cert and --tls-key, or --insecure"},
      {Cmd({"serve", "--port", "0", "--insecure"}), 2, "--insecure applies only with --listen-any"},
      {Cmd({"serve", "--socket", dir.Path() + "/s.sock", "--listen-any", "--insecure"}), 2, "applies to TCP"},
  };
  for (const Bad& b : bad) {
    // words[0] is the path of the tool, so the command is words[1].
    SCOPED_TRACE(b.words[1] + " " + b.words.back());
    const RunResult r = RunProcess(b.words);
    EXPECT_EQ(b.status, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(b.reason));
  }
}

// A server reports refused handshakes on stderr by default, at most a few lines a second.
TEST(QorrpcTlsTest, RefusedHandshakesAreReportedAFewLinesASecond) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string make = "bash '" QOR_SOURCE_DIR "/tests/transport/data/make-test-certificates.sh' '" + dir.Path() + "'";
  ASSERT_EQ(0, std::system(make.c_str()));
  DemoServer server({"--tick-ms", "0", "--tls-cert", dir.Path() + "/server.pem", "--tls-key", dir.Path() + "/server.key"});
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(server.Address().substr(server.Address().rfind(':') + 1)));
  // Each round sends an unencrypted frame to the TLS port and waits for the server to end the
  // connection, so one refused handshake is finished before the next begins.
  const auto refuse = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = qortest::RawConnectTcp(port);
      ASSERT_GE(fd, 0);
      qortest::WriteAll(fd, qortest::Frame("{}"));
      qortest::WaitForEnd(fd, std::chrono::seconds(5));
      ::close(fd);
    }
  };
  const auto lines = [&] {
    std::size_t n = 0;
    for (const std::string& line : Split(server.Proc().Err())) n += line.find("TLS handshake failed") != std::string::npos;
    return n;
  };
  // 40 refusals in quick succession exceed the allowance. The pause then moves past the second in
  // which reports are held back, and the single refusal after it brings out the line that tells
  // how many were withheld.
  refuse(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  refuse(1);
  EXPECT_EQ(143, server.Stop());
  // At 5 lines a second over two seconds the burst gives at most 10, and the last refusal adds
  // one. The lower bound of 2 stands for one from the burst and the one after the pause.
  EXPECT_LE(lines(), 11u) << server.Proc().Err();  // 5 a second, the burst spanning two seconds at most
  EXPECT_GE(lines(), 2u);
  EXPECT_THAT(server.Proc().Err(), HasSubstr("more like this were held back")) << server.Proc().Err();
  EXPECT_THAT(server.Proc().Err(),
              HasSubstr("TLS handshake failed: the client does not speak TLS (its first bytes are no TLS record)"));
}

// A TLS peer that accepts and never answers the hello, or answers it with records for ever:
// --timeout (and --connect-timeout) bound the handshake like the rest of the connect, exit 4.
TEST(QorrpcTlsTest, TimeoutsBoundTheTlsHandshake) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string make = "bash '" QOR_SOURCE_DIR "/tests/transport/data/make-test-certificates.sh' '" + dir.Path() + "'";
  ASSERT_EQ(0, std::system(make.c_str()));
  const std::string ca = dir.Path() + "/ca.pem";
  // Accepts connections at the TCP level but sends nothing, so the connect itself succeeds and it
  // is the handshake that waits.
  qortest::SilentTcpServer silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.Port());
  const std::vector<std::vector<std::string>> commands = {
      {"call", address, "add", "1", "2"}, {"notify", address, "note", "x"}, {"listen", address},
      {"stream", address, "countdown", "1", "1"}, {"methods", address}};
  for (const auto& words : commands) {
    for (const char* limit : {"--timeout", "--connect-timeout"}) {
      if (limit == std::string("--connect-timeout") && words[0] != "call") continue;  // one command shows it
      SCOPED_TRACE(words[0] + " " + limit);
      std::vector<std::string> args{kQorrpc};
      args.insert(args.end(), words.begin(), words.end());
      // --tls-ca turns TLS on for the client. The certificate in it is never used here, because no
      // server certificate arrives to be checked.
      args.insert(args.end(), {"--tls-ca", ca, limit, "1s"});
      const RunResult r = RunProcess(args);
      EXPECT_EQ(4, r.status) << r.err;
      EXPECT_THAT(r.err, StartsWith("qorrpc: timed out connecting to " + address + " after "));
      EXPECT_THAT(r.err, HasSubstr(": the TLS handshake did not finish within "));
      // The lower bound shows that the command really waited for its limit of 1 s and did not fail
      // for another reason; the upper one shows that the limit covers the handshake.
      EXPECT_GE(r.took, Ms(900));
      EXPECT_LT(r.took, Ms(3000));
      // The connections it left would fill the backlog, and the next connect would stall.
      for (int fd; (fd = silent.Accept(Ms(0))) >= 0;) ::close(fd);
    }
  }

  // Endless HelloRequest records: every read of the handshake finds bytes.
  qortest::SilentTcpServer hostile;
  std::atomic<bool> stop{false};
  // The peer runs in a thread because RunProcess blocks until the client has exited. It ends when
  // it is told to, when a write fails or after 10 s, so the join below returns even if the client
  // behaves unexpectedly.
  std::thread peer([&] {
    const int fd = hostile.Accept(std::chrono::seconds(10));
    if (fd < 0) return;
    std::string records;
    // The explicit length of 9 is needed because the literal contains NULs, at the first of which
    // the string would otherwise end. 1024 copies make 9216 bytes for each write.
    for (int i = 0; i < 1024; ++i) records += std::string("\x16\x03\x03\x00\x04\x00\x00\x00\x00", 9);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop.load() && std::chrono::steady_clock::now() < until && qortest::WriteAll(fd, records)) {
    }
    ::close(fd);
  });
  // Two limits are in play: 3 s for the command and 1000 ms for the handshake. The smaller one has
  // to win, as the message names it and the time stays below 2500 ms. Arriving bytes must not
  // restart it.
  const RunResult r = RunProcess({kQorrpc, "call", "127.0.0.1:" + std::to_string(hostile.Port()), "add", "1", "2",
                                  "--tls-ca", ca, "--timeout", "3s"},
                                 {{"QorTransportTlsHandshakeTimeoutMs", "1000"}});
  // The flag is set before the join so that the thread leaves its loop. Destroying a thread that
  // has not been joined would end the whole test program.
  stop.store(true);
  peer.join();
  EXPECT_EQ(4, r.status) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the TLS handshake did not finish within 1000 ms (QorTransportTlsHandshakeTimeoutMs)"));
  EXPECT_LT(r.took, Ms(2500));
}

// ------------------------------------------------------------------ serve: drain and health

// On SIGTERM the server drains: a sleep already running completes and is answered with its
// result, unless the drain timeout passes first (then it is answered error 2 before the session
// closes); SIGINT and --drain-timeout 0 stop at once. The exit status is 143 either way.
TEST(QorrpcDrainTest, ASigtermLetsWhatRunsFinishWithinTheDrainTimeout) {
  struct Case {
    const char* drainTimeout;
    int signal;
    const char* sleepMs;
    int status;
    const char* output;  // on standard output, else standard error
  } cases[] = {
      {"10s", SIGTERM, "1500", 0, "{\"slept\":1500}\n"},
      {"400ms", SIGTERM, "60000", 1, "error 2: server is shutting down"},
      {"0", SIGTERM, "60000", 1, "error 2: server is shutting down"},
      {"10s", SIGINT, "60000", 1, "error 2: server is shutting down"},
  };
  // Each round has its own directory and therefore its own log file, so the search below cannot
  // find the sleep of an earlier round and send the signal too soon.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drainTimeout) + " " + std::to_string(c.signal));
    ScratchDir dir;
    DemoServer server({"--tick-ms", "0", "--drain-timeout", c.drainTimeout},
                      {{"QorMarshalRPCLogging", "true"}, {"TMPDIR", dir.Path()}});
    EXPECT_EQ("\"serving\"\n", RunProcess(Cmd({"call", server.Address(), "qormarshal.health"})).out);
    const std::string file = dir.Path() + "/brisel.rpc.qorrpc.demo-server.log";
    Process sleeper(Cmd({"call", server.Address(), "sleep", c.sleepMs, "--timeout", "30s"}));
    // The log is the only outside sign that the server has received the sleep, which is why
    // logging is turned on. The client's start alone would not prove it.
    for (int i = 0; i < 1000 && qortest::ReadFile(file).find("\"method\":\"sleep\"") == std::string::npos; ++i) {
      ::usleep(10000);
    }
    ASSERT_NE(std::string::npos, qortest::ReadFile(file).find("\"method\":\"sleep\""));
    const auto signalled = std::chrono::steady_clock::now();
    server.Proc().Signal(c.signal);
    // The client is awaited first: it has to receive its answer, the result or error 2, while the
    // server is still stopping.
    EXPECT_EQ(c.status, sleeper.Wait(Ms(20000))) << sleeper.Err();
    EXPECT_THAT(c.status == 0 ? sleeper.Out() : sleeper.Err(), HasSubstr(c.output));
    EXPECT_EQ(128 + c.signal, server.Proc().Wait(Ms(20000)));
    // Bounded by the drain timeout, with a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(c.status == 0 ? 8 : 5));
    if (c.status == 0) {
      EXPECT_THAT(server.Proc().Err(), HasSubstr("qorrpc serve: drained in "));
    }
    EXPECT_THAT(server.Proc().Out(), HasSubstr("stopped\n"));
  }
}

TEST(QorrpcDrainTest, BadDrainTimeoutsAreRefused) {
  // A negative number, a word, an unknown unit and an empty argument. The 0 used above is valid
  // and means no draining at all.
  for (const char* bad : {"-1", "abc", "5 parsecs", ""}) {
    SCOPED_TRACE(bad);
    const RunResult r = RunProcess(Cmd({"serve", "--drain-timeout", bad}));
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr("bad --drain-timeout"));
  }
}

// ------------------------------------------------------------------ --target: commands over a channel

// A loopback port where nothing listens (a server's, once it has stopped).
std::string DeadAddress() {
  // The port comes from a real server that has been stopped, with its exit awaited, so a connect
  // to it is refused. That the server stopped properly is checked here as well.
  DemoServer gone({"--tick-ms", "0"});
  const std::string address = gone.Address();
  EXPECT_EQ(143, gone.Stop());
  return address;
}

TEST(QorrpcTargetTest, CommandsSucceedWhileAnyTargetServes) {
  DemoServer a({"--tick-ms", "0"});
  const std::string dead = DeadAddress();
  // The dead target comes first here and last in the next call, so the outcome cannot depend on
  // the order in which the targets are named.
  EXPECT_EQ("5\n", RunProcess(Cmd({"call", "--target", dead, "--target", a.Address(), "add", "2", "3"})).out);
  EXPECT_EQ("{\"result\":7}\n",
            RunProcess(Cmd({"call", "--target", a.Address(), "--target", dead, "--json", "add", "3", "4"})).out);
  const RunResult stream = RunProcess(
      Cmd({"stream", "--target", dead, "--target", a.Address(), "countdown", "2", "10", "--count", "3"}));
  EXPECT_EQ(0, stream.status) << stream.err;
  EXPECT_EQ("2\n1\n0\n", stream.out);
  // Status 0 alone would not show which target took the notification, so the serving one is
  // watched for its line. A --target list replaces the ADDRESS, so the method follows directly.
  EXPECT_EQ(0, RunProcess(Cmd({"notify", "--target", dead, "--target", a.Address(), "note", "via-channel"})).status);
  std::string rest;
  ASSERT_TRUE(a.Proc().WaitForLine("note: ", rest, Ms(10000)));
  EXPECT_EQ("via-channel", rest);
  // Local sockets are targets too.
  ScratchDir dir;
  const std::string path = dir.Path() + "/demo.sock";
  DemoServer local({"--socket", path, "--tick-ms", "0"});
  EXPECT_EQ("9\n", RunProcess(Cmd({"call", "--target", dead, "--target", "unix:" + path, "add", "4", "5"})).out);
  EXPECT_EQ(143, local.Stop());
}

// No target serves: the command waits for one within --timeout, and says what each was doing.
TEST(QorrpcTargetTest, WithoutAServingTargetTheCommandsWaitUntilTheirTimeout) {
  const std::string dead = DeadAddress();
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{"call", "--target", dead, "add", "1", "2", "--timeout", "1s"}, "timed out: no reply to 'add' within 1 s"},
      {{"notify", "--target", dead, "note", "x", "--timeout", "1s"}, "timed out: no target was ready within 1 s"},
      {{"stream", "--target", dead, "countdown", "1", "1", "--timeout", "1s"}, "timed out: no target was ready within 1 s"},
      {{"stream", "--target", dead, "countdown", "1", "1", "--idle-timeout", "1s"},
       "timed out: no target was ready within 1 s"},
  };
  // In contrast to a single address, where a refused connection ends the command at once with 3, a
  // channel keeps waiting for a target. The result is therefore a timeout, 4, and the message adds
  // the state of the target: "failing".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // No second attempt within the timeout: one due at the same second as it (the default backoff
    // is 1 s) could be under way when the command reports, and the target said "connecting".
    const RunResult r = RunProcess(args, {{"QorMarshalChannelBackoffInitialMs", "30000"}});
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_THAT(r.err, HasSubstr(dead + " failing"));
    EXPECT_LT(r.took, Ms(4000));
  }
}

// A server that comes up while the call waits is used as soon as it is ready.
TEST(QorrpcTargetTest, ATargetThatComesUpLateAnswers) {
  const std::string address = DeadAddress();
  const std::string port = address.substr(address.rfind(':') + 1);
  // Started before anything listens on the address. The shorter backoff makes the channel try
  // again every so often in good time, so the 20 s are not used up waiting for the next attempt.
  Process call(Cmd({"call", "--target", address, "add", "20", "22", "--timeout", "20s"}),
               {{"QorMarshalChannelBackoffInitialMs", "100"}});
  ::usleep(300000);
  // Takes over the port freed by DeadAddress. This --port stands behind the "--port 0" that
  // DemoServer puts in front, and it is the later one that has to take effect for the call to find
  // the server.
  DemoServer late({"--tick-ms", "0", "--port", port});
  EXPECT_EQ(0, call.Wait(Ms(20000))) << call.Err();
  EXPECT_EQ("42\n", call.Out());
}

// bench spreads its requests over the targets and tells how; a target killed under load fails
// only what was in flight on it, counted by code, and the run goes on over the other.
TEST(QorrpcTargetTest, BenchShowsTheSpreadAndTheErrorsOfAKilledTarget) {
  DemoServer a({"--tick-ms", "0"});
  DemoServer b({"--tick-ms", "0"});
  // Round robin over two targets gives 1500 each. The tolerance of 32 is twice the 16 requests in
  // flight for a target, to allow for the start, when only one of them may be ready; the sum still
  // has to be exactly 3000.
  const RunResult even = RunProcess(
      Cmd({"bench", "--target", a.Address(), "--target", b.Address(), "--requests", "3000", "--json"}));
  ASSERT_EQ(0, even.status) << even.err;
  const json::JSONValue report = Parse(even.out);
  EXPECT_EQ(2, IntOf(Member(report, "targets")));
  const auto& endpoints = std::any_cast<const json::grammar::array&>(*Member(report, "endpoints"));
  ASSERT_EQ(2u, endpoints.size());
  long long sum = 0;
  for (const auto& e : endpoints) {
    // Round robin, give or take the first requests, sent while one target was still connecting.
    EXPECT_NEAR(1500, IntOf(Member(e, "sent")), 32);
    sum += IntOf(Member(e, "sent"));
  }
  EXPECT_EQ(3000, sum);
  // The endpoints are listed in the order of the --target options, so the first one is a.
  EXPECT_EQ(a.Address(), StrOf(Member(endpoints[0], "address")));

  // Run as a Process and not through RunProcess, because the test has to act while the bench is
  // under way. Three seconds leave time to find its session, kill the target and still have load
  // on the other.
  Process bench(Cmd({"bench", "--target", a.Address(), "--target", b.Address(), "--duration", "3s", "--json"}));
  // Killed once the bench's session to it is up (stats counts the asking session too).
  for (int i = 0; i < 200; ++i) {
    if (RunProcess(Cmd({"call", a.Address(), "stats"})).out.find("\"sessions\":2") != std::string::npos) break;
    ::usleep(10000);
  }
  ::usleep(200000);
  a.Proc().Signal(SIGKILL);
  // Status 1 for a run with errors, not 3: losing one of two targets is not losing the connection,
  // and the run has to reach its end.
  EXPECT_EQ(1, bench.Wait(Ms(30000))) << bench.Err();
  const json::JSONValue killed = Parse(bench.Out());
  const auto& codes = std::any_cast<const json::grammar::object&>(*Member(killed, "errorCodes"));
  // One kind of error only. A second code would mean that requests were also failing for a reason
  // other than the lost connection, or on the target that still lives.
  ASSERT_EQ(1u, codes.size()) << bench.Out();
  EXPECT_EQ("-10001", std::string(codes.begin()->first.data(), codes.begin()->first.size()));
  // At most what was in flight on the killed one: 16 per target.
  EXPECT_LE(IntOf(Member(killed, "errors")), 32);
  EXPECT_GT(IntOf(Member(killed, "succeeded")), 1000);
  // With a single target the whole load goes to it, so the share is a round 100.0 % and the line
  // can be compared as fixed text.
  const RunResult text = RunProcess(Cmd({"bench", "--target", b.Address(), "--requests", "100"}));
  EXPECT_EQ(0, text.status) << text.err;
  EXPECT_THAT(text.out, HasSubstr("1 target(s) x 16 in flight"));
  EXPECT_THAT(text.out, HasSubstr("  endpoints   " + b.Address() + "  sent 100 (100.0 %), ready"));
}

TEST(QorrpcTargetTest, BadTargetArgumentsAreRefused) {
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{"call", "--target", "nohost", "add"}, "bad --target: bad address 'nohost'"},
      {{"call", "127.0.0.1:1", "add", "--retry"}, "--retry applies with --target"},
      {{"call", "--target", "127.0.0.1:1"}, "call needs a METHOD"},
      {{"bench", "--target", "127.0.0.1:1", "127.0.0.1:2"}, "with --target, bench takes no ADDRESS '127.0.0.1:2'"},
      {{"bench", "--target", "127.0.0.1:1", "--connections", "2"}, "--connections applies without --target"},
      {{"bench", "--target", "127.0.0.1:1", "--policy", "random"}, "bad --policy 'random'"},
      {{"bench", "127.0.0.1:1", "--policy", "pick-first"}, "--policy and --retry apply with --target"},
  };
  // All of these are found before connecting, so the addresses on port 1 and 2 are not contacted.
  // Several of the options are valid by themselves and wrong only together with --target, or only
  // without it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args{kQorrpc};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = RunProcess(args);
    EXPECT_EQ(2, r.status);
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

}  // namespace
