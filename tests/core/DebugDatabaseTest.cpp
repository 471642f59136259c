/*
 * Checks where a setting's value comes from, an entry set in the program before the environment
 * before the caller's default, and how its text is read as an integer. The tests share one key,
 * which the fixture clears in both places before and after each test.
 */
#include "qorcore/debug/DebugDatabase.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using qorcore::UTF8String;
using qorcore::debug::DebugDatabase;
using qorcore::debug::GetIntegerSetting;

constexpr const char* kKey = "QORCORE_TEST_DEBUGDATABASE_KEY";

class DebugDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    ::unsetenv(kKey);
    DebugDatabase::Instance().ClearEntry(kKey);
  }
};

TEST_F(DebugDatabaseTest, SetEntryThenEnvironmentThenDefault) {
  auto& db = DebugDatabase::Instance();
  EXPECT_EQ(db.GetEntry(kKey, "fallback"), "fallback");
  ::setenv(kKey, "from-env", 1);
  EXPECT_EQ(db.GetEntry(kKey, "fallback"), "from-env");
  db.SetEntry(kKey, "set");
  EXPECT_EQ(db.GetEntry(kKey, "fallback"), "set");
  db.SetEntry(kKey, "");  // an empty value is still a value
  EXPECT_EQ(db.GetEntry(kKey, "fallback"), "");
  db.ClearEntry(kKey);
  // The variable was never removed; the entry had only hidden it.
  EXPECT_EQ(db.GetEntry(kKey, "fallback"), "from-env");
}

TEST_F(DebugDatabaseTest, IntegerSetting) {
  struct Case {
    const char* text;
    long long expected;
  };
  // Blanks around the number are accepted, but trailing letters reject the whole text rather than
  // giving 12. The last case has 20 digits, more than long long can hold, and yields the default
  // instead of a clamped value.
  const Case cases[] = {{"42", 42}, {"-5", -5}, {" 7 ", 7}, {"12abc", 99}, {"", 99}, {"abc", 99},
                        {"99999999999999999999", 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DebugDatabase::Instance().SetEntry(kKey, c.text);
    EXPECT_EQ(GetIntegerSetting(kKey, 99), c.expected);
  }
  DebugDatabase::Instance().ClearEntry(kKey);
  EXPECT_EQ(GetIntegerSetting(kKey, 3), 3);
  EXPECT_EQ(GetIntegerSetting(nullptr, 4), 4);
}

}  // namespace
