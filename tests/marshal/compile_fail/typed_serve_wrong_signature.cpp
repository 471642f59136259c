/*
 * Serve must reject a handler whose second parameter is string, not double.
 */
#include <string>

#include "qormarshal/Typed.h"

inline constexpr qormarshal::Method<double(double, double)> Add{"add"};

int main() {
  qormarshal::Serve(Add, [](double a, const std::string& b) { return a + static_cast<double>(b.size()); });  // rejected
}
