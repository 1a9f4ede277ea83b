/*
 * Turns a USD Camera prim's authored attributes into pinhole optics: the horizontal field of view
 * comes from focalLength and horizontalAperture, the pixel size comes from zorvane:resolution or
 * from the aperture ratio, and the clip distances are converted to metres and clamped to [0.001,
 * 100]. An unauthored float takes a fallback value. A malformed attribute is an error string. A
 * non-camera, an orthographic projection, a non-positive film back or an empty clip range yields
 * no optics; the last three also append a warning to the caller's list.
 */
#include "zorvane_usd/stage/camera_optics.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"

namespace zorvane_usd {

using zorvane_base::cat;

namespace {

// One float attribute at the default time; `fallback` when unauthored.
std::expected<double, std::string> read_float(const Stage& stage, std::string_view prim, std::string_view name, double fallback) {
  // Only the default time is read; nothing at other time samples is considered.
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return fallback;
  // A wrong shape, more than one component, or a bool is an error rather than the fallback.
  if (v->is_array() || v->count() != 1 || numeric_shape(v->kind()).count != 1 || v->kind() == Kind::Bool)
    return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a float"));
  return v->number_at(0);
}

// Example: round_to(0.1234567, 1e6) gives 0.123457.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }  // halves away from zero

}  // namespace

std::expected<std::optional<CameraOptics>, std::string> read_camera_optics(const Stage& stage, std::string_view prim,
                                                                           std::vector<std::string>& warnings,
                                                                           double meters_per_unit) {
  // A missing prim or any type other than Camera gives no optics and adds no warning.
  if (!stage.has_prim(prim) || stage.type_name(prim) != "Camera") return std::optional<CameraOptics>();
  if (const auto projection = stage.get_authored(prim, "projection", std::nullopt)) {
    if (projection->kind() != Kind::Token || projection->is_array())
      return std::unexpected(cat("attribute `projection` of `", prim, "` is not a token"));
    // Any other token, or an empty token list, is treated as perspective.
    if (!projection->text_items().empty() && projection->text_items().front() == "orthographic") {
      warnings.push_back("orthographic camera; zorvane cameras are pinhole, skipped");
      return std::optional<CameraOptics>();
    }
  }
  const auto focal = read_float(stage, prim, "focalLength", 50.0);
  if (!focal) return std::unexpected(focal.error());
  // The fallbacks are float literals widened to double, so they carry float precision.
  const auto h_ap = read_float(stage, prim, "horizontalAperture", static_cast<double>(20.955f));
  if (!h_ap) return std::unexpected(h_ap.error());
  const auto v_ap = read_float(stage, prim, "verticalAperture", static_cast<double>(15.2908f));
  if (!v_ap) return std::unexpected(v_ap.error());
  // Written as !(x > 0) so that a NaN is refused as well.
  if (!(*focal > 0.0) || !(*h_ap > 0.0) || !(*v_ap > 0.0)) {
    warnings.push_back(cat("degenerate film back (focalLength ", *focal, ", apertures ", *h_ap, " x ", *v_ap, "); skipped"));
    return std::optional<CameraOptics>();
  }
  // With the fallbacks, 2 * atan(20.955 / 100) is about 0.4131 rad, which later becomes about
  // 23.67 degrees.
  const double fov = 2.0 * std::atan(*h_ap / (2.0 * *focal));
  CameraOptics out;
  bool have_resolution = false;
  if (const auto res = stage.get_authored(prim, "zorvane:resolution", std::nullopt);
      res && res->kind() == Kind::Vec2i && !res->is_array()) {
    const double w = res->number_at(0), h = res->number_at(1);
    // A resolution below 1 on either axis, or one of another kind, is ignored without a warning,
    // and the size is derived below instead.
    if (w >= 1 && h >= 1) {
      out.width = static_cast<std::uint32_t>(w);
      out.height = static_cast<std::uint32_t>(h);
      have_resolution = true;
    }
  }
  if (!have_resolution) {
    out.width = 1280;
    // The width is fixed at 1280 and the height keeps the aperture ratio: 1280 * 15.2908 / 20.955
    // rounds to 934. The result is clamped into the uint32 range.
    const double h = std::round(1280.0 * *v_ap / *h_ap);
    out.height = h < 1.0 ? 1u : h > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(h);
  }
  double near_units = 1.0, far_units = 1000000.0;
  if (const auto range = stage.get_authored(prim, "clippingRange", std::nullopt)) {
    if (range->is_array() || numeric_shape(range->kind()).count != 2 || range->kind() == Kind::Vec2i)
      return std::unexpected(cat("attribute `clippingRange` of `", prim, "` is not a float2"));
    near_units = range->number_at(0);
    far_units = range->number_at(1);
  }
  // The clip range is converted to metres before clamping: with 0.01 metres per unit, the defaults
  // 1 and 1000000 become 0.01 m and 10000 m, so far is then capped to 100.
  double near = near_units * meters_per_unit;
  double far = far_units * meters_per_unit;
  // The unclamped values are kept so that the skip warning shows what was authored.
  const double shown_near = near, shown_far = far;
  if (near < 0.001) {
    warnings.push_back(cat("clippingRange near ", near, " m raised to ", 0.001, " m"));
    near = 0.001;
  }
  if (far > 100.0) {
    warnings.push_back(cat("clippingRange far ", far, " m capped to ", 100.0, " m"));
    far = 100.0;
  }
  // Near is never lowered, so a near of 150 m with far capped to 100 m lands here.
  if (!(far > near)) {
    warnings.push_back(cat("clippingRange [", zorvane_base::fmt_num_debug(shown_near), ", ", zorvane_base::fmt_num_debug(shown_far),
                           "] has far <= near; skipped"));
    return std::optional<CameraOptics>();
  }
  out.fov_deg = round_to(fov * 180.0 / M_PI, 10000.0);
  out.near = round_to(near, 1000000.0);
  out.far = round_to(far, 1000000.0);
  return std::optional<CameraOptics>(out);
}

}  // namespace zorvane_usd
