/*
 * Must not compile: the handler takes a Point, which has no JSON conversion.
 */
#include "qormarshal/FunctionHandlers.h"

struct Point {
  int x = 0, y = 0;
};

int main() {
  qormarshal::RegisterRequestHandler("move",  // rejected
                                     [](qormarshal::Responder& r, int, Point) { r.SendSimpleOK(); });
}
