#include "qorcore/utility/Guid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using qorcore::utility::Guid;

TEST(GuidTest, NullGuid) {
  Guid g;
  EXPECT_TRUE(g.IsNull());
  EXPECT_EQ(g.ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(g, Guid());
}

TEST(GuidTest, CreatedGuidsAreDistinctAndWellFormed) {
  const std::regex format("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<Guid> seen;
  for (int i = 0; i < 2000; ++i) {
    const Guid g = Guid::Create();
    EXPECT_FALSE(g.IsNull());
    EXPECT_TRUE(seen.insert(g).second);
    if (i < 20) {
      EXPECT_TRUE(std::regex_match(g.ToString(), format)) << g.ToString();
    }
  }
  const Guid a = *seen.begin();
  const Guid copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(copy < a);
  EXPECT_TRUE(a < *seen.rbegin());
  EXPECT_NE(a, *seen.rbegin());
}

}  // namespace
