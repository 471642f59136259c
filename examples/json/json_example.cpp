// Reads a call the way a server does and answers it: parse the text, convert the positional
// arguments to typed values, build the reply object and write it back as compact text.
#include <qorcore/qorcore.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

int main(int argc, char** argv) {
  using namespace qorcore::serialization;
  const char* text = argc > 1 ? argv[1] : R"({"id":7,"method":"Add","params":[1,2]})";

  JSONValue request;
  try {
    request = JSONParse(text);
  } catch (const JSONParseError& e) {
    std::fprintf(stderr, "not JSON: %s\n", e.what());  // names the byte offset and the reason
    return 1;
  }

  const auto id = ExtractPropertyFromObject<std::int64_t>(request, "id");
  const auto method = ExtractPropertyFromObject<qorcore::UTF8String>(request, "method");
  JSONValue reply = MakeJSONValue(grammar::object());
  AddToObject(reply, "id", JSONConvert<std::int64_t>::ToJSON(id), false);
  try {
    int a = 0, b = 0;
    const JSONValue params = GetVariantInObject(request, "params");
    if (!params) throw std::runtime_error("missing \"params\"");
    JSONConvertArray<int, int>::FromJSON(*params, a, b);
    AddToObject(reply, "result", JSONConvert<int>::ToJSON(a + b), false);
  } catch (const std::exception& e) {
    // Wrong types or too few arguments: an error object instead of a result.
    JSONValue error = MakeJSONValue(grammar::object());
    AddToObject(error, "code", JSONConvert<int>::ToJSON(-10004), false);
    AddToObject(error, "message", JSONConvert<std::string>::ToJSON(std::string(method.c_str()) + ": " + e.what()),
                false);
    AddToObject(reply, "error", error, false);
  }

  std::printf("%s\n", GetJSONUTF8String(reply, false).c_str());
  std::printf("%s\n", GetJSONUTF8String(reply, true).c_str());
  return 0;
}
