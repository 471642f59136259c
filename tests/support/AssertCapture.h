// Records every assertion report while alive and restores the previous handler afterwards.
// Reports never stop the program, so a test checks what was reported after the call.
#pragma once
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
  AssertCapture()
      : mPrevious(qorcore::debug::SetAssertHandler(
            [this](const char* file, int line, const char* function, const char* condition, const char* message) {
              std::lock_guard<std::mutex> lock(mMutex);
              mRecords.push_back(AssertRecord{file ? file : "", line, function ? function : "",
                                              condition ? condition : "", message ? message : ""});
              return false;  // never ask for a debugger break in tests
            })) {}
  ~AssertCapture() { qorcore::debug::SetAssertHandler(std::move(mPrevious)); }
  AssertCapture(const AssertCapture&) = delete;
  AssertCapture& operator=(const AssertCapture&) = delete;

  // A copy: reports may arrive from other threads while the test reads.
  std::vector<AssertRecord> Records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
  }

 private:
  mutable std::mutex mMutex;
  std::vector<AssertRecord> mRecords;
  qorcore::debug::AssertHandler mPrevious;
};

}  // namespace qortest
