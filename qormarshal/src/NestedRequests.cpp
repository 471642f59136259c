/*
 * Links each nested request to the request it was sent for, so that cancelling the outer one
 * reaches the inner ones. The client adds a record before sending, since a response may arrive
 * during the send, and removes it after the callback or on cancellation. Cancellation collects its
 * matches under the mutex but calls the clients after releasing it, because their cancel comes
 * back through FinishNestedRequest.
 */
#include "NestedRequests.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RPCClientGremlin.h"
#include "qorcore/debug/Trace.h"
#include "qormarshal/RPCClient.h"

namespace qormarshal {

namespace {

struct NestedRequestRecord {
  std::int64_t initialRequestID;
  std::weak_ptr<RPCClientGremlin> client;  // never keeps a client alive
};

struct NestedRequestTable {
  std::mutex mutex;
  std::map<std::int64_t, NestedRequestRecord> records;  // by nested id, guarded by mutex
};

// Never destroyed, so that a client torn down from a static destructor still finds it.
NestedRequestTable& Table() {
  static NestedRequestTable* table = new NestedRequestTable;
  return *table;
}
// Created with the library, like the other process-wide statics.
[[maybe_unused]] const NestedRequestTable& gTableAtLoad = Table();

constexpr const char* kCategory = "qormarshal";

void TraceLine(int level, std::string text) {
  text += "\r\n";
  qorcore::debug::Trace(level, kCategory, text);
}

}  // namespace

void StartNestedRequest(std::int64_t nested, std::int64_t initial, const std::weak_ptr<RPCClientGremlin>& client) {
  static qorcore::debug::TraceSite site;
  NestedRequestTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.records.emplace(nested, NestedRequestRecord{initial, client});  // keeps an existing record
  if (site.Enabled(kCategory, 10)) {
    // The total is taken after the insertion, so the first record ever added is traced as 1.
    TraceLine(10, "StartNestedRequest: init=" + std::to_string(initial) + ", nested=" + std::to_string(nested) +
                      ", totalNestedRequests=" + std::to_string(table.records.size()));
  }
}

void FinishNestedRequest(std::int64_t nested) {
  static qorcore::debug::TraceSite foundSite;
  static qorcore::debug::TraceSite notFoundSite;
  NestedRequestTable& table = Table();
  std::weak_ptr<RPCClientGremlin> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.records.find(nested);
  if (it != table.records.end()) {
    if (foundSite.Enabled(kCategory, 10)) {
      // Traced before the erase, so the total still counts this record: finishing one of three
      // reports 3.
      TraceLine(10, "FinishNestedRequest: FOUND init=" + std::to_string(it->second.initialRequestID) +
                        ", nested=" + std::to_string(nested) +
                        ", totalNestedRequests=" + std::to_string(table.records.size()));
    }
    dropped = std::move(it->second.client);
    table.records.erase(it);
  } else if (notFoundSite.Enabled(kCategory, 5)) {
    TraceLine(5, "FinishNestedRequest: NOT Found nested=" + std::to_string(nested) +
                     ", totalNestedRequests=" + std::to_string(table.records.size()));
  }
}

bool CancelNestedRequest(std::int64_t initial, bool extended) {
  static qorcore::debug::TraceSite matchSite;
  static qorcore::debug::TraceSite cancelSite;
  std::vector<std::pair<std::int64_t, std::weak_ptr<RPCClientGremlin>>> matched;
  {
    NestedRequestTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // The map is ordered by nested id, so finding the children of one initial id takes a scan of
    // the whole table.
    for (const auto& [nested, record] : table.records) {
      if (record.initialRequestID == initial) matched.emplace_back(nested, record.client);
    }
    if (matchSite.Enabled(kCategory, 10)) {
      TraceLine(10, "CancelNestedRequest: init=" + std::to_string(initial) +
                        ", totalNestedRequests=" + std::to_string(table.records.size()) +
                        ", matchedNestedRequests=" + std::to_string(matched.size()));
    }
  }
  bool cancelled = false;
  for (const auto& [nested, weak] : matched) {
    // The client may have gone since the matches were copied; the shared pointer keeps it alive
    // through the cancel call.
    std::shared_ptr<RPCClientGremlin> client = weak.lock();
    if (!client) continue;
    if (cancelSite.Enabled(kCategory, 10)) TraceLine(10, "CancelNestedRequest: nested=" + std::to_string(nested));
    // Passing false stops the cancellation from descending: with 7 nested under 5 and 5 under 3,
    // cancelling under 3 cancels 5 but leaves 7. The flag extended picks the pending table
    // searched for every match.
    const bool one = extended ? client->CancelRequestEx(nested, false) : client->CancelRequest(nested, false);
    // The call is made before the "or", so an earlier success does not skip later requests.
    cancelled = cancelled || one;
  }
  return cancelled;
}

void RemoveNestedRequestsOf(const RPCClientGremlin* client) {
  NestedRequestTable& table = Table();
  std::vector<std::shared_ptr<RPCClientGremlin>> released;  // a lock() may hold the last reference
  std::lock_guard<std::mutex> lock(table.mutex);
  for (auto it = table.records.begin(); it != table.records.end();) {
    std::shared_ptr<RPCClientGremlin> owner = it->second.client.lock();
    if (owner && owner.get() == client) {
      it = table.records.erase(it);
    } else {
      ++it;
    }
    // Letting the last reference go inside the loop would run the client's destructor, which calls
    // this function again and would lock the same non-recursive mutex. The vector is declared
    // before the guard, so it is destroyed after the unlock.
    if (owner) released.push_back(std::move(owner));
  }
}

std::int64_t GetInitialRequestID(std::int64_t id) {
  NestedRequestTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.records.find(id);
  // Gives the direct parent, not the root of a chain. 0 means no record; the client records only
  // non-zero initial ids, so the two cannot be confused.
  return it == table.records.end() ? 0 : it->second.initialRequestID;
}

}  // namespace qormarshal
