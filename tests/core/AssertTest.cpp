#include "qorcore/debug/Assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
  AssertHandler back = SetAssertHandler(original);
  ASSERT_TRUE(static_cast<bool>(back));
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
    for (int i = 0; i < 200; ++i) SetAssertHandler(i % 2 ? countA : countB);
  });
  for (auto& t : threads) t.join();
  SetAssertHandler(saved);
  EXPECT_EQ(a.load() + b.load(), 4000);
}

TEST(AssertTest, NoDebuggerUnderTest) { EXPECT_FALSE(IsDebuggerAttached()); }

}  // namespace
