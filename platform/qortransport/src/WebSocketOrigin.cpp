/*
 * Decides whether a browser page's origin may open a WebSocket. The origin is first normalised to
 * lower case without its default port, then looked up in the policy's list or, when that list is
 * empty, compared by host with the request's Host header.
 */
#include "WebSocketOrigin.h"

#include <algorithm>
#include <cctype>

namespace qortransport::internal {
namespace {

// The cast to unsigned char matters because tolower is undefined for negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of "host", "host:port", "[v6]:port" (lower case, without brackets).
std::string HostOf(const std::string& authority) {
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    return close == std::string::npos ? std::string() : Lower(authority.substr(1, close - 1));
  }
  const auto colon = authority.find(':');
  // Without a colon, find gives npos and substr keeps the whole text.
  return Lower(authority.substr(0, colon));
}

}  // namespace

std::string NormaliseOrigin(const std::string& origin) {
  const std::string text = Lower(origin);
  const auto scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return {};
  const std::string name = text.substr(0, scheme);
  std::string authority = text.substr(scheme + 3);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) return {};
  // The default port names the same origin as none.
  const std::string defaultPort = name == "http" || name == "ws" ? ":80" : name == "https" || name == "wss" ? ":443" : "";
  if (!defaultPort.empty() && authority.size() > defaultPort.size() &&
      authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
    authority.resize(authority.size() - defaultPort.size());
  }
  return name + "://" + authority;
}

bool WebSocketOriginAllowed(const WebSocketPolicy& policy, const std::string& origin, const std::string& host) {
  if (policy.anyOrigin) return true;
  const std::string normal = NormaliseOrigin(origin);
  if (normal.empty()) return false;  // "null" (a sandboxed page, a file) and other non-origins
  if (!policy.allowedOrigins.empty()) {
    // An exact string comparison, so a list entry that is not already normalised does not match.
    return std::find(policy.allowedOrigins.begin(), policy.allowedOrigins.end(), normal) !=
           policy.allowedOrigins.end();
  }
  const std::string originHost = HostOf(normal.substr(normal.find("://") + 3));
  return !originHost.empty() && originHost == HostOf(host);
}

}  // namespace qortransport::internal
