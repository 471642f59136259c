// The process-wide record of requests sent on behalf of other requests: nested id -> initial id
// and the client that sent it. One mutex guards it; it is never taken while a client's mutex is
// held, and no client operation runs while it is held. Traces ("qormarshal", levels 10 and 5) are
// written under the lock.
#pragma once
#include <cstdint>
#include <memory>

namespace qormarshal {

class RPCClientGremlin;

// Keeps an existing record for the nested id unchanged.
void StartNestedRequest(std::int64_t nested, std::int64_t initial, const std::weak_ptr<RPCClientGremlin>& client);
void FinishNestedRequest(std::int64_t nested);
// Cancels, through the client that sent each, every request nested under initial (one level);
// true when any was pending.
bool CancelNestedRequest(std::int64_t initial, bool extended);
// Removes the records of one live client; records of clients that are gone stay and are skipped.
void RemoveNestedRequestsOf(const RPCClientGremlin* client);

}  // namespace qormarshal
