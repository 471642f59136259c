#include "DispatchResponse.h"

#include "Utils.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/serialization/JSONConvert.h"
#include "qorcore/string/StringConversion.h"

namespace qormarshal {

namespace {

using qorcore::UTF16String;
using qorcore::serialization::JSONValue;
using qorcore::serialization::ExtractPropertyFromObject;

constexpr const char* kSource = "qormarshal/src/DispatchMessage";
constexpr const char* kInvalidErrorObject =
    "qormarshal::DispatchResponse received an invalid error response object - this shouldn't happen";

// The library's own codes: their messages get the original request appended.
bool IsLibraryCode(int code) { return code >= -10004 && code <= -10000; }

// Reads "code" (its low 32 bits) and "message" of an error object, and for a library code appends
// " - Original request: '" + "originalRequest" + "'". Missing fields are reported by the property
// extraction and read as 0 or empty. False when a field holds a value of a type that cannot be
// converted (a non-integer "code"): the caller then substitutes the invalid-object error, so the
// pending request still learns that it failed.
bool ReadErrorObject(const JSONValue& error, int& code, UTF16String& message) {
  try {
    code = ExtractPropertyFromObject<int>(error, "code");
    message = ExtractPropertyFromObject<UTF16String>(error, "message");
    if (IsLibraryCode(code)) {
      message += u" - Original request: '";
      message += ExtractPropertyFromObject<UTF16String>(error, "originalRequest");
      message += u"'";
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The steps both kinds share. True when the response has a "result" (v.result); false with the
// error's code and message. Without the error object, checkMissingError (requests) substitutes -10000 and the
// invalid-object text; extended responses read the missing object's fields as the extraction gives
// them (reported, 0 and empty). function names the reports.
bool ReadResponse(const ResponseParts& v, bool checkMissingError, const char* function, int& code,
                  UTF16String& message) {
  if (v.result) {
    QOR_ASSERT(!v.error, kSource, function, "!qorcore::serialization::ObjectHasProperty(v, \"error\")", "");
    return true;
  }
  if ((checkMissingError && !v.error) || !ReadErrorObject(v.error, code, message)) {
    code = -10000;
    message = qorcore::string::UTF8to16(kInvalidErrorObject, nullptr, nullptr);
    QOR_ASSERT(false, kSource, function, "false", kInvalidErrorObject);
  }
  return false;
}

// The members of a whole response tree.
template <class Entry>
bool DispatchTree(std::int64_t id, const JSONValue& response, const Entry& entry,
                  bool (*dispatch)(std::int64_t, const ResponseParts&, const Entry&)) {
  const qorcore::serialization::grammar::object* object = ObjectOf(response);
  const JSONValue* error = FindProperty(object, "error");
  const JSONValue* result = FindProperty(object, "result");
  static const JSONValue kAbsent;
  return dispatch(id, ResponseParts{error ? *error : kAbsent, result ? *result : kAbsent}, entry);
}

}  // namespace

bool DispatchResponseParts(std::int64_t id, const ResponseParts& response, const PendingRequest& entry) {
  int code = 0;
  UTF16String message;
  if (ReadResponse(response, true, "qormarshal::DispatchResponse", code, message)) {
    if (entry.onResult) entry.onResult(response.result, id);
  } else if (entry.onError) {
    entry.onError(code, message, id);
  }
  return true;
}

bool DispatchResponseExParts(std::int64_t xid, const ResponseParts& response, const PendingRequestEx& entry) {
  int code = 0;
  UTF16String message;
  if (ReadResponse(response, false, "qormarshal::DispatchResponseEx", code, message)) {
    if (entry.onResult) entry.onResult(xid, response.result);
  } else if (entry.onError) {
    entry.onError(xid, code, message);
  }
  return true;
}

bool DispatchResponse(std::int64_t id, const JSONValue& response, const PendingRequest& entry) {
  return DispatchTree(id, response, entry, &DispatchResponseParts);
}

bool DispatchResponseEx(std::int64_t xid, const JSONValue& response, const PendingRequestEx& entry) {
  return DispatchTree(xid, response, entry, &DispatchResponseExParts);
}

}  // namespace qormarshal
