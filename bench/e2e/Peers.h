// The two kinds of peer on each side: a raw blocking one (the limit) and the library's.
#pragma once
#include <functional>

#include "Harness.h"

namespace e2e {

// The messages of the harness; both server kinds serve all of them.
//   request  Add(a, b)            -> a + b
//   request  Echo(text)           -> text
//   extended Stream(count)        -> count extended responses 0 .. count-1
//   extended PushMany(count)      -> count pushes Tick(i); the xid itself is never answered
inline constexpr std::size_t kMaxFrame = 64u << 20;

// Servers: listen, call ready(bound address), serve until serveUntil() returns, then stop.
// Return false when the listener could not be set up.
// polling: each connection's thread spins on non-blocking reads instead of sleeping in recv.
bool RunRawServer(const Address& where, const std::function<void(const Address&)>& ready,
                  const std::function<void()>& serveUntil, bool polling = false);
bool RunRPCServer(const Address& where, const Counts& counts, const std::function<void(const Address&)>& ready,
                  const std::function<void()>& serveUntil);

// The comparison rows, built only when their packages are found (QOR_E2E_ZMQ, QOR_E2E_GRPC). They
// serve Add and Echo; the figures they have no counterpart for stay unmeasured.
bool RunZmqServer(const Address& where, const Counts& counts, const std::function<void(const Address&)>& ready,
                  const std::function<void()>& serveUntil);
bool RunGrpcServer(const Address& where, const Counts& counts, const std::function<void(const Address&)>& ready,
                   const std::function<void()>& serveUntil);

// Clients: measure every figure against a running server. False on a failed figure (reported on
// stderr); the figures measured so far stay in `out`.
bool MeasureRaw(const Address& server, const Counts& counts, ServerProbe& probe, Figures& out);
// The round trips of a client that polls (non-blocking reads in a loop); nothing else.
bool MeasureRawPolling(const Address& server, const Counts& counts, Figures& out);
bool MeasureRPC(const Address& server, const Counts& counts, ServerProbe& probe, Figures& out);
bool MeasureZmq(const Address& server, const Counts& counts, Figures& out);
bool MeasureGrpc(const Address& server, const Counts& counts, Figures& out);

// The client role registers its push handler once per process.
void RegisterClientHandlers();
// typed: Add is served with qormarshal::Serve (the same wire form).
void RegisterServerHandlers(bool typed);

}  // namespace e2e
