/*
 * Turns the kernel's socket addresses into text for logs. TcpSessionSpec asks the descriptor for
 * both of its ends and passes each through FormatAddress, with "?" standing for an end that cannot
 * be read or shown.
 */
#include "SocketSpec.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qortransport::internal {

std::string FormatAddress(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  // The length is checked before the cast, so a short address yields "?" instead of a read past
  // its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    // Brackets keep the colons of the address apart from the one before the port.
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

std::string TcpSessionSpec(int fd, bool clientSide) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof(local);
  socklen_t peerLength = sizeof(peer);
  // A failed lookup, such as a peer already gone, costs only that half of the text.
  const std::string localText = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                                    ? FormatAddress(reinterpret_cast<sockaddr*>(&local), localLength)
                                    : "?";
  const std::string peerText = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0
                                   ? FormatAddress(reinterpret_cast<sockaddr*>(&peer), peerLength)
                                   : "?";
  return clientSide ? "tcp " + localText + " -> " + peerText : "tcp " + peerText + " -> " + localText;
}

}  // namespace qortransport::internal
