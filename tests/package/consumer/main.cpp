// An outside program that sees only the installed headers and libraries.
#include <qorcore/qorcore.h>
#include <qormarshal/qormarshal.h>
#include <qortransport/qortransport.h>

#include <cstdio>

int main() {
  using namespace qorcore::serialization;
  JSONValue call = JSONParse(R"({"method":"Add","params":[1,2]})");
  const auto& params = ExtractPropertyFromObject<grammar::array>(call, "params");
  const int sum = JSONConvert<int>::FromJSON(*params[0]) + JSONConvert<int>::FromJSON(*params[1]);
  if (sum != 3) return 1;

  auto transport = qortransport::InProcessTransport::Create(1);
  auto server = transport->ServerStart("consumer");
  if (!server) return 2;
  qormarshal::RPCServer rpcServer(server, qorcore::string::AsciiToUTF16("consumer", 8));
  std::printf("consumer ok: %s\n", GetJSONUTF8String(call, false).c_str());
  return 0;
}
