// What a peer written in another language sees of a server: framed bytes over a raw loopback
// socket, against typed handlers. Each behaviour a peer cannot read off the message kinds alone
// (edge framings, odd ids, lenient argument conversions, the type names of -10004) is pinned
// here as docs/wire-format.md states it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/RPCServer.h"
#include "qortransport/SocketTransport.h"
#include "support/AssertCapture.h"
#include "transport/TransportTestSupport.h"

namespace {

using namespace std::chrono_literals;
using qormarshal::Pusher;
using qormarshal::Responder;
namespace json = qorcore::serialization;

const std::string kNul(1, '\0');
constexpr const char* kPing = R"({"id":999,"method":"wire.int","params":[1]})";
constexpr const char* kPong = R"({"id":999,"result":1})";

// Responders of "wire.hold", answered together once two have arrived (each with its arrival number).
struct Held {
  std::mutex mutex;
  std::vector<Responder> responders;
};
Held gHeld;

class WirePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qormarshal::RegisterRequestHandler("wire.int", [](Responder& r, int v) { r.SendGeneralResult(json::MakeJSONValue(static_cast<long long>(v))); });
    qormarshal::RegisterRequestHandler("wire.text", [](Responder& r, const qorcore::UTF8String& s) {
      r.SendGeneralResult(json::MakeJSONValue(s));
    });
    qormarshal::RegisterRequestHandler("wire.pair", [](Responder& r, int, double) { r.SendSimpleOK(); });
    qormarshal::RegisterRequestHandler("wire.flag", [](Responder& r, bool b) { r.SendGeneralResult(json::MakeJSONValue(b)); });
    qormarshal::RegisterRequestHandler("wire.hold", [](Responder& r) {
      std::vector<Responder> ready;
      {
        std::lock_guard<std::mutex> lock(gHeld.mutex);
        gHeld.responders.push_back(r);
        if (gHeld.responders.size() == 2) ready.swap(gHeld.responders);
      }
      for (std::size_t i = 0; i < ready.size(); ++i) {
        ready[i].SendGeneralResult(json::MakeJSONValue(static_cast<long long>(i + 1)));
      }
    });
    qormarshal::RegisterRequestExHandler("wire.intEx", [](std::shared_ptr<Pusher> p, std::int64_t xid, int v) {
      p->SendResponseExGeneral(xid, json::MakeJSONValue(static_cast<long long>(v)));
    });
  }
  static void TearDownTestSuite() {
    for (const char* name : {"wire.int", "wire.text", "wire.pair", "wire.flag", "wire.hold", "wire.intEx"}) {
      qormarshal::MessageRegistrar::Instance()->UnRegister(name);
    }
  }

  void SetUp() override {
    mListener = mTransport->ServerStart(0, true);
    ASSERT_TRUE(mListener);
    mServer = std::make_unique<qormarshal::RPCServer>(mListener, u"wire-server");
    mFd = qortest::RawConnectTcp(mListener->GetPort());
    ASSERT_GE(mFd, 0);
  }
  void TearDown() override {
    if (mFd >= 0) ::close(mFd);
    mServer.reset();
    if (mListener) mListener->Stop();
  }

  void SendRaw(const std::string& body) { ASSERT_TRUE(qortest::WriteAll(mFd, qortest::Frame(body))); }
  void Send(const std::string& json) { SendRaw(json + kNul); }
  // The next message's JSON text (its final NUL checked and removed), or "<none>".
  std::string Receive() {
    std::string body;
    if (!qortest::ReadFrame(mFd, &body, 10s)) return "<none>";
    if (body.empty() || body.back() != '\0') return "<no final NUL>" + body;
    body.pop_back();
    return body;
  }
  // The connection is open and nothing else was answered before the ping's reply.
  void ExpectNoReplyThenPong() {
    Send(kPing);
    EXPECT_EQ(kPong, Receive());
  }

  qortest::AssertCapture mAsserts;  // the server reports every bad call; kept out of the output
  std::shared_ptr<qortransport::SocketTransport> mTransport = qortransport::SocketTransport::Create(1);
  std::shared_ptr<qortransport::Server> mListener;
  std::unique_ptr<qormarshal::RPCServer> mServer;
  int mFd = -1;
};

TEST_F(WirePeerTest, IdsAreEchoedAsTheirSigned64BitPattern) {
  const struct {
    const char* id;
    const char* echoed;
  } rows[] = {
      {"0", "0"},  // no id is special to a server
      {"-5", "-5"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    Send(std::string(R"({"id":)") + row.id + R"(,"method":"wire.int","params":[7]})");
    EXPECT_EQ(std::string(R"({"id":)") + row.echoed + R"(,"result":7})", Receive());
  }
}

TEST_F(WirePeerTest, ResponsesFollowAnswersNotRequestsAndAReusedIdIsAnsweredEachTime) {
  Send(R"({"id":7,"method":"wire.hold","params":[]})");
  Send(R"({"id":8,"method":"wire.int","params":[8]})");
  Send(R"({"id":7,"method":"wire.hold","params":[]})");
  EXPECT_EQ(R"({"id":8,"result":8})", Receive());
  EXPECT_EQ(R"({"id":7,"result":1})", Receive());
  EXPECT_EQ(R"({"id":7,"result":2})", Receive());
}

TEST_F(WirePeerTest, FramingEdges) {
  const std::string call = R"({"id":3,"method":"wire.int","params":[3]})";
  const std::string answer = R"({"id":3,"result":3})";
  // Without its final NUL a call is still served; JSON whitespace may come before the NUL.
  for (const std::string& body : {call, call + " \n" + kNul}) {
    SendRaw(body);
    EXPECT_EQ(answer, Receive());
  }
  // Anything after the NUL, a second NUL included, makes the message unparseable: dropped, no reply.
  for (const std::string& body : {call + kNul + "xyz", call + kNul + kNul, std::string()}) {
    SCOPED_TRACE(body.size());
    SendRaw(body);
    ExpectNoReplyThenPong();
  }
  // Not a call object: dropped too.
  for (const char* text : {"[1,2]", "{\"id\":3,", "{\"id\":\"3\",\"method\":\"wire.int\",\"params\":[3]}"}) {
    SCOPED_TRACE(text);
    Send(text);
    ExpectNoReplyThenPong();
  }
}

TEST_F(WirePeerTest, AFrameAboveTheLimitClosesTheConnection) {
  ASSERT_TRUE(qortest::WriteAll(mFd, std::string("\xff\xff\xff\xff", 4)));
  EXPECT_TRUE(qortest::WaitForEnd(mFd));
}

TEST_F(WirePeerTest, LenientConversionsAndTheTypeNamesOfArgumentErrors) {
  const std::string conversion = R"({"error":{"code":-10004,"message":"Argument )";
  const struct {
    const char* call;
    std::string reply;  // the reply's text up to "originalRequest", or the whole reply
  } rows[] = {
      // A string parameter reads any non-string as the empty string.
      {R"("wire.text","params":[42])", R"({"id":1,"result":""})"},
      {R"("wire.text","params":[null])", R"({"id":1,"result":""})"},
      // An integer parameter takes the low bits, without range check.
      {R"("wire.int","params":[4294967301])", R"({"id":1,"result":5})"},
      {R"("wire.int","params":[18446744073709551615])", R"({"id":1,"result":-1})"},
      {R"("wire.int","params":[-2147483649])", R"({"id":1,"result":2147483647})"},
      // A bool parameter also reads the strings "true" and "false".
      {R"("wire.flag","params":["true"])", R"({"id":1,"result":true})"},
      // The type names of the values a parser yields.
      {R"("wire.int","params":[1.0])", conversion + "1 expected convertible to int found double\""},
      {R"("wire.int","params":[true])", conversion + "1 expected convertible to int found bool\""},
      {R"("wire.int","params":["1"])", conversion + "1 expected convertible to int found qorcore::UTF8String\""},
      {R"("wire.int","params":[null])",
       conversion + "1 expected convertible to int found qorcore::serialization::NullType\""},
      {R"("wire.int","params":[[1]])",
       conversion + "1 expected convertible to int found qorcore::serialization::grammar::array\""},
      {R"("wire.int","params":[{}])",
       conversion + "1 expected convertible to int found qorcore::serialization::grammar::object\""},
      {R"("wire.flag","params":[1])", conversion + "1 expected convertible to bool found long long\""},
      {R"("wire.flag","params":[18446744073709551615])",
       conversion + "1 expected convertible to bool found unsigned long long\""},
      // Arguments are converted from the last: of two wrong ones, the last is named.
      {R"("wire.pair","params":["a","b"])", conversion + "2 expected convertible to double found qorcore::UTF8String\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    Send(std::string(R"({"id":1,"method":)") + row.call + "}");
    const std::string reply = Receive();
    EXPECT_EQ(row.reply, reply.substr(0, row.reply.size())) << reply;
  }
}

TEST_F(WirePeerTest, ExtendedRequestConversionErrorIsOneExtendedErrorResponse) {
  Send(R"({"method":"wire.intEx","params":["x"],"xid":4})");
  EXPECT_EQ(R"({"error":{"code":-10004,"message":"Argument 1 expected convertible to int found qorcore::UTF8String"},"xid":4})",
            Receive());
  // Nothing follows it; a wrong count or an unknown method gets no reply at all.
  Send(R"({"method":"wire.intEx","params":[1,2],"xid":5})");
  Send(R"({"method":"wire.nosuch","params":[],"xid":6})");
  ExpectNoReplyThenPong();
}

}  // namespace
