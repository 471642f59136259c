#include "qormarshal/Typed.h"

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qorcore/allocator/STLAllocator.h"
#include "qorcore/debug/Assert.h"
#include "qormarshal/MessageRegistrar.h"

namespace qormarshal::detail {

namespace {

constexpr const char* kSource = "qormarshal/src/Typed";

// Reports the exception being handled (called inside a catch block), its what() after the text.
void ReportCurrentException(std::string report, const char* function) {
  try {
    throw;
  } catch (const std::exception& e) {
    report += ": ";
    report += e.what();
  } catch (...) {
  }
  QOR_ASSERT(false, kSource, function, "false", report.c_str());
}

// The routes of one push name, by token. A route belongs to the session it was added for; the
// weak reference never matches a later session at the same address.
struct Route {
  std::weak_ptr<qortransport::Session> session;
  std::shared_ptr<const PushRoute> call;
};

class PushRouter final : public MessageHandlerBase {
 public:
  PushRouter(std::string name, std::uint32_t count, std::vector<std::string> types)
      : mName(std::move(name)), mCount(count), mTypes(std::move(types)) {}

  void HandleNotification(const std::shared_ptr<qortransport::Session>& session,
                          const json::grammar::array& params) const override {
    RouteTo(session, PushParams{&params, {}});
  }
  // A push the client read in place reaches the typed handlers so, without a tree of its params.
  bool ReadsParamsInPlace() const override { return true; }
  void HandleNotificationView(const std::shared_ptr<qortransport::Session>& session,
                              const json::JSONView& params) const override {
    RouteTo(session, PushParams{nullptr, params});
  }
  void HandleRequest(Responder&, const json::grammar::array&) const override {}
  void HandleRequestEx(const std::shared_ptr<Pusher>&, std::int64_t, const json::grammar::array&) const override {}
  std::uint32_t GetParameterCount() const override { return mCount; }
  bool IsNotification() const override { return true; }
  bool IsRequest() const override { return false; }
  bool IsRequestEx() const override { return false; }
  bool GetParameterTypeNames(std::vector<std::string>& names) const override {
    names = mTypes;
    return true;
  }

  void Add(std::uint64_t token, Route route) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRoutes.emplace(token, std::move(route));
  }
  // True when no route is left.
  bool Remove(std::uint64_t token, std::shared_ptr<const PushRoute>& removed) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mRoutes.find(token);
    if (it != mRoutes.end()) {
      removed = std::move(it->second.call);
      mRoutes.erase(it);
    }
    return mRoutes.empty();
  }

 private:
  void RouteTo(const std::shared_ptr<qortransport::Session>& session, const PushParams& params) const {
    std::vector<std::shared_ptr<const PushRoute>> calls;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (const auto& [token, route] : mRoutes) {
        if (route.session.lock() == session) calls.push_back(route.call);
      }
    }
    // Outside the lock: a handler may subscribe or cancel. A conversion error of one handler does
    // not keep the push from the others.
    for (const auto& call : calls) {
      try {
        (*call)(params);
      } catch (...) {
        ReportCurrentException("a typed push handler failed, for: " + mName, "qormarshal::RPCClient::On");
      }
    }
  }

  const std::string mName;
  const std::uint32_t mCount;
  const std::vector<std::string> mTypes;
  mutable std::mutex mMutex;
  std::map<std::uint64_t, Route> mRoutes;  // guarded by mMutex
};

// Every router, by name; the registry holds each too. gMutex is never held while a route runs.
std::mutex gMutex;
std::map<std::string, std::shared_ptr<PushRouter>>& Routers() {
  static auto* routers = new std::map<std::string, std::shared_ptr<PushRouter>>();  // outlives every client
  return *routers;
}
std::uint64_t gNextToken = 1;  // guarded by gMutex

}  // namespace

void AnswerHandlerException(Responder& responder, const char* method) {
  // The dispatcher's answers and reports, for an exception that came after it returned.
  std::string report = "Caught an exception from an awaited handler, for:";
  report += method ? method : "";
  qorcore::UTF8String text;
  try {
    throw;
  } catch (const std::bad_any_cast& e) {
    text = "Got std::bad_any_cast exception '";
    text += e.what();
    text += "'";
  } catch (const std::exception& e) {
    text = "Got std::exception '";
    text += e.what();
    text += "'";
  } catch (...) {
    text = "Got unknown exception";
  }
  QOR_ASSERT(false, kSource, "qormarshal::Serve", "false", report.c_str());
  if (!responder.DidSendResponse()) responder.SendError(kHandlerExceptionCode, text);
}

void ReportStreamHandlerException() {
  ReportCurrentException("Caught an exception from an awaited stream handler", "qormarshal::Serve");
}

std::uint64_t AddPushRoute(const char* name, std::uint32_t paramCount, std::vector<std::string> parameterTypes,
                           const std::shared_ptr<qortransport::Session>& session, PushRoute route) {
  MessageRegistrar* registrar = MessageRegistrar::Instance();
  if (!QOR_ASSERT(registrar != nullptr && name != nullptr, kSource, "qormarshal::RPCClient::On",
                  "MessageRegistrar::Instance() && name", name ? name : "")) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  std::shared_ptr<PushRouter>& router = Routers()[name];
  if (!router) {
    auto created = std::make_shared<PushRouter>(name, paramCount, std::move(parameterTypes));
    registrar->Register(name, created);
    if (registrar->Find(name) != created) {
      Routers().erase(name);
      const std::string message = std::string("another handler is registered under the push: ") + name;
      QOR_ASSERT(false, kSource, "qormarshal::RPCClient::On", "registrar->Find(name) == router", message.c_str());
      return 0;
    }
    router = std::move(created);
  }
  const std::uint64_t token = gNextToken++;
  router->Add(token, Route{session, std::make_shared<const PushRoute>(std::move(route))});
  return token;
}

void RemovePushRoute(const std::string& name, std::uint64_t token) {
  std::shared_ptr<const PushRoute> removed;  // released after the locks
  std::shared_ptr<PushRouter> emptied;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    const auto it = Routers().find(name);
    if (it == Routers().end()) return;
    if (it->second->Remove(token, removed)) {
      emptied = std::move(it->second);
      Routers().erase(it);
      // Only our own router leaves the registry; a terminated registry has nothing to remove.
      MessageRegistrar* registrar = MessageRegistrar::Instance();
      if (registrar && registrar->Find(name.c_str()) == emptied) registrar->UnRegister(name.c_str());
    }
  }
}

}  // namespace qormarshal::detail
