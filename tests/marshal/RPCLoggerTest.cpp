// The traffic log with file logging off (the settings are absent in this process); the file
// cases run in processes of their own under tests/marshal/logger.
#include "RPCLogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"
#include "support/TraceRecorder.h"

namespace {

using qormarshal::LogClientSessionStart;
using qormarshal::LogClientSessionStop;
using qormarshal::LogPush;
using qormarshal::LogRequest;
using qormarshal::LogResponse;
using qormarshal::LogServerSessionStart;
using qormarshal::LogServerSessionStop;
using qormarshal::LogServerStart;
using qormarshal::LogServerStop;

class RPCLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This call has to come before the question below, so that the settings have been read by
    // then. Its own event doesn't disturb the tests, since each creates its recorder later, in the
    // test body.
    LogServerStart(u"Setup", 1, "spec");  // reads the settings, if nobody did yet
    if (qormarshal::RPCLoggingEnabled()) GTEST_SKIP() << "QorMarshalRPCLogging is on in this environment";
  }
  std::shared_ptr<qortest::FakeSession> mSession = std::make_shared<qortest::FakeSession>(12);
};

TEST_F(RPCLoggerTest, SentTrafficAndServerEventsAreTracedWithoutFiles) {
  qortest::TraceRecorder trace("RPCLogger", 20);
  // One function gives two labels: msgid 7 is traced as a request, msgid 0 as a notification. A
  // null session, as in the push below, shows as sessid=0.
  LogRequest(u"Cli", -2, mSession, 7, qorcore::UTF8String(R"({"id":7})"));
  LogRequest(u"Cli", -2, mSession, 0, qorcore::UTF8String(R"({"method":"n"})"));
  LogResponse(u"Srv", 255, mSession, 9, qorcore::UTF8String(R"({"xid":9})"));
  LogPush(u"Srv", 255, nullptr, 0, qorcore::UTF8String("{}"));
  LogServerStart(u"Srv \u00e9", 255, "NO SERVER");
  LogServerStop(u"Srv", 255, 3);
  const std::vector<std::string> expected = {
      "request: -2 sessid=12 msgid=7 entity: Cli {\"id\":7}\r\n",
      "notification: -2 sessid=12 msgid=0 entity: Cli {\"method\":\"n\"}\r\n",
      "response: 255 sessid=12 msgid=9 entity: Srv {\"xid\":9}\r\n",
      "push: 255 sessid=0 msgid=0 entity: Srv {}\r\n",
      "server-start: 255 entity: Srv \xC3\xA9 spec=NO SERVER\r\n",
      "server-stop: 255 entity: Srv sesscount=3\r\n",
  };
  EXPECT_EQ(expected, trace.Texts());
  for (const auto& r : trace.Records()) EXPECT_EQ(20, r.level);
  struct stat st {};
  // A failing stat is the wanted outcome: the events for Srv were traced, yet no log file exists
  // for that name.
  EXPECT_NE(0, ::stat(qormarshal::TestOnlyRPCLogFilePath(u"Srv").c_str(), &st));
}

TEST_F(RPCLoggerTest, ReceivedTrafficAndSessionEventsNeedFileLogging) {
  qortest::TraceRecorder trace("RPCLogger", 20);
  qortest::AssertCapture asserts;
  // These calls pass the raw buffer of a received message instead of text. The trace is on at
  // level 20, so its silence shows that tracing alone isn't enough for them.
  LogRequest(u"Srv", 1, mSession, 7, qortest::BufferOf(R"({"id":7})"));
  LogResponse(u"Cli", 1, mSession, 7, qortest::BufferOf(R"({"id":7})"));
  // Not even converted: a buffer BufferToUTF8String would report on stays unread.
  LogResponse(u"Cli", 1, mSession, -1, std::make_shared<std::vector<std::uint8_t>>(1, 'x'));
  LogClientSessionStart(u"Cli", 1, mSession);
  LogClientSessionStop(u"Cli", 1, mSession);
  LogServerSessionStart(u"Srv", 1, mSession);
  LogServerSessionStop(u"Srv", 1, mSession);
  EXPECT_TRUE(trace.Texts().empty());
  // A one-byte buffer is too short for BufferToUTF8String, so an attempt to convert it would show
  // up here as a report.
  EXPECT_EQ(0u, asserts.Count());
}

TEST_F(RPCLoggerTest, TraceFollowsLevelChanges) {
  qortest::TraceRecorder trace("RPCLogger", 19);  // level 20 records stay off
  LogServerStop(u"Srv", 1, 0);
  EXPECT_TRUE(trace.Texts().empty());
  // A level change takes effect on the next call: the same event is dropped at 19, recorded at 20
  // and dropped again at -1, so the count stays at 1 after the last call.
  qorcore::debug::SetTraceLevel("RPCLogger", 20);
  LogServerStop(u"Srv", 1, 0);
  EXPECT_EQ(1u, trace.Texts().size());
  qorcore::debug::SetTraceLevel("RPCLogger", -1);
  LogServerStop(u"Srv", 1, 0);
  EXPECT_EQ(1u, trace.Texts().size());
}

}  // namespace
