// Text of a received buffer, for "originalRequest" and the traffic log.
#pragma once
#include "qorcore/Types.h"
#include "qormarshal/Export.h"

namespace qormarshal {
// < 2 bytes: report and empty; "{" then 0: UTF-16LE text; otherwise every byte, the NUL included.
QORMARSHAL_EXPORT qorcore::UTF8String BufferToUTF8String(const qorcore::ByteBuffer& buffer);
}  // namespace qormarshal
