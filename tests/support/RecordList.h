// Records appended from any thread and read back as copies. Owned jointly by a capture and the
// handler it installs, so a record arriving while the capture is destroyed lands in live memory.
#pragma once
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace qortest {

template <class T>
class RecordList {
 public:
  void Add(T record) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back(std::move(record));
  }
  std::vector<T> Copy() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
  }

 private:
  mutable std::mutex mMutex;
  std::vector<T> mRecords;
};

}  // namespace qortest
