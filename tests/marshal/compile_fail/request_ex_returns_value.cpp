/*
 * Must not compile: the handler returns n where nothing may be returned.
 */
#include "qormarshal/FunctionHandlers.h"

int main() {
  qormarshal::RegisterRequestExHandler("count",  // rejected
                                       [](std::shared_ptr<qormarshal::Pusher>, std::int64_t, int n) { return n; });
}
