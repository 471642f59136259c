// Records the trace records of one category for the lifetime of one object, with that category
// turned on at a chosen level meanwhile; the previous sink is restored afterwards.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qorcore/debug/Trace.h"

namespace qortest {

struct TraceRecord {
  int level = 0;
  std::string category;
  std::string text;
};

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

}  // namespace qortest
