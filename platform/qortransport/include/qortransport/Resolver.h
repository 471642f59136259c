// Name lookup for callers that connect to each address of a name themselves (a channel keeps one
// session per address), on the same resolver the socket transport's ClientStart uses.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qortransport/Export.h"

namespace qortransport {

struct ResolvedAddress {
  std::string address;  // numeric: "10.0.0.2", "::1"
  bool ipv6 = false;
};

// Every address of host, in the resolver's order without repeats (a numeric host gives itself).
// Blocks for the lookup; empty, with error set, when the name does not resolve.
QORTRANSPORT_EXPORT std::vector<ResolvedAddress> ResolveHost(const std::string& host, std::string& error);

}  // namespace qortransport
