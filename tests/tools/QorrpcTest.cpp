// Runs the qorrpc tool as a user would: a demo server process on a free loopback port (or a local
// socket) and client processes against it, checking output and exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Process.h"
#include "qorcore/serialization/JSON.h"
#include "support/Files.h"

namespace {

using qortest::Ms;
using qortest::Process;
using qortest::RunProcess;
using qortest::RunResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = qorcore::serialization;

const std::string kQorrpc = QORRPC_PATH;
constexpr Ms kStartTimeout(15000);

std::vector<std::string> Cmd(std::initializer_list<std::string> words) {
  std::vector<std::string> v{kQorrpc};
  v.insert(v.end(), words);
  return v;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

json::JSONValue Parse(const std::string& text) { return json::JSONParse(text.data(), text.size()); }

json::JSONValue Member(const json::JSONValue& v, const char* key) {
  json::JSONValue m = json::GetVariantInObject(v, key);
  EXPECT_TRUE(m) << "no member " << key;
  return m;
}

long long IntOf(const json::JSONValue& v) {
  if (const auto* i = std::any_cast<long long>(v.get())) return *i;
  ADD_FAILURE() << "not an integer";
  return 0;
}

double NumberOf(const json::JSONValue& v) {
  if (const auto* d = std::any_cast<double>(v.get())) return *d;
  return static_cast<double>(IntOf(v));
}

std::string StrOf(const json::JSONValue& v) {
  if (const auto* s = std::any_cast<qorcore::UTF8String>(v.get())) return std::string(s->data(), s->size());
  ADD_FAILURE() << "not a string";
  return {};
}

// A fresh directory per test, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/qorrpc-test.XXXXXX";
    mPath = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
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

// One demo server process for the test; killed at the end if the test did not stop it.
class DemoServer {
 public:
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
  // SIGTERM, then the exit status.
  int Stop(int sig = SIGTERM) {
    mProcess->Signal(sig);
    return mProcess->Wait(Ms(15000));
  }

 private:
  std::unique_ptr<Process> mProcess;
  std::string mAddress;
};

class QorrpcServerTest : public ::testing::Test {
 protected:
  RunResult Call(std::vector<std::string> words) {
    std::vector<std::string> args{kQorrpc};
    args.push_back(words[0]);
    args.push_back(mServer.Address());
    args.insert(args.end(), words.begin() + 1, words.end());
    return RunProcess(args);
  }
  // Every test ends with a clean stop: a server that crashed (or a sanitizer report) fails it.
  void TearDown() override {
    if (!mStopped) {
      EXPECT_EQ(0, mServer.Stop());
    }
    EXPECT_EQ(std::string::npos, mServer.Proc().Err().find("Sanitizer")) << mServer.Proc().Err();
  }
  DemoServer mServer{{"--tick-ms", "100"}};
  bool mStopped = false;
};

// ------------------------------------------------------------------ arguments

TEST(QorrpcCliTest, EveryCommandHasHelp) {
  for (const char* command : {"serve", "call", "notify", "stream", "listen", "bench", "log"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunProcess(Cmd({command, "--help"}));
    EXPECT_EQ(0, r.status);
    EXPECT_THAT(r.out, StartsWith(std::string("usage: qorrpc ") + command));
  }
  const RunResult top = RunProcess(Cmd({"--help"}));
  EXPECT_EQ(0, top.status);
  EXPECT_THAT(top.out, HasSubstr("commands:"));
  EXPECT_EQ(2, RunProcess(Cmd({})).status);
  const RunResult unknown = RunProcess(Cmd({"frobnicate"}));
  EXPECT_EQ(2, unknown.status);
  EXPECT_THAT(unknown.err, HasSubstr("unknown command 'frobnicate'"));
}

TEST(QorrpcCliTest, BadArgumentsAreReportedBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Port 1 is never contacted: each case fails while its arguments are read.
  const Case cases[] = {
      {{"call", "localhost", "add"}, "expected HOST:PORT, or a local socket path containing '/'"},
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
      {{"log"}, "log needs at least one FILE"},
  };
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

TEST(QorrpcCliTest, RefusedConnectionsSayWhy) {
  const RunResult tcp = RunProcess(Cmd({"call", "127.0.0.1:" + std::to_string(UnusedPort()), "add", "1", "2"}));
  EXPECT_EQ(3, tcp.status);
  EXPECT_THAT(tcp.err, HasSubstr("cannot connect to 127.0.0.1:"));
  EXPECT_THAT(tcp.err, HasSubstr("Connection refused"));

  ScratchDir dir;
  const RunResult local = RunProcess(Cmd({"call", dir.Path() + "/none.sock", "add", "1", "2"}));
  EXPECT_EQ(3, local.status);
  EXPECT_THAT(local.err, HasSubstr("No such file or directory"));

  const RunResult host = RunProcess(Cmd({"notify", "no-such-host.invalid:4000", "note", "x"}));
  EXPECT_EQ(3, host.status);
  EXPECT_THAT(host.err, HasSubstr("cannot resolve host 'no-such-host.invalid'"));
}

// ------------------------------------------------------------------ calls

TEST_F(QorrpcServerTest, CallPrintsTheResultAsJSON) {
  struct Case {
    std::vector<std::string> words;
    const char* out;
  };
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
    SCOPED_TRACE(c.words[1] + " " + (c.words.size() > 2 ? c.words[2] : ""));
    const RunResult r = Call(c.words);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  const RunResult pretty = Call({"call", "echo", "{\"a\":[1]}", "--pretty"});
  EXPECT_EQ(0, pretty.status);
  EXPECT_GT(Split(pretty.out).size(), 1u) << pretty.out;
  EXPECT_TRUE(json::JSONEqual(Parse("{\"a\":[1]}"), Parse(pretty.out)));
}

TEST_F(QorrpcServerTest, ErrorRepliesExitWithStatusOne) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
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

TEST_F(QorrpcServerTest, TimeoutCancelsTheRequest) {
  const RunResult r = Call({"call", "sleep", "5000", "--timeout", "200ms"});
  EXPECT_EQ(4, r.status);
  EXPECT_THAT(r.err, HasSubstr("timed out: no reply to 'sleep' within 200 ms"));
  EXPECT_THAT(r.err, HasSubstr("cancelled"));
  // The server is unaffected.
  EXPECT_EQ("2\n", Call({"call", "add", "1", "1"}).out);
}

TEST_F(QorrpcServerTest, NotifyReachesTheServer) {
  const RunResult r = Call({"notify", "note", "hello there"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  std::string rest;
  EXPECT_TRUE(mServer.Proc().WaitForLine("note: ", rest, Ms(10000)));
  EXPECT_EQ("hello there", rest);
}

TEST_F(QorrpcServerTest, StreamPrintsEachResponse) {
  const RunResult r = Call({"stream", "countdown", "3", "10", "--count", "4"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("3\n2\n1\n0\n", r.out);

  // The first answer comes at once, the next only after 5 s: the idle timeout ends it.
  const RunResult idle = Call({"stream", "countdown", "2", "5000", "--timeout", "300ms"});
  EXPECT_EQ(4, idle.status);
  EXPECT_EQ("2\n", idle.out);
  EXPECT_THAT(idle.err, HasSubstr("no response for 300 ms (after 1 responses)"));

  const RunResult bad = Call({"stream", "countdown", "-1", "10"});
  EXPECT_EQ(1, bad.status);
  EXPECT_THAT(bad.err, HasSubstr("error 1: n must be from 0"));

  // A wrong argument type is answered in an extended response, without an original request.
  const RunResult type = Call({"stream", "countdown", "x", "10"});
  EXPECT_EQ(1, type.status);
  EXPECT_THAT(type.err, HasSubstr("error -10004: Argument 1 expected convertible to"));
  EXPECT_EQ(std::string::npos, type.err.find("original request"));
  EXPECT_EQ(std::string::npos, type.err.find("warning")) << type.err;

  // An unknown method answers nothing at all to an extended request.
  const RunResult unknown = Call({"stream", "nosuch", "--timeout", "300ms"});
  EXPECT_EQ(4, unknown.status);
}

TEST_F(QorrpcServerTest, InterruptEndsStreamAndCall) {
  // Ctrl-C ends a stream normally (the request is completed); it interrupts a call.
  Process stream(Cmd({"stream", mServer.Address(), "countdown", "100", "50"}));
  std::string rest;
  ASSERT_TRUE(stream.WaitForLine("99", rest, Ms(10000))) << stream.Err();
  stream.Signal(SIGINT);
  EXPECT_EQ(0, stream.Wait(Ms(10000)));
  EXPECT_THAT(stream.Out(), StartsWith("100\n99\n"));

  Process call(Cmd({"call", mServer.Address(), "sleep", "60000"}));
  ::usleep(200000);
  call.Signal(SIGINT);
  EXPECT_EQ(130, call.Wait(Ms(10000)));
  EXPECT_THAT(call.Err(), HasSubstr("interrupted"));
}

TEST(QorrpcConnectionTest, LostConnectionIsReported) {
  DemoServer server({"--tick-ms", "0"});
  Process call(Cmd({"call", server.Address(), "sleep", "60000"}));
  ::usleep(200000);
  server.Proc().Signal(SIGKILL);
  EXPECT_EQ(3, call.Wait(Ms(10000)));
  // Ended after the request was sent, or, on a slow machine, before it could connect.
  EXPECT_THAT(call.Err(), ::testing::AnyOf(HasSubstr("ended before the reply"), HasSubstr("cannot connect")));
}

TEST_F(QorrpcServerTest, ListenPrintsPushes) {
  const RunResult r = Call({"listen", "--count", "3", "--timeout", "10s"});
  EXPECT_EQ(0, r.status) << r.err;
  const auto lines = Split(r.out);
  ASSERT_EQ(3u, lines.size()) << r.out;
  // The welcome push is sent while the session starts: it arrives because the handler was
  // registered before the client was constructed.
  EXPECT_THAT(lines[0], StartsWith("welcome [{\"server\":\"demo-server\",\"session\":"));
  EXPECT_THAT(lines[1], StartsWith("tick [{\"seq\":"));
  EXPECT_THAT(lines[2], StartsWith("tick [{\"seq\":"));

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
  const RunResult r = Call({"bench", "--requests", "300", "--in-flight", "4", "--connections", "2", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  const json::JSONValue report = Parse(r.out);
  EXPECT_EQ(300, IntOf(Member(report, "completed")));
  EXPECT_EQ(0, IntOf(Member(report, "errors")));
  EXPECT_GT(NumberOf(Member(report, "throughput")), 0.0);
  const json::JSONValue latency = Member(report, "latencyMs");
  EXPECT_LE(NumberOf(Member(latency, "p50")), NumberOf(Member(latency, "p90")));
  EXPECT_LE(NumberOf(Member(latency, "p90")), NumberOf(Member(latency, "p99")));
  EXPECT_LE(NumberOf(Member(latency, "p99")), NumberOf(Member(latency, "max")));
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

  const RunResult failing = Call({"bench", "--requests", "20", "--method", "nosuch", "--json"});
  EXPECT_EQ(1, failing.status);
  EXPECT_EQ(20, IntOf(Member(Parse(failing.out), "errors")));
  EXPECT_THAT(failing.err, HasSubstr("first error: error -10002: Unknown request"));
}

// A peer written from the wire-format document alone: 4-byte big-endian length, JSON text, NUL.
TEST_F(QorrpcServerTest, ARawSocketPeerFollowsTheWireFormat) {
  const std::string& addr = mServer.Address();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send = [fd](const std::string& text) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    frame += text;
    frame += '\0';
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  };
  auto receive = [fd]() {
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
  EXPECT_EQ("{\"id\":5,\"result\":3}\0"s, receive());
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
  EXPECT_EQ(0, mServer.Stop(SIGINT));
  mStopped = true;
  EXPECT_THAT(mServer.Proc().Out(), HasSubstr("stopped\n"));
  DemoServer second;
  EXPECT_EQ(0, second.Stop(SIGTERM));
}

TEST(QorrpcLocalSocketTest, ServesAndCallsOverALocalSocket) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/demo.sock";
  DemoServer server({"--socket", path});
  EXPECT_EQ(path, server.Address());
  const RunResult r = RunProcess(Cmd({"call", path, "add", "20", "22"}));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("42\n", r.out);
  EXPECT_EQ(0, server.Stop());
}

// ------------------------------------------------------------------ traffic log

using qortest::ReadFile;

TEST(QorrpcLogTest, ReadsTheTrafficLogTheServerWrote) {
  ScratchDir dir;
  DemoServer server({"--tick-ms", "0"}, {{"QorMarshalRPCLogging", "true"}, {"TMPDIR", dir.Path()}});
  const std::string& addr = server.Address();
  EXPECT_EQ("5\n", RunProcess(Cmd({"call", addr, "add", "2", "3"})).out);
  EXPECT_EQ(1, RunProcess(Cmd({"call", addr, "nosuch"})).status);
  EXPECT_EQ("2\n1\n0\n", RunProcess(Cmd({"stream", addr, "countdown", "2", "10", "--count", "3"})).out);
  EXPECT_EQ(0, RunProcess(Cmd({"notify", addr, "note", "logged"})).status);
  // A client with the log on writes its own file: what it sent, and what it received.
  const std::map<std::string, std::string> logging{{"QorMarshalRPCLogging", "true"}, {"TMPDIR", dir.Path()}};
  EXPECT_EQ("15\n", RunProcess(Cmd({"call", addr, "add", "7", "8"}), logging).out);
  std::string rest;
  ASSERT_TRUE(server.Proc().WaitForLine("note: ", rest, Ms(10000)));

  // A request still waiting when the server stops is answered, not dropped.
  const std::string file = dir.Path() + "/brisel.rpc.qorrpc.demo-server.log";
  Process sleeper(Cmd({"call", addr, "sleep", "60000"}));
  for (int i = 0; i < 1000 && ReadFile(file).find("\"method\":\"sleep\"") == std::string::npos; ++i) ::usleep(10000);
  ASSERT_NE(std::string::npos, ReadFile(file).find("\"method\":\"sleep\""));
  EXPECT_EQ(0, server.Stop());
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
  EXPECT_THAT(log.out, HasSubstr("sessions=6"));
  EXPECT_THAT(log.out, HasSubstr("4 request(s): 2 error(s), 0 without response; 1 stream(s), 1 notification(s)"));

  const RunResult add = RunProcess(Cmd({"log", file, "--method", "add", "--json"}));
  ASSERT_EQ(0, add.status) << add.err;
  const auto lines = Split(add.out);
  ASSERT_EQ(2u, lines.size()) << add.out;
  const json::JSONValue entry = Parse(lines[0]);
  EXPECT_EQ("add", StrOf(Member(entry, "method")));
  EXPECT_EQ("request", StrOf(Member(entry, "kind")));
  EXPECT_EQ("server", StrOf(Member(entry, "role")));
  EXPECT_EQ(5, IntOf(Member(entry, "result")));
  EXPECT_GE(IntOf(Member(entry, "latencyMs")), 0);

  const std::string clientFile = dir.Path() + "/brisel.rpc.qorrpc.qorrpc-client.log";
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
  auto entry = [&text](const std::string& time, const std::string& header, const std::string& body) {
    // A leap day, then midnight: the timeline keeps the order across the change of date.
    text += "[77:1f] " + std::string(time[0] == '2' ? "02/29/2024 " : "03/01/2024 ") + time + " " + header + "\n";
    if (!body.empty()) text += body + "\n";
    text += "\n";
  };
  using namespace std::string_literals;
  entry("23:59:59.990", "client-sess-start: 1a sessid=4, spec=\"tcp a -> b\"", "");
  entry("23:59:59.995", "request: 1a sessid=4 msgid=7", R"({"id":7,"method":"add","params":[1,2]})");
  // A foreign peer's reply spread over several lines, received (NUL), after midnight.
  entry("00:00:00.005", "response: 1a sessid=4 msgid=7", "{\n  \"id\": 7,\n\n  \"result\": 3\n}\0"s);
  entry("00:00:00.010", "request: 1a sessid=4 msgid=8", R"({"method":"watch","params":[],"xid":8})");
  entry("00:00:00.020", "response: 1a sessid=4 msgid=8", "{\"result\":\"a\",\"xid\":8}\0"s);
  entry("00:00:00.030", "response: 1a sessid=4 msgid=8", "{\"error\":{\"code\":5,\"message\":\"m\"},\"xid\":8}\0"s);
  entry("00:00:00.040", "response: 1a sessid=4 msgid=9", "{\"id\":9,\"result\":0}\0"s);
  entry("00:00:00.050", "notification: 1a sessid=4 msgid=0", "{\"method\":\"tick\",\"params\":[1],\"push\":true}\0"s);
  entry("00:00:00.060", "request: 1a sessid=4 msgid=10", "this is not json");
  std::ofstream(file, std::ios::binary) << text;

  const RunResult r = RunProcess(Cmd({"log", file}));
  ASSERT_EQ(0, r.status) << r.err;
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

  const RunResult late = RunProcess(Cmd({"log", file, "--since", "00:00:00.015", "--until", "00:00:00.045"}));
  EXPECT_EQ(0, late.status);
  EXPECT_THAT(late.out, HasSubstr("no matching request"));
  EXPECT_EQ(std::string::npos, late.out.find("add [1,2]")) << late.out;

  const RunResult bad = RunProcess(Cmd({"log", file, "--since", "noon"}));
  EXPECT_EQ(2, bad.status);
}

}  // namespace
