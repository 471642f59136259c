// With file logging on (QorMarshalRPCLogging=true, TMPDIR a fresh directory: see CMakeLists.txt),
// every event of a server and a client appears in their log files, in order, with its fields.
// Runs alone in its process: the settings are read once, and the first request id must be 2.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports a false maybe-uninitialized inside <regex>'s std::function when optimising
// with sanitizers; the pragma must precede the header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Capture.h"
#include "DispatchMessage.h"
#include "FakeServer.h"
#include "TestUtil.h"
#include "qorcore/config/Application.h"
#include "qorcore/filesupport/File.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qortransport/InProcessTransport.h"
#include "support/FakeSession.h"
#include "support/Files.h"

namespace {

using qormarshal::Pusher;
using qormarshal::Responder;
using qortest::LambdaHandler;
using qortest::ScopedHandler;
using qortest::WaitFor;
using JSONValue = qorcore::serialization::JSONValue;
using Params = LambdaHandler::Params;

struct Entry {
  std::string event;
  std::string identity;  // hex
  std::string fields;    // the rest of the header line
  std::string text;      // the lines after the header, up to the empty line that ends the entry
};

std::string LogPath(const std::string& entity) {
  const std::string app = qortest::Utf8(qorcore::config::GetApplicationName());
  return qorcore::filesupport::Dir::TempDir().Path() + "/brisel.rpc." + app + "." + entity + ".log";
}

std::vector<Entry> ReadLog(const std::string& entity) {
  const std::string content = qortest::ReadFile(LogPath(entity));
  static const std::regex header(
      R"(^\[\d+:[0-9a-f]+\] \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} ([a-z-]+): ([0-9a-f]+) ?(.*)$)");
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      entries.push_back({m[1], m[2], m[3], {}});
    } else if (!entries.empty()) {
      entries.back().text += line + "\n";
    }
    at = end + 1;
  }
  // Every entry ends with an empty line; message texts are followed by one more.
  for (auto& e : entries) {
    while (!e.text.empty() && e.text.back() == '\n') e.text.pop_back();
  }
  return entries;
}

std::vector<std::string> Events(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.event);
  return out;
}

// "sessid=N msgid=M" of a message entry, or "sessid=N, spec=..." of a session entry.
std::string Field(const Entry& e, const std::string& name) {
  const std::regex field(name + "=([^ ,]+)");
  std::smatch m;
  return std::regex_search(e.fields, m, field) ? m[1].str() : std::string("<none>");
}

TEST(TrafficLog, EveryEndpointEventInOrderWithItsFields) {
  qortest::AssertCapture asserts;
  std::remove(LogPath("LogServer").c_str());
  std::remove(LogPath("LogClient").c_str());

  std::atomic<int> pushes{0}, notes{0};
  ScopedHandler push("log.push", LambdaHandler::Notification(0, [&](const auto&, const Params&) { ++pushes; }));
  ScopedHandler note("log.note", LambdaHandler::Notification(0, [&](const auto&, const Params&) { ++notes; }));
  ScopedHandler echo("log.echo", LambdaHandler::Echo());
  ScopedHandler twice("log.twice", LambdaHandler::RequestEx(0, [](const std::shared_ptr<Pusher>& p, std::int64_t xid,
                                                                  const Params&) {
                        p->SendResponseExGeneral(xid, qortest::Int(1));
                        p->SendResponseExGeneral(xid, qortest::Int(2));
                      }));

  auto transport = qortransport::InProcessTransport::Create(1);
  auto serverTransport = transport->ServerStart("log-server");
  ASSERT_TRUE(serverTransport);
  auto server = std::make_unique<qormarshal::RPCServer>(serverTransport, u"LogServer");
  qortest::LatestSession serverSide;
  server->SetSessionStartListener([&](const std::shared_ptr<qortransport::Session>& s) {
    serverSide.Set(s);
    return server->GetPusher(s)->SendPushNotification(qortest::Call("log.push"));
  });

  auto session = transport->ClientStart("log-server");
  ASSERT_TRUE(session);
  auto client = std::make_unique<qormarshal::RPCClient>(session, u"LogClient");
  ASSERT_TRUE(WaitFor([&] { return pushes == 1; }));

  std::atomic<std::int64_t> answered{0};
  auto call = qortest::Call("log.echo", {qortest::Int(5)});
  const std::int64_t id = client->SendRequest(call, [&](const JSONValue&, std::int64_t i) { answered = i; }, {});
  EXPECT_EQ(2, id);  // the first request of the process
  const std::string requestText(qorcore::serialization::GetJSONUTF8String(call, false).c_str());
  ASSERT_TRUE(WaitFor([&] { return answered == id; }));

  client->SendNotification(qortest::Call("log.note"));
  ASSERT_TRUE(WaitFor([&] { return notes == 1; }));

  std::atomic<int> extended{0};
  const std::int64_t xid = client->SendRequestEx(qortest::Call("log.twice"),
                                                 [&](std::int64_t, const JSONValue&) { ++extended; }, {});
  ASSERT_TRUE(WaitFor([&] { return extended == 2; }));
  EXPECT_TRUE(client->CompleteRequestEx(xid));

  // A message the client cannot classify is logged as a response with msgid -1.
  ASSERT_TRUE(qormarshal::SendMessageText(serverSide.Get(), "{\"odd\":1}"));
  ASSERT_TRUE(WaitFor([&] { return asserts.Count("qormarshal::RPCClientGremlin::OnMessageReceived") == 1; }));

  client.reset();
  session->Close();
  session.reset();
  ASSERT_TRUE(WaitFor([&] { return Events(ReadLog("LogServer")).back() == "server-sess-stop"; }));
  server.reset();
  serverTransport->Stop();

  const auto serverLog = ReadLog("LogServer");
  EXPECT_EQ((std::vector<std::string>{"server-start", "server-sess-start", "push", "request", "response",
                                      "notification", "request", "response", "response", "server-sess-stop",
                                      "server-stop"}),
            Events(serverLog));
  const auto clientLog = ReadLog("LogClient");
  EXPECT_EQ((std::vector<std::string>{"client-sess-start", "notification", "request", "response", "notification",
                                      "request", "response", "response", "response", "client-sess-stop"}),
            Events(clientLog));
  if (serverLog.size() != 11 || clientLog.size() != 10) return;

  // One identity per endpoint, different between the two.
  for (const auto& e : serverLog) EXPECT_EQ(serverLog[0].identity, e.identity) << e.event;
  for (const auto& e : clientLog) EXPECT_EQ(clientLog[0].identity, e.identity) << e.event;
  EXPECT_NE(serverLog[0].identity, clientLog[0].identity);

  EXPECT_NE(std::string::npos, serverLog[0].fields.find("spec=\"" + serverTransport->GetSpec() + "\""));
  const std::string serverSessid = Field(serverLog[1], "sessid");
  const std::string clientSessid = Field(clientLog[0], "sessid");
  for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(serverSessid, Field(serverLog[i], "sessid")) << i;
  for (const auto& e : clientLog) EXPECT_EQ(clientSessid, Field(e, "sessid")) << e.event;
  EXPECT_EQ("sesscount=1", serverLog[10].fields);

  const std::string sid = std::to_string(id), sxid = std::to_string(xid);
  const std::vector<std::string> serverIds = {"0", sid, sid, "0", sxid, sxid, sxid};
  const std::vector<std::string> clientIds = {"0", sid, sid, "0", sxid, sxid, sxid, "-1"};
  for (std::size_t i = 0; i < serverIds.size(); ++i) EXPECT_EQ(serverIds[i], Field(serverLog[i + 2], "msgid")) << i;
  for (std::size_t i = 0; i < clientIds.size(); ++i) EXPECT_EQ(clientIds[i], Field(clientLog[i + 1], "msgid")) << i;

  // Sent messages are logged as handed to the transport; received ones as the buffer's text,
  // terminating NUL included.
  EXPECT_EQ(requestText, clientLog[2].text);
  EXPECT_EQ(requestText + std::string(1, '\0'), serverLog[3].text);
  EXPECT_NE(std::string::npos, serverLog[2].text.find("\"push\":true"));
  EXPECT_EQ(serverLog[4].text + std::string(1, '\0'), clientLog[3].text);
  EXPECT_EQ(std::string("{\"odd\":1}") + std::string(1, '\0'), clientLog[8].text);
}

// The stop entry counts every session that ever started, refused ones included; a server without a
// transport logs its start and stop all the same.
TEST(TrafficLog, ServerStopCountsEverySessionStarted) {
  std::remove(LogPath("LogEmpty").c_str());
  std::remove(LogPath("LogRefusing").c_str());
  { qormarshal::RPCServer empty(nullptr, u"LogEmpty"); }
  const auto emptyLog = ReadLog("LogEmpty");
  ASSERT_EQ((std::vector<std::string>{"server-start", "server-stop"}), Events(emptyLog));
  EXPECT_NE(std::string::npos, emptyLog[0].fields.find("NO SERVER")) << emptyLog[0].fields;
  EXPECT_EQ("sesscount=0", emptyLog[1].fields);

  auto transport = std::make_shared<qortest::FakeServer>();
  auto session = std::make_shared<qortest::FakeSession>(3);
  {
    qormarshal::RPCServer refusing(transport, u"LogRefusing");
    refusing.SetSessionStartListener([](const auto&) { return false; });
    EXPECT_EQ(3, transport->Start(session));
    EXPECT_EQ(3, transport->Start(session));
    EXPECT_EQ(0, transport->Close(session));
  }
  const auto refusingLog = ReadLog("LogRefusing");
  ASSERT_FALSE(refusingLog.empty());
  EXPECT_EQ("server-stop", refusingLog.back().event);
  EXPECT_EQ("sesscount=2", refusingLog.back().fields);
}

}  // namespace
