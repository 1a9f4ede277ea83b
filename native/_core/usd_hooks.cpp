/*
 * Registers two module-level helpers over the USD layer library. _usd_convert reads a layer,
 * optionally copies field values between specs, and writes it in the format the destination's
 * extension names. _usd_text returns the USDA text of a layer. Both read through open, and
 * _usd_convert maps write failures in the same way: IO failures become Python IO errors, and every
 * other failure becomes a domain error.
 */
#include "_core/usd_hooks.hpp"

#include <string>
#include <vector>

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
    // Only a LayerIo kind becomes a Python IO error, carrying just its message. Every other
    // failure is raised as a domain error.
    if (std::holds_alternative<zorvane_usd::LayerIo>(layer.error().kind())) raise_io(layer.error().message());
    raise_domain(layer.error());
  }
  return std::move(*layer);
}

constexpr Callable kUsdConvert{
    "_usd_convert", "(src, dst, copies=None)",
    "Reads the layer at `src` and writes it to `dst` in the form dst's extension names. `copies`,\n"
    "taken four at a time (from path, from field, to path, to field), sets fields from others\n"
    "first, so tests can write layers whose fields hold values of another kind."};
nb::object usd_convert(Args& a) {
  zorvane_usd::Layer layer = open(a.path("src"));
  const std::vector<std::string> copies = a.opt_texts("copies").value_or(std::vector<std::string>{});
  // The list's length is checked before any copy, so a malformed list changes nothing.
  if (copies.size() % 4 != 0) raise_value("copies come four at a time");
  for (std::size_t i = 0; i < copies.size(); i += 4) {
    const zorvane_usd::Spec* from = layer.find(copies[i]);
    const zorvane_usd::Value* v = from ? from->field(copies[i + 1]) : nullptr;
    zorvane_usd::Spec* to = layer.find(copies[i + 2]);
    // A missing source spec, a missing field or a missing target spec raises before anything is
    // written. Earlier copies exist only in the in-memory layer.
    if (!v || !to) raise_value("no field `" + copies[i + 1] + "` at " + copies[i] + " or no spec at " + copies[i + 2]);
    // The value is copied out before set, so the pointer into the layer is not read while the
    // target is modified. The source and target may be the same spec.
    const zorvane_usd::Value copy = *v;
    to->set(copies[i + 3], copy);
  }
  // dst is read only after every copy has succeeded.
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
