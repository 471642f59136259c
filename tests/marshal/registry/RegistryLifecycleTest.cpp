// One test, run in order in a fresh process: termination before use, concurrent creation,
// termination, and every use after it.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DispatchMessage.h"
#include "qorcore/serialization/JSON.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "support/AssertCapture.h"
#include "support/FakeSession.h"
#include "support/SentMessages.h"

namespace {

using qorcore::serialization::JSONValue;
using qormarshal::MessageRegistrar;
using qormarshal::Responder;
using qortest::BufferOf;
namespace json = qorcore::serialization;

// Lives inside a handler's function; records its destruction and what the registry looked like.
struct Token {
  bool* destroyed = nullptr;
  MessageRegistrar** registryInDestructor = nullptr;
  ~Token() {
    *destroyed = true;
    if (registryInDestructor) *registryInDestructor = MessageRegistrar::Instance();
  }
};

TEST(RegistryLifecycleTest, CreatedOnceTerminatedOnceNeverAgain) {
  // Termination before any use does nothing, and in particular does not forbid creation.
  MessageRegistrar::TerminateInstance();

  // Concurrent first calls all get the one registry.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<MessageRegistrar*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      seen[i] = MessageRegistrar::Instance();
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_NE(nullptr, seen[0]);
  for (auto* r : seen) EXPECT_EQ(seen[0], r);
  EXPECT_EQ(seen[0], MessageRegistrar::Instance());

  // Live: handlers serve calls.
  bool destroyed = false;
  MessageRegistrar* registryInDestructor = seen[0];
  auto token = std::make_shared<Token>();
  token->destroyed = &destroyed;
  token->registryInDestructor = &registryInDestructor;
  qormarshal::RegisterRequestHandler("Add", [token](Responder& r, int a, int b) {
    r.SendGeneralResult(json::MakeJSONValue(static_cast<long long>(a) + b));
  });
  token.reset();
  auto session = std::make_shared<qortest::FakeSession>(1);
  auto pusher = std::make_shared<qormarshal::Pusher>(session, u"Srv", 1);
  const std::string request = R"({"id":7,"method":"Add","params":[1,2]})";
  EXPECT_TRUE(qormarshal::DispatchRequest(session, u"Srv", 1, BufferOf(request), json::JSONParse(request.c_str())));
  EXPECT_EQ(1u, session->Sent().size());

  // Termination releases every handler; a destructor asking for the registry gets null.
  MessageRegistrar::TerminateInstance();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(nullptr, registryInDestructor);
  EXPECT_EQ(nullptr, MessageRegistrar::Instance());
  MessageRegistrar::TerminateInstance();  // again: harmless
  EXPECT_EQ(nullptr, MessageRegistrar::Instance());

  // Calls that still arrive are handled as calls of unknown methods, after a report.
  session->ClearSent();
  qortest::AssertCapture asserts;
  EXPECT_FALSE(qormarshal::DispatchRequest(session, u"Srv", 1, BufferOf(request), json::JSONParse(request.c_str())));
  const auto sent = session->Sent();
  ASSERT_EQ(1u, sent.size());
  const JSONValue reply = json::JSONParse(sent[0].data(), sent[0].size() - 1);
  const JSONValue error = json::GetVariantInObject(reply, "error");
  ASSERT_TRUE(error);
  EXPECT_EQ(-10002, std::any_cast<long long>(*json::GetVariantInObject(error, "code")));
  EXPECT_EQ("Unknown request", std::any_cast<const qorcore::UTF8String&>(*json::GetVariantInObject(error, "message")));

  const std::string notification = R"({"method":"Add","params":[1,2]})";
  EXPECT_FALSE(qormarshal::DispatchNotification(session, u"Srv", 1, BufferOf(notification),
                                                 json::JSONParse(notification.c_str())));
  const std::string requestEx = R"({"xid":9,"method":"Add","params":[1,2]})";
  EXPECT_FALSE(qormarshal::DispatchRequestEx(session, pusher, u"Srv", 1, BufferOf(requestEx),
                                             json::JSONParse(requestEx.c_str())));
  EXPECT_EQ(1u, session->Sent().size());

  // Registering now is reported and the handler dropped at once.
  bool lateDestroyed = false;
  auto late = std::make_shared<Token>();
  late->destroyed = &lateDestroyed;
  qormarshal::RegisterNotificationHandler("Late", [late](int) {});
  late.reset();
  EXPECT_TRUE(lateDestroyed);

  const auto records = asserts.Records();
  const char* functions[] = {"qormarshal::DispatchRequest", "qormarshal::DispatchNotification",
                             "qormarshal::DispatchRequestEx", "qormarshal::RegisterNotificationHandler"};
  ASSERT_EQ(4u, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(functions[i], records[i].function);
    EXPECT_EQ("MessageRegistrar::Instance()", records[i].condition);
  }
  EXPECT_EQ("handler registry used after MessageRegistrar::TerminateInstance, for: Add", records[0].message);
  EXPECT_EQ("Late", records[3].message);
}

}  // namespace
