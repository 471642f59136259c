/*
 * Holds the read-only JSON document against the tree parser: a text must give equal content
 * through JSONParseDocument and JSONParse, or be refused by both with the same error text.
 * ExpectDocumentLikeTree parses by both routes, with TreeOf catching the tree parser's outcome,
 * and ExpectSame walks view and tree side by side. The conformance files, chosen texts and node
 * bounds take that path. The other tests read documents directly, for typed reads, absent values,
 * duplicate keys, and how long views stay usable across later parses, moves and threads.
 */
#include "qorcore/serialization/JSONView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qorcore/serialization/JSON.h"
#include "support/Files.h"

namespace {

using namespace qorcore::serialization;
using qorcore::UTF8String;

// The view read value by value against the tree JSONParse builds: kinds, numbers, strings, and
// every element and member (an object's last duplicate is the tree's).
void ExpectSame(const JSONView& view, const JSONValue& tree) {
  // A failed ASSERT returns from this call only, so after a mismatch in a nested value the outer
  // calls go on to compare its siblings.
  ASSERT_TRUE(view.Exists());
  ASSERT_TRUE(tree);
  // Kind() picks the case and TreeType() must match the tree's type; if the two disagreed, the
  // any_cast in the case would throw std::bad_any_cast.
  ASSERT_EQ(view.TreeType(), tree->type());
  const std::any& held = *tree;
  switch (view.Kind()) {
    case JSONKind::kNull:
      EXPECT_TRUE(view.IsNull());
      break;
    case JSONKind::kBool: {
      bool b = false;
      ASSERT_TRUE(view.GetBool(b));
      EXPECT_EQ(std::any_cast<bool>(held), b);
      break;
    }
    case JSONKind::kInteger: {
      long long i = 0;
      ASSERT_TRUE(view.GetInteger(i));
      EXPECT_EQ(std::any_cast<long long>(held), i);
      break;
    }
    case JSONKind::kUnsigned: {
      unsigned long long u = 0;
      ASSERT_TRUE(view.GetUnsigned(u));
      EXPECT_EQ(std::any_cast<unsigned long long>(held), u);
      break;
    }
    case JSONKind::kDouble: {
      double d = 0;
      ASSERT_TRUE(view.GetDouble(d));
      EXPECT_EQ(std::any_cast<double>(held), d);
      break;
    }
    case JSONKind::kString: {
      std::string_view s;
      ASSERT_TRUE(view.GetString(s));
      const UTF8String& expected = std::any_cast<const UTF8String&>(held);
      EXPECT_EQ(std::string_view(expected.data(), expected.size()), s);
      break;
    }
    case JSONKind::kArray: {
      const auto& array = std::any_cast<const grammar::array&>(held);
      // Checked before the walk, which indexes the tree's array once for each view element; the
      // count afterwards catches a range that ends early.
      ASSERT_EQ(array.size(), view.Size());
      std::size_t i = 0;
      for (const JSONView element : view.Elements()) ExpectSame(element, array[i++]);
      EXPECT_EQ(array.size(), i);
      break;
    }
    case JSONKind::kObject: {
      const auto& object = std::any_cast<const grammar::object&>(held);
      std::size_t members = 0;
      for (const auto member : view.Members()) {
        ++members;
        // Only the key is looked up here: an earlier duplicate has a value the tree no longer
        // holds, so values are compared below.
        const auto it = object.find(member.key);
        ASSERT_NE(object.end(), it) << member.key;
      }
      EXPECT_EQ(members, view.Size());
      // The view counts duplicates and the tree does not: {"k":1,"k":[2],"k":{"z":3}} has three
      // members in the view and one in the tree.
      EXPECT_LE(object.size(), members);
      // Starting from the tree's keys compares each surviving value once, and requires Find to
      // return the last duplicate.
      for (const auto& [key, value] : object) ExpectSame(view.Find(std::string_view(key.data(), key.size())), value);
      break;
    }
  }
}

// The outcome of a parse: the tree, or the error's text.
struct Outcome {
  JSONValue tree;
  std::string error;
  // Set only when the refusal was a JSONParseLimitError.
  bool limit = false;
};

// Turns the parser's exceptions into data, so that one expected outcome can be compared with
// several later parses.
Outcome TreeOf(const std::string& text, std::size_t maxNodes = 0) {
  Outcome outcome;
  try {
    outcome.tree = JSONParse(text.data(), text.size(), text.size(), maxNodes);
  } catch (const JSONParseLimitError& e) {
    // The first matching handler is taken, so this one comes before JSONParseError; the other
    // order would lose the flag if the limit error derives from it.
    outcome.error = e.what();
    outcome.limit = true;
  } catch (const JSONParseError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// The document of text, copied and in place, must give what JSONParse gives: the same tree, or the
// same error.
void ExpectDocumentLikeTree(const std::string& text, std::size_t maxNodes = 0) {
  const Outcome expected = TreeOf(text, maxNodes);
  std::string padded = text;
  padded.resize(text.size() + kJSONParsePadding, '\0');
  // Both passes read the same padded buffer and differ only in the capacity they state: for "[]"
  // it is 2, then 2 + kJSONParsePadding.
  for (const std::size_t capacity : {text.size(), padded.size()}) {
    SCOPED_TRACE(capacity);
    try {
      const JSONDocument doc = JSONParseDocument(padded.data(), text.size(), capacity, maxNodes);
      ASSERT_TRUE(expected.tree) << "accepted what JSONParse refused: " << expected.error;
      EXPECT_TRUE(JSONEqual(expected.tree, doc.Root().ToTree()));
      ExpectSame(doc.Root(), expected.tree);
    } catch (const JSONParseLimitError& e) {
      EXPECT_TRUE(expected.limit);
      EXPECT_EQ(expected.error, e.what());
    } catch (const JSONParseError& e) {
      EXPECT_FALSE(expected.limit);
      // Had JSONParse accepted the text, limit would be false as well; it is the empty
      // expected.error that then fails against the message.
      EXPECT_EQ(expected.error, e.what());
    }
  }
}

TEST(JSONViewTest, TheConformanceSuiteReadsAsItsTree) {
  const std::filesystem::path folder = std::filesystem::path(QOR_TESTDATA_DIR) / "JSONTestSuite/test_parsing";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    ExpectDocumentLikeTree(qortest::ReadFile(entry.path()));
    ++files;
  }
  // A nearly empty folder would otherwise pass with hardly anything compared.
  EXPECT_GT(files, 300u);
}

TEST(JSONViewTest, NumbersStringsAndLimitsAsTheTreeHasThem) {
  const std::string deep = std::string(1024, '[') + std::string(1024, ']');
  const std::string tooDeep = "[" + deep + "]";
  const std::string longText = "[\"" + std::string(300u << 10, 'x') + "\",1,{\"a\":[2.5]}]";
  const std::string longTextBigInt = "[" + std::string(300u << 10, ' ') + "123456789012345678901234]";
  // The last entry gives its length explicitly, because the zero byte after [1] would otherwise
  // end the string there.
  const std::string kTexts[] = {
      "null", "true", "false", "0", "-0", "-1", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808",            // unsigned
      "18446744073709551615",           // the largest unsigned
      "18446744073709551616",           // beyond 2^64-1: the nearest double, through the strict parser
      "[1,-123456789012345678901234]",  // the same inside an array
      "1.5", "1e400", "1e-999", "-0.0", "\"\"", R"("a\u0000b")", R"("\ud83d\ude00 \u00e9")",
      "\"\xc3\xa9\"", "\"\xff\"", "\"\xed\xa0\x80\"", R"("\ud800")", "[1,2,]", "{\"a\":1,}", "01", "[]", "{}",
      R"({"k":1,"k":[2],"k":{"z":3}})", R"({"b":1,"a":2,"":3})", " [ 0 , {} ] ", "\xef\xbb\xbf[]", "", " ",
      "[1] x", deep, tooDeep, longText, longTextBigInt, std::string("[1]\0", 4)};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 60));
    ExpectDocumentLikeTree(text);
  }
}

TEST(JSONViewTest, ABoundInNodesRefusesAsTheTreeParseDoes) {
  std::string emptyArrays = "[";
  while (emptyArrays.size() < (600u << 10)) emptyArrays += "[],";
  // Turns the last comma into the closing bracket, leaving 204800 empty arrays in 614401
  // characters.
  emptyArrays.back() = ']';
  // The first text holds seven values (the object, the array, 1, 2, the inner object, null and
  // "x") and the second six, so the bounds 6 and 7 lie right at their sizes. The second also has
  // an integer beyond 64 bits.
  const std::string kTexts[] = {R"({"a":[1,2,{"b":null}],"c":"x"})", "[123456789012345678901234,[0],[0]]",
                                emptyArrays};
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 40));
    for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, std::size_t{6}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(bound);
      ExpectDocumentLikeTree(text, bound);
    }
  }
}

TEST(JSONViewTest, ReadsAreExactAndAbsentValuesReadAsNothing) {
  const std::string text = R"({"i":-3,"u":18446744073709551615,"d":2.5,"s":"x","b":true,"n":null,"a":[1,"y"],"o":{}})";
  const JSONDocument doc = JSONParseDocument(text.data(), text.size(), text.size());
  const JSONView root = doc.Root();
  long long i = 7;
  unsigned long long u = 0;
  double d = 0;
  std::string_view s;
  bool b = false;
  EXPECT_TRUE(root.Find("i").GetInteger(i));
  EXPECT_EQ(-3, i);
  EXPECT_FALSE(root.Find("d").GetInteger(i));  // a double is no integer here
  EXPECT_FALSE(root.Find("i").GetDouble(d));   // nor an integer a double
  // The largest unsigned value does not fit long long; the read must fail, not wrap to -1.
  EXPECT_FALSE(root.Find("u").GetInteger(i));
  EXPECT_EQ(-3, i);  // unchanged by a failed read
  EXPECT_TRUE(root.Find("u").GetUnsigned(u));
  EXPECT_EQ(18446744073709551615ull, u);
  EXPECT_TRUE(root.Find("d").GetDouble(d));
  EXPECT_EQ(2.5, d);
  EXPECT_TRUE(root.Find("s").GetString(s));
  EXPECT_EQ("x", s);
  EXPECT_FALSE(root.Find("b").GetString(s));
  EXPECT_TRUE(root.Find("b").GetBool(b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(root.Find("n").GetBool(b));
  EXPECT_TRUE(root.Find("n").IsNull());
  EXPECT_TRUE(root.Find("n").Exists());
  EXPECT_EQ(JSONKind::kArray, root.Find("a").Kind());
  EXPECT_EQ(2u, root.Find("a").Size());
  EXPECT_TRUE(root.Find("a").At(1).GetString(s));
  EXPECT_EQ("y", s);
  EXPECT_EQ(0u, root.Find("o").Size());
  EXPECT_TRUE(root.Find("o").Members().empty());

  // Absent: a missing key, an index beyond the end, a key of a non-object, a member of an array.
  for (const JSONView absent : {root.Find("missing"), root.Find("a").At(2), root.Find("i").Find("x"),
                                root.Find("a").Find("0"), root.At(0), JSONView()}) {
    EXPECT_FALSE(absent.Exists());
    EXPECT_FALSE(absent.IsNull());
    // An absent value reports the same kind as a JSON null, so a caller has to ask Exists() or
    // IsNull() to tell them apart.
    EXPECT_EQ(JSONKind::kNull, absent.Kind());
    EXPECT_EQ(typeid(NullType), absent.TreeType());
    EXPECT_FALSE(absent.GetInteger(i));
    EXPECT_FALSE(absent.GetString(s));
    EXPECT_EQ(0u, absent.Size());
    EXPECT_TRUE(absent.Elements().empty());
    EXPECT_FALSE(absent.ToTree());
  }
  const JSONDocument empty;
  EXPECT_FALSE(empty.Root().Exists());
}

TEST(JSONViewTest, AnObjectsMembersComeInTextOrderTheLastDuplicateFound) {
  const std::string text = R"({"k":1,"b":2,"k":3})";
  const JSONDocument doc = JSONParseDocument(text.data(), text.size(), text.size());
  std::vector<std::string> keys;
  std::vector<long long> values;
  for (const auto member : doc.Root().Members()) {
    keys.emplace_back(member.key);
    long long v = 0;
    EXPECT_TRUE(member.value.GetInteger(v));
    values.push_back(v);
  }
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"k", "b", "k"}), keys);
  EXPECT_EQ((std::vector<long long>{1, 2, 3}), values);
  EXPECT_EQ(3u, doc.Root().Size());
  long long k = 0;
  EXPECT_TRUE(doc.Root().Find("k").GetInteger(k));
  EXPECT_EQ(3, k);
}

TEST(JSONViewTest, ADocumentOutlivesItsTextAndLaterParsesOnItsThread) {
  std::string text = R"({"s":"first","a":[1.5,"two"]})";
  // Held in an optional so that it can be destroyed at a chosen point while views taken from it
  // are still in use.
  std::optional<JSONDocument> doc(JSONParseDocument(text.data(), text.size(), text.size()));
  text.assign(text.size(), 'z');  // the text is not read again
  const JSONView root = doc->Root();
  // Parses inside the document's life, also refused and strictly parsed ones, and nested documents.
  for (int round = 0; round < 3; ++round) {
    // Same keys, other values: if these parses reused the outer document's memory, the later reads
    // of root could return "other" or "nine".
    const std::string other = R"({"s":"other","a":[9,"nine"]})";
    EXPECT_TRUE(JSONParse(other.data(), other.size()));
    const JSONDocument inner = JSONParseDocument(other.data(), other.size(), other.size());
    const JSONDocument innerStrict = JSONParseDocument("[123456789012345678901234]", 26, 26);
    EXPECT_THROW(JSONParseDocument("[1,", 3, 3), JSONParseError);
    std::string_view s;
    EXPECT_TRUE(inner.Root().Find("s").GetString(s));
    EXPECT_EQ("other", s);
  }
  // Moving the document keeps its views.
  JSONDocument moved(std::move(*doc));
  // Destroys the moved-from document; root stays readable because moved now owns what it points
  // into.
  doc.reset();
  EXPECT_FALSE(doc.has_value());
  std::string_view s;
  EXPECT_TRUE(root.Find("s").GetString(s));
  EXPECT_EQ("first", s);
  EXPECT_TRUE(root.Find("a").At(1).GetString(s));
  EXPECT_EQ("two", s);
  // Assigning over a document ends it and holds the new one.
  const std::string next = "[7]";
  // From here on root and the strings read through it must not be used: their document has ended.
  moved = JSONParseDocument(next.data(), next.size(), next.size());
  long long seven = 0;
  EXPECT_TRUE(moved.Root().At(0).GetInteger(seven));
  EXPECT_EQ(7, seven);
}

TEST(JSONViewTest, ADocumentIsReadAndDestroyedOnOtherThreads) {
  const std::string text = R"({"values":[1,2,3,4,5,6,7,8],"name":"shared"})";
  std::vector<JSONDocument> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(JSONParseDocument(text.data(), text.size(), text.size()));
  std::vector<std::thread> readers;
  for (JSONDocument& doc : docs) {
    // Each closure owns its document, so the readers need no lock; mutable allows the assignment
    // to d at the end.
    readers.emplace_back([d = std::move(doc)]() mutable {
      long long sum = 0;
      for (int round = 0; round < 100; ++round) {
        for (const JSONView v : d.Root().Find("values").Elements()) {
          long long n = 0;
          if (v.GetInteger(n)) sum += n;
        }
        // Parses of this thread beside the document it holds.
        EXPECT_TRUE(JSONParse("[1,2]"));
      }
      // 1 to 8 add up to 36, read 100 times. A failed read adds nothing and shows as a smaller
      // sum.
      EXPECT_EQ(3600, sum);
      d = JSONDocument();  // released here, on this thread
    });
  }
  for (std::thread& t : readers) t.join();
}

}  // namespace
