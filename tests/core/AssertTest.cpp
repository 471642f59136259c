/*
 * Follows a failed assertion's report from DoSimpleAssert, DoPlainAssert or QOR_ASSERT to the
 * installed handler, or, when an empty handler is set, to the default one that writes to stderr
 * and the trace. The handler, the trace sink and the trace level are shared by the whole process,
 * so tests that replace them directly put them back at the end. Tests of the default handler's
 * output install an empty handler first, then capture stderr around the calls. Each of them
 * reports from places of its own, because the default handler limits how much one place may print.
 */
#include "qorcore/debug/Assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TraceConfig.h"
#include "qorcore/debug/Trace.h"
#include "support/AssertCapture.h"

namespace {

using namespace qorcore::debug;

using qortest::AssertCapture;

TEST(AssertTest, HandlerReceivesTheReportAndItsAnswerIsReturned) {
  AssertCapture capture(true);
  // No condition is evaluated here: the texts are passed on as given, and the true that comes back
  // is the answer capture was built with.
  EXPECT_TRUE(DoSimpleAssert("qormarshal/src/Utils", 12, "qormarshal::F", "x > 0", "bad x"));
  const auto reports = capture.Records();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].file, "qormarshal/src/Utils");
  EXPECT_EQ(reports[0].line, 12);
  EXPECT_EQ(reports[0].function, "qormarshal::F");
  EXPECT_EQ(reports[0].condition, "x > 0");
  EXPECT_EQ(reports[0].message, "bad x");
}

TEST(AssertTest, QorAssertYieldsTheConditionAndReportsOnlyFailures) {
  AssertCapture capture(true);  // asks for a break; no debugger is attached, so none happens
  EXPECT_TRUE(QOR_ASSERT(1 + 1 == 2, "f", "fn", "1 + 1 == 2", ""));
  EXPECT_TRUE(capture.Records().empty());
  // The handler answers true, yet the result is false: the macro yields the condition, not the
  // answer.
  EXPECT_FALSE(QOR_ASSERT(1 + 1 == 3, "f", "fn", "1 + 1 == 3", "arithmetic"));
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].condition, "1 + 1 == 3");
}

TEST(AssertTest, SetAssertHandlerReturnsThePrevious) {
  int firstCalls = 0;
  AssertHandler first = [&](const char*, int, const char*, const char*, const char*) {
    ++firstCalls;
    return false;
  };
  AssertHandler original = SetAssertHandler(first);
  // Fetches the handler under test and restores the original in one call, so a failing check below
  // leaves nothing replaced.
  AssertHandler back = SetAssertHandler(original);
  ASSERT_TRUE(static_cast<bool>(back));
  // Calling the returned handler and counting shows that it is the one installed above.
  back("f", 1, "fn", "c", "m");
  EXPECT_EQ(firstCalls, 1);
}

TEST(AssertTest, DefaultHandlerWritesOneLineThroughTraceAndStderr) {
  AssertHandler saved = SetAssertHandler(AssertHandler());
  std::vector<std::pair<int, std::string>> traced;
  TraceSink savedSink = SetTraceSink([&](int level, const char* category, std::string_view text) {
    if (std::string(category) == "qorcore") traced.emplace_back(level, std::string(text));
  });
  SetTraceLevel("qorcore", 0);

  ::testing::internal::CaptureStderr();
  const bool breakAsked = DoSimpleAssert("a/b", 7, "ns::Fn", "p != nullptr", "no p");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(breakAsked);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].first, 0);
  // The trace text ends in "\r\n", while the plain report test below shows stderr ending its line
  // in "\n" alone.
  EXPECT_EQ(traced[0].second, "a/b:7 ns::Fn: p != nullptr \"no p\"\r\n");
  EXPECT_NE(err.find("a/b:7 ns::Fn: p != nullptr \"no p\""), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // Null texts are reported as empty, not dereferenced.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DoSimpleAssert(nullptr, 0, nullptr, nullptr, nullptr));
  ::testing::internal::GetCapturedStderr();

  SetTraceLevel("qorcore", -1);
  SetTraceSink(savedSink);
  SetAssertHandler(saved);
}

// A report about a peer's mistake: the default handler writes its plain text (nothing when it is
// empty) on stderr and the trace, with the site's budget; an installed handler gets the report.
TEST(AssertTest, PlainReportsAreTheirTextForTheDefaultHandlerOnly) {
  AssertHandler saved = SetAssertHandler(AssertHandler());
  std::vector<std::string> traced;
  TraceSink savedSink = SetTraceSink([&](int, const char* category, std::string_view text) {
    if (std::string(category) == "qorcore") traced.emplace_back(text);
  });
  SetTraceLevel("qorcore", 0);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DoPlainAssert("p/q", 3, "ns::Fn", "ok", "technical", "the peer asked for nosuch"));
  EXPECT_FALSE(DoPlainAssert("p/q", 4, "ns::Fn", "ok", "technical", ""));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line from two calls: the second has an empty plain text and writes nothing. The condition
  // and the technical message appear in neither output.
  EXPECT_EQ(std::vector<std::string>{"the peer asked for nosuch\r\n"}, traced);
  EXPECT_EQ("the peer asked for nosuch\n", err);
  SetTraceLevel("qorcore", -1);
  SetTraceSink(savedSink);

  {
    qortest::AssertCapture capture(true);
    EXPECT_TRUE(DoPlainAssert("p/q", 5, "ns::Fn", "ok", "technical", "plain"));
    ASSERT_EQ(1u, capture.Records().size());
    // An installed handler receives the technical message, not the plain text.
    EXPECT_EQ("technical", capture.Records()[0].message);
    EXPECT_EQ("ok", capture.Records()[0].condition);
  }
  SetAssertHandler(saved);
}

// The lines of text that contain part.
std::size_t Lines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Steps from line to line, and a last line without a newline ends at the text's size. In "a\nb"
  // the lines start at 0 and 2, then at becomes 4 and the loop stops. A line counts once however
  // often it holds part.
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.substr(at, end - at).find(part) != std::string::npos) ++n;
  }
  return n;
}

// A flood from one site prints a few lines, then the count held back once the window has passed;
// another site keeps its own budget, and an installed handler still gets every report.
TEST(AssertTest, DefaultHandlerHoldsBackAFloodFromOneSite) {
  AssertHandler saved = SetAssertHandler(AssertHandler());
  constexpr int kReports = 10000;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReports; ++i) {
    DoSimpleAssert("flood/site", 11, "ns::Flood", "ok", "peer error");
    // Spread through the flood, so these lines would be held back too if both places drew on one
    // budget.
    if (i % 1000 == 0) DoSimpleAssert("flood/other", 12, "ns::Other", "ok", "other error");
  }
  // Cut to whole seconds, the length taken for a window: a run of 2.4 s gives 2, and so 3 windows
  // below.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string flood = ::testing::internal::GetCapturedStderr();
  // Five lines a window; a slow (sanitized) run may span more than one window.
  const std::size_t windows = static_cast<std::size_t>(seconds.count()) + 1;
  // The function name in the pattern keeps out the lines that tell how many were held back, which
  // have "(" in that position.
  const std::size_t printed = Lines(flood, "flood/site:11 ns::Flood: ok \"peer error\"");
  EXPECT_GE(printed, 5u);
  EXPECT_LE(printed, 5u * windows) << flood;
  EXPECT_EQ(5u, Lines(flood, "flood/other:12 ns::Other"));  // 10 reports, its own budget of 5
  // Two places, each with at most five reports and one held-back line per window: 2 * (5 + 1) =
  // 12.
  EXPECT_LE(std::count(flood.begin(), flood.end(), '\n'), static_cast<long>(12 * windows)) << flood;

  // The next line after the window names how many were held back in all.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ::testing::internal::CaptureStderr();
  DoSimpleAssert("flood/site", 11, "ns::Flood", "ok", "peer error");
  const std::string after = ::testing::internal::GetCapturedStderr();
  std::size_t held = 0;
  for (std::size_t at = 0; (at = flood.find("flood/site:11 (", at)) != std::string::npos; ++at) {
    // The pattern is 15 characters long, so the number starts at at + 15, and stoull stops at the
    // space after it.
    held += std::stoull(flood.substr(at + 15));
  }
  const std::size_t at = after.find("flood/site:11 (");
  ASSERT_NE(std::string::npos, at) << after;
  held += std::stoull(after.substr(at + 15));
  EXPECT_NE(std::string::npos, after.find(" more reports from here were held back)")) << after;
  // Nothing is lost: printed and held-back reports make up the flood. Within a single window that
  // is 5 printed and 9995 held. The report sent after the pause is in neither number, as it is
  // printed itself.
  EXPECT_EQ(static_cast<std::size_t>(kReports) - printed, held);
  EXPECT_EQ(1u, Lines(after, "flood/site:11 ns::Flood"));

  {
    AssertCapture capture;
    for (int i = 0; i < kReports; ++i) DoSimpleAssert("flood/site", 11, "ns::Flood", "ok", "peer error");
    EXPECT_EQ(static_cast<std::size_t>(kReports), capture.Count("ns::Flood"));
  }
  SetAssertHandler(saved);
}

TEST(AssertTest, ReportsFromManyThreadsWhileTheHandlerChanges) {
  std::atomic<int> a{0}, b{0};
  AssertHandler countA = [&](const char*, int, const char*, const char*, const char*) {
    a.fetch_add(1);
    return false;
  };
  AssertHandler countB = [&](const char*, int, const char*, const char*, const char*) {
    b.fetch_add(1);
    return false;
  };
  AssertHandler saved = SetAssertHandler(countA);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) DoSimpleAssert("f", i, "fn", "false", "");
    });
  }
  threads.emplace_back([&] {
    // Ends on countA, since the last i is 199; the test's own restore must therefore come after
    // the join.
    for (int i = 0; i < 200; ++i) SetAssertHandler(i % 2 ? countA : countB);
  });
  for (auto& t : threads) t.join();
  SetAssertHandler(saved);
  // Four threads send 1000 reports each, and every one must reach exactly one of the two handlers,
  // so a swap may neither drop nor repeat a report.
  EXPECT_EQ(a.load() + b.load(), 4000);
}

// The QOR_ASSERT test above asks for a break and counts on this; under a debugger this test fails.
TEST(AssertTest, NoDebuggerUnderTest) { EXPECT_FALSE(IsDebuggerAttached()); }

}  // namespace
