// The interface through which the registry holds, and the dispatcher calls, every handler.
// Entry points are const: one handler may run on several transport threads at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "qorcore/serialization/JSONView.h"
#include "qormarshal/Export.h"
#include "qortransport/Transport.h"

namespace qormarshal {

class Responder;
class Pusher;

class QORMARSHAL_EXPORT MessageHandlerBase {
 public:
  virtual ~MessageHandlerBase() = default;
  virtual void HandleNotification(const std::shared_ptr<qortransport::Session>& session,
                                  const qorcore::serialization::grammar::array& params) const = 0;
  virtual void HandleRequest(Responder& responder, const qorcore::serialization::grammar::array& params) const = 0;
  virtual void HandleRequestEx(const std::shared_ptr<Pusher>& pusher, std::int64_t xid,
                               const qorcore::serialization::grammar::array& params) const = 0;
  virtual std::uint32_t GetParameterCount() const = 0;
  // The only kind flag the dispatcher consults; false means "request or extended request".
  virtual bool IsNotification() const = 0;
  virtual bool IsRequest() const = 0;
  virtual bool IsRequestEx() const = 0;

  // Handlers that read their params in place (the typed handlers of qormarshal/Typed.h) answer
  // true: a call their endpoint parsed itself then reaches the View entry point of the handler's
  // kind, with the params array read from the parsed message (valid during the call only: copy
  // what is kept), instead of a tree built for it. Direct callers of the tree entry points, and
  // every handler answering false, get the tree as before.
  virtual bool ReadsParamsInPlace() const { return false; }
  virtual void HandleNotificationView(const std::shared_ptr<qortransport::Session>& session,
                                      const qorcore::serialization::JSONView& params) const {
    (void)session;
    (void)params;
  }
  virtual void HandleRequestView(Responder& responder, const qorcore::serialization::JSONView& params) const {
    (void)responder;
    (void)params;
  }
  virtual void HandleRequestExView(const std::shared_ptr<Pusher>& pusher, std::int64_t xid,
                                   const qorcore::serialization::JSONView& params) const {
    (void)pusher;
    (void)xid;
    (void)params;
  }

  // What method discovery reports beside the name, kind and count; hand-written handlers may
  // override these. A description is null when none was given.
  virtual const char* GetDescription() const { return nullptr; }
  // The JSON type name (or the application's C++ type name) of each parameter in order; false
  // when the handler does not know its parameter types.
  virtual bool GetParameterTypeNames(std::vector<std::string>& names) const {
    (void)names;
    return false;
  }
  // The JSON type name of the result (typed handlers of qormarshal/Typed.h); false when unknown.
  virtual bool GetResultTypeName(std::string& name) const {
    (void)name;
    return false;
  }
};

}  // namespace qormarshal
