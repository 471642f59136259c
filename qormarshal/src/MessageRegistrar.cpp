#include "qormarshal/MessageRegistrar.h"

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "qorcore/debug/Assert.h"
#include "SpreadShare.h"
#include "qorcore/string/StringConversion.h"

namespace qormarshal {
namespace {

constexpr const char* kSource = "qormarshal/src/MessageRegistrar";

std::atomic<MessageRegistrar*> gInstance{nullptr};
// Set by every Instance() call and never cleared: TerminateInstance acts only once it is set.
std::atomic<bool> gAskedFor{false};
std::atomic<bool> gTerminated{false};
std::once_flag gCreateOnce;

// Moves with every change of the registry (and its end). A thread's remembered lookups are good
// while it has not moved, so a dispatch finds its handler without the lock that every thread's
// dispatches would otherwise take in turn.
std::atomic<std::uint64_t> gVersion{1};

struct RememberedLookup {
  const MessageRegistrar* registrar = nullptr;
  std::uint64_t version = 0;
  std::string name;
  // Weak: an unregistered handler still goes when its last user lets go. Through this thread's
  // slot's holder, not the handler's own count, which every I/O thread's dispatch would write.
  std::weak_ptr<const MessageHandlerBase> handler;
};
constexpr std::size_t kRememberedLookups = 4;
struct RememberedLookups {
  std::array<RememberedLookup, kRememberedLookups> entries;
  std::size_t next = 0;
};
thread_local RememberedLookups tLookups;

}  // namespace

MessageRegistrar::MessageRegistrar() = default;

MessageRegistrar::~MessageRegistrar() {
  // Handlers are released after the map is emptied, so a destructor that looks at the registry
  // sees a consistent (empty) one rather than a map being torn down.
  HandlerMap handlers;
  std::map<const MessageHandlerBase*, std::vector<std::shared_ptr<void>>> holders;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    handlers.swap(mHandlers);
    holders.swap(mHolders);
  }
  gVersion.fetch_add(1, std::memory_order_release);
}

MessageRegistrar* MessageRegistrar::Instance() {
  // Written only on the first call, so dispatches on many threads do not share a dirty line.
  if (!gAskedFor.load(std::memory_order_relaxed)) gAskedFor.store(true, std::memory_order_relaxed);
  // Once created, every dispatch's call lands here: skip the once-call (it writes thread-locals).
  if (MessageRegistrar* live = gInstance.load(std::memory_order_acquire)) return live;
  std::call_once(gCreateOnce, [] {
    if (!gTerminated.load(std::memory_order_relaxed)) {
      gInstance.store(new MessageRegistrar, std::memory_order_release);
    }
  });
  return gInstance.load(std::memory_order_acquire);
}

void MessageRegistrar::TerminateInstance() {
  if (!gAskedFor.load(std::memory_order_relaxed)) return;  // never used: leave creation possible
  gTerminated.store(true, std::memory_order_relaxed);
  // Consumes the once-flag should creation not have run, so nothing can create it later.
  std::call_once(gCreateOnce, [] {});
  // The pointer is cleared before the registry goes, so handler destructors that ask for the
  // registry get null instead of an object being destroyed.
  delete gInstance.exchange(nullptr, std::memory_order_acq_rel);
}

void MessageRegistrar::Register(const char* name, std::shared_ptr<MessageHandlerBase> handler) {
  if (!QOR_ASSERT(name != nullptr, kSource, "qormarshal::MessageRegistrar::Register", "name", "")) return;
  if (!QOR_ASSERT(handler != nullptr, kSource, "qormarshal::MessageRegistrar::Register", "handler", name)) {
    return;
  }
  const std::string_view key(name);
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mHandlers.lower_bound(key);
    if (it == mHandlers.end() || std::string_view(it->first) != key) {
      mHandlers.emplace_hint(it, qorcore::UTF8String(key), std::move(handler));
      gVersion.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  // An entry exists: the first registration wins. Dropped here, outside the lock, so that a
  // destructor running now may use the registry or take locks of its own.
  handler.reset();
}

void MessageRegistrar::UnRegister(const char* name) {
  if (!name) return;
  std::shared_ptr<MessageHandlerBase> released;
  std::vector<std::shared_ptr<void>> holders;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mHandlers.find(std::string_view(name));
    if (it == mHandlers.end()) return;
    released = std::move(it->second);
    mHandlers.erase(it);
    // (Registered under another name too, it gets new holders at its next lookups.)
    if (auto held = mHolders.find(released.get()); held != mHolders.end()) {
      holders = std::move(held->second);
      mHolders.erase(held);
    }
    gVersion.fetch_add(1, std::memory_order_release);
  }
  // released goes here; dispatches that hold the handler finish with it.
}

std::shared_ptr<const MessageHandlerBase> MessageRegistrar::FindView(std::string_view name) const {
  // Read before the lookup: a change after it makes this lookup's memory stale at once.
  const std::uint64_t version = gVersion.load(std::memory_order_acquire);
  RememberedLookups& remembered = tLookups;
  for (const RememberedLookup& entry : remembered.entries) {
    if (entry.registrar == this && entry.version == version && entry.name == name) {
      if (auto handler = entry.handler.lock()) return handler;
      break;
    }
  }
  std::shared_ptr<const MessageHandlerBase> found;
  std::weak_ptr<const MessageHandlerBase> through;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mHandlers.find(name);
    if (it == mHandlers.end()) return nullptr;
    found = it->second;
    std::vector<std::shared_ptr<void>>& holders = mHolders[found.get()];
    if (holders.empty()) holders.resize(detail::kSpreadSlots);
    std::shared_ptr<void>& mine = holders[detail::SpreadSlot()];
    if (!mine) mine = detail::MakeSpreadHolder(found);
    through = detail::WeakThrough<const MessageHandlerBase>(mine, found.get());
  }
  RememberedLookup& slot = remembered.entries[remembered.next];
  remembered.next = (remembered.next + 1) % kRememberedLookups;
  slot.registrar = this;
  slot.version = version;
  slot.name.assign(name.data(), name.size());
  slot.handler = std::move(through);
  return found;
}

std::vector<MessageRegistrar::Entry> MessageRegistrar::Snapshot() const {
  std::vector<Entry> entries;
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  entries.reserve(mHandlers.size());
  for (const auto& [name, handler] : mHandlers) entries.emplace_back(name, handler);
  return entries;
}

std::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(const qorcore::UTF8String& name) const {
  return FindView(std::string_view(name));
}

std::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(const qorcore::UTF16String& name) const {
  const qorcore::UTF8String utf8 = qorcore::string::UTF16to8(std::u16string_view(name));
  return FindView(std::string_view(utf8));
}

std::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(const char* name) const {
  if (!name) return nullptr;
  return FindView(std::string_view(name));
}

}  // namespace qormarshal
