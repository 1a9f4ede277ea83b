#pragma once
// USDA text: the writer lays a layer out exactly as the reference library's
// text export does; the reader takes the grammar third-party files use.

#include <expected>
#include <string>
#include <string_view>

#include "zorvane_usd/layer/layer.hpp"
#include "zorvane_usd/layer/usd_error.hpp"

namespace zorvane_usd {

std::string write_usda(const Layer& layer);

// Nesting deeper than this (prims, dictionaries, brackets) is refused.
inline constexpr int kMaxUsdaDepth = 1000;
std::expected<Layer, UsdError> read_usda(std::string_view text);

}  // namespace zorvane_usd
