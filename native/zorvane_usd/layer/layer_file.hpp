#pragma once
// Whole layer files: the form is read from the bytes (a crate begins with
// its magic), and written by the extension ("usdc" and "usd" binary, any
// other text).

#include <expected>
#include <filesystem>
#include <string>

#include "zorvane_usd/layer/layer.hpp"
#include "zorvane_usd/layer/usd_error.hpp"

namespace zorvane_usd {

std::expected<Layer, UsdError> read_layer(const std::string& bytes);
std::expected<Layer, UsdError> read_layer_file(const std::filesystem::path& path);
std::expected<void, UsdError> write_layer_file(const Layer& layer, const std::filesystem::path& path);

}  // namespace zorvane_usd
