/*
 * Reads a cloth pass declared as JSON and turns it into a runnable cloth pass for the current
 * scene. The four record descriptions give the accepted keys and their defaults. parse builds a
 * PassDecl from text. resolve calls spec to fill the cloth cell from the declaration and place it,
 * either at a position or on a named scene frame, and then maps each gripper onto a robot index
 * and a link index. Every refusal is returned as a message rather than thrown, so resolve stops at
 * the first bad key it meets.
 */
#include "_core/hub/pass_decl.hpp"

#include <cmath>

#include "zorvane_base/json/path.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_cloth/cloth_pass.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core::cloth {

namespace json = zorvane_base::json;
using zorvane_base::cat;
namespace garment = tarvex_cloth_core::garment;

const json::RecordDesc& ClothDecl::json_desc() {
  static const auto d = json::record<ClothDecl>("ClothDecl", [](auto& r) {
    // Unknown keys are refused rather than ignored, so a misspelled keyword fails loudly instead
    // of silently taking its default.
    r.deny_unknown();
    r.field("name", &ClothDecl::name);
    r.field("kind", &ClothDecl::kind);
    r.field("size", &ClothDecl::size);
    // Spacing is the only sizing key with a default here; a sheet's `size` and a T-shirt's `body`
    // and `sleeve` stay optional and are checked in spec.
    r.field("spacing", &ClothDecl::spacing).defaulted(0.02);
    r.field("layers", &ClothDecl::layers);
    r.field("neck", &ClothDecl::neck);
    r.field("seams", &ClothDecl::seams);
    r.field("body", &ClothDecl::body);
    r.field("sleeve", &ClothDecl::sleeve);
    r.field("on", &ClothDecl::on);
    r.field("position", &ClothDecl::position);
    r.field("yaw", &ClothDecl::yaw).defaulted(0.0);
    r.field("thickness", &ClothDecl::thickness);
    r.field("band", &ClothDecl::band);
    r.field("friction", &ClothDecl::friction);
    r.field("density", &ClothDecl::density);
    r.field("workers", &ClothDecl::workers);
    r.field("max_iterations", &ClothDecl::max_iterations);
  });
  return d;
}

const json::RecordDesc& PadDecl::json_desc() {
  static const auto d = json::record<PadDecl>("PadDecl", [](auto& r) {
    r.deny_unknown();
    r.field("size", &PadDecl::size);
    // Without an offset the pad takes the offset type's default value.
    r.field("offset", &PadDecl::offset).defaulted();
  });
  return d;
}

const json::RecordDesc& GripperDecl::json_desc() {
  static const auto d = json::record<GripperDecl>("GripperDecl", [](auto& r) {
    r.deny_unknown();
    r.field("signal", &GripperDecl::signal);
    r.field("robot", &GripperDecl::robot);
    r.field("group", &GripperDecl::group);
    r.field("link", &GripperDecl::link);
    r.field("radius", &GripperDecl::radius).defaulted(0.04);
    r.field("compliance", &GripperDecl::compliance).defaulted(0.0);
    r.field("soften", &GripperDecl::soften).defaulted();
    r.field("pad", &GripperDecl::pad);
  });
  return d;
}

const json::RecordDesc& PassDecl::json_desc() {
  static const auto d = json::record<PassDecl>("PassDecl", [](auto& r) {
    r.deny_unknown();
    r.field("cloth", &PassDecl::cloth);
    // With no `grippers` key the pass has an empty gripper list and resolve adds none.
    r.field("grippers", &PassDecl::grippers).defaulted();
    r.field("step", &PassDecl::step).defaulted(0.1);
  });
  return d;
}

zorvane_base::Result<PassDecl, std::string> PassDecl::parse(std::string_view text) {
  auto decl = json::from_text<PassDecl>(text);
  // The Python layer writes the declaration from a call's keywords: a
  // refusal names the keyword (the cloth's keys lie under "cloth"), not a
  // place in a text the caller never wrote.
  if (!decl) return std::unexpected(cat("cloth: ", json::error_at_path(text, decl.error(), "cloth")));
  // The parsed value is moved out of the result, so the text is not parsed twice.
  return std::move(*decl);
}

namespace {

// The turn about z of a rotation whose z turn is applied last.
double yaw_of(const Eigen::Quaterniond& q) {
  // Worked case: a quarter turn about z has w = z ≈ 0.7071 and x = y = 0, giving atan2(1, 0) =
  // π/2.
  return std::atan2(2.0 * (q.w() * q.z() + q.x() * q.y()), 1.0 - 2.0 * (q.y() * q.y() + q.z() * q.z()));
}

// Name-to-enum tables that one_of matches `layers`, `neck` and `seams` against.
constexpr std::array<Word<garment::GarmentLayers>, 2> kLayers{
    {{"sewn", garment::GarmentLayers::Sewn}, {"single", garment::GarmentLayers::Single}}};
constexpr std::array<Word<garment::NeckShape>, 2> kNecks{
    {{"notch", garment::NeckShape::Notch}, {"round", garment::NeckShape::Round}}};
constexpr std::array<Word<garment::SeamJoin>, 2> kSeams{
    {{"shared", garment::SeamJoin::Shared}, {"stitched", garment::SeamJoin::Stitched}}};

}  // namespace

zorvane_base::Result<ClothSpecAt, std::string> PassDecl::spec(const zorvane_scene::Scene& scene) const {
  const ClothDecl& c = cloth;
  zorvane_cloth::ClothCellSpec s;
  // Keys left out take these fixed values; workers and max_iterations fall back to 4 and 128.
  s.thickness = c.thickness.value_or(0.000318);
  s.band = c.band.value_or(0.001);
  s.friction = c.friction.value_or(0.5);
  s.density = c.density.value_or(0.1503);
  s.workers = c.workers.value_or(4);
  s.max_iterations = c.max_iterations.value_or(128);
  // Directional stiffness is always zero here; no key sets it.
  s.directional_stiffness = {0.0, 0.0};
  if (c.kind == "sheet") {
    if (!c.size) return std::unexpected(std::string("a sheet needs `size=(width, length)`"));
    // `size` is read as (width, length), and both sheet dimensions share the declared spacing.
    s.kind = zorvane_cloth::Sheet{(*c.size)[0], (*c.size)[1], c.spacing};
  } else if (c.kind == "tshirt") {
    // A T-shirt refuses `size` outright instead of ignoring it, so a sheet's key cannot be
    // mistaken for a garment dimension.
    if (c.size) return std::unexpected(std::string("`size` is a sheet's; a T-shirt takes `body` and `sleeve`"));
    auto layers = one_of("layers", c.layers, kLayers);
    if (!layers) return std::unexpected(std::move(layers.error()));
    auto neck = one_of("neck", c.neck, kNecks);
    if (!neck) return std::unexpected(std::move(neck.error()));
    auto seams = one_of("seams", c.seams, kSeams);
    if (!seams) return std::unexpected(std::move(seams.error()));
    // The pattern is seeded with the cloth's contact depth: with the defaults, 0.000318 + 0.001 =
    // 0.001318.
    garment::TShirtPattern p = zorvane_cloth::tshirt_pattern(c.spacing, s.thickness + s.band);
    // `body` is (width, length), and the pattern's own body dimensions stay unless it is given.
    if (c.body) {
      p.body_width = (*c.body)[0];
      p.body_length = (*c.body)[1];
    }
    // `sleeve` runs the other way, as (length, width).
    if (c.sleeve) {
      p.sleeve_length = (*c.sleeve)[0];
      p.sleeve_width = (*c.sleeve)[1];
    }
    p.sleeve_stiffness = 1.0;
    p.seam_stiffness = 1.0;
    p.layers = *layers;
    p.seams = *seams;
    p.neck = *neck;
    s.kind = zorvane_cloth::GarmentKind{p};
  } else {
    return std::unexpected(cat("unknown cloth kind `", c.kind, "` (one of: tshirt, sheet)"));
  }
  // Exactly one placement is accepted; both or neither is refused.
  if (c.on && c.position) return std::unexpected(std::string("give the cloth `on` or `position`, not both"));
  if (!c.on && !c.position)
    return std::unexpected(std::string("a cloth needs `on=<frame>` or `position=(x, y, z)` to lie on"));
  if (c.position) {
    s.position = *c.position;
    // A plain position takes the declared yaw as it is.
    s.yaw = c.yaw;
  } else {
    const auto& frames = scene.frames;
    const auto it = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.name == *c.on; });
    if (it == frames.end()) return std::unexpected(cat("unknown frame `", *c.on, "`"));
    s.position = it->pose.xyz();
    // On a frame, the frame's own turn about z is added, so yaw=0 lines the cloth up with the
    // frame.
    s.yaw = c.yaw + yaw_of(it->pose.rotation);
  }
  // Cloth tracks keep positions in single precision: a cloth laid beyond
  // its range would be stored at infinity.
  for (const double v : s.position)
    if (!std::isfinite(static_cast<float>(v)))
      return std::unexpected(cat(c.position ? std::string("`position`") : cat("frame `", *c.on, "`"),
                                 ": coordinates must be finite in single precision"));
  // The cloth's z is returned separately and becomes the pass's ground height in resolve.
  const double surface = s.position[2];
  return ClothSpecAt{std::move(s), surface};
}

zorvane_base::Result<zorvane_cloth::pass::ClothPass, std::string> PassDecl::resolve(
    const zorvane_scene::Scene& scene) const {
  auto at = spec(scene);
  if (!at) return std::unexpected(std::move(at.error()));
  zorvane_cloth::pass::ClothPass pass;
  pass.name = cloth.name;
  pass.spec = std::move(at->first);
  pass.ground = at->second;
  pass.step = step;
  for (const GripperDecl& g : grippers) {
    std::size_t r = 0;
    if (!g.robot) {
      // Without `robot`, the gripper goes on robot 0, and only when the scene has exactly one
      // robot.
      if (scene.robots.size() != 1)
        return std::unexpected(cat("the scene has ", scene.robots.size(), " robots; say which one carries the gripper on `",
                                   g.signal, "` (robot=)"));
    } else {
      while (r < scene.robots.size() && scene.robots[r].name != *g.robot) ++r;
      if (r == scene.robots.size()) return std::unexpected(cat("unknown robot `", *g.robot, "`"));
    }
    const zorvane_scene::SceneRobot& robot = scene.robots[r];
    std::size_t link = 0;
    // Link choice goes by precedence: an explicit link, else the tip of the named group, else the
    // model's default TCP link.
    if (g.link) {
      const auto found = robot.model->link_index(*g.link);
      if (!found) return std::unexpected(cat("robot `", robot.name, "` has no link `", *g.link, "`"));
      link = found->value();
    } else if (g.group) {
      const auto group = robot.model->group_index(*g.group);
      if (!group) return std::unexpected(cat("robot `", robot.name, "` has no group `", *g.group, "`"));
      link = scene.group_tip(zorvane_scene::RobotIndex(r), group).value();
    } else {
      link = robot.model->default_tcp_link().value();
    }
    std::optional<zorvane_cloth::GripperPad> pad;
    // The pad's declared size is full extents and is halved to half extents, so 0.04 becomes 0.02.
    if (g.pad)
      pad = zorvane_cloth::GripperPad{{g.pad->size[0] * 0.5, g.pad->size[1] * 0.5, g.pad->size[2] * 0.5}, g.pad->offset};
    // The robot and link are stored as indices, which stay valid only against this scene's robot
    // and link order.
    pass.grippers.push_back({pad, g.radius, g.compliance, g.soften, g.signal, r, link});
  }
  return pass;
}

}  // namespace _core::cloth
