// An outside program that sees only the installed headers and libraries. It names every public
// name an application compiles against, with its exact signature where one is fixed, and calls
// each once (cheaply), so that a missing or changed declaration or an unexported symbol fails here.
#include <qorcore/qorcore.h>
#include <qorcore/serialization/JSONConvert.h>
#include <qormarshal/qormarshal.h>
#include <qormarshal/Typed.h>
#include <qortransport/qortransport.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

namespace core = qorcore;
namespace ser = qorcore::serialization;
namespace qt = qortransport;
namespace qm = qormarshal;
using core::UTF8String;

// Check runs on the main thread alone; callbacks store what they saw in guarded state for it to
// look at later, so a plain int is enough. main turns a nonzero count into exit status 1.
int gFailures = 0;

// Counts a failure and carries on, so one run can report several. It does not protect the
// statements after it: code that needs the checked value tests it again, as Converse does with its
// session.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED %s\n", what);
    ++gFailures;
  }
}

// ---- signatures fixed for outside callers (an overload that is missing or differs fails to compile)

template <class Wanted>
constexpr bool Has(Wanted) {
  // The result carries no information; the test is whether the call compiles. Wanted is given
  // explicitly, so the address of an overloaded function has to resolve to exactly that pointer
  // type. Default arguments are not part of that type and go unchecked here, and an added noexcept
  // would still convert.
  return true;
}

// The allocator is part of the type, so UTF8String and std::string are distinct types and a value
// of one has to be converted to the other.
static_assert(std::is_same_v<core::UTF8String, std::basic_string<char, std::char_traits<char>, core::STLAllocator<char>>>);
static_assert(std::is_same_v<core::UTF16String,
                             std::basic_string<char16_t, std::char_traits<char16_t>, core::STLAllocator<char16_t>>>);
static_assert(std::is_same_v<core::ByteBuffer, std::shared_ptr<std::vector<std::uint8_t>>>);
// Two kinds of nothing follow from this type: a null pointer means there is no value, as for a
// missing key, while JSON null is a real std::any holding NullType.
static_assert(std::is_same_v<ser::JSONValue, std::shared_ptr<std::any>>);
static_assert(std::is_same_v<ser::grammar::array, std::vector<ser::JSONValue, core::STLAllocator<ser::JSONValue>>>);
// std::less<void> lets a key be looked up by const char* without building a UTF8String first. The
// ordered map is also why the writer test in CoreServices expects its keys sorted.
static_assert(std::is_same_v<ser::grammar::object,
                             std::map<core::UTF8String, ser::JSONValue, std::less<void>,
                                      core::STLAllocator<std::pair<const core::UTF8String, ser::JSONValue>>>>);
static_assert(std::is_same_v<decltype(ser::G_NullType), const ser::NullType>);
static_assert(std::is_base_of_v<std::runtime_error, ser::JSONParseError>);

static_assert(Has<ser::JSONValue (*)(const char*)>(&ser::JSONParse));
static_assert(Has<ser::JSONValue (*)(const char*, std::size_t)>(&ser::JSONParse));
static_assert(Has<core::UTF8String (*)(const ser::JSONValue&, bool)>(&ser::GetJSONUTF8String));
static_assert(Has<ser::JSONValue (*)(const core::UTF8String&, ser::grammar::array)>(&ser::BuildCall));
// The four overloads cross two ways to name the object (std::any or JSONValue) with two ways to
// pass the value. CoreServices calls each of them once.
static_assert(Has<void (*)(std::any&, const char*, const ser::JSONValue&, bool)>(&ser::AddToObject));
static_assert(Has<void (*)(std::any&, const char*, const std::any&, bool)>(&ser::AddToObject));
static_assert(Has<void (*)(const ser::JSONValue&, const char*, const ser::JSONValue&, bool)>(&ser::AddToObject));
static_assert(Has<void (*)(const ser::JSONValue&, const char*, const std::any&, bool)>(&ser::AddToObject));
static_assert(Has<void (*)(ser::grammar::array&, const ser::JSONValue&)>(&ser::AppendToArray));
static_assert(Has<bool (*)(const ser::JSONValue&, const char*)>(&ser::ObjectHasProperty));
static_assert(Has<ser::JSONValue (*)(const ser::JSONValue&, const char*)>(&ser::GetVariantInObject));
static_assert(Has<ser::JSONValue (*)(const ser::grammar::object&, const char*)>(&ser::GetVariantInObject));

static_assert(Has<core::UTF16String (*)(std::string_view, bool*, std::size_t*)>(&core::string::UTF8to16));
static_assert(Has<core::UTF8String (*)(std::u16string_view)>(&core::string::UTF16to8));
static_assert(Has<core::UTF16String (*)(const char*, std::size_t)>(&core::string::AsciiToUTF16));

namespace dbg = qorcore::debug;
static_assert(Has<void (*)(int, const char*, std::string_view)>(&dbg::Trace));
static_assert(Has<bool (*)(const char*, int, bool)>(&dbg::TraceEnabled));
static_assert(Has<std::int32_t (*)()>(&dbg::TraceChangeCount));
static_assert(Has<bool (*)(const char*, int, const char*, const char*, const char*)>(&dbg::DoSimpleAssert));
static_assert(Has<bool (*)()>(&dbg::IsDebuggerAttached));
static_assert(Has<dbg::DebugDatabase& (*)()>(&dbg::DebugDatabase::Instance));
// The trailing const belongs to the member pointer type, so this also requires that GetEntry can
// be called on a const database.
static_assert(Has<core::UTF8String (dbg::DebugDatabase::*)(const core::UTF8String&, const core::UTF8String&) const>(
    &dbg::DebugDatabase::GetEntry));
static_assert(Has<void (dbg::DebugDatabase::*)(const core::UTF8String&, const core::UTF8String&)>(
    &dbg::DebugDatabase::SetEntry));
static_assert(std::is_same_v<dbg::AssertHandler,
                             std::function<bool(const char*, int, const char*, const char*, const char*)>>);
static_assert(Has<dbg::AssertHandler (*)(dbg::AssertHandler)>(&dbg::SetAssertHandler));
static_assert(std::is_same_v<dbg::TraceSink, std::function<void(int, const char*, std::string_view)>>);
static_assert(Has<dbg::TraceSink (*)(dbg::TraceSink)>(&dbg::SetTraceSink));
static_assert(Has<void (*)(const char*, int)>(&dbg::SetTraceLevel));

static_assert(Has<core::UTF16String (*)()>(&core::config::GetApplicationName));
static_assert(Has<void (*)(const core::UTF16String&)>(&core::config::SetApplicationName));

namespace fs = qorcore::filesupport;
static_assert(Has<fs::Dir (*)()>(&fs::Dir::TempDir));
static_assert(std::is_constructible_v<fs::File, const fs::Dir&, const core::UTF16String&, bool>);
static_assert(Has<std::string (fs::File::*)() const>(&fs::File::FullPathMultiByte));

namespace th = qorcore::threads;
static_assert(Has<std::uint32_t (*)()>(&th::GetCurrentProcessID));
static_assert(Has<std::uint32_t (*)()>(&th::GetCurrentThreadID));
static_assert(std::is_default_constructible_v<th::AsyncExecutor>);     // threads = 1
static_assert(std::is_constructible_v<th::AsyncExecutor, unsigned>);
static_assert(!std::is_convertible_v<unsigned, th::AsyncExecutor>);    // explicit
static_assert(Has<bool (*)(const std::shared_ptr<th::AsyncExecutor>&, std::function<void()>, int)>(&th::CallAsync));

namespace al = qorcore::allocator;
static_assert(Has<void* (*)(std::size_t)>(&al::MemoryRecycler::Allocate));
static_assert(Has<void (*)(void*, std::size_t)>(&al::MemoryRecycler::Recycle));
static_assert(Has<std::shared_ptr<al::RecycledMemory> (*)(std::size_t)>(&al::RecycledMemory::Create));
static_assert(Has<void (al::RecycledMemory::*)(std::shared_ptr<const void>, const void*, std::size_t)>(
    &al::RecycledMemory::AttachToExternalBuffer));
static_assert(Has<const std::uint8_t* (al::RecycledMemory::*)() const>(&al::RecycledMemory::Data));
static_assert(Has<std::size_t (al::RecycledMemory::*)() const>(&al::RecycledMemory::Size));

using core::utility::Guid;
static_assert(Has<Guid (*)()>(&Guid::Create));
// A pointer to member matches member operators alone; turning these into free functions would
// break this line even though a == b still compiled.
static_assert(Has<bool (Guid::*)(const Guid&) const>(&Guid::operator==));
static_assert(Has<bool (Guid::*)(const Guid&) const>(&Guid::operator<));
static_assert(Has<std::string (Guid::*)() const>(&Guid::ToString));
static_assert(std::is_base_of_v<std::ostream, core::utility::oUTF8StringStream>);
// Asks for the type str() returns on the derived stream, since std::ostringstream would give a
// std::string instead.
static_assert(std::is_same_v<decltype(std::declval<core::utility::oUTF8StringStream&>().str()), core::UTF8String>);

// qortransport: an unscoped 32-bit enumeration with fixed values.
static_assert(std::is_same_v<std::underlying_type_t<qt::TransportError>, std::int32_t>);
// Implicit conversion to int holds for an unscoped enumeration alone; changing it to enum class
// fails here.
static_assert(std::is_convertible_v<qt::TransportError, int>);
// The numbers are pinned as well as the names, so inserting or reordering enumerators cannot
// silently change a value that a caller has stored or compared.
static_assert(qt::TransportError_kSuccess == 0 && qt::TransportError_kEndpointGone == 1 &&
              qt::TransportError_kFailed == 2 && qt::TransportError_kSessionRefused == 3 &&
              qt::TransportError_kBufferRejected == 4 && qt::TransportError_kDisconnected == 5 &&
              qt::TransportError_kMessageTooLarge == 6);
static_assert(std::is_same_v<qt::MessageReceivedCallback,
                             std::function<qt::TransportError(const std::shared_ptr<qt::Session>&,
                                                              const core::ByteBuffer&)>>);
static_assert(std::is_same_v<qt::SessionCallback, std::function<qt::TransportError(const std::shared_ptr<qt::Session>&)>>);
static_assert(std::is_same_v<qt::SendCompletion, std::function<void(qt::TransportError)>>);
static_assert(std::is_abstract_v<qt::Session> && std::is_abstract_v<qt::Server> && std::is_abstract_v<qt::Transporter>);
static_assert(std::is_base_of_v<qt::Transporter, qt::SocketTransport>);
static_assert(Has<std::shared_ptr<qt::SocketTransport> (*)(int)>(&qt::SocketTransport::Create));
static_assert(Has<std::shared_ptr<qt::Server> (qt::SocketTransport::*)(std::uint16_t, bool)>(
    &qt::SocketTransport::ServerStart));
static_assert(Has<std::shared_ptr<qt::Session> (qt::SocketTransport::*)(const std::string&, std::uint16_t)>(
    &qt::SocketTransport::ClientStart));

// An application may supply its own transport: the interfaces are implementable as published.
class OwnTransporter final : public qt::Transporter {
 public:
  // A null executor is a legal return value for this override; CoreServices checks that it comes
  // back unchanged through the Session interface.
  std::shared_ptr<th::AsyncExecutor> GetAsyncExecutor() const override { return nullptr; }
};

// A session without a peer: it keeps the bytes of the last message sent and reports success.
// Creating one with make_shared in CoreServices is the real test, because a new pure virtual in
// qt::Session would leave this class abstract and stop the build.
class OwnSession final : public qt::Session {
 public:
  // The callback is dropped and a fresh Guid handed out, which is enough here because this session
  // neither receives a message nor reports a close. UnregisterCallback therefore has nothing to
  // remove.
  Guid RegisterMessageReceivedCallback(const qt::MessageReceivedCallback&) override { return Guid::Create(); }
  Guid RegisterSessionClosedCallback(const qt::SessionCallback&) override { return Guid::Create(); }
  void UnregisterCallback(const Guid&) override {}
  std::uint64_t GetSessionID() const override { return 42; }
  qt::TransportError Send(const std::shared_ptr<al::RecycledMemory>& message, const qt::SendCompletion& done) override {
    // The bytes are copied, so mSent stays valid after the message's memory is released. Each
    // message replaces the one before; a null message leaves mSent as it was.
    if (message) mSent.assign(reinterpret_cast<const char*>(message->Data()), message->Size());
    // The completion runs on the caller's thread before Send returns, so a caller must not hold a
    // lock here that its own completion needs.
    if (done) done(qt::TransportError_kSuccess);
    return qt::TransportError_kSuccess;
  }
  void ReportSendFailure() override {}
  bool IsDisconnected() const override { return false; }
  std::shared_ptr<qt::Transporter> GetTransporter() const override { return std::make_shared<OwnTransporter>(); }
  std::string GetSpec() const override { return "own"; }
  void Close() override {}
  std::string mSent;
};

// Starts no sessions and calls no callbacks. It exists to show that the interface can be
// implemented and to give RPCServerGremlin a server to be built on.
class OwnServer final : public qt::Server {
 public:
  Guid RegisterSessionStartedCallback(const qt::SessionCallback&) override { return Guid::Create(); }
  Guid RegisterSessionClosedCallback(const qt::SessionCallback&) override { return Guid::Create(); }
  Guid RegisterMessageReceivedCallback(const qt::MessageReceivedCallback&) override { return Guid::Create(); }
  void UnregisterCallback(const Guid&) override {}
  std::string GetSpec() const override { return "own listen"; }
  void Stop() override {}
};

// A handler written against the abstract interface.
class EchoCountHandler final : public qm::MessageHandlerBase {
 public:
  void HandleNotification(const std::shared_ptr<qt::Session>&, const ser::grammar::array&) const override {}
  // Answers with the number of parameters received. Converse sends the single string "x", so the
  // expected answer is 1, which also agrees with GetParameterCount.
  void HandleRequest(qm::Responder& responder, const ser::grammar::array& params) const override {
    responder.SendGeneralResult(ser::MakeJSONValue(static_cast<long long>(params.size())));
  }
  void HandleRequestEx(const std::shared_ptr<qm::Pusher>&, std::int64_t, const ser::grammar::array&) const override {}
  // The count and the three kind predicates have to agree with the one method that does work,
  // HandleRequest; the other two handlers are empty because their predicates return false.
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return false; }
  bool IsRequest() const override { return true; }
  bool IsRequestEx() const override { return false; }
};

// Waits, bounded in time, until a predicate over guarded state holds.
class Waiter {
 public:
  // Runs f under the mutex, then wakes the waiters. f must not call Update or Wait on the same
  // Waiter, because std::mutex is not recursive and the thread would block on itself.
  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      f();
    }
    // Notified after the lock is released, so a woken thread can take the mutex straight away.
    mChanged.notify_all();
  }
  template <class P>
  bool Wait(P&& done) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested under the lock before the first sleep, so an update made before Wait
    // was called is not missed. On timeout the result is the predicate's value at that moment, so
    // false means the state still did not hold after ten seconds.
    return mChanged.wait_for(lock, std::chrono::seconds(10), done);
  }

 private:
  // Guards the state that the callers' lambdas touch, not something held in this class; that state
  // must be written through Update while other threads may be using it.
  std::mutex mMutex;
  std::condition_variable mChanged;
};

// Exercises the services that need no connection. It restores the trace sink and the assert
// handler it replaces, since both lambdas capture locals by reference, but the application name
// and the setting it writes stay changed for the rest of the process.
void CoreServices() {
  using namespace ser;
  // JSON model and writer.
  JSONValue call = JSONParse(R"({"method":"Add","params":[1,2]})");
  const auto& params = ExtractPropertyFromObject<grammar::array>(call, "params");
  Check(JSONConvert<int>::FromJSON(*params[0]) + JSONConvert<int>::FromJSON(*params[1]) == 3, "JSONConvert<int>");
  const char text[] = "[true,null]xyz";
  // The length 11 covers "[true,null]" and ends before "xyz", so this succeeds only if the parser
  // respects the length and does not read on to the NUL.
  JSONValue array = JSONParse(text, 11);
  bool flag = false;
  // flag starts false and the first element is true, so the check passes only if the element was
  // really written to it.
  JSONConvertArray<bool>::FromJSON(*array, flag);
  Check(flag, "JSONConvertArray");
  // The pointer form of any_cast gives null on a type mismatch where the value form would throw.
  // The copied array is a temporary that lives to the end of the full expression, long enough for
  // the pointer taken from its second element.
  Check(std::any_cast<NullType>(std::any_cast<grammar::array>(*array)[1].get()) != nullptr, "NullType parsed");
  bool threw = false;
  try {
    // A complete object followed by more text has to be an error. If the parser stopped after the
    // object and returned, threw would stay false.
    JSONParse("{\"a\":1} x");
  } catch (const JSONParseError& e) {
    threw = std::strlen(e.what()) > 0;
  }
  Check(threw, "JSONParseError");

  grammar::array args;
  AppendToArray(args, MakeJSONValue(1LL));
  // args is moved from here and must not be read again.
  JSONValue built = BuildCall("Sum", std::move(args));
  AddToObject(built, "a", MakeJSONValue(G_NullType), false);
  AddToObject(built, "b", std::any(true), false);
  AddToObject(*built, "c", MakeJSONValue(2.5), true);
  AddToObject(*built, "d", std::any(UTF8String("x")), true);
  Check(ObjectHasProperty(built, "method") && !ObjectHasProperty(built, "id"), "BuildCall keys");
  Check(GetVariantInObject(built, "b") && !GetVariantInObject(built, "zz"), "GetVariantInObject(value)");
  Check(GetVariantInObject(std::any_cast<const grammar::object&>(*built), "c") != nullptr, "GetVariantInObject(object)");
  // BuildCall put method and params in first, yet a to d come before them: the output follows the
  // sorted order of the map, not the order of insertion. No id appears, because that is written
  // when the call is sent as a request.
  Check(GetJSONUTF8String(built, false) ==
            R"({"a":null,"b":true,"c":2.5,"d":"x","method":"Sum","params":[1]})",
        "GetJSONUTF8String order");
  Check(!GetJSONUTF8String(built, true).empty(), "GetJSONUTF8String pretty");
  Check(JSONConvert<core::UTF16String>::FromJSON(JSONConvert<std::string>::ToJSON("hi")) == u"hi", "JSONConvert text");

  // Text.
  bool hadInvalid = false;
  std::size_t firstInvalid = 0;
  // The byte FF cannot occur in UTF-8. It stands at index 1, after "a", and becomes one U+FFFD.
  // Both outputs start at other values, so the check shows they were written.
  const core::UTF16String wide = core::string::UTF8to16("a\xFF", &hadInvalid, &firstInvalid);
  Check(hadInvalid && firstInvalid == 1 && wide == u"a\uFFFD", "UTF8to16");
  // U+00E9 is 11101001 in binary: its upper bits go into C3 (110 00011) and its lower six into A9
  // (10 101001).
  Check(core::string::UTF16to8(u"\u00e9") == "\xC3\xA9", "UTF16to8");
  Check(core::string::AsciiToUTF16("ab", 2) == u"ab", "AsciiToUTF16");

  // Trace, assertions, settings.
  int traced = 0;
  // The sink counts one category, so records traced by other code while it is installed do not
  // disturb the expected count of 1.
  dbg::TraceSink previousSink = dbg::SetTraceSink([&](int, const char* category, std::string_view) {
    if (std::strcmp(category, "consumer") == 0) ++traced;
  });
  // Taken before SetTraceLevel, so that the comparison below can see the change. The check asks
  // for a different value, not for a particular step.
  const std::int32_t changes = dbg::TraceChangeCount();
  dbg::SetTraceLevel("consumer", 5);
  Check(dbg::TraceChangeCount() != changes, "TraceChangeCount");
  // The level is an upper bound: with 5 set, a record at 5 passes and one at 6 does not. The two
  // Trace calls below confirm this, leaving traced at 1.
  Check(dbg::TraceEnabled("consumer", 5, true) && !dbg::TraceEnabled("consumer", 6, true), "TraceEnabled");
  dbg::Trace(5, "consumer", "seen\r\n");
  dbg::Trace(6, "consumer", "not seen\r\n");
  dbg::SetTraceLevel("consumer", -1);
  dbg::SetTraceSink(previousSink);
  Check(traced == 1, "Trace");

  int asserted = 0;
  dbg::AssertHandler previousHandler =
      dbg::SetAssertHandler([&](const char*, int, const char*, const char*, const char*) { return ++asserted, false; });
  // The handler returns false through the comma operator and DoSimpleAssert must pass that on. The
  // left operand of && runs first, so asserted is already counted when it is compared.
  Check(!dbg::DoSimpleAssert("consumer/main", __LINE__, "main", "false", "expected") && asserted == 1, "DoSimpleAssert");
  dbg::SetAssertHandler(previousHandler);
  (void)dbg::IsDebuggerAttached();

  dbg::DebugDatabase& settings = dbg::DebugDatabase::Instance();
  settings.SetEntry("QorConsumerSetting", "on");
  Check(settings.GetEntry("QorConsumerSetting", "off") == "on", "DebugDatabase");
  Check(settings.GetEntry("QorConsumerUnset", "dflt") == "dflt", "DebugDatabase default");

  // Application name, files, threads.
  Check(core::config::GetApplicationName() == u"consumer", "GetApplicationName default");
  // The default name has to be checked before this call, which replaces it for the whole process.
  core::config::SetApplicationName(u"consumer-app");
  Check(core::config::GetApplicationName() == u"consumer-app", "SetApplicationName");
  const fs::File file(fs::Dir::TempDir(), u"qorconsumer.tmp", false);
  // Searches for the file name instead of comparing the whole path, because the temporary
  // directory differs between machines.
  Check(file.FullPathMultiByte().find("qorconsumer.tmp") != std::string::npos, "File path");

  Check(th::GetCurrentProcessID() != 0 && th::GetCurrentThreadID() != 0, "ids");
  // Declared outside the block below, so that both the waiter and the flag outlive the executor
  // whose task refers to them.
  Waiter waiter;
  bool ran = false;
  {
    auto executor = std::make_shared<th::AsyncExecutor>();
    Check(th::CallAsync(executor, [&] { waiter.Update([&] { ran = true; }); }, 0), "CallAsync");
    Check(waiter.Wait([&] { return ran; }), "CallAsync ran");
  }

  // Memory.
  void* block = al::MemoryRecycler::Allocate(24);
  Check(block != nullptr, "MemoryRecycler::Allocate");
  // The size handed back is the same 24 that was asked for; the two calls have to agree.
  al::MemoryRecycler::Recycle(block, 24);
  core::UTF8String pooled(100, 'x');  // STLAllocator underneath
  auto owner = std::make_shared<std::string>("abc");
  auto memory = al::RecycledMemory::Create(0);
  memory->AttachToExternalBuffer(owner, owner->data(), owner->size());
  // Comparing addresses, not contents, proves that the buffer was attached and not copied. It also
  // shows that the size went from the 0 given to Create to the 3 bytes of "abc".
  Check(memory->Size() == 3 && memory->Data() == reinterpret_cast<const std::uint8_t*>(owner->data()),
        "RecycledMemory");
  Check(al::RecycledMemory::Create(8)->Size() == 8, "RecycledMemory::Create(n)");

  // Utility.
  const Guid a = Guid::Create();
  const Guid b = Guid::Create();
  // Two fresh Guids must differ and be ordered one way or the other. The 36 characters are 32
  // hexadecimal digits and four hyphens.
  Check(!(a == b) && (a < b || b < a) && a.ToString().size() == 36, "Guid");
  core::utility::oUTF8StringStream stream;
  stream << "n=" << 7;
  const core::UTF8String streamed = stream.str();
  Check(streamed == "n=7", "oUTF8StringStream");

  // Own transport implementations, through the library's reply objects.
  auto own = std::make_shared<OwnSession>();
  // The library gets the interface pointer, while own keeps the concrete type so that mSent can be
  // read afterwards.
  std::shared_ptr<qt::Session> asSession = own;
  Check(asSession->GetTransporter()->GetAsyncExecutor() == nullptr && asSession->GetSessionID() == 42, "own session");
  qm::Pusher pusher(asSession, u"own", 1);
  Check(pusher.SendResponseExGeneral(9, MakeJSONValue(1LL)), "Pusher on own session");
  // mSent is read straight after the send without waiting, so the message has to go out on this
  // thread. The closing NUL is part of the message; it is appended as a char because a std::string
  // built from a literal would stop at it.
  Check(own->mSent == std::string(R"({"result":1,"xid":9})") + '\0', "own session bytes");
  std::shared_ptr<qt::Server> ownServer = std::make_shared<OwnServer>();
  Check(ownServer->GetSpec() == "own listen", "own server");
  auto gremlin = std::make_shared<qm::RPCServerGremlin>(ownServer, u"own");
  Check(gremlin != nullptr, "RPCServerGremlin");
}

// Results of one conversation, written by callbacks through waiter and read by Converse. The
// starting values differ from the expected ones (sum 0 against 3, counted -1 against 1), so the
// wait cannot succeed before the answers have arrived.
struct Calls {
  Waiter waiter;
  int sum = 0;
  int errorCode = 0;
  core::UTF16String errorText;
  long long counted = -1;
  std::vector<long long> exResults;
  bool exDone = false;
  int pushes = 0;
  std::string noted;
  std::int64_t initialOfNested = -1;
};

// Registered handlers live in the process-wide registry, while Calls is local to one conversation,
// so Note and "Pushed" reach the current one through this pointer. They do not test it for null:
// it has to be set before either message can arrive.
Calls* gCalls = nullptr;

void Note(const std::string& text) {
  gCalls->waiter.Update([&] { gCalls->noted = text; });
}

// Runs once, before the first conversation, and both transports then share these handlers. The
// first half uses the registering functions, which wrap a callable; the second half registers
// handler objects directly.
void RegisterHandlers() {
  using namespace ser;
  // "Add" answers {"value": a + b}, which OKHandler<int> reads.
  qm::RegisterRequestHandler("Add", [](qm::Responder& responder, int a, int b) {
    // Binding the responder to a Sender reference compiles only while Responder derives publicly
    // from Sender.
    const qm::Sender& sender = responder;
    if (!sender.GetSession()) return responder.SendError(-1, "no session");
    grammar::object result;
    result.emplace("value", MakeJSONValue(static_cast<long long>(a + b)));
    responder.SendGeneralResult(MakeJSONValue(std::move(result)));
  });
  // A plain function works as well as a lambda; its const std::string& parameter tells the library
  // what to convert the JSON text to.
  qm::RegisterNotificationHandler("Note", &Note);
  // "Count" streams n extended responses, then a push notification to its own session.
  qm::RegisterRequestExHandler("Count", [](std::shared_ptr<qm::Pusher> pusher, std::int64_t xid, int n) {
    for (int i = 1; i <= n; ++i) pusher->SendResponseExGeneral(xid, MakeJSONValue(static_cast<long long>(i)));
    pusher->SendPushNotification(BuildCall("Pushed", grammar::array()));
  });
  // The client's push path dispatches through the same registry.
  qm::RegisterNotificationHandler<void()>("Pushed", [] { gCalls->waiter.Update([] { ++gCalls->pushes; }); });

  qm::MessageRegistrar* registrar = qm::MessageRegistrar::Instance();
  registrar->Register("EchoCount", std::make_shared<EchoCountHandler>());
  registrar->Register("Typed", std::make_shared<qm::FunctionNotificationHandler<void(int)>>([](int) {}));
  registrar->Register("TypedRequest", std::make_shared<qm::FunctionRequestHandler<void(qm::Responder&)>>(
                                          [](qm::Responder& responder) { responder.SendSimpleOK(); }));
  registrar->Register("TypedEx", std::make_shared<qm::FunctionRequestExHandler<void(std::shared_ptr<qm::Pusher>, std::int64_t)>>(
                                     [](std::shared_ptr<qm::Pusher>, std::int64_t) {}));
  // Find shares ownership, so typed keeps the handler alive after UnRegister below; what ends
  // there is the lookup by name.
  std::shared_ptr<const qm::MessageHandlerBase> typed = registrar->Find("Typed");
  Check(typed && typed->IsNotification() && typed->GetParameterCount() == 1, "MessageRegistrar::Find(char*)");
  Check(registrar->Find(core::UTF8String("TypedRequest"))->IsRequest(), "Find(UTF8String)");
  Check(registrar->Find(core::UTF16String(u"TypedEx"))->IsRequestEx(), "Find(UTF16String)");
  registrar->UnRegister("Typed");
  Check(registrar->Find("Typed") == nullptr, "UnRegister");
}

// The typed API as an application uses it: declarations, Serve, Call, errors and a stream.
inline constexpr qm::Method<long long(long long, long long)> kTypedAdd{"consumer.typed.add"};
inline constexpr qm::Method<void(int)> kTypedFail{"consumer.typed.fail"};
// Each constant holds the wire name and the signature together. Serve and Call both take the
// constant, so the two sides cannot disagree on the types without failing to compile.
inline constexpr qm::Stream<int(int)> kTypedCount{"consumer.typed.count"};

// The served functions see neither JSON nor a responder: a returned value becomes the answer, a
// thrown RemoteError reaches the caller with its code, and a stream sends its items through the
// writer.
void ServeTyped() {
  qm::Serve(kTypedAdd, [](long long a, long long b) { return a + b; });
  qm::Serve(kTypedFail, [](int code) { throw qm::RemoteError(code, "typed failure"); });
  qm::Serve(kTypedCount, [](qm::StreamWriter<int> out, int n) {
    for (int i = 1; i <= n; ++i) out.Write(i);
  });
}

// Blocks in get() until the answers come, so it has to run on a thread the answers do not depend
// on; Converse calls it from the main thread.
void CallTyped(qm::RPCClient& client) {
  Check(client.Call(kTypedAdd, 2, 3).get() == 5, "typed Call");
  int code = 0;
  try {
    // get() rethrows the remote error here. If nothing is thrown, code stays 0 and the check for
    // 42 fails.
    client.Call(kTypedFail, 42).get();
  } catch (const qm::RemoteError& e) {
    code = e.code();
  }
  Check(code == 42, "typed RemoteError");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> items;
  // Declared after the mutex and items that its callback uses, so it is destroyed before them. The
  // lock below is declared later still and is released first, so a callback running at that point
  // is not held up by this function.
  qm::StreamReader<int> reader = client.Stream(kTypedCount, 2);
  reader.Each([&](int v) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(v);
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // Waits for the count, then compares contents and order. The lock is held again when wait_for
  // returns, so the comparison cannot race with the callback.
  Check(changed.wait_for(lock, std::chrono::seconds(10), [&] { return items.size() == 2; }) &&
            items == std::vector<int>({1, 2}),
        "typed Stream");
}

// One whole conversation through RPCServer and RPCClient on the given pair of server and session.
void Converse(const char* label, const std::shared_ptr<qt::Server>& server,
              const std::function<std::shared_ptr<qt::Session>()>& connect) {
  using namespace ser;
  // Names the transport first, so that failures reported after it can be told apart, as both
  // conversations run the same checks.
  std::fprintf(stdout, "consumer: %s\n", label);
  Calls calls;
  gCalls = &calls;
  // The wrong-count call below is reported by the server; keep the output to the checks.
  dbg::AssertHandler previousHandler =
      dbg::SetAssertHandler([](const char*, int, const char*, const char*, const char*) { return false; });
  qm::RPCServer rpcServer(server, u"consumer-server");
  int listened = 0;
  // Set before connect() is called, so the listener is in place when the session starts. That is
  // why the session is passed in as a function to call and not ready made. The count is checked to
  // be exactly 1 at the end.
  rpcServer.SetSessionStartListener([&](const std::shared_ptr<qt::Session>&) { return ++listened, true; });
  auto session = connect();
  Check(session != nullptr, "connect");
  if (!session) return;
  {
    // The block makes the client go away before the session is closed, and before calls and the
    // other locals its callbacks refer to.
    qm::RPCClient client(session, u"consumer-client");

    grammar::array args;
    AppendToArray(args, MakeJSONValue(1LL));
    AppendToArray(args, MakeJSONValue(2LL));
    JSONValue add = BuildCall("Add", std::move(args));
    // OKHandler<int> takes the number out of the {"value": 3} that the "Add" handler answers and
    // passes on plain 3, so this callback does not see the JSON.
    const std::int64_t id = client.SendRequest(
        add, qm::OKHandler<int>([&](const int& sum) { calls.waiter.Update([&] { calls.sum = sum; }); }),
        [&](int code, const core::UTF16String& message, std::int64_t) {
          calls.waiter.Update([&] { calls.errorCode = code, calls.errorText = message; });
        });
    // JSONValue is a shared pointer, so the id that SendRequest writes into the call is visible
    // through add as well.
    Check(id != 0 && ExtractPropertyFromObject<long long>(add, "id") == id, "SendRequest id written");

    // A request made on behalf of another is tracked as nested under it, until its callback
    // has run (the answer may come before SendRequest returns: the record is asked inside).
    grammar::array echoArgs;
    AppendToArray(echoArgs, MakeJSONValue(UTF8String("x")));
    const std::int64_t nested = client.SendRequest(
        BuildCall("EchoCount", std::move(echoArgs)),
        [&](const JSONValue& result, std::int64_t nestedId) {
          // Looked up before Update, so that no library call is made while the waiter's mutex is
          // held.
          const std::int64_t initial = qm::GetInitialRequestID(nestedId);
          calls.waiter.Update([&] {
            calls.counted = JSONConvert<long long>::FromJSON(*result);
            calls.initialOfNested = initial;
          });
        },
        [](int, const core::UTF16String&, std::int64_t) {}, id);
    Check(nested != 0, "nested SendRequest");

    grammar::array wrong;
    AppendToArray(wrong, MakeJSONValue(1LL));
    // One parameter where "Add" takes two: the call must come back as error -10003, which the wait
    // below looks for.
    client.SendRequest(BuildCall("Add", std::move(wrong)), [](const JSONValue&, std::int64_t) {},
                       [&](int code, const core::UTF16String&, std::int64_t) {
                         calls.waiter.Update([&] { calls.errorCode = code; });
                       });

    grammar::array noteArgs;
    AppendToArray(noteArgs, MakeJSONValue(UTF8String("hello")));
    // A notification gets no answer, so its arrival shows only through the Note handler, which
    // stores "hello" in calls.noted.
    client.SendNotification(BuildCall("Note", std::move(noteArgs)));

    grammar::array countArgs;
    AppendToArray(countArgs, MakeJSONValue(3LL));
    const std::int64_t xid = client.SendRequestEx(
        BuildCall("Count", std::move(countArgs)),
        [&](std::int64_t, const JSONValue& result) {
          calls.waiter.Update([&] { calls.exResults.push_back(JSONConvert<long long>::FromJSON(*result)); });
        },
        [](std::int64_t, int, const core::UTF16String&) {});
    Check(xid != 0, "SendRequestEx");

    // The answers may come in any order, so one predicate waits for them together. If it times
    // out, the separate checks below still run and name the part that is missing.
    const bool arrived = calls.waiter.Wait([&] {
      return calls.sum == 3 && calls.counted == 1 && calls.errorCode == -10003 && calls.noted == "hello" &&
             calls.exResults.size() == 3 && calls.pushes == 1;
    });
    Check(arrived, "answers arrived");
    Check(calls.sum == 3, "Add(1, 2) == 3");
    Check(calls.errorCode == -10003, "parameter count error");
    // Written in the same Update as counted, so it is in place once the wait has seen counted ==
    // 1. The nested request was sent with the id of "Add" as its parent, so that id is the
    // expected origin.
    Check(calls.initialOfNested == id, "GetInitialRequestID");
    Check(calls.exResults == std::vector<long long>({1, 2, 3}), "extended responses");
    // Three answers have not ended the extended request; it stays open until it is completed here.
    // This has to come before the CancelRequestEx check, which expects to find nothing left to
    // cancel.
    Check(client.CompleteRequestEx(xid), "CompleteRequestEx");
    // False is the expected result: the answer has already arrived, so no request with this id is
    // pending.
    Check(!client.CancelRequest(id, false), "CancelRequest of an answered request");
    Check(!client.CancelRequestEx(xid, false), "CancelRequestEx of a completed request");
    CallTyped(client);
    client.ClearRequest();
    Check(client.GetName() == u"consumer-client" && client.GetSession() == session && client.GetID() != 0,
          "RPCClient accessors");
  }
  // The whole conversation, typed calls included, ran over one session.
  Check(listened == 1, "session start listener");
  Check(rpcServer.GetName() == u"consumer-server", "RPCServer::GetName");
  session->Close();
  gCalls = nullptr;
  dbg::SetAssertHandler(previousHandler);
}

}  // namespace

// The order matters: handlers are registered before a client can call them, and the registry is
// terminated after both servers have stopped.
int main() {
  CoreServices();
  RegisterHandlers();
  ServeTyped();

  {
    auto transport = qt::InProcessTransport::Create(1);
    auto server = transport->ServerStart("consumer");
    Check(server != nullptr, "InProcessTransport::ServerStart");
    // Tested again because Check does not stop the run. The lambda borrows transport by reference,
    // which is fine since Converse calls it before returning.
    if (server) Converse("in process", server, [&] { return transport->ClientStart("consumer"); });
    if (server) server->Stop();
  }
  {
    auto transport = qt::SocketTransport::Create(1);
    auto server = transport->ServerStart(0, true);
    // Port 0 asks the system for a free port, so parallel runs do not collide. GetPort must then
    // give the real number, which the client below connects to.
    Check(server != nullptr && server->GetPort() != 0, "SocketTransport::ServerStart");
    if (server) Converse("tcp loopback", server, [&] { return transport->ClientStart("127.0.0.1", server->GetPort()); });
    if (server) server->Stop();
  }
  // Last use of the registry: after this, Instance() returns null and it cannot be created again,
  // so nothing that dispatches or registers may follow.
  qm::MessageRegistrar::TerminateInstance();

  // The exit status is what a calling script sees; the closing "consumer ok" is printed only when
  // no check failed.
  if (gFailures != 0) {
    std::fprintf(stderr, "consumer: %d check(s) failed\n", gFailures);
    return 1;
  }
  std::printf("consumer ok\n");
  return 0;
}
