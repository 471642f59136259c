// The client's receipt path: the input is a program of operations on one RPCClient over a
// recording session: sending requests and extended requests (some nested), cancelling,
// completing, clearing, closing, and delivering responses for pending, finished, cancelled and
// unknown ids, as well as raw text. Every request must end exactly once: a request by one result
// or error callback or a successful cancel; an extended request by its completion, its cancel or
// the client's destruction, with no callback after that. No callback runs after the destructor.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RPCClientGremlin.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/RPCClient.h"
#include "support/FakeSession.h"

namespace {

namespace json = qorcore::serialization;

[[noreturn]] void Fail(const char* what, std::int64_t id) {
  std::fprintf(stderr, "ClientReceiptFuzz: %s (id %lld)\n", what, static_cast<long long>(id));
  std::abort();
}

// What a callback does besides being counted, chosen per request when it is sent.
enum class Reaction : std::uint8_t { kNone, kThrow, kCancelOther, kCompleteSelf, kSendAnother, kCount };

struct Track {
  std::int64_t id = 0;
  bool extended = false;
  std::int64_t initial = 0;
  bool nestedRecord = false;  // the client still holds its nested record, so a nested cancel reaches it
  bool ended = false;
  int endings = 0;  // result and error callbacks of a request, plus successful cancels
  Reaction reaction = Reaction::kNone;
  std::uint8_t reactionArgument = 0;
};

constexpr std::size_t kMaxRequests = 64;

// One run's state. Callbacks name their run, so one that ran late (into a later run) is caught.
struct Run {
  std::uint64_t number = 0;
  std::vector<Track> tracks;
  std::unique_ptr<qormarshal::RPCClient> client;
  bool clientGone = false;
};
Run gRun;
std::uint64_t gRunCounter = 0;

std::int64_t Send(bool extended, std::int64_t initial, std::uint8_t reactionByte);

Track& Check(std::uint64_t run, std::size_t index, std::int64_t id) {
  if (run != gRun.number) Fail("a callback ran after its client's run ended", id);
  if (gRun.clientGone) Fail("a callback ran after the client's destructor returned", id);
  Track& t = gRun.tracks[index];
  if (t.id != id) Fail("a callback was given another request's id", id);
  return t;
}

void EndOnce(Track& t) {
  ++t.endings;
  if (t.ended) Fail("a request ended twice", t.id);
  t.ended = true;
}

void React(Track& t) {
  if (!gRun.client) return;  // the -10001 callbacks of the destructor: the client is going
  switch (t.reaction) {
    case Reaction::kThrow:
      throw std::runtime_error("fuzz callback failure");
    case Reaction::kCancelOther: {
      Track& other = gRun.tracks[t.reactionArgument % gRun.tracks.size()];
      const std::int64_t otherId = other.id;
      const bool extended = other.extended;
      const bool cancelled =
          extended ? gRun.client->CancelRequestEx(otherId, false) : gRun.client->CancelRequest(otherId, false);
      if (cancelled) EndOnce(gRun.tracks[t.reactionArgument % gRun.tracks.size()]);
      break;
    }
    case Reaction::kCompleteSelf:
      if (t.extended && gRun.client->CompleteRequestEx(t.id)) EndOnce(t);
      break;
    case Reaction::kSendAnother:
      if (gRun.tracks.size() < kMaxRequests) Send(t.reactionArgument & 1, 0, 0);
      break;
    case Reaction::kNone:
    case Reaction::kCount:
      break;
  }
}

// A request's callback: its one ending. An extended request's: allowed until it has ended.
void OnRequestCallback(std::uint64_t run, std::size_t index, std::int64_t id) {
  Track& t = Check(run, index, id);
  EndOnce(t);
  React(gRun.tracks[index]);
}

void OnExtendedCallback(std::uint64_t run, std::size_t index, std::int64_t id) {
  Track& t = Check(run, index, id);
  if (t.ended) Fail("an extended request had a callback after it ended", id);
  // The first dispatched response ends the nested record (the request itself stays pending).
  t.nestedRecord = false;
  React(t);
}

std::int64_t Send(bool extended, std::int64_t initial, std::uint8_t reactionByte) {
  const std::size_t index = gRun.tracks.size();
  Track track;
  track.extended = extended;
  track.initial = initial;
  track.nestedRecord = initial != 0;
  track.reaction = static_cast<Reaction>((reactionByte >> 4) % static_cast<std::uint8_t>(Reaction::kCount));
  track.reactionArgument = reactionByte & 15u;
  gRun.tracks.push_back(track);
  const std::uint64_t run = gRun.number;
  json::grammar::array params;
  params.push_back(json::MakeJSONValue(std::any(static_cast<long long>(index))));
  const json::JSONValue call = json::BuildCall("fz.call", std::move(params));
  // The id is known before the send: a callback may run before the send returns it.
  const std::int32_t counter = qormarshal::TestOnlySetRequestCounter(0);
  qormarshal::TestOnlySetRequestCounter(counter);
  const std::int64_t id = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
  gRun.tracks[index].id = id;
  if (extended) {
    gRun.client->SendRequestEx(
        call, [run, index](std::int64_t xid, const json::JSONValue&) { OnExtendedCallback(run, index, xid); },
        [run, index](std::int64_t xid, int, const qorcore::UTF16String&) { OnExtendedCallback(run, index, xid); },
        initial);
  } else {
    gRun.client->SendRequest(
        call, [run, index](const json::JSONValue&, std::int64_t rid) { OnRequestCallback(run, index, rid); },
        [run, index](int, const qorcore::UTF16String&, std::int64_t rid) { OnRequestCallback(run, index, rid); },
        initial);
  }
  return id;
}

// After a nested cancel: the requests it reached lost their nested record with their entry.
void SettleNestedCancel(std::int64_t initial, bool extended) {
  for (Track& t : gRun.tracks) {
    if (t.ended || !t.nestedRecord || t.initial != initial || t.extended != extended) continue;
    if (qormarshal::GetInitialRequestID(t.id) == 0) EndOnce(t);
  }
}

// A termination drops every nested record of the client, pending extended requests' included.
void ForgetNestedRecords() {
  for (Track& t : gRun.tracks) t.nestedRecord = false;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
  bool More() const { return mAt < mSize; }
  std::uint8_t Byte() { return mAt < mSize ? mData[mAt++] : 0; }
  std::string Bytes(std::size_t n) {
    if (n > mSize - mAt) n = mSize - mAt;
    std::string s(reinterpret_cast<const char*>(mData + mAt), n);
    mAt += n;
    return s;
  }

 private:
  const std::uint8_t* mData;
  std::size_t mSize;
  std::size_t mAt = 0;
};

// An id for a message: one of the requests sent, or one nobody sent.
std::int64_t PickId(std::uint8_t b) {
  if (!gRun.tracks.empty() && b < 224) return gRun.tracks[b % gRun.tracks.size()].id;
  static constexpr std::int64_t kOthers[] = {0, 1, -1, 2147483647, -2147483648LL, 9223372036854775807LL,
                                             -9223372036854775807LL - 1, 4294967298LL};
  return kOthers[b % (sizeof kOthers / sizeof kOthers[0])];
}

std::string Response(const char* key, std::int64_t id, std::uint8_t shape) {
  std::string text = std::string("{\"") + key + "\":" + std::to_string(id);
  switch (shape % 8) {
    case 0:
      return text + ",\"result\":[1,{\"a\":null}]}";
    case 1:
      return text + ",\"error\":{\"code\":-32000,\"message\":\"app\"}}";
    case 2:
      return text + ",\"error\":{\"code\":-10002,\"message\":\"Unknown request\",\"originalRequest\":\"x\\u0000\"}}";
    case 3:
      return text + "}";  // neither result nor error
    case 4:
      return text + ",\"error\":5}";
    case 5:
      return text + ",\"error\":{\"code\":\"x\",\"message\":7}}";
    case 6:
      return text + ",\"result\":1,\"error\":{\"code\":1,\"message\":\"both\"}}";
    default:
      return text + ",\"push\":true,\"method\":\"fz.none\",\"params\":[]}";
  }
}

void Deliver(const std::shared_ptr<qortest::FakeSession>& session, std::string text, bool nul) {
  if (nul) text.push_back('\0');
  session->Deliver(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Reports of malformed responses are expected here; they cost no output.
  qorcore::debug::SetAssertHandler([](const char*, int, const char*, const char*, const char*) { return false; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t setup = in.Byte();
  // Ids from 2, or from just below the counter's wrap to negative.
  qormarshal::TestOnlySetRequestCounter((setup & 1) ? 2147483640 : 1);

  gRun = Run{};
  gRun.number = ++gRunCounter;
  auto session = std::make_shared<qortest::FakeSession>(1);
  gRun.client = std::make_unique<qormarshal::RPCClient>(session, u"FuzzClient");

  for (int step = 0; in.More() && step < 256; ++step) {
    const std::uint8_t op = in.Byte();
    switch (op % 12) {
      case 0:
      case 1:
        if (gRun.tracks.size() < kMaxRequests) Send(op % 12 == 1, 0, in.Byte());
        break;
      case 2: {  // nested under a sent or an unknown id
        const std::int64_t initial = PickId(in.Byte());
        if (gRun.tracks.size() < kMaxRequests) Send(op & 16, initial, in.Byte());
        break;
      }
      case 3:
      case 4: {
        const bool extended = op % 12 == 4;
        const std::uint8_t pick = in.Byte();
        const bool nested = in.Byte() & 1;
        const std::int64_t id = PickId(pick);
        const bool cancelled = extended ? gRun.client->CancelRequestEx(id, nested)
                                        : gRun.client->CancelRequest(id, nested);
        bool direct = false;
        for (Track& t : gRun.tracks) {
          if (t.id == id && t.extended == extended && !t.ended) {
            direct = true;
            if (!cancelled) Fail("a pending request could not be cancelled", id);
            EndOnce(t);
            t.nestedRecord = false;
          }
        }
        if (!direct && nested) SettleNestedCancel(id, extended);
        if (cancelled && !direct && !nested) Fail("a cancel succeeded for a request that was not pending", id);
        break;
      }
      case 5: {
        const std::int64_t id = PickId(in.Byte());
        const bool completed = gRun.client->CompleteRequestEx(id);
        bool pending = false;
        for (Track& t : gRun.tracks) {
          if (t.id == id && t.extended && !t.ended) {
            pending = true;
            EndOnce(t);
            t.nestedRecord = false;
          }
        }
        if (completed != pending) Fail("completion disagrees with the requests pending", id);
        break;
      }
      case 6:
      case 7: {
        const std::int64_t id = PickId(in.Byte());
        const std::uint8_t shape = in.Byte();
        Deliver(session, Response(op % 12 == 6 ? "id" : "xid", id, shape), (shape & 8) == 0);
        break;
      }
      case 8: {  // raw text
        const std::size_t n = in.Byte();
        Deliver(session, in.Bytes(n), op & 16);
        break;
      }
      case 9: {  // raw text behind an identifier
        const std::int64_t id = PickId(in.Byte());
        const std::size_t n = in.Byte();
        std::string text = std::string((op & 16) ? "{\"xid\":" : "{\"id\":") + std::to_string(id) + ",";
        Deliver(session, text + in.Bytes(n), op & 32);
        break;
      }
      case 10:
        gRun.client->ClearRequest();  // no executor: the requests fail on this thread
        ForgetNestedRecords();
        break;
      default:
        if (!session->IsDisconnected()) ForgetNestedRecords();  // only the first close terminates
        session->Close();
        break;
    }
  }

  gRun.client.reset();
  gRun.clientGone = true;
  for (const Track& t : gRun.tracks) {
    if (!t.extended && t.endings != 1) Fail("a request did not end exactly once", t.id);
    if (qormarshal::GetInitialRequestID(t.id) != 0) Fail("a nested record outlived its client", t.id);
  }
  // Late deliveries reach no callback once the client is gone.
  Deliver(session, Response("id", gRun.tracks.empty() ? 2 : gRun.tracks.front().id, 0), true);
  Deliver(session, Response("xid", gRun.tracks.empty() ? 2 : gRun.tracks.back().id, 0), true);
  gRun = Run{};
  return 0;
}
