/*
 * Gives the contact-exemption records and the named spray applicator their JSON form through the
 * json record machinery. Each json_desc builds its descriptor once, in a function-local static,
 * and returns that same reference on every later call. A descriptor names the record, binds each
 * JSON key to the member it fills, and attaches the docs shown for the record and its fields.
 */
#include "zorvane_scene/project/contact_msg.hpp"

#include "zorvane_scene/records/coat/coat_json.hpp"

namespace zorvane_scene::project {

namespace json = zorvane_base::json;

const json::RecordDesc& AllowedContactMsg::json_desc() {
  static const auto d = json::record<AllowedContactMsg>("AllowedContactMsg", [](auto& r) {
    r.doc("One scene allowed contact, by names: robot instance, link, obstacle.");
    r.field("robot", &AllowedContactMsg::robot);
    r.field("link", &AllowedContactMsg::link);
    r.field("obstacle", &AllowedContactMsg::obstacle);
  });
  return d;
}

const json::RecordDesc& ContactWindowMsg::json_desc() {
  static const auto d = json::record<ContactWindowMsg>("ContactWindowMsg", [](auto& r) {
    r.doc(
        "The scene contact window: the line the carried object's origin must\n"
        "lie within `radius` of (through `point`, along `axis`, metres) and the\n"
        "`angle` (radians) its +Z may lean from that axis.");
    // The window's geometry is taken as given; nothing in this descriptor checks that the axis has
    // length above zero or that radius and angle are positive.
    r.field("point", &ContactWindowMsg::point);
    r.field("axis", &ContactWindowMsg::axis);
    r.field("radius", &ContactWindowMsg::radius);
    r.field("angle", &ContactWindowMsg::angle);
  });
  return d;
}

const json::RecordDesc& AllowedObjectContactMsg::json_desc() {
  static const auto d = json::record<AllowedObjectContactMsg>("AllowedObjectContactMsg", [](auto& r) {
    r.doc("One scene allowed object contact, by names, with its window if any.");
    r.field("object", &AllowedObjectContactMsg::object);
    r.field("obstacle", &AllowedObjectContactMsg::obstacle);
    r.field("window", &AllowedObjectContactMsg::window);
  });
  return d;
}

const json::RecordDesc& ApplicatorMsg::json_desc() {
  static const auto d = json::record<ApplicatorMsg>("ApplicatorMsg", [](auto& r) {
    r.doc("One named spray applicator: its name, then the applicator's settings\nbeside it in the same object.");
    // Opting out of the array form means an applicator is read only from an object, where the name
    // and the five settings sit side by side as keys.
    r.no_array_form();
    r.field("name", &ApplicatorMsg::name);
    // The settings reuse the coat record's doc strings, so the named form describes standoff,
    // flow, transfer efficiency and range in the same words as the plain applicator.
    r.field("standoff", &ApplicatorMsg::standoff).doc(coat::kStandoffDoc);
    r.field("pattern", &ApplicatorMsg::pattern);
    r.field("flow", &ApplicatorMsg::flow).doc(coat::kFlowDoc);
    r.field("transfer_efficiency", &ApplicatorMsg::transfer_efficiency).doc(coat::kTransferEfficiencyDoc);
    r.field("max_range", &ApplicatorMsg::max_range).doc(coat::kMaxRangeDoc);
  });
  return d;
}

}  // namespace zorvane_scene::project
