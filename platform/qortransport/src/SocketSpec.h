// Texts that name a connection or a listener in traces and traffic logs.
#pragma once
#include <sys/socket.h>

#include <string>

namespace qortransport::internal {

// "127.0.0.1:5555", "[::1]:5555".
std::string FormatAddress(const sockaddr* address, socklen_t length);
// "tcp 127.0.0.1:40123 -> 127.0.0.1:5555": always the connecting side first, so both ends of
// one connection log the same text.
std::string TcpSessionSpec(int fd, bool clientSide);

}  // namespace qortransport::internal
