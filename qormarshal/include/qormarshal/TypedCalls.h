// The typed client operations, given to every client type that derives from TypedCalls<Client>
// (RPCClient, and any other type with RPCClient's sending operations; see ClientAdapter in
// qormarshal/Typed.h, which defines these members: include it to use them). Arguments are
// checked against the declaration when compiled. Declared apart so that RPCClient.h needs none of
// Typed.h.
#pragma once

namespace qormarshal {

struct CallOptions;
class Subscription;
template <class Signature>
class Method;
template <class Signature>
class Notification;
template <class Signature>
class Stream;
template <class Signature>
class Push;
template <class T>
class Reply;
template <class T>
class StreamReader;

template <class Client>
class TypedCalls {
 public:
  // A request of the declared method; its answer comes through the Reply.
  template <class R, class... P, class... A>
  Reply<R> Call(const Method<R(P...)>& method, A&&... args);
  template <class R, class... P, class... A>
  Reply<R> Call(const CallOptions& options, const Method<R(P...)>& method, A&&... args);
  // A notification: nothing is answered.
  template <class... P, class... A>
  void Notify(const Notification<void(P...)>& notification, A&&... args);
  // The responses of a declared stream, until the caller stops (StreamReader).
  template <class R, class... P, class... A>
  StreamReader<R> Stream(const qormarshal::Stream<R(P...)>& stream, A&&... args);
  template <class R, class... P, class... A>
  StreamReader<R> Stream(const CallOptions& options, const qormarshal::Stream<R(P...)>& stream, A&&... args);
  // fn(P...) for each push of the declaration that arrives on this client's session, until the
  // Subscription goes.
  template <class... P, class F>
  Subscription On(const Push<void(P...)>& push, F fn);

 protected:
  TypedCalls() = default;
  ~TypedCalls() = default;

 private:
  Client& Self() { return static_cast<Client&>(*this); }
};

}  // namespace qormarshal
