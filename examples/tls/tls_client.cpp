// A mutual-TLS RPC client for tls_server: verifies the server's certificate and name against
// ca.pem, presents its own certificate, asks the server who it sees (whoami) and calls add(2, 3).
//
// Usage: tls_client HOST PORT
//   Reads ca.pem, client.pem and client.key from the current directory. HOST must be a name or
//   address in the server certificate's subject alternative names (localhost, 127.0.0.1, ...).
//   Exit status 0 when both calls were answered as expected, 1 otherwise, 2 for bad arguments.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <qorcore/qorcore.h>
#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

namespace {

namespace json = qorcore::serialization;

// One request's outcome, handed from the transport thread to the main thread.
class Answer {
 public:
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mText = std::move(text);
    mChanged.notify_all();
  }
  // The result's text, or "error CODE MESSAGE"; empty when nothing came within 5 s.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mText.has_value(); });
    return mText.value_or("");
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::optional<std::string> mText;
};

std::string Call(qormarshal::RPCClient& client, const char* method, json::grammar::array params) {
  Answer answer;
  client.SendRequest(
      json::BuildCall(method, std::move(params)),
      [&](const json::JSONValue& result, std::int64_t) { answer.Set(json::GetJSONUTF8String(result, false).c_str()); },
      [&](int code, const qorcore::UTF16String& message, std::int64_t) {
        answer.Set("error " + std::to_string(code) + " " + qorcore::string::UTF16to8(message).c_str());
      });
  return answer.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tls_client HOST PORT" << std::endl;
    return 2;
  }
  const std::string host = argv[1];
  const std::string portText = argv[2];
  const int port = portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos
                       ? std::atoi(portText.c_str())
                       : 0;
  if (port < 1 || port > 65535) {
    std::cerr << "usage: tls_client HOST PORT (PORT from 1 to 65535)" << std::endl;
    return 2;
  }
  auto transport = qortransport::SocketTransport::Create(1);
  // [tls]
  qortransport::TlsOptions tls;
  tls.caFile = "ca.pem";                   // the CA that signed the server's certificate
  tls.certificateChainFile = "client.pem";  // ours, for the server to verify
  tls.privateKeyFile = "client.key";
  auto session = transport->ClientStartTls(host, static_cast<std::uint16_t>(port), tls);
  // [/tls]
  if (!session) {
    std::cerr << "cannot connect to " << host << ":" << port << " over TLS (QORCORE_TRACE=qortransport=0 says why)"
              << std::endl;
    return 1;
  }
  std::cout << "server: " << session->GetPeerSubject() << std::endl;
  bool ok = true;
  {
    qormarshal::RPCClient client(session, u"TlsExampleClient");
    const std::string subject = Call(client, "whoami", {});
    std::cout << "the server sees us as " << subject << std::endl;
    ok &= !subject.empty() && subject.rfind("error", 0) != 0;
    const std::string sum = Call(client, "add", {json::MakeJSONValue(2LL), json::MakeJSONValue(3LL)});
    std::cout << "add(2, 3) = " << sum << std::endl;
    ok &= sum == "5";
  }
  session->Close();
  qormarshal::MessageRegistrar::TerminateInstance();
  return ok ? 0 : 1;
}
