#include "qormarshal/Typed.h"

#include <exception>
#include <string>

#include "qorcore/debug/Assert.h"

namespace qormarshal::detail {

namespace {
constexpr const char* kSource = "qormarshal/src/Typed";
}  // namespace

void AnswerHandlerException(Responder& responder, const char* method) {
  // The dispatcher's answers and reports, for an exception that came after it returned.
  std::string report = "Caught an exception from an awaited handler, for:";
  report += method ? method : "";
  qorcore::UTF8String text;
  try {
    throw;
  } catch (const std::bad_any_cast& e) {
    text = "Got std::bad_any_cast exception '";
    text += e.what();
    text += "'";
  } catch (const std::exception& e) {
    text = "Got std::exception '";
    text += e.what();
    text += "'";
  } catch (...) {
    text = "Got unknown exception";
  }
  QOR_ASSERT(false, kSource, "qormarshal::Serve", "false", report.c_str());
  if (!responder.DidSendResponse()) responder.SendError(kHandlerExceptionCode, text);
}

}  // namespace qormarshal::detail
