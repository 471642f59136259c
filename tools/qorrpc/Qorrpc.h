// Shared pieces of the qorrpc command-line tool: argument parsing, addresses, JSON parameters,
// output, stop signals and the wait loop every client command uses.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/RPCChannel.h"
#include "qormarshal/RPCClient.h"
#include "qortransport/SocketTransport.h"

namespace qortransport {
class SocketTransport;
class Session;
}  // namespace qortransport
namespace qormarshal {
class RPCClient;
class RPCChannel;
}

namespace qorrpc {

// Exit statuses shared by every command (documented in --help and docs/qorrpc.md).
enum ExitCode : int {
  kExitOK = 0,
  kExitErrorReply = 1,   // the peer answered with an error
  kExitUsage = 2,        // bad arguments: options, address, JSON parameter
  kExitConnection = 3,   // could not connect, or the connection ended
  kExitTimeout = 4,      // no (further) answer within --timeout, or the connect took too long
  kExitInterrupted = 130,  // SIGINT; SIGTERM gives 143 (128 + the signal's number)
};

using Clock = std::chrono::steady_clock;

struct OptionSpec {
  const char* name;  // without the leading "--"
  bool takesValue;
};

// "--name value", "--name=value", "-h"; "--" ends the options. A word that starts with '-' and
// then a digit or '.' is a positional argument (a negative number), never an option.
class Args {
 public:
  bool Parse(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs, std::string& error);
  bool Has(const std::string& name) const { return mOptions.count(name) != 0; }
  // The last value given; GetAll gives every one, in order, for an option that may repeat.
  std::optional<std::string> Get(const std::string& name) const;
  std::vector<std::string> GetAll(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return mPositional; }

 private:
  std::map<std::string, std::vector<std::string>> mOptions;
  std::vector<std::string> mPositional;
};

// ADDRESS: tcp://HOST:PORT, unix:PATH, a local socket path containing '/', HOST:PORT
// ("[::1]:PORT" for IPv6), or ws://HOST:PORT[/PATH] and wss://HOST:PORT[/PATH] (WebSocket;
// PATH defaults to /qormarshal).
struct Address {
  bool local = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // a local socket's, or the WebSocket request path
  std::string text;
  bool webSocket = false;
  bool secureWebSocket = false;  // wss://
};
bool ParseAddress(const std::string& text, Address& out, std::string& error);

// "250ms", "2s", "1.5" (seconds), "1m"; the result is in milliseconds and not negative.
bool ParseDurationMs(const std::string& text, std::int64_t& ms);
bool ParseInteger(const std::string& text, long long min, long long max, long long& out);

// One command-line word as a JSON value: JSON text when it parses; a bare word that does not
// start like JSON (a letter, for instance) is a string; anything else is an error.
bool ParseParam(const std::string& word, qorcore::serialization::JSONValue& out, std::string& error);
bool ParseParams(const std::vector<std::string>& words, std::size_t first,
                 qorcore::serialization::grammar::array& out, std::string& error);
// The value of --params: a JSON array given as text, "@FILE" or "@-" (standard input).
bool ReadParamsOption(const std::string& value, qorcore::serialization::grammar::array& out, std::string& error);

bool IsTerminal(int fd);
std::string JSONText(const qorcore::serialization::JSONValue& value, bool pretty);
// Bytes fit for a terminal: NUL and other control characters (but tab and newline) as \xNN,
// invalid UTF-8 replaced.
std::string Printable(std::string_view text);
std::string ToUTF8(const qorcore::UTF16String& text);
std::string FormatDuration(std::int64_t ms);
// Prints "qorrpc: " + message to standard error and returns code.
int Fail(int code, const std::string& message);
// A message larger than the connection takes (QorTransportMaxMessageBytes, read when the
// transport starts): exit status 2, with what (e.g. "the request to ADDRESS") and the reason
// ("a message of N bytes exceeds QorTransportMaxMessageBytes (M)").
int FailTooLarge(const std::string& what, const std::string& reason);
// With --json the commands that print replies also put each failure of their own on standard
// output, as {"failure":{"status":N,"message":"..."}}: this turns that on for Fail.
void SetJSONFailures(bool on);
// The exit status for a stop signal: 128 + its number (130 for SIGINT, 143 for SIGTERM).
int InterruptedStatus();
// The message of a failed call, split from the original request that the client appends for
// the library's own error codes.
std::string DescribeError(int code, const qorcore::UTF16String& message);
// Moves the original request that the library appends to its own errors from text to original.
void SplitOriginalRequest(int code, std::string& text, std::string& original);

// SIGINT and SIGTERM become a flag. Construct before any other thread starts: the signals are
// blocked in every thread and taken by a watcher thread. A second signal ends the process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  static bool Requested();
  static int Signal();  // the signal that was caught, 0 when none
};

// Callbacks call Wake; a command waits for its condition, a deadline or a stop signal.
class Waiter {
 public:
  static Waiter& Instance();
  void Wake();
  // Waits until pred() (true), a stop signal or the deadline (false); pred is evaluated under the
  // waiter's lock and at least every 50 ms, so it may poll state outside the lock too.
  bool WaitUntil(const std::optional<Clock::time_point>& deadline, const std::function<bool()>& pred);

 private:
  std::mutex mMutex;
  std::condition_variable mCondition;
};

// The limits of the whole command: --timeout from the command's start, --connect-timeout for
// each connect. Connect, MakeTransport and Connection's close keep within them.
struct CommandLimits {
  std::optional<Clock::time_point> deadline;
  std::int64_t timeoutMs = 0;
  std::optional<std::int64_t> connectTimeoutMs;
  static CommandLimits& Instance();
  // Milliseconds left before the deadline (never negative); nullopt without a deadline.
  std::optional<std::int64_t> LeftMs() const;
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
};
// Parses --timeout (with defaultMs when absent; 0 means none) and --connect-timeout into the limits.
bool ReadLimits(const Args& args, std::int64_t defaultMs, std::string& error);
// True when a connection's close had to be given up at the deadline: the transport still runs,
// so the process must end without waiting for it (main does so).
bool CloseAbandoned();
// Why connections of this run ended, when the transport said more than that they ended (a plain
// client that met a TLS server): ": the server speaks TLS (use --tls / --tls-ca)"; else empty.
std::string ConnectionEndReason();

// TLS from the command line. Clients: --tls-ca FILE|DIR, --tls-cert FILE, --tls-key FILE,
// --tls-server-name NAME, and --tls to use TLS with the system's CAs alone; serve: --tls-cert,
// --tls-key, --tls-ca, --tls-require-client-cert. Any of them turns TLS on.
// Their lines in the commands' help.
#define QORRPC_CLIENT_TLS_HELP \
  "  --tls-ca FILE|DIR  TLS: trust these CAs for the server's certificate (else the system's)\n" \
  "  --tls-cert FILE   TLS: the client's certificate chain (PEM), when the server asks for one\n" \
  "  --tls-key FILE    TLS: its private key (PEM)\n" \
  "  --tls-server-name NAME  TLS: the name the server's certificate must carry (default: HOST)\n" \
  "  --tls             TLS with the system's CAs (implied by any --tls-* option)\n" \
  "  --server-user USER  local sockets: the server must run as USER (a name or a uid)\n"
#define QORRPC_SERVE_TLS_HELP \
  "  --tls-cert FILE   serve TLS only, with this certificate chain (PEM)\n" \
  "  --tls-key FILE    and its private key (PEM)\n" \
  "  --tls-ca FILE|DIR  CAs that sign client certificates\n" \
  "  --tls-require-client-cert  refuse clients without a certificate signed by --tls-ca\n"
std::vector<OptionSpec> WithTlsOptions(std::vector<OptionSpec> specs, bool server);
// nullopt: no TLS asked for. False, with error, for a combination that cannot work.
bool ReadTlsOptions(const Args& args, bool server, std::optional<qortransport::TlsOptions>& out, std::string& error);
// The client command's TLS, set by the command before it connects; Connect uses it.
std::optional<qortransport::TlsOptions>& ClientTls();
// --server-user of a client command (read with the TLS options, as every client command takes
// both): the user a local-socket server must run as.
std::optional<std::uint32_t>& ClientServerUser();
// Runs start while collecting the transport's failure lines (which tell why a TLS start was
// refused); returns them, joined by "; ", when start returns false.
std::string TransportFailureText(const std::function<bool()>& start);

// Reports of the library for a client: a push without a handler is dropped quietly (counted,
// shown with --verbose); every other report is printed once as a warning.
void InstallClientAssertHandler(bool verbose);
void InstallServerAssertHandler();

// One client connection: the transport, the session and (unless raw) the client over it. The
// destructor closes them in the order that lets pending replies fail cleanly, within the deadline.
struct Connection {
  std::shared_ptr<qortransport::SocketTransport> transport;
  std::shared_ptr<qortransport::Session> session;
  std::unique_ptr<qormarshal::RPCClient> client;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);  // the close is over
  Connection();
  Connection(Connection&&) noexcept;
  ~Connection();
  bool IsDisconnected() const;
};
// Connects and wraps the session in an RPCClient named name (none when name is empty). On
// failure prints the reason and returns kExitConnection (kExitTimeout when the connect ran out of
// time). Handlers for pushes must be registered before this is called; beforeClient, when set,
// runs on the new session before the client exists (so that it sees the first message too).
int Connect(const Address& address, const std::string& name, Connection& out,
            const std::shared_ptr<qortransport::SocketTransport>& sharedTransport = nullptr,
            const std::function<void(const std::shared_ptr<qortransport::Session>&)>& beforeClient = nullptr);
// A transport whose connect and close timeouts keep within the command's limits.
std::shared_ptr<qortransport::SocketTransport> MakeTransport(int ioThreads = 1);

// Edits between two words: insertions, deletions, substitutions and swaps of neighbours.
std::size_t EditDistance(const std::string& a, const std::string& b);

// --target ADDRESS, repeated (call, stream, notify, bench): the command goes over an RPCChannel to
// every target instead of one connection; the positional ADDRESS is then left out.
std::vector<OptionSpec> WithTargetOption(std::vector<OptionSpec> specs);
// The targets given, each read as an ADDRESS (empty: none); false with error for a bad one.
bool ReadTargets(const Args& args, std::vector<Address>& out, std::string& error);
// The largest message the channel's sessions take (QorTransportMaxMessageBytes, as the transport reads it).
std::size_t ChannelMaxMessageBytes();
// "A, B, C": the targets as the messages name them.
std::string TargetsText(const std::vector<Address>& targets);

// What a client command sends through: one connection (as ever), or a channel over its targets.
// With a channel a request waits for a ready target until the command's deadline and a lost
// session never ends the command (the channel reconnects); a request is resent on another
// target only when safeToRetry.
class ClientEnd {
 public:
  ClientEnd();
  ~ClientEnd();
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;
  // As Connect for one address (targets empty); else opens the channel (which fails nothing:
  // its targets are tried in the background). sharedTransport as for Connect.
  int Open(const Address& address, const std::vector<Address>& targets, const std::string& name,
           const std::shared_ptr<qortransport::SocketTransport>& sharedTransport = nullptr,
           qormarshal::BalancePolicy policy = qormarshal::BalancePolicy_kRoundRobin);
  bool IsChannel() const { return mChannelPtr != nullptr; }
  Connection& Conn() { return mConn; }
  qormarshal::RPCChannel* Channel() { return mChannelPtr; }
  // One connection: it ended. A channel: never.
  bool IsDisconnected() const;
  std::int64_t SendRequest(const qorcore::serialization::JSONValue& call, const qormarshal::ResultCallback& onResult,
                           const qormarshal::ErrorCallback& onError, bool safeToRetry = false,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  std::int64_t SendRequestEx(const qorcore::serialization::JSONValue& call,
                             const qormarshal::ResultExCallback& onResult, const qormarshal::ErrorExCallback& onError);
  bool CancelRequest(std::int64_t id);
  bool CompleteRequestEx(std::int64_t xid);
  // A channel: until a target is ready, the time given passes (none: no limit) or a stop signal
  // comes; true when one is ready. One connection: whether it is up.
  bool WaitForReady(const std::optional<Clock::time_point>& until);
  // A channel waits for a ready target until the command's deadline; false when none came.
  bool SendNotification(const qorcore::serialization::JSONValue& call);
  // A channel's targets as "10.0.0.2:4000 ready, 10.0.0.3:4000 failing (3 connects failed)".
  std::string EndpointStates() const;

 private:
  Connection mConn;
  std::shared_ptr<qortransport::SocketTransport> mTransport;  // the channel's
  std::unique_ptr<qormarshal::RPCChannel> mChannel;
  // Set by Open and never written after: callbacks read them while the destructor runs.
  qormarshal::RPCClient* mClient = nullptr;
  qormarshal::RPCChannel* mChannelPtr = nullptr;
};

// The command whose name is nearest to word (edit distance), or "" when none is near.
std::string NearestCommand(const std::string& word);

// Commands: each takes the words after its name and returns the exit status.
int RunServe(const std::vector<std::string>& words);
int RunCall(const std::vector<std::string>& words);
int RunNotify(const std::vector<std::string>& words);
int RunStream(const std::vector<std::string>& words);
int RunListen(const std::vector<std::string>& words);
int RunMethods(const std::vector<std::string>& words);
int RunBench(const std::vector<std::string>& words);
int RunLog(const std::vector<std::string>& words);
int RunRaw(const std::vector<std::string>& words);

}  // namespace qorrpc
