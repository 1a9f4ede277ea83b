/*
 * Describes the JSON shape of the weld-flash binding, its kind enum and the toolpath overlay
 * records, and converts flash bindings between the scene model and the record. flash_msg copies
 * the model across with its kind mapped. flash_from_msg first runs a number check on the cone,
 * labelled with the binding's name, and builds the model only when that check passes. The two
 * private kind maps mirror each other, and each throws an internal error for a value outside the
 * four declared kinds.
 */
#include "zorvane_scene/wire/effect_msg.hpp"

#include "zorvane_scene/wire/number_check.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& FlashMsg::json_desc() {
  // The function-local static builds the descriptor once, on the first call, and every later call
  // returns that same object.
  static const auto d = json::record<FlashMsg>("FlashMsg", [](auto& r) {
    r.doc(
        "A weld-flash binding: while `signal` is true, draw an arc flash at\n"
        "`robot`'s TCP.");
    r.field("name", &FlashMsg::name);
    r.field("signal", &FlashMsg::signal);
    r.field("robot", &FlashMsg::robot);
    r.field("kind", &FlashMsg::kind)
        .defaulted(FlashKindMsg::Flash)
        .doc("Rendering kind; absent in older payloads (= flash).");
    r.field("spin_link", &FlashMsg::spin_link)
        .write_null()
        .doc("Link spun visually while the signal is on (cut traces).");
    r.field("cone", &FlashMsg::cone).doc("Spray-cone size, `[length, radius]` in meters (spray effects only).");
  });
  return d;
}

const json::RecordDesc& PathMarkMsg::json_desc() {
  static const auto d = json::record<PathMarkMsg>("PathMarkMsg", [](auto& r) {
    r.field("position", &PathMarkMsg::position);
    r.field("kind", &PathMarkMsg::kind);
  });
  return d;
}

const json::RecordDesc& ToolpathOverlayMsg::json_desc() {
  static const auto d = json::record<ToolpathOverlayMsg>("ToolpathOverlayMsg", [](auto& r) {
    r.field("name", &ToolpathOverlayMsg::name);
    r.field("feed", &ToolpathOverlayMsg::feed);
    r.field("rapid", &ToolpathOverlayMsg::rapid);
    r.field("marks", &ToolpathOverlayMsg::marks).omit_if_default();
  });
  return d;
}

}  // namespace zorvane_scene::wire

// The kind is read and written as one of four lower-case words, and only `spin` carries its own
// description text.
const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::wire::FlashKindMsg>::desc() {
  using zorvane_scene::wire::FlashKindMsg;
  static const auto d = string_enum<FlashKindMsg>(
      "FlashKindMsg", {{"flash", FlashKindMsg::Flash},
                       {"trace", FlashKindMsg::Trace},
                       {"spray", FlashKindMsg::Spray},
                       {"spin", FlashKindMsg::Spin, "The bound link spun while the signal is on, nothing drawn."}});
  return d;
}

namespace zorvane_scene::wire {

namespace {

// Every named enumerator returns inside the switch, so the throw after it is reached only when `k`
// holds none of the four values.
FlashKindMsg kind_msg(seq::FlashKind k) {
  switch (k) {
    case seq::FlashKind::Flash: return FlashKindMsg::Flash;
    case seq::FlashKind::Trace: return FlashKindMsg::Trace;
    case seq::FlashKind::Spray: return FlashKindMsg::Spray;
    case seq::FlashKind::Spin: return FlashKindMsg::Spin;
  }
  throw zorvane_base::InternalError("weld flash of an undeclared kind");
}

seq::FlashKind kind_from_msg(FlashKindMsg k) {
  switch (k) {
    case FlashKindMsg::Flash: return seq::FlashKind::Flash;
    case FlashKindMsg::Trace: return seq::FlashKind::Trace;
    case FlashKindMsg::Spray: return seq::FlashKind::Spray;
    case FlashKindMsg::Spin: return seq::FlashKind::Spin;
  }
  throw zorvane_base::InternalError("flash record of an undeclared kind");
}

}  // namespace

FlashMsg flash_msg(const seq::WeldFlash& f) {
  // The cone starts empty and is filled only when the model has one, with the length first and the
  // radius second.
  FlashMsg m{f.name, f.signal, f.robot, kind_msg(f.kind), f.spin_link, std::nullopt};
  if (f.cone) m.cone = std::array<double, 2>{f.cone->length, f.cone->radius};
  return m;
}

zorvane_base::Result<seq::WeldFlash, WireError> flash_from_msg(const FlashMsg& m) {
  // The context label is built from the binding's name, so a refusal states which weld flash
  // carried the bad cone.
  detail::NumberCheck check(zorvane_base::cat("weld flash `", m.name, "`"));
  check.not_negative("cone", m.cone);
  // The check runs before any model is built, so a refused record yields only the error taken from
  // the check.
  if (check.failed()) return std::unexpected(check.take());
  seq::WeldFlash f{m.name, m.signal, m.robot, kind_from_msg(m.kind), m.spin_link, std::nullopt};
  // Element 0 becomes the length and element 1 the radius, the same order flash_msg writes them
  // in; for example, [0.3, 0.05] gives a cone 0.3 m long with a 0.05 m radius.
  if (m.cone) f.cone = seq::Cone{(*m.cone)[0], (*m.cone)[1]};
  return f;
}

}  // namespace zorvane_scene::wire
