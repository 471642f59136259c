// Which browser pages a WebSocket server accepts: a page's request carries its origin, which the
// server checks before anything else happens, so a page from elsewhere cannot use a browser
// (and whatever the browser can reach) as its way in.
#pragma once
#include <string>
#include <vector>

namespace qortransport::internal {

// What a server accepts in an upgrade request.
struct WebSocketPolicy {
  std::string path = "/qormarshal";
  // Origins a browser's page may connect from, normalised ("https://app.example.com:8443");
  // a request without Origin (no browser) is always accepted.
  std::vector<std::string> allowedOrigins;
  bool anyOrigin = false;
  // Empty list, no "*": an origin is accepted when its host is the host of the request's Host.
};

// True when the origin may connect under the policy. host: the request's Host header.
bool WebSocketOriginAllowed(const WebSocketPolicy& policy, const std::string& origin, const std::string& host);
// "HTTP://Example.COM:80" -> "http://example.com"; empty when it is no origin.
std::string NormaliseOrigin(const std::string& origin);

}  // namespace qortransport::internal
