/*
 * Turns a host name into its distinct textual IP addresses, blocking the calling thread until the
 * lookup ends.
 */
#include "qortransport/Resolver.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qortransport {

std::vector<ResolvedAddress> ResolveHost(const std::string& host, std::string& error) {
  namespace ip = boost::asio::ip;
  std::vector<ResolvedAddress> out;
  boost::asio::io_context context;  // a blocking lookup needs no running context of its own
  ip::tcp::resolver resolver(context);
  boost::system::error_code ec;
  // Only addresses are kept, so the port is a dummy 0, which numeric_service stops from being
  // looked up by name.
  const auto results = resolver.resolve(host, "0", ip::resolver_base::numeric_service, ec);
  if (ec) {
    error = "cannot resolve " + host + ": " + ec.message();
    return out;
  }
  for (const auto& entry : results) {
    const ip::address address = entry.endpoint().address();
    ResolvedAddress r{address.to_string(), address.is_v6()};
    // A repeated address is dropped; the first stays, preserving the resolver's order.
    if (std::none_of(out.begin(), out.end(), [&](const ResolvedAddress& o) { return o.address == r.address; })) {
      out.push_back(std::move(r));
    }
  }
  // Success leaves error untouched, so callers should test for an empty result.
  if (out.empty()) error = "cannot resolve " + host + ": no address";
  return out;
}

}  // namespace qortransport
