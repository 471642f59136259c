// --target: the client commands over an RPCChannel to several servers.
#include <algorithm>

#include "Qorrpc.h"
#include "qorcore/debug/DebugDatabase.h"
#include "qorcore/string/StringConversion.h"
#include "qormarshal/RPCChannel.h"
#include "qortransport/SocketTransport.h"

namespace qorrpc {

namespace json = qorcore::serialization;

namespace {

// The channel's form of an address: unix:PATH, HOST:PORT, or tls://HOST:PORT with the --tls options.
std::string ChannelTarget(const Address& address, bool tls) {
  if (address.local) return "unix:" + address.path;
  const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  return (tls ? "tls://" : "") + host + ":" + std::to_string(address.port);
}

// Until the command's deadline, or no deadline at all.
qormarshal::RequestDeadline CommandDeadline() {
  const auto& deadline = CommandLimits::Instance().deadline;
  return deadline ? *deadline : qormarshal::RequestDeadline::max();
}

}  // namespace

std::vector<OptionSpec> WithTargetOption(std::vector<OptionSpec> specs) {
  specs.push_back({"target", true});
  return specs;
}

bool ReadTargets(const Args& args, std::vector<Address>& out, std::string& error) {
  out.clear();
  for (const std::string& text : args.GetAll("target")) {
    Address a;
    if (!ParseAddress(text, a, error)) {
      error = "bad --target: " + error;
      return false;
    }
    out.push_back(std::move(a));
  }
  return true;
}

std::size_t ChannelMaxMessageBytes() {
  const long long v = qorcore::debug::GetIntegerSetting("QorTransportMaxMessageBytes", 67108864);
  return v > 0 ? static_cast<std::size_t>(v) : 0;
}

std::string TargetsText(const std::vector<Address>& targets) {
  std::string text;
  for (const Address& a : targets) text += (text.empty() ? "" : ", ") + a.text;
  return text;
}

ClientEnd::ClientEnd() = default;

ClientEnd::~ClientEnd() {
  // The channel fails what it still holds and waits for the callbacks that run; they may use this
  // object until then (bench sends the next request from one), through the plain pointers that
  // stay as they are.
  mChannel.reset();
  mTransport.reset();
}

int ClientEnd::Open(const Address& address, const std::vector<Address>& targets, const std::string& name,
                    const std::shared_ptr<qortransport::SocketTransport>& sharedTransport,
                    qormarshal::BalancePolicy policy) {
  if (targets.empty()) {
    const int rc = Connect(address, name, mConn, sharedTransport);
    mClient = mConn.client.get();
    return rc;
  }
  qormarshal::ChannelOptions options;
  options.policy = policy;
  const auto& tls = ClientTls();
  for (const Address& a : targets) options.targets.push_back(ChannelTarget(a, tls.has_value()));
  options.tls = tls;
  options.connectAtOnce = true;
  options.waitForReady = true;
  // Each connect within --connect-timeout; the transport made here takes the same bound.
  const std::int64_t connectMs = CommandLimits::Instance().connectTimeoutMs.value_or(0);
  if (connectMs > 0) options.connectTimeout = std::chrono::milliseconds(connectMs);
  mTransport = sharedTransport ? sharedTransport : MakeTransport(0);
  if (!mTransport) return Fail(kExitConnection, "cannot start the socket transport");
  mChannel = std::make_unique<qormarshal::RPCChannel>(mTransport, options,
                                                      qorcore::string::UTF8to16(name, nullptr, nullptr));
  mChannelPtr = mChannel.get();
  return kExitOK;
}

bool ClientEnd::IsDisconnected() const { return !mChannelPtr && mConn.IsDisconnected(); }

std::int64_t ClientEnd::SendRequest(const json::JSONValue& call, const qormarshal::ResultCallback& onResult,
                                    const qormarshal::ErrorCallback& onError, bool safeToRetry,
                                    std::chrono::milliseconds timeout) {
  if (!mChannelPtr) {
    return timeout.count() > 0 ? mClient->SendRequest(call, onResult, onError, timeout)
                               : mClient->SendRequest(call, onResult, onError);
  }
  qormarshal::ChannelCallOptions o;
  o.deadline = CommandDeadline();
  if (timeout.count() > 0) o.deadline = std::min(o.deadline, Clock::now() + timeout);
  if (o.deadline == qormarshal::RequestDeadline::max()) o.timeout = std::chrono::milliseconds(-1);
  o.waitForReady = true;
  o.safeToRetry = safeToRetry;
  return mChannelPtr->SendRequest(call, onResult, onError, o);
}

std::int64_t ClientEnd::SendRequestEx(const json::JSONValue& call, const qormarshal::ResultExCallback& onResult,
                                      const qormarshal::ErrorExCallback& onError) {
  if (!mChannelPtr) return mClient->SendRequestEx(call, onResult, onError);
  return mChannelPtr->SendRequestEx(call, onResult, onError, CommandDeadline());
}

bool ClientEnd::CancelRequest(std::int64_t id) {
  return mChannelPtr ? mChannelPtr->CancelRequest(id, false) : mClient->CancelRequest(id, false);
}

bool ClientEnd::CompleteRequestEx(std::int64_t xid) {
  return mChannelPtr ? mChannelPtr->CompleteRequestEx(xid) : mClient->CompleteRequestEx(xid);
}

bool ClientEnd::WaitForReady(const std::optional<Clock::time_point>& until) {
  if (!mChannelPtr) return !mConn.IsDisconnected();
  // In slices, so that a stop signal ends the wait.
  while (!StopSignals::Requested()) {
    auto slice = std::chrono::milliseconds(100);
    if (until) slice = std::min(slice, std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now())));
    if (mChannelPtr->WaitForReady(slice)) return true;
    if (until && Clock::now() >= *until) return false;
  }
  return false;
}

bool ClientEnd::SendNotification(const json::JSONValue& call) {
  if (!mChannelPtr) {
    mClient->SendNotification(call);
    return !mConn.IsDisconnected();
  }
  // A target may leave the rotation between the two: then wait again.
  while (WaitForReady(CommandLimits::Instance().deadline)) {
    if (mChannelPtr->SendNotification(call)) return true;
  }
  return false;
}

std::string ClientEnd::EndpointStates() const {
  if (!mChannelPtr) return "";
  std::string text;
  for (const auto& e : mChannelPtr->GetEndpoints()) {
    if (!text.empty()) text += ", ";
    text += e.address + " " + (e.inRotation || e.state != qormarshal::ChannelState_kReady ? qormarshal::ChannelStateName(e.state)
                                                                                         : "ready, draining or unhealthy");
    if (e.failures > 0) text += " (" + std::to_string(e.failures) + " connects failed)";
  }
  return text.empty() ? "no address" : text;
}

}  // namespace qorrpc
