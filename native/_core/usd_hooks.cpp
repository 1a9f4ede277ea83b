#include "_core/usd_hooks.hpp"

#include <string>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_usd/layer/layer_file.hpp"
#include "zorvane_usd/layer/usda.hpp"

namespace nb = nanobind;

namespace _core {
namespace usd_hooks_file {
namespace {

zorvane_usd::Layer open(const std::string& path) {
  auto layer = zorvane_usd::read_layer_file(path);
  if (!layer) {
    if (std::holds_alternative<zorvane_usd::LayerIo>(layer.error().kind())) raise_io(layer.error().message());
    raise_domain(layer.error());
  }
  return std::move(*layer);
}

constexpr Callable kUsdConvert{"_usd_convert", "(src, dst)",
                               "Reads the layer at `src` and writes it to `dst` in the form dst's extension names."};
nb::object usd_convert(Args& a) {
  zorvane_usd::Layer layer = open(a.path("src"));
  auto written = zorvane_usd::write_layer_file(layer, a.path("dst"));
  if (!written) {
    if (std::holds_alternative<zorvane_usd::LayerIo>(written.error().kind())) raise_io(written.error().message());
    raise_domain(written.error());
  }
  return nb::none();
}

constexpr Callable kUsdText{"_usd_text", "(path)", "Our USDA text of the layer at `path`."};
nb::object usd_text(Args& a) { return text_to_py(zorvane_usd::write_usda(open(a.path("path")))); }

}  // namespace
}  // namespace usd_hooks_file

void register_usd_hooks(nb::module_& m) {
  def_function<usd_hooks_file::kUsdConvert, usd_hooks_file::usd_convert>(m);
  def_function<usd_hooks_file::kUsdText, usd_hooks_file::usd_text>(m);
}

}  // namespace _core
