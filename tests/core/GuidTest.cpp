/*
 * Checks the text form, the uniqueness and the ordering of Guid values. WellFormed is the shared
 * check of the layout, and a std::set finds duplicates by means of operator<.
 */
#include "qorcore/utility/Guid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <set>

namespace {

using qorcore::utility::Guid;

// 8-4-4-4-12 lowercase hex digits.
bool WellFormed(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isdigit is undefined for negative values, hence the cast. Uppercase hex digits are refused.
    if (dash ? s[i] != '-' : !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(GuidTest, NullGuid) {
  Guid g;
  EXPECT_TRUE(g.IsNull());
  EXPECT_EQ(g.ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(WellFormed(g.ToString()));
  EXPECT_EQ(g, Guid());
}

TEST(GuidTest, CreatedGuidsAreDistinctAndWellFormed) {
  std::set<Guid> seen;
  for (int i = 0; i < 2000; ++i) {
    const Guid g = Guid::Create();
    EXPECT_FALSE(g.IsNull());
    // insert reports false for a value already present.
    EXPECT_TRUE(seen.insert(g).second);
    if (i < 20) {
      EXPECT_TRUE(WellFormed(g.ToString())) << g.ToString();
    }
  }
  const Guid a = *seen.begin();
  const Guid copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(copy < a);
  // The set is sorted, so its first element is the smallest and its last the largest; with 2000
  // distinct values they differ.
  EXPECT_TRUE(a < *seen.rbegin());
  EXPECT_NE(a, *seen.rbegin());
}

}  // namespace
