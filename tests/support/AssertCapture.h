// Records every assertion report while alive and restores the previous handler afterwards.
// Reports never stop the program, so a test checks what was reported after the call.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qorcore/debug/Assert.h"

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
  explicit AssertCapture(bool answer = false) : mState(std::make_shared<State>()) {
    // The handler owns the records with the capture: a report racing the destructor on another
    // thread still writes to live memory.
    mPrevious = qorcore::debug::SetAssertHandler(
        [state = mState, answer](const char* file, int line, const char* function, const char* condition,
                                 const char* message) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->records.push_back(AssertRecord{file ? file : "", line, function ? function : "",
                                                condition ? condition : "", message ? message : ""});
          return answer;
        });
  }
  ~AssertCapture() { qorcore::debug::SetAssertHandler(std::move(mPrevious)); }
  AssertCapture(const AssertCapture&) = delete;
  AssertCapture& operator=(const AssertCapture&) = delete;

  // A copy: reports may arrive from other threads while the test reads.
  std::vector<AssertRecord> Records() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->records;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->records.size();
  }
  // Reports from function (and with condition, when one is given).
  std::size_t Count(const std::string& function, const std::string& condition = {}) const {
    std::size_t n = 0;
    for (const auto& r : Records()) {
      if (r.function == function && (condition.empty() || r.condition == condition)) ++n;
    }
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->records.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<AssertRecord> records;
  };
  std::shared_ptr<State> mState;
  qorcore::debug::AssertHandler mPrevious;
};

}  // namespace qortest
