/*
 * Checks which trace records reach the sink for given category levels, how a configuration string
 * becomes levels, and how sinks are swapped. The fixture installs a sink that appends to a shared
 * list, so a test sets levels, traces, then reads the list back. Levels and the sink are
 * process-wide state, which is why the fixture resets both around each test. The parser tests need
 * no fixture, and the environment test runs its checks in a child process.
 */
#include "qorcore/debug/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TraceConfig.h"
#include "support/RecordList.h"
#include "support/TraceRecorder.h"

namespace {

using namespace qorcore::debug;

// Every test starts with all categories off and a sink that keeps every record, whatever its
// category: what reaches the sink is what these tests check.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetTraceLevels();
    // The lambda holds its own shared_ptr to the list, so the list lives as long as any copy of
    // this sink does.
    mPrevious = SetTraceSink([records = mRecords](int level, const char* category, std::string_view text) {
      records->Add({level, category, std::string(text)});
    });
  }
  // If the default sink was active before, mPrevious is empty, and installing an empty sink brings
  // the default back. This also removes a sink the test body installed itself.
  void TearDown() override {
    SetTraceSink(mPrevious);
    internal::ResetTraceLevels();
  }
  std::vector<qortest::TraceRecord> Records() { return mRecords->Copy(); }

  TraceSink mPrevious;
  std::shared_ptr<qortest::RecordList<qortest::TraceRecord>> mRecords =
      std::make_shared<qortest::RecordList<qortest::TraceRecord>>();
};

TEST_F(TraceTest, LevelPassesZeroThroughL) {
  SetTraceLevel("cat", 10);
  EXPECT_TRUE(TraceEnabled("cat", 0, true));
  EXPECT_TRUE(TraceEnabled("cat", 10, true));
  EXPECT_FALSE(TraceEnabled("cat", 11, true));
  EXPECT_FALSE(TraceEnabled("other", 0, true));
  // Without the category check: any category on at that level.
  EXPECT_TRUE(TraceEnabled("other", 10, false));
  // The highest level set anywhere is 10, so 11 fails even when the category is ignored.
  EXPECT_FALSE(TraceEnabled("other", 11, false));

  SetTraceLevel("cat", -1);
  EXPECT_FALSE(TraceEnabled("cat", 0, true));
  EXPECT_FALSE(TraceEnabled("cat", 0, false));
}

// Records an operator must see go out without any level set, and stop only when turned off.
TEST_F(TraceTest, TraceUnlessOffIsOnUntilTheCategoryOrStarIsTurnedOff) {
  struct Row {
    const char* config;  // applied after a reset; "" leaves every category without a level
    int level;
    bool written;
  };
  // With no level at all, any record passes, even at 5. Once a level applies it is a limit: cat=0
  // stops level 5. A category's own level beats the star, so "*=-1,cat=0" still writes level 0.
  const Row rows[] = {
      {"", 0, true},          {"", 5, true},         {"cat=-1", 0, false}, {"*=-1", 0, false},
      {"*=-1,cat=0", 0, true}, {"cat=0", 5, false},   {"cat=10", 5, true},  {"other=-1", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.config) + " level " + std::to_string(row.level));
    internal::ResetTraceLevels();
    internal::ApplyTraceConfig(row.config);
    // The list keeps growing from row to row, so each row compares against the size just before
    // its own call.
    const std::size_t before = Records().size();
    TraceUnlessOff(row.level, "cat", "seen\r\n");
    EXPECT_EQ(row.written ? before + 1 : before, Records().size());
  }
}

TEST_F(TraceTest, AClearedCategoryFollowsStarAgain) {
  EXPECT_FALSE(GetOwnTraceLevel("cat"));
  SetTraceLevel("cat", -1);
  // The fallback 99 differs from -1, so a missing level fails the check.
  EXPECT_EQ(-1, GetOwnTraceLevel("cat").value_or(99));
  TraceUnlessOff(0, "cat", "hidden\r\n");
  const std::int32_t before = TraceChangeCount();
  ClearTraceLevel("cat");
  EXPECT_NE(before, TraceChangeCount());  // cached sites ask again
  EXPECT_FALSE(GetOwnTraceLevel("cat"));
  TraceUnlessOff(0, "cat", "seen\r\n");
  SetTraceLevel("*", 3);
  EXPECT_TRUE(TraceEnabled("cat", 3, true));
  // Raises the maximum from the star's 3 to 9. After the clear, level 4 must fail both for cat and
  // without the category check.
  SetTraceLevel("cat", 9);
  ClearTraceLevel("cat");
  EXPECT_FALSE(TraceEnabled("cat", 4, true));  // the maximum falls back with it
  EXPECT_FALSE(TraceEnabled("other", 4, false));
  const auto records = Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("seen\r\n", records[0].text);
}

TEST_F(TraceTest, StarSetsCategoriesWithoutALevelOfTheirOwn) {
  internal::ApplyTraceConfig("*=5,loud=20,quiet=-1");
  EXPECT_TRUE(TraceEnabled("anything", 5, true));
  EXPECT_FALSE(TraceEnabled("anything", 6, true));
  EXPECT_TRUE(TraceEnabled("loud", 20, true));
  EXPECT_FALSE(TraceEnabled("quiet", 0, true));
}

TEST_F(TraceTest, OnlyEnabledRecordsReachTheSink) {
  SetTraceLevel("qormarshal", 5);
  Trace(5, "qormarshal", "kept\r\n");
  Trace(6, "qormarshal", "too detailed");
  // No level is set for this category, so Trace drops the record, where TraceUnlessOff would let
  // it through.
  Trace(0, "RPCLogger", "category off");
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].category, "qormarshal");
  EXPECT_EQ(records[0].text, "kept\r\n");  // passed as-is
}

TEST_F(TraceTest, ChangeCountMovesOnEveryLevelChangeAndDrivesTraceSite) {
  // The same site is asked throughout, so an answer it remembers must be given up once the change
  // count moves.
  TraceSite site;
  EXPECT_FALSE(site.Enabled("site", 3));
  const auto before = TraceChangeCount();
  SetTraceLevel("site", 3);
  EXPECT_NE(TraceChangeCount(), before);
  EXPECT_TRUE(site.Enabled("site", 3));
  const auto middle = TraceChangeCount();
  SetTraceLevel("site", 2);
  EXPECT_NE(TraceChangeCount(), middle);
  EXPECT_FALSE(site.Enabled("site", 3));
}

TEST_F(TraceTest, SetTraceSinkReturnsThePreviousAndEmptyRestoresDefault) {
  int calls = 0;
  // The counting sink refers to a local; it is replaced before the body ends, and the fixture's
  // recorder is put back last.
  TraceSink capture = SetTraceSink([&](int, const char*, std::string_view) { ++calls; });
  EXPECT_TRUE(static_cast<bool>(capture));
  EXPECT_FALSE(internal::IsDefaultTraceSink());
  SetTraceLevel("swap", 0);
  Trace(0, "swap", "x");
  EXPECT_EQ(calls, 1);

  TraceSink mine = SetTraceSink(TraceSink());
  EXPECT_TRUE(static_cast<bool>(mine));
  EXPECT_TRUE(internal::IsDefaultTraceSink());
  EXPECT_FALSE(static_cast<bool>(SetTraceSink(capture)));  // the default reads back as empty
  EXPECT_TRUE(Records().empty());
}

TEST_F(TraceTest, DefaultSinkWritesToStderrWithAPrefix) {
  // The fixture's recorder would otherwise take the records and nothing would reach stderr.
  SetTraceSink(TraceSink());
  SetTraceLevel("stderrcat", 3);
  ::testing::internal::CaptureStderr();
  Trace(3, "stderrcat", "hello\r\n");
  Trace(4, "stderrcat", "hidden\r\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[stderrcat:3] hello\r\n");
}

// The expected pairs are compared in order, so they must follow the order of the entries in the
// text.
struct ParseCase {
  const char* text;
  std::vector<std::pair<std::string, int>> expected;
};

TEST(TraceConfigTest, ParsesEntriesAndSkipsMalformedOnes) {
  // Spaces around names and numbers are dropped. Trailing characters or a number too large discard
  // the whole entry, and a bad entry does not stop those after it: "bad,c=1,d=two,e=2" still
  // yields c and e.
  const ParseCase cases[] = {
      {"qormarshal=10,RPCLogger=20", {{"qormarshal", 10}, {"RPCLogger", 20}}},
      {" a = 3 , b=4 ", {{"a", 3}, {"b", 4}}},
      {"*=7", {{"*", 7}}},
      {"a=-1", {{"a", -1}}},
      {"", {}},
      {"a", {}},
      {"=3", {}},
      {"a=", {}},
      {"a=x", {}},
      {"a=3x", {}},
      {"a=99999999999", {}},
      {"a=3,,b", {{"a", 3}}},
      {"bad,c=1,d=two,e=2", {{"c", 1}, {"e", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseTraceConfig(c.text), c.expected);
  }
}

// A fresh process reads QORCORE_TRACE on first use of the facility.
TEST(TraceConfigDeathTest, EnvironmentSetsLevelsAtStartUp) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit
  // trace state this process may already have set up, and the variable might not be read again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QORCORE_TRACE", "qormarshal=10,RPCLogger=20,broken", 1);
  // The child reports its result through the exit code; _Exit ends it without running static
  // destructors or atexit handlers.
  EXPECT_EXIT(
      {
        const bool ok = TraceEnabled("qormarshal", 10, true) && !TraceEnabled("qormarshal", 11, true) &&
                        TraceEnabled("RPCLogger", 20, true) && !TraceEnabled("broken", 0, true);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("QORCORE_TRACE");
}

// Tracing from many threads while levels change: sink calls never overlap.
TEST_F(TraceTest, ConcurrentTracingIsSerialised) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> delivered{0};
  // fetch_add returns the count before the add, so anything but 0 means another call is still
  // inside. The sink refers to locals, so the tracing threads must be joined before the body
  // returns.
  SetTraceSink([&](int, const char*, std::string_view) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    delivered.fetch_add(1);
    inside.fetch_sub(1);
  });
  // Set before the threads start and not changed afterwards, so no "mt" record may be lost: 4
  // threads times 2000 gives 8000.
  SetTraceLevel("mt", 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      TraceSite site;
      for (int i = 0; i < 2000; ++i) {
        if (site.Enabled("mt", 1)) Trace(1, "mt", "x");
      }
    });
  }
  threads.emplace_back([] {
    // Cycles through 0, 1, 2, so each call really changes the level and makes the sites ask again
    // while they trace.
    for (int i = 0; i < 200; ++i) SetTraceLevel("other", i % 3);
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(delivered.load(), 4 * 2000);
}

}  // namespace
