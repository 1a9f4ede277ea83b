/*
 * Gives the mount, gait and wheel-drive records their JSON form, and converts the gait and wheel
 * records to and from the scene's own GaitSpec and WheelDrive. Each json_desc builds a
 * function-local static descriptor once: GaitPatternMsg is a tagged union keyed by `kind`, and the
 * rest are plain records. Going out, gait_msg and wheel_drive_msg copy field for field, turning
 * enums into text or record enums. Coming back, gait_from_msg checks each leg's contact text and
 * may fail, while wheel_drive_from_msg cannot. The unnamed helpers map enum values one to one and
 * throw InternalError only for a value outside the declared enumerators.
 */
#include "zorvane_scene/project/mount_msg.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::project {

namespace json = zorvane_base::json;
using detail::Overloaded;
using zorvane_base::cat;

const json::RecordDesc& GaitLegMsg::json_desc() {
  static const auto d = json::record<GaitLegMsg>("GaitLegMsg", [](auto& r) {
    r.field("name", &GaitLegMsg::name);
    r.field("foot", &GaitLegMsg::foot);
    // Contact stays free text in the record and is judged only in gait_from_msg, so a bad value
    // reads without error here and fails on conversion.
    r.field("contact", &GaitLegMsg::contact).doc("`point`, `sole` or `sole_yaw_free`.");
  });
  return d;
}

const json::UnionDesc& GaitPatternMsg::json_desc() {
  // The `kind` key picks the alternative: "walk", "trot" and "biped" carry no other keys, while
  // "custom" also carries duty and phases.
  static const auto d = json::tagged_union<GaitPatternMsg>("GaitPatternMsg", "kind", [](auto& u) {
    u.template variant<Walk>("walk", "Walk");
    u.template variant<Trot>("trot", "Trot");
    u.template variant<Biped>("biped", "Biped");
    u.template variant<Custom>("custom", "Custom", [](auto& r) {
      r.field("duty", &Custom::duty);
      r.field("phases", &Custom::phases);
    });
  });
  return d;
}

const json::RecordDesc& GaitMsg::json_desc() {
  static const auto d = json::record<GaitMsg>("GaitMsg", [](auto& r) {
    r.doc("[`zorvane_scene::seq::GaitSpec`] as a project carries it.");
    r.field("body_link", &GaitMsg::body_link);
    r.field("legs", &GaitMsg::legs);
    r.field("pattern", &GaitMsg::pattern);
    r.field("period", &GaitMsg::period);
    r.field("lift", &GaitMsg::lift);
    r.field("stance", &GaitMsg::stance).doc("The standing configuration, `(joint, value)`.");
    r.field("max_stride", &GaitMsg::max_stride);
    r.field("foot_radius", &GaitMsg::foot_radius).defaulted();
    // arm_swing is left out of the written object when it equals its default, the empty list.
    r.field("arm_swing", &GaitMsg::arm_swing)
        .omit_if_default()
        .doc("`(joint, amplitude)` swung in step with the first leg.");
    r.field("bob", &GaitMsg::bob).defaulted();
    r.field("lateral", &GaitMsg::lateral).defaulted();
    r.field("max_step", &GaitMsg::max_step)
        .doc("Tallest step the machine may take, metres (see `GaitSpec::max_step`).");
    r.field("speed", &GaitMsg::speed)
        .doc(
            "The pace the machine walks the walked legs of a route at, m/s, and\n"
            "the pivot rate (see `GaitSpec::speed`). Absent in older files.");
    r.field("turn_speed", &GaitMsg::turn_speed);
    r.field("foothold", &GaitMsg::foothold).doc("The tread margin a foothold needs (see `GaitSpec::foothold`).");
  });
  return d;
}

const json::RecordDesc& MountWheelMsg::json_desc() {
  static const auto d = json::record<MountWheelMsg>("MountWheelMsg", [](auto& r) {
    r.field("joint", &MountWheelMsg::joint);
    r.field("radius", &MountWheelMsg::radius).doc("Rolling radius, metres.");
    // lateral_ratio is left out of the written object when it is 0, its default.
    r.field("lateral_ratio", &MountWheelMsg::lateral_ratio).omit_if_default();
    r.field("steer", &MountWheelMsg::steer);
  });
  return d;
}

const json::RecordDesc& WheelDriveMsg::json_desc() {
  static const auto d = json::record<WheelDriveMsg>("WheelDriveMsg", [](auto& r) {
    r.doc("[`zorvane_scene::seq::WheelDrive`] as a project carries it.");
    r.field("wheels", &WheelDriveMsg::wheels)
        .omit_if_default()
        .doc("May be empty: a machine whose wheels are part of its chassis mesh.");
    r.field("base_frame", &WheelDriveMsg::base_frame);
    r.field("mode", &WheelDriveMsg::mode)
        .defaulted(LocomotionModeMsg::Auto)
        .omit_if_default()
        .doc(
            "How a mount with legs as well takes its route (a wheel-legged\n"
            "machine). Absent in older files, and left out when it is `auto`,\n"
            "the default.");
    r.field("max_step", &WheelDriveMsg::max_step)
        .omit_if_default()
        .doc("The tallest break in the floor the wheels roll over, metres.");
  });
  return d;
}

const json::RecordDesc& RobotMountMsg::json_desc() {
  static const auto d = json::record<RobotMountMsg>("RobotMountMsg", [](auto& r) {
    r.doc(
        "A robot riding a vehicle (`Scene::mount_robot`): the device, where the\n"
        "base sits in its frame, and — for a machine whose legs are the robot —\n"
        "the gait that walks it.");
    r.field("device", &RobotMountMsg::device);
    r.field("offset", &RobotMountMsg::offset);
    r.field("reference", &RobotMountMsg::reference);
    r.field("gait", &RobotMountMsg::gait);
    // spin is left out of the written object when the list is empty.
    r.field("spin", &RobotMountMsg::spin)
        .omit_if_default()
        .doc(
            "Presentation: `(joint, rad/s)` spun while the vehicle flies or\n"
            "moves (a multirotor's propellers). Absent in older files.");
    r.field("drive", &RobotMountMsg::drive)
        .doc(
            "The wheels, for a machine that rolls its vehicle. Absent in older\n"
            "files and on every other mount.");
  });
  return d;
}

namespace {

// Writes exactly the three texts that gait_from_msg accepts, so a leg's contact survives a round
// trip.
std::string contact_text(seq::LegContact c) {
  switch (c) {
    case seq::LegContact::Point: return "point";
    case seq::LegContact::Sole: return "sole";
    case seq::LegContact::SoleYawFree: return "sole_yaw_free";
  }
  // Reached only when the enum holds a value outside its three enumerators, since every declared
  // one returns above.
  throw zorvane_base::InternalError("leg contact of an undeclared kind");
}

// mode_msg and mode_from_msg pair each mode with the one of the same name, so a mode crosses in
// either direction unchanged.
LocomotionModeMsg mode_msg(seq::LocomotionMode m) {
  switch (m) {
    case seq::LocomotionMode::Auto: return LocomotionModeMsg::Auto;
    case seq::LocomotionMode::Roll: return LocomotionModeMsg::Roll;
    case seq::LocomotionMode::Walk: return LocomotionModeMsg::Walk;
  }
  throw zorvane_base::InternalError("locomotion mode of an undeclared kind");
}

seq::LocomotionMode mode_from_msg(LocomotionModeMsg m) {
  switch (m) {
    case LocomotionModeMsg::Auto: return seq::LocomotionMode::Auto;
    case LocomotionModeMsg::Roll: return seq::LocomotionMode::Roll;
    case LocomotionModeMsg::Walk: return seq::LocomotionMode::Walk;
  }
  throw zorvane_base::InternalError("locomotion mode of an undeclared kind");
}

}  // namespace

GaitMsg gait_msg(const seq::GaitSpec& gait) {
  GaitMsg m;
  m.body_link = gait.body_link;
  // Legs keep their order, which a custom pattern relies on: phase i belongs to leg i.
  for (const seq::LegSpec& leg : gait.legs) m.legs.push_back(GaitLegMsg{leg.name, leg.foot, contact_text(leg.contact)});
  // The pattern maps kind for kind; only Custom carries data, and its duty and phases are copied
  // across.
  m.pattern = std::visit(Overloaded{
                             [](const seq::GaitPattern::Walk&) -> GaitPatternMsg { return GaitPatternMsg::Walk{}; },
                             [](const seq::GaitPattern::Trot&) -> GaitPatternMsg { return GaitPatternMsg::Trot{}; },
                             [](const seq::GaitPattern::Biped&) -> GaitPatternMsg { return GaitPatternMsg::Biped{}; },
                             [](const seq::GaitPattern::Custom& c) -> GaitPatternMsg {
                               return GaitPatternMsg::Custom{c.duty, c.phases};
                             },
                         },
                         gait.pattern.value);
  m.period = gait.period;
  m.lift = gait.lift;
  // stance and arm_swing are copied whole with their pairs in order, and each optional field keeps
  // its absence or value.
  m.stance = gait.stance;
  m.max_stride = gait.max_stride;
  m.foot_radius = gait.foot_radius;
  m.arm_swing = gait.arm_swing;
  m.bob = gait.bob;
  m.lateral = gait.lateral;
  m.max_step = gait.max_step;
  m.speed = gait.speed;
  m.turn_speed = gait.turn_speed;
  m.foothold = gait.foothold;
  return m;
}

zorvane_base::Result<seq::GaitSpec, std::string> gait_from_msg(const GaitMsg& msg) {
  seq::GaitSpec g;
  for (const GaitLegMsg& leg : msg.legs) {
    seq::LegContact contact;
    // Matching is exact and case-sensitive, so "Sole" or "sole " fails, e.g. leg "fl" with contact
    // "Sole" yields the error ending "got `Sole`".
    if (leg.contact == "sole") {
      contact = seq::LegContact::Sole;
    } else if (leg.contact == "point") {
      contact = seq::LegContact::Point;
    } else if (leg.contact == "sole_yaw_free") {
      contact = seq::LegContact::SoleYawFree;
    } else {
      // The first bad leg ends the conversion; legs already gathered are dropped along with g.
      return std::unexpected(
          cat("leg `", leg.name, "`: contact must be point, sole or sole_yaw_free, got `", leg.contact, "`"));
    }
    g.legs.push_back(seq::LegSpec{leg.name, leg.foot, contact});
  }
  g.pattern.value = std::visit(
      Overloaded{
          [](const GaitPatternMsg::Walk&) -> seq::GaitPattern::Variant { return seq::GaitPattern::Walk{}; },
          [](const GaitPatternMsg::Trot&) -> seq::GaitPattern::Variant { return seq::GaitPattern::Trot{}; },
          [](const GaitPatternMsg::Biped&) -> seq::GaitPattern::Variant { return seq::GaitPattern::Biped{}; },
          [](const GaitPatternMsg::Custom& c) -> seq::GaitPattern::Variant {
            return seq::GaitPattern::Custom{c.phases, c.duty};
          },
      },
      static_cast<const GaitPatternMsg::variant&>(msg.pattern));
  g.stance = msg.stance;
  g.arm_swing = msg.arm_swing;
  g.period = msg.period;
  g.lift = msg.lift;
  g.max_stride = msg.max_stride;
  g.foot_radius = msg.foot_radius;
  g.bob = msg.bob;
  g.lateral = msg.lateral;
  g.body_link = msg.body_link;
  g.max_step = msg.max_step;
  g.speed = msg.speed;
  g.turn_speed = msg.turn_speed;
  g.foothold = msg.foothold;
  return g;
}

// Never fails: every wheel and the mode map directly, and an absent max_step becomes 0.
WheelDriveMsg wheel_drive_msg(const seq::WheelDrive& drive) {
  WheelDriveMsg m;
  for (const seq::MountWheel& w : drive.wheels) m.wheels.push_back(MountWheelMsg{w.joint, w.radius, w.lateral_ratio, w.steer});
  m.base_frame = drive.base_frame;
  m.mode = mode_msg(drive.mode);
  // An absent max_step is written as 0, which the record then leaves out of the written object.
  m.max_step = drive.max_step.value_or(0.0);
  return m;
}

// Never fails either: wheels are copied in order and the mode maps back one to one.
seq::WheelDrive wheel_drive_from_msg(const WheelDriveMsg& msg) {
  seq::WheelDrive d;
  for (const MountWheelMsg& w : msg.wheels) d.wheels.push_back(seq::MountWheel{w.joint, w.steer, w.radius, w.lateral_ratio});
  d.base_frame = msg.base_frame;
  d.mode = mode_from_msg(msg.mode);
  // The drive reads an absent step as 0 m, and the record leaves 0 out:
  // zero comes back absent, as it was declared.
  if (msg.max_step != 0) d.max_step = msg.max_step;
  return d;
}

}  // namespace zorvane_scene::project

// The enum's JSON form is its lowercase name, "auto", "roll" or "walk", one for each of the three
// values.
const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::project::LocomotionModeMsg>::desc() {
  using zorvane_scene::project::LocomotionModeMsg;
  static const auto d = string_enum<LocomotionModeMsg>(
      "LocomotionModeMsg",
      {{"auto", LocomotionModeMsg::Auto}, {"roll", LocomotionModeMsg::Roll}, {"walk", LocomotionModeMsg::Walk}},
      "[`zorvane_scene::seq::LocomotionMode`] as a project carries it.");
  return d;
}
