#pragma once
// Binary crate files. The writer writes version 0.8.0 only; the reader takes
// every version the reference library writes and refuses by value kind.
// Every count, offset and size read is checked against the bytes that
// remain before anything is allocated, so a hostile file ends in an error.

#include <expected>
#include <string>
#include <string_view>

#include "zorvane_usd/layer/layer.hpp"
#include "zorvane_usd/layer/usd_error.hpp"

namespace zorvane_usd {

std::expected<std::string, UsdError> write_crate(const Layer& layer);
std::expected<Layer, UsdError> read_crate(std::string_view bytes);

}  // namespace zorvane_usd
