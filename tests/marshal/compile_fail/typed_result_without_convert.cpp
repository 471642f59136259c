/*
 * A Method whose result type has no JSONConvert must not compile.
 */
#include "qormarshal/Typed.h"

struct Opaque {
  int secret = 0;
};

inline constexpr qormarshal::Method<Opaque(int)> Make{"make"};  // rejected

int main() { return Make.Name() != nullptr ? 0 : 1; }
