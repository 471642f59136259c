#include "qormarshal/FunctionHandlers.h"

struct Point {
  int x = 0, y = 0;
};

int main() {
  qormarshal::RegisterRequestHandler("move", [](qormarshal::Responder& r, int, Point) { r.SendSimpleOK(); });  // rejected
}
