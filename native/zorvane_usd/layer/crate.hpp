#pragma once
// Binary crate files. The writer writes version 0.8.0 only, with the codings
// that version has (small values inlined, integer arrays and suitable
// floating-point arrays compressed) and every repeated value written once;
// the reader takes every version the reference library writes and refuses
// by value kind.
// Every count, offset and size read is checked against the bytes that
// remain before anything is allocated, and all the reader builds against a
// multiple of the file's size, so a hostile file ends in an error. A layer
// read is one the text form can hold: well-known fields of their own kind,
// names the text reader takes, each listed and each path's spec once.

#include <expected>
#include <string>
#include <string_view>

#include "zorvane_usd/layer/layer.hpp"
#include "zorvane_usd/layer/usd_error.hpp"

namespace zorvane_usd {

std::expected<std::string, UsdError> write_crate(const Layer& layer);
std::expected<Layer, UsdError> read_crate(std::string_view bytes);

}  // namespace zorvane_usd
