// The "Deadlines" example of docs/guide.md, compiled and run as it stands there (the text between
// the markers must match the guide's; docs.guide_deadlines checks that).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/AssertCapture.h"
#include "support/FakeSession.h"

// guide-deadlines-begin
#include <chrono>

#include "qormarshal/RPCClient.h"

using namespace std::chrono_literals;
namespace json = qorcore::serialization;

void AskWithDeadlines(qormarshal::RPCClient& client, std::atomic<int>& timedOut) {
  auto onResult = [](const json::JSONValue& /*result*/, std::int64_t /*id*/) { /* the answer came in time */ };
  auto onError = [&timedOut](int code, const qorcore::UTF16String& /*message*/, std::int64_t /*id*/) {
    if (code == qormarshal::kRequestTimedOutCode) {
      ++timedOut;  // "Request timed out": no answer in time; one that comes later is dropped
    }
  };

  // Relative: fails with -10005 unless answered within 2 seconds.
  client.SendRequest(json::BuildCall("inventory.count", {}), onResult, onError, 2s);

  // Absolute: one deadline shared by the requests of one task.
  const qormarshal::RequestDeadline deadline = std::chrono::steady_clock::now() + 500ms;
  client.SendRequest(json::BuildCall("inventory.reserve", {}), onResult, onError, deadline);
  client.SendRequest(json::BuildCall("inventory.confirm", {}), onResult, onError, deadline);

  // An extended request with a deadline ends there, whatever it has received by then.
  client.SendRequestEx(
      json::BuildCall("inventory.watch", {}), [](std::int64_t /*xid*/, const json::JSONValue& /*update*/) {},
      [&timedOut](std::int64_t /*xid*/, int code, const qorcore::UTF16String& /*message*/) {
        if (code == qormarshal::kRequestTimedOutCode) ++timedOut;
      },
      10s);

  // From now on, every SendRequest made without a deadline of its own gets one of 5 seconds.
  client.SetDefaultTimeout(5s);
  client.SendRequest(json::BuildCall("inventory.total", {}), onResult, onError);
}
// guide-deadlines-end

namespace {

TEST(GuideDeadlinesTest, TheExampleRunsAndItsDeadlinesFire) {
  qortest::AssertCapture asserts;
  auto session = std::make_shared<qortest::FakeSession>(41);  // answers nothing
  std::atomic<int> timedOut{0};
  {
    qormarshal::RPCClient client(session, u"GuideClient");
    AskWithDeadlines(client, timedOut);
    EXPECT_EQ(5u, session->Sent().size());
    EXPECT_EQ(5000ms, client.GetDefaultTimeout());
    // The two requests that share the 500 ms deadline time out; the others are still waiting.
    const auto start = std::chrono::steady_clock::now();
    while (timedOut.load() < 2 && std::chrono::steady_clock::now() - start < 10s) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(2, timedOut.load());
  }
  EXPECT_EQ(0u, asserts.Count());
}

}  // namespace
