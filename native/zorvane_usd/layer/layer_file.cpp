/*
 * Reads and writes whole layers. A read looks at the bytes and sends them to the crate or the text
 * parser; a file read loads the file first. A write picks the encoder from the path's extension
 * and then stores the bytes. File errors in either direction come back as LayerIo carrying the
 * file layer's message.
 */
#include "zorvane_usd/layer/layer_file.hpp"

#include <algorithm>

#include "zorvane_base/file.hpp"
#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/usda.hpp"

namespace zorvane_usd {

std::expected<Layer, UsdError> read_layer(const std::string& bytes) {
  if (bytes.starts_with("PXR-USDC")) return read_crate(bytes);
  return read_usda(bytes);
}

std::expected<Layer, UsdError> read_layer_file(const std::filesystem::path& path) {
  auto bytes = zorvane_base::read_whole_file(path);
  if (!bytes) return std::unexpected(UsdError(LayerIo{bytes.error().message()}));
  return read_layer(*bytes);
}

std::expected<void, UsdError> write_layer_file(const Layer& layer, const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The extension is lower-cased first, so "scene.USDC" and "scene.Usd" also write binary; any
  // other extension, or none, writes text.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string bytes;
  if (ext == ".usdc" || ext == ".usd") {
    auto crate = write_crate(layer);
    if (!crate) return std::unexpected(crate.error());
    bytes = std::move(*crate);
  } else {
    bytes = write_usda(layer);
  }
  auto written = zorvane_base::write_whole_file(path, bytes);
  if (!written) return std::unexpected(UsdError(LayerIo{written.error().message()}));
  return {};
}

}  // namespace zorvane_usd
