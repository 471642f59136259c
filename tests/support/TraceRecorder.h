// Records the trace records of one category for the lifetime of one object, with that category
// turned on at a chosen level meanwhile; the previous sink is restored afterwards.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorcore/debug/Trace.h"
#include "RecordList.h"

namespace qortest {

struct TraceRecord {
  int level = 0;
  std::string category;
  std::string text;
};

class TraceRecorder {
 public:
  TraceRecorder(const char* category, int level)
      : mCategory(category), mState(std::make_shared<RecordList<TraceRecord>>()) {
    mPrevious = qorcore::debug::SetTraceSink(
        [state = mState, wanted = mCategory](int l, const char* c, std::string_view text) {
          if (!c || wanted != c) return;
          state->Add({l, c, std::string(text)});
        });
    qorcore::debug::SetTraceLevel(category, level);
  }
  ~TraceRecorder() {
    qorcore::debug::SetTraceLevel(mCategory.c_str(), -1);
    qorcore::debug::SetTraceSink(mPrevious);
  }
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  std::vector<TraceRecord> Records() const { return mState->Copy(); }
  std::vector<std::string> Texts() const { return Texts(std::string()); }
  // The texts that begin with prefix, in order.
  std::vector<std::string> Texts(const std::string& prefix) const {
    std::vector<std::string> texts;
    for (const auto& r : mState->Copy()) {
      if (r.text.compare(0, prefix.size(), prefix) == 0) texts.push_back(r.text);
    }
    return texts;
  }
  void Clear() { mState->Clear(); }

 private:
  std::string mCategory;
  std::shared_ptr<RecordList<TraceRecord>> mState;
  qorcore::debug::TraceSink mPrevious;
};

}  // namespace qortest
