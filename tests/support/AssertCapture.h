// Records every assertion report while alive and restores the previous handler afterwards.
// Reports never stop the program, so a test checks what was reported after the call.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorcore/debug/Assert.h"
#include "RecordList.h"

namespace qortest {

struct AssertRecord {
  std::string file;
  int line = 0;
  std::string function;
  std::string condition;
  std::string message;
};

class AssertCapture {
 public:
  // answer: what the handler returns (true asks for a debugger break; none is attached in tests).
  explicit AssertCapture(bool answer = false) : mState(std::make_shared<RecordList<AssertRecord>>()) {
    mPrevious = qorcore::debug::SetAssertHandler(
        [state = mState, answer](const char* file, int line, const char* function, const char* condition,
                                 const char* message) {
          state->Add(AssertRecord{file ? file : "", line, function ? function : "", condition ? condition : "",
                                  message ? message : ""});
          return answer;
        });
  }
  ~AssertCapture() { qorcore::debug::SetAssertHandler(std::move(mPrevious)); }
  AssertCapture(const AssertCapture&) = delete;
  AssertCapture& operator=(const AssertCapture&) = delete;

  // A copy: reports may arrive from other threads while the test reads.
  std::vector<AssertRecord> Records() const { return mState->Copy(); }
  std::size_t Count() const { return mState->Size(); }
  // Reports from function (and with condition, when one is given).
  std::size_t Count(const std::string& function, const std::string& condition = {}) const {
    std::size_t n = 0;
    for (const auto& r : Records()) {
      if (r.function == function && (condition.empty() || r.condition == condition)) ++n;
    }
    return n;
  }
  void Clear() { mState->Clear(); }

 private:
  std::shared_ptr<RecordList<AssertRecord>> mState;
  qorcore::debug::AssertHandler mPrevious;
};

}  // namespace qortest
