// Helpers of the reply and traffic-log tests: trace records recorded for the scope of one object
// (the previous sink restored afterwards), the shared assertion capture, and readers of sent
// messages.
#pragma once
#include <gtest/gtest.h>

#include <any>
#include <mutex>
#include <string>
#include <vector>

#include "qorcore/Types.h"
#include "qorcore/debug/Assert.h"
#include "qorcore/debug/Trace.h"
#include "qorcore/serialization/JSON.h"
#include "support/AssertCapture.h"

namespace qortest {

struct TraceRecord {
  int level = 0;
  std::string category;
  std::string text;
};

// Turns the given category on at level for its lifetime (off again afterwards) and records
// the records of that category only.
class TraceRecorder {
 public:
  TraceRecorder(const char* category, int level) : mCategory(category) {
    mPrevious = qorcore::debug::SetTraceSink([this](int l, const char* c, std::string_view text) {
      if (mCategory != c) return;
      std::lock_guard<std::mutex> lock(mMutex);
      mRecords.push_back({l, c, std::string(text)});
    });
    qorcore::debug::SetTraceLevel(category, level);
  }
  ~TraceRecorder() {
    qorcore::debug::SetTraceLevel(mCategory.c_str(), -1);
    qorcore::debug::SetTraceSink(mPrevious);
  }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  std::vector<TraceRecord> Records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> texts;
    for (const auto& r : mRecords) texts.push_back(r.text);
    return texts;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
  }

 private:
  std::string mCategory;
  mutable std::mutex mMutex;
  std::vector<TraceRecord> mRecords;
  qorcore::debug::TraceSink mPrevious;
};

// A received message: text + NUL.
inline qorcore::ByteBuffer BufferOf(const std::string& text) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(text.begin(), text.end());
  buffer->push_back(0);
  return buffer;
}

// One sent message: exactly one NUL, at the end, after an object.
inline qorcore::serialization::JSONValue ParseSent(const std::string& bytes) {
  EXPECT_FALSE(bytes.empty());
  if (bytes.empty()) return nullptr;
  EXPECT_EQ(bytes.size() - 1, bytes.find('\0')) << "NUL misplaced";
  return qorcore::serialization::JSONParse(bytes.data(), bytes.size() - 1);
}

inline long long IntAt(const qorcore::serialization::JSONValue& v, const char* key) {
  qorcore::serialization::JSONValue p = qorcore::serialization::GetVariantInObject(v, key);
  if (!p) ADD_FAILURE() << "no " << key;
  return p ? std::any_cast<long long>(*p) : 0;
}

inline std::string StringAt(const qorcore::serialization::JSONValue& v, const char* key) {
  qorcore::serialization::JSONValue p = qorcore::serialization::GetVariantInObject(v, key);
  if (!p) ADD_FAILURE() << "no " << key;
  return p ? std::string(std::any_cast<const qorcore::UTF8String&>(*p)) : std::string();
}

inline std::size_t KeyCount(const qorcore::serialization::JSONValue& v) {
  return v ? std::any_cast<const qorcore::serialization::grammar::object&>(*v).size() : 0;
}

}  // namespace qortest
