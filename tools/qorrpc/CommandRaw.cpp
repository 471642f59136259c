// qorrpc raw: frames typed or piped by hand, for testing a peer byte by byte.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Qorrpc.h"
#include "qorcore/allocator/MemoryRecycler.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace {

constexpr const char* kRawHelp =
    "usage: qorrpc raw ADDRESS [options]\n"
    "\n"
    "Sends each line of standard input as one framed message, exactly as it stands (without\n"
    "its newline, and without a NUL unless --nul), and prints every message received as one\n"
    "line: bytes that are not printable (the final NUL, newlines) are shown as \\xNN. An empty\n"
    "line is sent as a zero-length frame. After the end of the input it keeps printing for\n"
    "--wait. Nothing is checked or answered: pushes and replies are shown as they come.\n"
    "\n"
    "  printf '%s\\n' '{\"id\":1,\"method\":\"add\",\"params\":[1,2]}' | qorrpc raw 127.0.0.1:4000 --nul\n"
    "\n"
    "options:\n"
    "  --nul             end each message with a NUL, as the wire format asks\n"
    "  --json            print each message received as one line of compact JSON, without its\n"
    "                    NUL (for jq); one that is not JSON as {\"invalid\": TEXT, \"error\":\n"
    "                    REASON}; and failures as {\"failure\": {\"status\": N, \"message\": ...}}\n"
    "  --wait D          keep printing for D after the end of the input (default 1s)\n"
    "  --timeout D       bounds the whole command, connect and close included (default 0: none)\n"
    "  --connect-timeout D  bounds the connect alone (default 5s; never past --timeout)\n"
    QORRPC_CLIENT_TLS_HELP
    "\n"
    "exit status: 0 input sent and --wait over, 2 bad arguments, 3 connection failed or\n"
    "lost (the peer closed it), 4 timeout, 130 interrupted, 143 terminated.\n";

// One received message on one line.
std::string OneLine(const std::uint8_t* data, std::size_t size) {
  // Newlines and tabs that Printable lets through are escaped here, since one raw newline would
  // split a message over two lines of output. A message of a, newline, b comes out as a\x0ab.
  std::string text = Printable(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out += "\\x0a";
    } else if (c == '\t') {
      out += "\\x09";
    } else {
      out += c;
    }
  }
  return out;
}

// A received message as one line of JSON: the message itself, compact, when its text (up to the
// NUL) is JSON, else an object naming the text and the parser's reason.
std::string JSONLine(const std::uint8_t* data, std::size_t size) {
  // A null pointer is replaced by the empty literal, so the parser and the string_view below both
  // start from a real address.
  const char* chars = data ? reinterpret_cast<const char*>(data) : "";
  // Only one final NUL is dropped: {"id":1} followed by its NUL has size 9 and is parsed as 8
  // bytes. The size test comes first so that data[size - 1] is not read for an empty message.
  const std::size_t length = size > 0 && data[size - 1] == 0 ? size - 1 : size;
  try {
    // A parse failure becomes an output line of its own instead of leaving the transport's
    // callback as an exception.
    return JSONText(qorcore::serialization::JSONParse(chars, length), false);
  } catch (const std::exception& e) {
    qorcore::serialization::grammar::object o;
    const std::string text = Printable(std::string_view(chars, length));
    o[qorcore::UTF8String("invalid")] =
        qorcore::serialization::MakeJSONValue(qorcore::UTF8String(text.data(), text.size()));
    o[qorcore::UTF8String("error")] = qorcore::serialization::MakeJSONValue(qorcore::UTF8String(e.what()));
    return JSONText(qorcore::serialization::MakeJSONValue(std::move(o)), false);
  }
}

}  // namespace

// Bad arguments are refused before Connect, so they never touch the peer. After that come two
// loops: the first reads standard input and sends, the second only waits and prints. Messages
// reach both through Received: the transport's callback fills it, and flush empties it on this
// thread, which alone writes them to standard output.
int RunRaw(const std::vector<std::string>& words) {
  Args args;
  std::string error;
  if (!args.Parse(words,
                  WithTlsOptions({{"nul", false}, {"wait", true}, {"timeout", true}, {"connect-timeout", true},
                                  {"json", false}},
                                 false),
                  error)) {
    return Fail(kExitUsage, error + " (see qorrpc raw --help)");
  }
  if (args.Has("help")) {
    std::fputs(kRawHelp, stdout);
    return kExitOK;
  }
  if (args.Positional().size() != 1) return Fail(kExitUsage, "raw needs exactly one ADDRESS (see qorrpc raw --help)");
  Address address;
  if (!ParseAddress(args.Positional()[0], address, error)) return Fail(kExitUsage, error);
  if (!ReadLimits(args, 0, error)) return Fail(kExitUsage, error);
  if (!ReadTlsOptions(args, false, ClientTls(), error)) return Fail(kExitUsage, error);
  // Stays at one second unless --wait is given and parses.
  std::int64_t waitMs = 1000;
  if (auto w = args.Get("wait"); w && !ParseDurationMs(*w, waitMs)) {
    return Fail(kExitUsage, "bad --wait '" + *w + "': expected 500ms, 2s, 1.5, 1m");
  }
  const bool nul = args.Has("nul");
  const bool json = args.Has("json");
  InstallClientAssertHandler(false);

  // Shared with the transport's callback, which may outlive this function when a close is given
  // up at the deadline.
  struct Received {
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
  };
  auto received = std::make_shared<Received>();
  // Both lambdas capture by value. A reference to a local of RunRaw must not get in here, because
  // the callback can still run after the function has returned.
  auto watch = [received, json](const std::shared_ptr<qortransport::Session>& session) {
    session->RegisterMessageReceivedCallback(
        [received, json](const std::shared_ptr<qortransport::Session>&, const qorcore::ByteBuffer& buffer) {
          // A null buffer is treated as a message of zero bytes, so it still gives a line of
          // output.
          const std::uint8_t* data = buffer ? buffer->data() : nullptr;
          const std::size_t size = buffer ? buffer->size() : 0;
          // The text is built before the lock is taken, which keeps flush from waiting on the
          // formatting of a large message.
          std::string line = json ? JSONLine(data, size) : OneLine(data, size);
          {
            std::lock_guard<std::mutex> lock(received->mutex);
            received->lines.push_back(std::move(line));
          }
          // Called with the mutex released, because the predicate given to WaitUntil below locks
          // the same mutex.
          Waiter::Instance().Wake();
          return qortransport::TransportError_kSuccess;
        });
  };
  Connection conn;
  if (const int rc = Connect(address, "", conn, nullptr, watch); rc != kExitOK) return rc;

  // Takes the whole batch with a swap and writes it unlocked, so a slow reader of standard output
  // does not hold up the callback. Order of arrival is kept.
  auto flush = [received] {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(received->mutex);
      lines.swap(received->lines);
    }
    for (const std::string& line : lines) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    if (!lines.empty()) std::fflush(stdout);
  };
  // Counts the lines handed to the session. Since a failed send ends the command, sent + 1 is also
  // the number of the current input line in error messages.
  long long sent = 0;
  auto send = [&](const std::string& line) {
    // With --nul the line abc takes 4 bytes, the NUL at index 3. An empty line takes 1 byte with
    // --nul and 0 without, and then there is nothing to copy but the frame is still sent.
    const std::size_t size = line.size() + (nul ? 1 : 0);
    auto block = qorcore::allocator::RecycledMemory::Create(size);
    if (size > 0) {
      std::memcpy(block->MutableData(), line.data(), line.size());
      if (nul) block->MutableData()[line.size()] = 0;
    }
    const qortransport::TransportError rc = conn.session->Send(block, nullptr);
    // Told apart from the other errors because the connection is not to blame here: the message
    // names both the size and the session's limit.
    if (rc == qortransport::TransportError_kMessageTooLarge) {
      return FailTooLarge("line " + std::to_string(sent + 1),
                          qortransport::MessageTooLargeText(size, conn.session->GetMaxMessageBytes()));
    }
    if (rc != qortransport::TransportError_kSuccess) {
      return Fail(kExitConnection, "could not send line " + std::to_string(sent + 1) + ": the connection is closed");
    }
    ++sent;
    return static_cast<int>(kExitOK);
  };

  const CommandLimits& limits = CommandLimits::Instance();
  std::string pending;
  bool inputOpen = true;
  while (inputOpen) {
    flush();
    if (StopSignals::Requested()) return InterruptedStatus();
    if (limits.Expired()) return Fail(kExitTimeout, "timed out after " + FormatDuration(limits.timeoutMs));
    if (conn.IsDisconnected()) {
      // Messages may have come in between the flush at the top of the loop and the disconnect
      // check. They are printed before the error is reported.
      flush();
      return Fail(kExitConnection, "the peer closed the connection (after " + std::to_string(sent) + " message(s))");
    }
    // Waits at most 20 ms, so that received messages, a signal, the deadline and a lost connection
    // are noticed while nobody types.
    pollfd p{0, POLLIN, 0};
    const int r = ::poll(&p, 1, 20);
    if (r < 0 && errno != EINTR) return Fail(kExitUsage, std::string("cannot read standard input: ") + std::strerror(errno));
    // Either no input yet or a signal interrupted the poll: both go back to the checks at the top.
    if (r <= 0) continue;
    char buf[65536];
    // One read may bring part of a line or many lines, so the bytes go through pending rather than
    // straight to send.
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(kExitUsage, std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (got == 0) {
      inputOpen = false;
      // A last line without its newline is a line too.
      if (!pending.empty()) {
        if (const int rc = send(pending); rc != kExitOK) return rc;
      }
      break;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "ab\ncd\ne" pending, this sends ab and cd and leaves start at 6, so the erase below
    // keeps just e for the next read. Two newlines in a row send an empty line. Erasing once after
    // the loop avoids moving the rest of the buffer for each line.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (const int rc = send(line); rc != kExitOK) return rc;
    }
    pending.erase(0, start);
    // A line that can no longer fit is refused now, not after its end has been read into memory.
    if (const std::size_t limit = conn.session->GetMaxMessageBytes();
        limit > 0 && pending.size() + (nul ? 1 : 0) > limit) {
      // With a limit of 10 and --nul, 10 pending bytes already need 11 and are refused, while 9
      // may still become a full message. A limit of 0 turns this check off.
      return FailTooLarge("line " + std::to_string(sent + 1),
                          "a message of more than " + std::to_string(limit) +
                              " bytes exceeds QorTransportMaxMessageBytes (" + std::to_string(limit) + ")");
    }
  }

  std::optional<Clock::time_point> until = Clock::now() + std::chrono::milliseconds(waitMs);
  // The wait never runs past the deadline of the whole command.
  if (limits.deadline && *limits.deadline < *until) until = limits.deadline;
  while (true) {
    // Flushing comes before the time check, so even --wait 0 prints what has already arrived.
    flush();
    if (StopSignals::Requested()) return InterruptedStatus();
    if (conn.IsDisconnected()) {
      flush();
      return Fail(kExitConnection, "the peer closed the connection (after " + std::to_string(sent) + " message(s))");
    }
    if (Clock::now() >= *until) break;
    // The predicate ends the wait early for a new message or a lost connection. The loop does not
    // ask why it woke: it simply runs all its checks again.
    Waiter::Instance().WaitUntil(until, [&] {
      std::lock_guard<std::mutex> lock(received->mutex);
      return !received->lines.empty() || conn.IsDisconnected();
    });
  }
  return kExitOK;
}

}  // namespace qorrpc
