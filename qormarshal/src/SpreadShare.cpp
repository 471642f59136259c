#include "SpreadShare.h"

namespace qormarshal::detail {
namespace {

// Aligned to a cache line, and so allocated: the control block in front of it gets the line too.
struct alignas(64) SpreadHolder {
  std::shared_ptr<const void> object;
};

}  // namespace

std::shared_ptr<void> MakeSpreadHolder(std::shared_ptr<const void> object) {
  return std::make_shared<SpreadHolder>(SpreadHolder{std::move(object)});
}

}  // namespace qormarshal::detail
