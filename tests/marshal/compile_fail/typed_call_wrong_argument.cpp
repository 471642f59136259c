/*
 * Passing 2.5 for the int parameter of Scale must not compile.
 */
#include "qormarshal/Typed.h"

inline constexpr qormarshal::Method<int(int, double)> Scale{"scale"};

int main() {
  qormarshal::RPCClient client(nullptr, u"client");
  auto reply = client.Call(Scale, 2.5, 1.0);  // rejected
  (void)reply;
}
