// What the RPC benchmarks share: the echo handler and its call, a connection whose ends deliver
// synchronously on the sending thread (only the endpoints' own work is measured), and the timed
// loop of single round trips.
#pragma once
#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/Transport.h"

namespace qorbench {

inline void Echo(qormarshal::Responder& responder, long long value) {
  responder.SendGeneralResult(qorcore::serialization::MakeJSONValue(std::any(value)));
}

// A received message as a transport hands it over: text, NUL, and spare capacity for the parser.
inline qorcore::ByteBuffer Received(const std::string& text) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  buffer->reserve(text.size() + 1 + qorcore::serialization::kJSONParsePadding);
  buffer->assign(text.begin(), text.end());
  buffer->push_back(0);
  return buffer;
}

inline qorcore::serialization::JSONValue EchoCall(long long v) {
  qorcore::serialization::grammar::array params;
  params.push_back(qorcore::serialization::MakeJSONValue(std::any(v)));
  return qorcore::serialization::BuildCall("bench.echo", std::move(params));
}

// Two ends of one connection; Send hands a copy (with the parser's padding, as the socket transport
// reads it) straight to the peer's message callback, so a round trip costs only the endpoints.
// While an end swallows, what it sends goes nowhere (requests that are never answered).
class DirectSession : public qortransport::Session, public std::enable_shared_from_this<DirectSession> {
 public:
  qorcore::utility::Guid RegisterMessageReceivedCallback(const qortransport::MessageReceivedCallback& cb) override {
    mOnMessage = cb;
    return qorcore::utility::Guid::Create();
  }
  qorcore::utility::Guid RegisterSessionClosedCallback(const qortransport::SessionCallback&) override {
    return qorcore::utility::Guid::Create();
  }
  void UnregisterCallback(const qorcore::utility::Guid&) override {}
  std::uint64_t GetSessionID() const override { return 1; }
  qortransport::TransportError Send(const std::shared_ptr<qorcore::allocator::RecycledMemory>& message,
                                    const qortransport::SendCompletion&) override {
    if (mSwallow) return qortransport::TransportError_kSuccess;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>();
    buffer->reserve(message->Size() + qorcore::serialization::kJSONParsePadding);
    buffer->assign(message->Data(), message->Data() + message->Size());
    auto peer = mPeer.lock();
    if (!peer) return qortransport::TransportError_kDisconnected;
    if (peer->mOnMessage) return peer->mOnMessage(peer, buffer);
    return mServerDelivery ? mServerDelivery(peer, buffer) : qortransport::TransportError_kFailed;
  }
  void ReportSendFailure() override {}
  bool IsDisconnected() const override { return false; }
  std::shared_ptr<qortransport::Transporter> GetTransporter() const override { return {}; }
  std::string GetSpec() const override { return "direct"; }
  void Close() override {}

  std::weak_ptr<DirectSession> mPeer;
  qortransport::MessageReceivedCallback mOnMessage;
  qortransport::MessageReceivedCallback mServerDelivery;  // client end: the server's callback
  bool mSwallow = false;
};

class DirectServer : public qortransport::Server {
 public:
  qorcore::utility::Guid RegisterSessionStartedCallback(const qortransport::SessionCallback&) override {
    return qorcore::utility::Guid::Create();
  }
  qorcore::utility::Guid RegisterSessionClosedCallback(const qortransport::SessionCallback&) override {
    return qorcore::utility::Guid::Create();
  }
  qorcore::utility::Guid RegisterMessageReceivedCallback(const qortransport::MessageReceivedCallback& cb) override {
    mOnMessage = cb;
    return qorcore::utility::Guid::Create();
  }
  void UnregisterCallback(const qorcore::utility::Guid&) override {}
  std::string GetSpec() const override { return "direct server"; }
  void Stop() override {}
  qortransport::MessageReceivedCallback mOnMessage;
};

// `count` echo round trips, one request at a time, the caller blocked until its result callback
// has run; microseconds each, in order, after a tenth more that warm up unmeasured.
inline std::vector<double> TimeRoundTrips(qormarshal::RPCClient& client, int count) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  std::atomic<int> answered{0};
  const qormarshal::ResultCallback onResult = [&](const qorcore::serialization::JSONValue&, std::int64_t) {
    answered.fetch_add(1);
    answered.notify_one();
  };
  for (int i = 0; i < count + count / 10; ++i) {
    const int before = answered.load();
    const auto start = Clock::now();
    client.SendRequest(EchoCall(i), onResult, {});
    while (answered.load() == before) answered.wait(before);
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= count / 10) us.push_back(t);
  }
  return us;
}

struct RpcFigures {
  double p50 = 0, p99 = 0;  // microseconds
  double requestsPerSecond = 0;
};

// Through an RPCServer on listener and an RPCClient on session: the p50 and p99 of `count` echo
// round trips one at a time, then requests per second with 128 in flight for 2 s. Closes both
// at the end. REQUIRES: Echo registered as "bench.echo".
inline RpcFigures MeasureRpc(const std::shared_ptr<qortransport::Server>& listener,
                             const std::shared_ptr<qortransport::Session>& session, int count) {
  using Clock = std::chrono::steady_clock;
  RpcFigures figures;
  {
    qormarshal::RPCServer server(listener, u"BenchServer");
    qormarshal::RPCClient client(session, u"BenchClient");
    std::vector<double> us = TimeRoundTrips(client, count);
    std::sort(us.begin(), us.end());
    figures.p50 = us[us.size() / 2];
    figures.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];

    constexpr int kInFlight = 128;
    std::atomic<long long> done{0};
    std::atomic<int> outstanding{kInFlight};
    std::atomic<bool> running{true};
    std::function<void(const qorcore::serialization::JSONValue&, std::int64_t)> next;
    next = [&](const qorcore::serialization::JSONValue&, std::int64_t) {
      done.fetch_add(1);
      if (running.load()) {
        client.SendRequest(EchoCall(1), next, {});
      } else if (outstanding.fetch_sub(1) == 1) {
        outstanding.notify_all();
      }
    };
    const auto start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) client.SendRequest(EchoCall(1), next, {});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    running = false;
    figures.requestsPerSecond =
        static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
    for (int left = outstanding.load(); left > 0; left = outstanding.load()) outstanding.wait(left);
  }
  session->Close();
  listener->Stop();
  return figures;
}

}  // namespace qorbench
