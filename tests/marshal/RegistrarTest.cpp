/*
 * Exercises the process-wide handler registry through its const char*, UTF-8 and UTF-16 lookups
 * and checks who keeps a handler alive. TagHandler carries a number out through GetParameterCount,
 * TagOf reads it back, and the destruction hook shows the moment the last reference goes. The
 * fixture collects the names a test uses and unregisters them in TearDown, because entries would
 * otherwise leak into later tests. TearDown runs after the test body has returned, so a handler
 * whose hook captures locals must be destroyed before the body ends.
 */
#include "qormarshal/MessageRegistrar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qorcore/string/StringConversion.h"
#include "support/AssertCapture.h"

namespace {

using qormarshal::MessageHandlerBase;
using qormarshal::MessageRegistrar;
namespace grammar = qorcore::serialization::grammar;

// A handler that only says who it is and runs a hook when destroyed.
class TagHandler : public MessageHandlerBase {
 public:
  explicit TagHandler(int tag, std::function<void()> onDestroy = {}) : mTag(tag), mOnDestroy(std::move(onDestroy)) {}
  ~TagHandler() override {
    if (mOnDestroy) mOnDestroy();
  }
  void HandleNotification(const std::shared_ptr<qortransport::Session>&, const grammar::array&) const override {}
  void HandleRequest(qormarshal::Responder&, const grammar::array&) const override {}
  void HandleRequestEx(const std::shared_ptr<qormarshal::Pusher>&, std::int64_t, const grammar::array&) const override {
  }
  std::uint32_t GetParameterCount() const override { return static_cast<std::uint32_t>(mTag); }
  bool IsNotification() const override { return false; }
  bool IsRequest() const override { return true; }
  bool IsRequestEx() const override { return false; }

 private:
  int mTag;
  std::function<void()> mOnDestroy;
};

// Gives -1 for an empty pointer, so one comparison covers both a missing entry and a wrong
// handler; tags in these tests are therefore zero or above.
int TagOf(const std::shared_ptr<const MessageHandlerBase>& handler) {
  return handler ? static_cast<int>(handler->GetParameterCount()) : -1;
}

class RegistrarTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : mNames) Registry()->UnRegister(name.c_str());
  }
  static MessageRegistrar* Registry() { return MessageRegistrar::Instance(); }
  // Names are unique to this suite: the registry is shared by every test of the process.
  const char* Name(const std::string& suffix) {
    mNames.push_back("RegistrarTest." + suffix);
    return mNames.back().c_str();
  }
  std::vector<std::string> mNames;
};

TEST_F(RegistrarTest, InstanceIsOneRegistry) {
  ASSERT_NE(nullptr, Registry());
  EXPECT_EQ(Registry(), MessageRegistrar::Instance());
}

TEST_F(RegistrarTest, FindIsEmptyForNamesNeverRegisteredOrRemoved) {
  const char* name = Name("Gone");
  EXPECT_EQ(nullptr, Registry()->Find(name));
  Registry()->Register(name, std::make_shared<TagHandler>(1));
  EXPECT_EQ(1, TagOf(Registry()->Find(name)));
  Registry()->UnRegister(name);
  EXPECT_EQ(nullptr, Registry()->Find(name));
  Registry()->UnRegister(name);  // unknown now: harmless
  Registry()->UnRegister(Name("NeverThere"));
  Registry()->Register(name, std::make_shared<TagHandler>(2));
  EXPECT_EQ(2, TagOf(Registry()->Find(name)));
}

TEST_F(RegistrarTest, FirstRegistrationWinsAndTheSecondIsReleasedAtOnce) {
  const char* name = Name("Twice");
  bool secondDestroyed = false;
  auto first = std::make_shared<TagHandler>(1);
  Registry()->Register(name, first);
  // The temporary shared_ptr dies at the end of this statement, so the flag can be true on the
  // next line only if the registry kept no reference to the duplicate.
  Registry()->Register(name, std::make_shared<TagHandler>(2, [&] { secondDestroyed = true; }));
  EXPECT_TRUE(secondDestroyed);
  EXPECT_EQ(first, Registry()->Find(name));
}

TEST_F(RegistrarTest, AllThreeNameFormsFindTheUTF8Key) {
  // "Grüße" as UTF-8 bytes; the empty name is a valid key too.
  const char* umlaut = Name("Gr\xC3\xBC\xC3\x9F" "e");
  Registry()->Register(umlaut, std::make_shared<TagHandler>(5));
  Registry()->Register(Name("add"), std::make_shared<TagHandler>(6));
  Registry()->Register(Name("Add"), std::make_shared<TagHandler>(7));

  struct Row {
    std::string utf8;
    int tag;
  };
  // The literal is split before the final e because that letter is a hex digit and would be read
  // as part of the \x9F escape. The rows with -1 pin exact matching: case, a trailing space and a
  // missing last letter each make a different key.
  const Row rows[] = {
      {"RegistrarTest.Gr\xC3\xBC\xC3\x9F" "e", 5},
      {"RegistrarTest.add", 6},
      {"RegistrarTest.Add", 7},
      {"RegistrarTest.ADD", -1},
      {"RegistrarTest.Add ", -1},
      {"RegistrarTest.Ad", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.utf8);
    const qorcore::UTF8String utf8(row.utf8.data(), row.utf8.size());
    EXPECT_EQ(row.tag, TagOf(Registry()->Find(utf8)));
    EXPECT_EQ(row.tag, TagOf(Registry()->Find(row.utf8.c_str())));
    EXPECT_EQ(row.tag, TagOf(Registry()->Find(qorcore::string::UTF8to16(row.utf8, nullptr, nullptr))));
  }
  EXPECT_EQ(5, TagOf(Registry()->Find(qorcore::UTF16String(u"RegistrarTest.Grüße"))));
  // The cast selects the const char* form; a null name finds nothing rather than being taken for
  // the empty key.
  EXPECT_EQ(nullptr, Registry()->Find(static_cast<const char*>(nullptr)));
}

TEST_F(RegistrarTest, EmptyNameIsAKey) {
  // Added by hand, since Name() would put the suite prefix in front; TearDown then removes the
  // empty key too.
  mNames.emplace_back("");
  Registry()->Register("", std::make_shared<TagHandler>(3));
  EXPECT_EQ(3, TagOf(Registry()->Find("")));
  EXPECT_EQ(3, TagOf(Registry()->Find(qorcore::UTF8String())));
  EXPECT_EQ(3, TagOf(Registry()->Find(qorcore::UTF16String())));
}

TEST_F(RegistrarTest, NullNameOrHandlerIsReportedAndIgnored) {
  qortest::AssertCapture asserts;
  Registry()->Register(nullptr, std::make_shared<TagHandler>(1));
  const char* name = Name("NullHandler");
  Registry()->Register(name, nullptr);
  Registry()->UnRegister(nullptr);
  EXPECT_EQ(nullptr, Registry()->Find(name));
  // The two reports come from the null name and the null handler passed to Register; UnRegister
  // with null adds none, nor does the lookup that finds nothing.
  ASSERT_EQ(2u, asserts.Count());
  for (const auto& r : asserts.Records()) EXPECT_EQ("qormarshal::MessageRegistrar::Register", r.function);
  Registry()->Register(name, std::make_shared<TagHandler>(4));  // the name was not taken
  EXPECT_EQ(4, TagOf(Registry()->Find(name)));
}

// A handler's destructor runs inside Register (duplicate) or UnRegister (last reference) and
// may use the registry on the same thread without deadlock.
TEST_F(RegistrarTest, DestructorMayReenterTheRegistry) {
  const char* name = Name("Reenter");
  const char* other = Name("ReenterOther");
  int destroyed = 0;
  int foundDuringDestruction = 0;
  // Runs inside a TagHandler destructor. The other name is unregistered first because a second
  // Register of a taken name would be dropped. The new tag is 10 plus the destruction count, so 11
  // after the first run and 12 after the second. The replacement has no hook, so re-entry goes no
  // deeper.
  auto reenter = [&] {
    ++destroyed;
    MessageRegistrar* r = MessageRegistrar::Instance();
    foundDuringDestruction = TagOf(r->Find(name));
    r->UnRegister(other);
    r->Register(other, std::make_shared<TagHandler>(destroyed + 10));
  };
  Registry()->Register(name, std::make_shared<TagHandler>(1, reenter));
  Registry()->Register(name, std::make_shared<TagHandler>(2, reenter));  // dropped: destructor runs now
  EXPECT_EQ(1, destroyed);
  // The duplicate was dropped while the first handler still held the name, so the lookup from the
  // destructor saw tag 1.
  EXPECT_EQ(1, foundDuringDestruction);
  EXPECT_EQ(11, TagOf(Registry()->Find(other)));
  Registry()->UnRegister(name);  // last reference: destructor runs now
  EXPECT_EQ(2, destroyed);
  // Here the entry is already gone when the destructor runs, so the lookup gives -1.
  EXPECT_EQ(-1, foundDuringDestruction);
  EXPECT_EQ(12, TagOf(Registry()->Find(other)));
  EXPECT_EQ(nullptr, Registry()->Find(name));
}

// One handler under two names, found on several threads (each thread's share goes its own way):
// it is still found under the name left when the other goes, and destroyed once both are gone
// and its last user lets go, whichever threads found it.
TEST_F(RegistrarTest, AHandlerUnderTwoNamesLivesUntilBothGo) {
  const char* first = Name("TwiceFirst");
  const char* second = Name("TwiceSecond");
  bool destroyed = false;
  {
    auto handler = std::make_shared<TagHandler>(7, [&] { destroyed = true; });
    Registry()->Register(first, handler);
    Registry()->Register(second, handler);
  }
  // The results vector has its full size before a thread starts, so each thread writes through a
  // stable reference to its own element, and the joins come before the read.
  auto onThreads = [&](const char* name) {
    std::vector<int> tags(4, 0);
    std::vector<std::thread> threads;
    for (auto& tag : tags) threads.emplace_back([&tag, name] { tag = TagOf(Registry()->Find(name)); });
    for (auto& t : threads) t.join();
    return tags;
  };
  EXPECT_EQ(std::vector<int>(4, 7), onThreads(first));
  EXPECT_EQ(std::vector<int>(4, 7), onThreads(second));
  auto held = Registry()->Find(second);
  Registry()->UnRegister(first);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(nullptr, Registry()->Find(first));
  EXPECT_EQ(std::vector<int>(4, 7), onThreads(second));
  EXPECT_EQ(7, TagOf(Registry()->Find(second)));
  Registry()->UnRegister(second);
  EXPECT_FALSE(destroyed);
  held.reset();
  EXPECT_TRUE(destroyed);
}

TEST_F(RegistrarTest, FoundHandlerOutlivesItsEntry) {
  const char* name = Name("Held");
  bool destroyed = false;
  Registry()->Register(name, std::make_shared<TagHandler>(9, [&] { destroyed = true; }));
  auto held = Registry()->Find(name);
  Registry()->UnRegister(name);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(9, TagOf(held));
  held.reset();
  EXPECT_TRUE(destroyed);
}

// Lookups are remembered per thread: what another thread changes is seen at the next lookup, and
// a remembered handler is still destroyed as soon as its entry and its last user are gone.
TEST_F(RegistrarTest, RepeatedLookupsSeeEveryChangeAndKeepNothingAlive) {
  const char* name = Name("Remembered");
  bool firstDestroyed = false;
  Registry()->Register(name, std::make_shared<TagHandler>(1, [&] { firstDestroyed = true; }));
  auto lookupOnAnotherThread = [&] {
    int tag = 0;
    std::thread([&] { tag = TagOf(Registry()->Find(name)); }).join();
    return tag;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, TagOf(Registry()->Find(name)));
  EXPECT_EQ(1, lookupOnAnotherThread());
  std::thread([&] {
    Registry()->UnRegister(name);
    Registry()->Register(name, std::make_shared<TagHandler>(2));
  }).join();
  // The first handler must be gone although this thread looked it up three times: a reference left
  // in its remembered lookup would keep the handler alive.
  EXPECT_TRUE(firstDestroyed);
  EXPECT_EQ(2, TagOf(Registry()->Find(name)));
  Registry()->UnRegister(name);
  EXPECT_EQ(nullptr, Registry()->Find(name));
  EXPECT_EQ(-1, lookupOnAnotherThread());
}

// Lookups, inserts and erases from several threads at once (the sanitizer builds check it).
TEST_F(RegistrarTest, ConcurrentUseIsSafe) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const char* shared = Name("Shared");
  std::vector<std::string> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(Name("Own" + std::to_string(t)));
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Registry()->Register(own[t].c_str(), std::make_shared<TagHandler>(t));
        // No other thread touches this name, so the lookup must give t in each round: 4 threads
        // times 2000 rounds make the 8000 expected at the end. Relaxed order is enough because the
        // total is read after the joins.
        if (TagOf(Registry()->Find(own[t].c_str())) == t) found.fetch_add(1, std::memory_order_relaxed);
        Registry()->Register(shared, std::make_shared<TagHandler>(t));
        (void)Registry()->Find(shared);
        Registry()->UnRegister(own[t].c_str());
        // Erasing in rounds 0, 7, 14 and so on, 286 per thread, makes the threads mix real
        // inserts, dropped duplicates and erases on one name. Which tag a lookup finds there
        // depends on timing, so it is not checked.
        if (i % 7 == 0) Registry()->UnRegister(shared);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kRounds, found.load());
}

}  // namespace
