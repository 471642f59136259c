/*
 * Answers the health request with one of three words taken from a process-wide status, which
 * SetHealthStatus changes and the handler reads when the request arrives. Peers can ask once
 * RegisterHealthHandler has run; the status may be set before or after that, since it lives
 * outside the handler.
 */
#include "qormarshal/Health.h"

#include <atomic>
#include <memory>

#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Responder.h"

namespace qormarshal {

namespace json = qorcore::serialization;

namespace {

// A process that sets no status answers "serving".
std::atomic<HealthStatus> gStatus{HealthStatus_kServing};

class HealthHandler final : public MessageHandlerBase {
 public:
  void HandleNotification(const std::shared_ptr<qortransport::Session>&, const json::grammar::array&) const override {}
  void HandleRequest(Responder& responder, const json::grammar::array&) const override {
    responder.SendGeneralResult(json::MakeJSONValue(qorcore::UTF8String(HealthStatusName(GetHealthStatus()))));
  }
  void HandleRequestEx(const std::shared_ptr<Pusher>&, std::int64_t, const json::grammar::array&) const override {}
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }
  bool IsRequest() const override { return true; }
  bool IsRequestEx() const override { return false; }
  const char* GetDescription() const override { return "\"serving\", \"draining\" or \"not serving\""; }
  bool GetResultTypeName(std::string& name) const override {
    name = "string";
    return true;
  }
};

}  // namespace

const char* HealthStatusName(HealthStatus status) {
  switch (status) {
    // RPCChannel's health check compares the reply with exactly this text; another spelling would
    // take the endpoint out of its rotation.
    case HealthStatus_kServing: return "serving";
    case HealthStatus_kDraining: return "draining";
    case HealthStatus_kNotServing: return "not serving";
  }
  return "not serving";
}

void RegisterHealthHandler() {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  // A handler already registered under the name stays, and without a registry nothing is done.
  if (registrar && !registrar->Find(kHealthMethodName)) {
    registrar->Register(kHealthMethodName, std::make_shared<HealthHandler>());
  }
}

void SetHealthStatus(HealthStatus status) { gStatus.store(status, std::memory_order_release); }
HealthStatus GetHealthStatus() { return gStatus.load(std::memory_order_acquire); }

}  // namespace qormarshal
