/*
 * Must not compile: Point, the notification handler's parameter, has no JSON conversion.
 */
#include "qormarshal/FunctionHandlers.h"

struct Point {
  int x = 0, y = 0;
};

void Draw(const Point&) {}

int main() {
  qormarshal::RegisterNotificationHandler("draw", &Draw);  // rejected
}
