/*
 * Must not compile: the request handler returns a / 2.
 */
#include "qormarshal/FunctionHandlers.h"

int main() {
  qormarshal::RegisterRequestHandler("half", [](qormarshal::Responder&, int a) { return a / 2; });  // rejected
}
