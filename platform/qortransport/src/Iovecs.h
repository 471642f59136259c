// Gathered writes: what one sendmsg took of a list of buffers.
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qortransport::internal {

// Moves *pos past the written bytes of iov from *pos on (the buffer they end in is trimmed to
// what is left of it) and past the empty buffers that follow.
inline void SkipWritten(std::vector<iovec>& iov, std::size_t* pos, std::size_t written) {
  while (written > 0) {
    iovec& v = iov[*pos];
    if (written >= v.iov_len) {
      written -= v.iov_len;
      ++*pos;
    } else {
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + written;
      v.iov_len -= written;
      written = 0;
    }
  }
  while (*pos < iov.size() && iov[*pos].iov_len == 0) ++*pos;
}

}  // namespace qortransport::internal
