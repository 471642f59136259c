// The process-wide table from method name to handler, shared by every server (calls) and every
// client (push notifications) of the process.
//
// Lifecycle: not created, then live from the first Instance(), then terminated by
// TerminateInstance(); after that Instance() returns null for the rest of the process and the
// registry is never created again. Dispatches that reach a terminated registry skip the call as
// "no handler" (a request is still answered -10002, so no client waits forever) after reporting
// the misuse; the Register...Handler helpers report and drop their handler.
//
// Register, UnRegister and Find may run on any thread at any time while the registry is live,
// also from inside a handler being dispatched. The lock is held only for one lookup, insert or
// erase; handlers found keep running after they are unregistered (each lookup shares ownership).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "qorcore/Types.h"
#include "qormarshal/Export.h"
#include "qormarshal/MessageHandlerBase.h"

namespace qormarshal {

class QORMARSHAL_EXPORT MessageRegistrar {
 public:
  // Created once, even under concurrent first calls; null after TerminateInstance().
  static MessageRegistrar* Instance();
  // REQUIRES: no other thread uses the registry (end of the process, every endpoint gone).
  // Does nothing when Instance() was never called in this process.
  static void TerminateInstance();

  // The first registration under a name wins until it is removed; a later one is dropped
  // silently. A null name or handler is reported and ignored. Names are byte strings up to NUL.
  void Register(const char* name, std::shared_ptr<MessageHandlerBase> handler);
  // Unknown names change nothing. The handler is released after the lock is let go, so its
  // destructor may use the registry (and take other locks) freely.
  void UnRegister(const char* name);

  // Empty when nothing is registered under the name. Byte-for-byte, case-sensitive match.
  std::shared_ptr<const MessageHandlerBase> Find(const qorcore::UTF8String& name) const;
  std::shared_ptr<const MessageHandlerBase> Find(const qorcore::UTF16String& name) const;  // via UTF-8
  std::shared_ptr<const MessageHandlerBase> Find(const char* name) const;                  // null: empty
  std::shared_ptr<const MessageHandlerBase> FindView(std::string_view name) const;          // NULs are bytes too

  // Every handler registered at the moment of the call, in the map's (unsigned byte) name order.
  using Entry = std::pair<qorcore::UTF8String, std::shared_ptr<const MessageHandlerBase>>;
  std::vector<Entry> Snapshot() const;

  MessageRegistrar(const MessageRegistrar&) = delete;
  MessageRegistrar& operator=(const MessageRegistrar&) = delete;

 private:
  MessageRegistrar();
  ~MessageRegistrar();

  // Unsigned byte order, shortest first on a common prefix; transparent so that a lookup by a
  // received name builds no key.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
  };
  using HandlerMap =
      std::map<qorcore::UTF8String, std::shared_ptr<MessageHandlerBase>, KeyLess,
               qorcore::STLAllocator<std::pair<const qorcore::UTF8String, std::shared_ptr<MessageHandlerBase>>>>;

  HandlerMap mHandlers;                   // guarded by mMutex
  // Per registered handler, what its lookups share it through, one holder per thread slot, made
  // at a slot's first lookup (see FindView); guarded by mMutex.
  mutable std::map<const MessageHandlerBase*, std::vector<std::shared_ptr<void>>> mHolders;
  mutable std::recursive_mutex mMutex;    // recursive: handler code may re-enter on the same thread
};

}  // namespace qormarshal
