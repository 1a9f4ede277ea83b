#include "zorvane_usd/layer/crate.hpp"

namespace zorvane_usd {

std::expected<std::string, UsdError> write_crate(const Layer&) {
  return std::unexpected(UsdError(CrateVersion{"crate", "0.8.0"}));
}

}  // namespace zorvane_usd
