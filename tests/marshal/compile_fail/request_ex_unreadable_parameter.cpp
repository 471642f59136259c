#include <vector>

#include "qormarshal/FunctionHandlers.h"

int main() {
  // std::vector<int> has no JSONConvert: the array arrives as grammar::array.
  qormarshal::RegisterRequestExHandler(  // rejected
      "watch", [](std::shared_ptr<qormarshal::Pusher>, std::int64_t, int, const std::vector<int>&) {});
}
