/*
 * Checks how message text leaves and enters the marshalling layer. On the way out, text becomes a
 * memory block that ends in one NUL and goes to a fake session, which records the bytes and can
 * refuse them. On the way in, raw bytes become UTF-8 text, and a parsed message is sorted into a
 * kind by its keys. The outgoing tests compare block addresses, sizes and contents, since a block
 * must stay valid after the string it came from is reused. Assert captures show which inputs are
 * reported and which pass silently.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DispatchMessage.h"
#include "Utils.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSON.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"

namespace {

using qorcore::UTF8String;
using qorcore::allocator::RecycledMemory;
using namespace qorcore::serialization;
using namespace qormarshal;

// Keeps the block and completion that Send was given.
class BlockKeepingSession : public qortest::FakeSession {
 public:
  // Records first and then forwards to the base, so Sent() and SendFailures() work as they do with
  // a plain FakeSession.
  qortransport::TransportError Send(const std::shared_ptr<RecycledMemory>& message,
                                    const qortransport::SendCompletion& done) override {
    // Sharing ownership keeps the bytes readable after Send has returned, which lets a test
    // inspect the block itself and not only the copy in Sent().
    mBlock = message;
    mHadCompletion = static_cast<bool>(done);
    return FakeSession::Send(message, done);
  }
  std::shared_ptr<RecycledMemory> mBlock;
  // Starts as true so that a false seen later proves Send ran and was given an empty completion.
  bool mHadCompletion = true;
};

// A null session is an ordinary false result, not a precondition the caller has to check.
TEST(SendMessageTextTest, EmptySessionSendsNothing) {
  EXPECT_FALSE(SendMessageText(nullptr, UTF8String("{}")));
}

// The text has 38 characters, so the block must be 39 bytes long and start at the very address the
// string's characters had before the move.
TEST(SendMessageTextTest, HandsOverTextPlusNulWithoutCopying) {
  auto session = std::make_shared<BlockKeepingSession>();
  UTF8String text = "{\"id\":7,\"method\":\"Add\",\"params\":[1,2]}";
  // Copied before the move below, because text can't be relied on to hold the message afterwards.
  const std::string expected(text.data(), text.size());
  const char* storage = text.data();  // long enough to live on the heap; a move keeps it

  ASSERT_TRUE(SendMessageText(session, std::move(text)));
  ASSERT_EQ(session->Sent().size(), 1u);
  // The NUL is added as a counted string: appending the plain literal "\0" would add nothing,
  // since it reads as an empty C string.
  EXPECT_EQ(session->Sent()[0], expected + std::string(1, '\0'));
  EXPECT_FALSE(session->mHadCompletion);
  EXPECT_EQ(session->SendFailures(), 0);

  const auto& block = session->mBlock;
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Size(), expected.size() + 1);
  // An equal address is what proves the move: a copy would hold the same bytes somewhere else.
  EXPECT_EQ(reinterpret_cast<const char*>(block->Data()), storage);
  // The block alone keeps the bytes valid now.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->Data()), block->Size() - 1), expected);
  EXPECT_EQ(block->Data()[block->Size() - 1], 0);
}

// A refusal must reach both sides: the caller through the false result, the session through
// exactly one failure count. A session told to refuse and one already closed behave alike here.
TEST(SendMessageTextTest, RefusedSendIsReportedOnceToTheSession) {
  auto session = std::make_shared<qortest::FakeSession>();
  session->SetRefuseSends(true);
  EXPECT_FALSE(SendMessageText(session, UTF8String("{\"push\":true}")));
  EXPECT_EQ(session->SendFailures(), 1);

  auto closed = std::make_shared<qortest::FakeSession>();
  closed->Close();
  EXPECT_FALSE(SendMessageText(closed, UTF8String("{}")));
  EXPECT_EQ(closed->SendFailures(), 1);
  EXPECT_TRUE(closed->Sent().empty());
}

// The writer's text for a whole message, as every sender produces it, goes out with one NUL.
TEST(SendMessageTextTest, WrittenMessagesAreTextPlusOneNul) {
  using namespace std::string_literals;
  grammar::array params;
  AppendToArray(params, MakeJSONValue(1LL));
  AppendToArray(params, MakeJSONValue(2LL));
  // The id is added last and the reply below gets its result before its id, yet the expected texts
  // start with "id": the written order doesn't follow the order of insertion.
  JSONValue request = BuildCall("Add", std::move(params));
  AddToObject(request, "id", MakeJSONValue(7LL), false);
  grammar::object reply;
  reply.emplace("result", MakeJSONValue(3LL));
  reply.emplace("id", MakeJSONValue(7LL));
  // A NUL inside a string value must not end the message early: the writer escapes it.
  grammar::object withNul;
  // The explicit length 3 keeps the NUL and the 'b'; without it the literal would end after the
  // 'a'.
  withNul.emplace("message", MakeJSONValue(UTF8String("a\0b", 3)));
  const struct {
    JSONValue message;
    std::string text;
  } cases[] = {
      {request, R"({"id":7,"method":"Add","params":[1,2]})"},
      {MakeJSONValue(std::move(reply)), R"({"id":7,"result":3})"},
      {MakeJSONValue(std::move(withNul)), R"({"message":"a\u0000b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto session = std::make_shared<BlockKeepingSession>();
    const UTF8String text = GetJSONUTF8String(c.message, false);
    EXPECT_EQ(std::string(text.data(), text.size()), c.text);
    // The text is passed as a const lvalue here, so unlike the moving test above nothing is
    // claimed about the block's address.
    ASSERT_TRUE(SendMessageText(session, text));
    ASSERT_EQ(session->mBlock->Size(), c.text.size() + 1);
    EXPECT_EQ(session->Sent()[0], c.text + "\0"s);
    // The first NUL sits right behind the text, so none got in earlier, not even from the string
    // value that contains one.
    EXPECT_EQ(session->Sent()[0].find('\0'), c.text.size());
  }
}

// Each block keeps its own text: the thread's string that the next message is written into
// (and a text written while another is, as a hook's send would) never shows through an earlier
// block, whatever the size (copied into the block, or moved into it beyond a few hundred bytes).
TEST(OutgoingTextTest, EveryBlockKeepsItsTextWhileLaterOnesAreWritten) {
  std::vector<std::shared_ptr<RecycledMemory>> blocks;
  std::vector<std::string> texts;
  // The small size at the end follows the largest ones, so characters or length left over from a
  // long message would show up in it.
  const std::size_t sizes[] = {0, 1, 62, 63, 64, 191, 192, 447, 448, 449, 20000, 70000, 5};
  for (const std::size_t size : sizes) {
    OutgoingText out;
    EXPECT_TRUE(out.Text().empty());
    // Two blocks are added per round, so the fill letter moves on by two: 'a', 'c', 'e' and so on
    // up to 'y' in the thirteenth round. No two rounds share a letter, which makes a mixed-up
    // block visible.
    out.Text().assign(size, static_cast<char>('a' + blocks.size() % 26));
    {
      OutgoingText nested;  // while out holds the thread's string
      EXPECT_TRUE(nested.Text().empty());
      nested.Text() = "{\"nested\":" + std::to_string(size) + "}";
      // The expected text is copied before TakeBlock, which leaves Text() empty. Texts and blocks
      // are pushed in step, so index i means the same message in both.
      texts.emplace_back(nested.Text().data(), nested.Text().size());
      blocks.push_back(nested.TakeBlock());
      EXPECT_TRUE(nested.Text().empty());
    }
    // Read after the nested message has been written and taken, but what out must still hold is
    // checked against size and letter only through this copy.
    texts.emplace_back(out.Text().data(), out.Text().size());
    blocks.push_back(out.TakeBlock());
    EXPECT_TRUE(out.Text().empty());
  }
  // The comparison waits until all the messages are written: a block that still shared storage
  // with a reused string would have been overwritten by now.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    // Size 0 is covered too: its block is one byte long, just the NUL.
    ASSERT_EQ(blocks[i]->Size(), texts[i].size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks[i]->Data()), texts[i].size()), texts[i]);
    EXPECT_EQ(blocks[i]->Data()[texts[i].size()], 0);
  }

  auto session = std::make_shared<qortest::FakeSession>();
  OutgoingText out;
  out.Text() = "{}";
  EXPECT_EQ(out.Send(session), qortransport::TransportError_kSuccess);
  ASSERT_EQ(session->Sent().size(), 1u);
  EXPECT_EQ(session->Sent()[0], std::string("{}\0", 3));
  out.Text() = "{}";
  // Without a session the send reports a disconnect as its error code, where SendMessageText
  // returns false.
  EXPECT_EQ(out.Send(nullptr), qortransport::TransportError_kDisconnected);
}

// Makes one element per character, NULs included. Bytes("") is an empty vector and not a null
// pointer, so the two cases can be told apart.
qorcore::ByteBuffer Bytes(const std::string& bytes) {
  return std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Two bytes are the least that can be converted. A null buffer, no bytes and a single byte each
// give an empty string and one report.
TEST(BufferToUTF8StringTest, TooShortIsReportedAndEmpty) {
  const qorcore::ByteBuffer cases[] = {nullptr, Bytes(""), Bytes("{")};
  for (const auto& buffer : cases) {
    SCOPED_TRACE(buffer ? buffer->size() : -1);
    // A new capture for each buffer, so the count of one report applies to that buffer alone.
    qortest::AssertCapture capture;
    EXPECT_EQ(BufferToUTF8String(buffer), UTF8String());
    const auto reports = capture.Records();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].file, "qormarshal/src/Utils");
    EXPECT_EQ(reports[0].function, "qormarshal::BufferToUTF8String");
    EXPECT_EQ(reports[0].condition, "false");
    EXPECT_EQ(reports[0].message, "");
  }
}

// In the cases read as UTF-16LE the second byte is zero: 7B 00 7D 00 becomes "{}". There AC 20 is
// the unit 20AC and comes out as E2 82 AC, while the unpaired unit D800 becomes the replacement
// character EF BF BD. The other cases come through byte for byte, with a trailing NUL kept.
TEST(BufferToUTF8StringTest, Conversions) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF-16LE message", "{\0}\0"s, "{}"},
      {"UTF-16LE, odd trailing byte dropped", "{\0}\0x"s, "{}"},
      {"UTF-16LE non-ASCII", "{\0\xE9\0\xAC\x20"s, "{\xC3\xA9\xE2\x82\xAC"},
      {"UTF-16LE lone surrogate", "{\0\x00\xD8"s, "{\xEF\xBF\xBD"},
      {"normal message keeps its NUL", "{\"id\":1}\0"s, "{\"id\":1}\0"s},
      {"two bytes of UTF-8", "{}", "{}"},
      {"no NUL at the end", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qortest::AssertCapture capture;
    const UTF8String text = BufferToUTF8String(Bytes(c.bytes));
    EXPECT_EQ(std::string(text.data(), text.size()), c.expected);
    EXPECT_TRUE(capture.Records().empty());
  }
}

// Every member gets the value 1, so messages built here differ only in their keys.
JSONValue ObjectWith(std::initializer_list<const char*> keys) {
  grammar::object object;
  for (const char* key : keys) object.emplace(key, MakeJSONValue(1LL));
  return MakeJSONValue(std::move(object));
}

// Both sides look for "id" first and then "xid", so {"id", "xid"} is a plain request or response.
// "push" counts only when neither is there, and only for the client. With none of the three the
// server sees a notification, while the client calls the message illegal.
TEST(MessageKindsTest, OnlyKeyPresenceDecides) {
  struct Case {
    std::initializer_list<const char*> keys;
    ServerMessageKind server;
    ClientMessageKind client;
  };
  const Case cases[] = {
      {{"id", "method", "params"}, ServerMessageKind::kRequest, ClientMessageKind::kResponse},
      {{"id", "xid"}, ServerMessageKind::kRequest, ClientMessageKind::kResponse},
      {{"xid", "method"}, ServerMessageKind::kRequestEx, ClientMessageKind::kResponseEx},
      {{"push", "id"}, ServerMessageKind::kRequest, ClientMessageKind::kResponse},
      {{"push", "xid"}, ServerMessageKind::kRequestEx, ClientMessageKind::kResponseEx},
      {{"push", "method", "params"}, ServerMessageKind::kNotification, ClientMessageKind::kPush},
      {{"method", "params"}, ServerMessageKind::kNotification, ClientMessageKind::kIllegal},
      {{}, ServerMessageKind::kNotification, ClientMessageKind::kIllegal},
      // Keys on both sides of the wanted ones, and near misses.
      {{"Z", "a", "id", "zz"}, ServerMessageKind::kRequest, ClientMessageKind::kResponse},
      {{"Z", "xid", "zz"}, ServerMessageKind::kRequestEx, ClientMessageKind::kResponseEx},
      {{"i", "ida", "xi", "xida", "~"}, ServerMessageKind::kNotification, ClientMessageKind::kIllegal},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const char* k : c.keys) name += std::string(k) + " ";
    SCOPED_TRACE(name);
    const JSONValue message = ObjectWith(c.keys);
    EXPECT_EQ(ClassifyServerMessage(message), c.server);
    EXPECT_EQ(ClassifyClientMessage(message), c.client);
  }
  // The value of the key plays no part: a null "id" is still a request / response.
  grammar::object withNull;
  withNull.emplace("id", MakeJSONValue(G_NullType));
  EXPECT_EQ(ClassifyServerMessage(MakeJSONValue(std::move(withNull))), ServerMessageKind::kRequest);
}

}  // namespace
