// The transport's reports that are on by default: bounded per site, and honest about what they held.
#include "TransportTrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/debug/Trace.h"

namespace {

TEST(DefaultReportTest, AtMostFiveLinesASecondThenSaysHowManyItHeld) {
  std::vector<std::string> lines;
  const qorcore::debug::TraceSink previous =
      qorcore::debug::SetTraceSink([&](int, const char*, std::string_view text) { lines.emplace_back(text); });
  qortransport::internal::DefaultReport report;
  int built = 0;
  for (int i = 0; i < 12; ++i) {
    report.Line([&] {
      ++built;
      return "peer " + std::to_string(i);
    });
  }
  EXPECT_EQ(5u, lines.size());
  EXPECT_EQ(5, built);  // the text of a held line is never made
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  report.Line([] { return std::string("later"); });
  qorcore::debug::SetTraceSink(previous);
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("peer 0\r\n", lines[0]);
  EXPECT_EQ("later (7 more like this were held back)\r\n", lines[5]);
}

}  // namespace
