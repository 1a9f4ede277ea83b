#include "zorvane_usd/layer/crate.hpp"

namespace zorvane_usd {

std::expected<Layer, UsdError> read_crate(std::string_view) {
  return std::unexpected(UsdError(CrateUnsupported{"crate"}));
}

}  // namespace zorvane_usd
