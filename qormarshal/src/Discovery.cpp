/*
 * Builds a JSON listing of the methods held by the process's MessageRegistrar and offers that
 * listing as a request handler of its own. Registration puts the handler into the same registrar
 * it reports on, so its own entry is in the listing too. Each request takes a new snapshot and
 * turns every name and handler pair into one JSON object, so nothing is cached here and later
 * registrations show up in later answers.
 */
#include "qormarshal/Discovery.h"

#include <memory>
#include <string>
#include <vector>

#include "qorcore/allocator/STLAllocator.h"
#include "qorcore/debug/Assert.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Responder.h"

namespace qormarshal {
namespace {

namespace json = qorcore::serialization;

constexpr const char* kSource = "qormarshal/src/Discovery";

// The order decides the answer: a handler that reports both notification and extended request is
// listed as a notification, and one that reports neither is a "request" without IsRequest being
// asked.
const char* KindName(const MessageHandlerBase& handler) {
  if (handler.IsNotification()) return "notification";
  if (handler.IsRequestEx()) return "extendedRequest";
  return "request";
}

json::JSONValue Text(const char* text) {
  return std::make_shared<std::any>(qorcore::UTF8String(text));
}
json::JSONValue Text(const std::string& text) {
  return std::make_shared<std::any>(qorcore::UTF8String(text.data(), text.size()));
}

json::JSONValue Describe(const qorcore::UTF8String& name, const MessageHandlerBase& handler) {
  json::grammar::object entry;
  entry.emplace("method", std::make_shared<std::any>(name));
  entry.emplace("kind", Text(KindName(handler)));
  // std::any keeps the exact type it is given, so the unsigned 32-bit count is widened to long
  // long first; a reader must any_cast to that same type.
  entry.emplace("paramCount",
                std::make_shared<std::any>(static_cast<long long>(handler.GetParameterCount())));
  std::vector<std::string> typeNames;
  // A false return leaves "params" out, whereas true with no names gives an empty array, so a
  // client can tell unknown types from no parameters.
  if (handler.GetParameterTypeNames(typeNames)) {
    json::grammar::array params;
    params.reserve(typeNames.size());
    for (const std::string& typeName : typeNames) params.push_back(Text(typeName));
    entry.emplace("params", std::make_shared<std::any>(std::move(params)));
  }
  std::string resultName;
  if (handler.GetResultTypeName(resultName)) entry.emplace("result", Text(resultName));
  // A null description leaves the member out instead of adding a JSON null.
  if (const char* description = handler.GetDescription())
    entry.emplace("description", Text(description));
  return std::make_shared<std::any>(std::move(entry));
}

// Hand-written rather than typed, so that its own entry shows what such handlers report.
class DiscoveryHandler final : public MessageHandlerBase {
 public:
  void HandleNotification(const std::shared_ptr<qortransport::Session>&,
                          const json::grammar::array&) const override {}
  void HandleRequest(Responder& responder, const json::grammar::array&) const override {
    responder.SendGeneralResult(DescribeRegisteredMethods());
  }
  void HandleRequestEx(const std::shared_ptr<Pusher>&, std::int64_t,
                       const json::grammar::array&) const override {}
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }
  bool IsRequest() const override { return true; }
  bool IsRequestEx() const override { return false; }
  const char* GetDescription() const override { return "every registered method with its kind, parameter types and description"; }
};

}  // namespace

// Without a registrar the result is an empty array, not a null value.
json::JSONValue DescribeRegisteredMethods() {
  json::grammar::array methods;
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (registrar) {
    const std::vector<MessageRegistrar::Entry> entries = registrar->Snapshot();
    methods.reserve(entries.size());
    for (const auto& [name, handler] : entries) methods.push_back(Describe(name, *handler));
  }
  return std::make_shared<std::any>(std::move(methods));
}

void RegisterDiscoveryHandler() {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (!QOR_ASSERT(registrar != nullptr, kSource, "qormarshal::RegisterDiscoveryHandler",
                  "MessageRegistrar::Instance()", kDiscoveryMethodName)) {
    return;
  }
  registrar->Register(kDiscoveryMethodName, std::allocate_shared<DiscoveryHandler>(
                                                qorcore::STLAllocator<DiscoveryHandler>()));
}

}  // namespace qormarshal
