/*
 * Gives the catalog's mounting and order records their JSON layouts, validates a mounting
 * declaration, and reads and writes the mounting/order/sources triple. Each record's layout is a
 * descriptor built once and shared by every read (through read_catalog_text) and every write
 * (through json::write). MountingSpec::validate makes one walk over the faces and then the
 * requirements, stopping at the first failed rule. Every check shares one Scratch of identifier
 * sets, which it empties for each face, clearance or requirement. The mount frames gathered from
 * the faces are the set that each requirement's `frame` is looked up in.
 */
#include "zorvane_model/mounting.hpp"

#include <cmath>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/catalog_json.hpp"
#include "zorvane_model/mounting/detail_checks.hpp"

namespace zorvane_model::mounting {

namespace json = zorvane_base::json;

// The descriptor is a function-local static: it is built on the first call and the same object is
// returned afterwards, so the lambda runs once per record type.
const json::RecordDesc& MountEvidence::json_desc() {
  static const auto d = json::record<MountEvidence>("MountEvidence", [](auto& r) {
    r.deny_unknown();
    r.field("source", &MountEvidence::source).doc("Index into the package's existing `sources` array.");
    r.field("section", &MountEvidence::section).doc("Drawing page, manual section, or other exact location in the source.");
  });
  return d;
}

const json::RecordDesc& CatalogSource::json_desc() {
  static const auto d = json::record<CatalogSource>("CatalogSource", [](auto& r) {
    r.deny_unknown();
    r.field("kind", &CatalogSource::kind);
    r.field("url", &CatalogSource::url);
    // Absent optional texts are written as the key with null instead of being left out, so every
    // key appears in the output.
    r.field("ref", &CatalogSource::ref).write_null();
    r.field("fetched_at", &CatalogSource::fetched_at).write_null();
  });
  return d;
}

zorvane_base::Result<std::optional<std::vector<CatalogSource>>, json::JsonError> CatalogSource::json(
    std::string_view text) {
  return read_catalog_text<std::optional<std::vector<CatalogSource>>>(text);
}

const json::RecordDesc& OrderInclude::json_desc() {
  static const auto d = json::record<OrderInclude>("OrderInclude", [](auto& r) {
    r.deny_unknown();
    r.field("name", &OrderInclude::name);
    r.field("catalog", &OrderInclude::catalog).write_null();
    r.field("part_number", &OrderInclude::part_number).write_null();
    // A missing `qty` reads as 1, the same as the struct's member default, so a read record and a
    // default-built one agree.
    r.field("qty", &OrderInclude::qty).defaulted(1u);
    r.field("note", &OrderInclude::note).write_null();
  });
  return d;
}

const json::RecordDesc& OrderRequirement::json_desc() {
  static const auto d = json::record<OrderRequirement>("OrderRequirement", [](auto& r) {
    r.deny_unknown();
    r.field("category", &OrderRequirement::category).write_null();
    r.field("catalog", &OrderRequirement::catalog).write_null();
    r.field("part_number", &OrderRequirement::part_number).write_null();
    r.field("qty", &OrderRequirement::qty).defaulted(1u);
    r.field("note", &OrderRequirement::note).write_null();
  });
  return d;
}

const json::RecordDesc& CatalogOrder::json_desc() {
  static const auto d = json::record<CatalogOrder>("CatalogOrder", [](auto& r) {
    r.deny_unknown();
    r.field("part_number", &CatalogOrder::part_number).write_null();
    // A missing `unit` reads as the text that each() returns, the same default the struct uses.
    r.field("unit", &CatalogOrder::unit).defaulted(each());
    r.field("includes", &CatalogOrder::includes).defaulted();
    // The C++ member carries a trailing underscore, but the JSON key stays `requires`.
    r.field("requires", &CatalogOrder::requires_).defaulted();
    r.field("note", &CatalogOrder::note).write_null();
  });
  return d;
}

zorvane_base::Result<std::optional<CatalogOrder>, json::JsonError> CatalogOrder::json(std::string_view text) {
  return read_catalog_text<std::optional<CatalogOrder>>(text);
}

namespace {
// Appends to `out` without clearing it, so a caller can put several records into one buffer; the
// three serialize methods below share this function.
template <class T>
void append_compact(std::string& out, const T& record) {
  json::Writer w(out, json::Writer::Style::Compact);
  json::write(w, record);
}
}  // namespace

void OrderInclude::serialize(std::string& out) const { append_compact(out, *this); }
void OrderRequirement::serialize(std::string& out) const { append_compact(out, *this); }
void CatalogOrder::serialize(std::string& out) const { append_compact(out, *this); }

// ---- mating faces, requirements and the declaration --------------------------

const json::RecordDesc& MountPose::json_desc() {
  static const auto d = json::record<MountPose>("MountPose", [](auto& r) {
    r.deny_unknown();
    r.field("position", &MountPose::position).doc("Flange-to-mount translation, metres. Not adapter thickness.");
    r.field("quaternion", &MountPose::quaternion).doc("Unit quaternion, XYZW, in the model's declared frame convention.");
  });
  return d;
}

const json::RecordDesc& MountInterface::json_desc() {
  static const auto d = json::record<MountInterface>("MountInterface", [](auto& r) {
    r.doc("A mating face and its drawing declarations. Missing data stays unknown.");
    r.deny_unknown();
    r.field("frame", &MountInterface::frame);
    r.field("role", &MountInterface::role);
    r.field("interface_id", &MountInterface::interface_id)
        .write_null()
        .doc("Shared identifier of the bare mating interface. None = not known.");
    r.field("allowed_poses", &MountInterface::allowed_poses)
        .write_null()
        .doc("Explicit permitted transforms at a mount. None = not documented.");
    r.field("evidence", &MountInterface::evidence).defaulted();
    r.field("note", &MountInterface::note).write_null();
    r.field("requirements_complete", &MountInterface::requirements_complete)
        .defaulted(false)
        .doc("The installation documentation enumerates all required separate parts.");
    r.field("geometry", &MountInterface::geometry);
    r.field("clearance", &MountInterface::clearance);
    // Fasteners read as empty when the key is missing and are left out on write when empty, so a
    // face without fasteners gives the same text after a read and a write.
    r.field("fasteners", &MountInterface::fasteners).defaulted().omit_if_default();
  });
  return d;
}

const json::RecordDesc& MountAlternative::json_desc() {
  static const auto d = json::record<MountAlternative>("MountAlternative", [](auto& r) {
    r.deny_unknown();
    r.field("catalog", &MountAlternative::catalog);
    r.field("evidence", &MountAlternative::evidence).defaulted();
  });
  return d;
}

const json::RecordDesc& InterfacePair::json_desc() {
  static const auto d = json::record<InterfacePair>("InterfacePair", [](auto& r) {
    r.deny_unknown();
    r.field("mount", &InterfacePair::mount);
    r.field("flange", &InterfacePair::flange);
  });
  return d;
}

const json::RecordDesc& MountRequirement::json_desc() {
  static const auto d = json::record<MountRequirement>("MountRequirement", [](auto& r) {
    r.deny_unknown();
    r.field("id", &MountRequirement::id);
    r.field("frame", &MountRequirement::frame)
        .doc("The mount whose actual upstream attachment path must contain the part.");
    r.field("order_requires", &MountRequirement::order_requires)
        .write_null()
        .doc("Index into existing `order.requires`. None = part not specified yet.");
    r.field("evidence", &MountRequirement::evidence).defaulted();
    r.field("note", &MountRequirement::note);
    r.field("interface_pair", &MountRequirement::interface_pair)
        .doc("An explicitly permitted alternative adapter, described by its two\n"
             "interfaces. Absent for product-specific/electronic couplings.");
    r.field("catalog_alternatives", &MountRequirement::catalog_alternatives)
        .defaulted()
        .omit_if_default()
        .doc("Individually sourced product alternatives, including OEM electronic\n"
             "couplings. These are exact catalog identities, not face equivalence.");
  });
  return d;
}

const json::RecordDesc& MountingSpec::json_desc() {
  static const auto d = json::record<MountingSpec>("MountingSpec", [](auto& r) {
    r.deny_unknown();
    r.field("interfaces", &MountingSpec::interfaces).defaulted();
    r.field("requirements", &MountingSpec::requirements).defaulted();
    r.field("note", &MountingSpec::note).write_null();
  });
  return d;
}

zorvane_base::Result<std::optional<MountingSpec>, json::JsonError> MountingSpec::json(std::string_view text) {
  return read_catalog_text<std::optional<MountingSpec>>(text);
}

// Every check below that needs a text goes through here, so each blank text gives the same
// BlankIdentifier error.
zorvane_base::Result<void, MountingSpecError> nonempty(std::string_view text) {
  if (zorvane_base::is_blank(text)) return zorvane_base::unexpected(mounting_error::BlankIdentifier{});
  return {};
}

// ---- validation ----------------------------------------------------------------

namespace {

using detail::CheckResult;
using detail::IdSet;
using detail::MountBox;
using detail::MountClearance;
using detail::MountFastener;
using detail::MountGeometry;
using detail::MountHole;
using detail::MountLocator;
using zorvane_base::is_blank;
using zorvane_base::unexpected;
namespace me = mounting_error;

// Returns from the enclosing check with the first failure of `expr`.
#define ZV_CHECK(expr)            \
  do {                            \
    if (auto r_ = (expr); !r_) {  \
      return r_;                  \
    }                             \
  } while (false)

// Each entry's index is tested first, then its section.
CheckResult valid_evidence(std::span<const MountEvidence> list, std::size_t sources) {
  // An empty list passes. With 3 sources, indices 0 to 2 pass and index 3 fails with Evidence, as
  // does any entry whose section is blank.
  for (const MountEvidence& e : list)
    if (e.source >= sources || is_blank(e.section)) return unexpected(me::Evidence{});
  return {};
}

// Blankness of a text that the rule demands only when it is given.
CheckResult optional_text(const std::optional<std::string>& text) {
  // An absent text passes; a present one must not be blank.
  if (text) return nonempty(*text);
  return {};
}

// An absent range passes; a present one must pass its own validate().
CheckResult optional_range(const std::optional<detail::DimensionRange>& range) {
  if (range) return range->validate();
  return {};
}

// The identifier and position check comes first and enters the hole's id into `features`. A later
// locator with the same id therefore collides with it.
CheckResult check_hole(const MountHole& h, IdSet& features) {
  ZV_CHECK(detail::feature(h.id, h.position_mm, h.position_tolerance_mm, features));
  ZV_CHECK(optional_range(h.diameter_mm));
  ZV_CHECK(optional_range(h.depth_mm));
  ZV_CHECK(optional_range(h.thread_start_mm));
  ZV_CHECK(optional_range(h.grip_mm));
  // A threaded hole may leave its thread unstated. A clearance hole with a thread or a thread
  // start is refused with ClearanceThread.
  switch (h.kind) {
    case detail::HoleKind::Threaded:
      if (h.thread) ZV_CHECK(h.thread->validate());
      break;
    case detail::HoleKind::Clearance:
      if (h.thread || h.thread_start_mm) return unexpected(me::ClearanceThread{});
      break;
  }
  // The rules for fasteners in this hole: each part is checked only if given, and a given length
  // range must also have a positive minimum.
  if (const auto& rules = h.fastener_rules) {
    if (rules->thread) ZV_CHECK(rules->thread->validate());
    ZV_CHECK(optional_text(rules->head_standard));
    ZV_CHECK(optional_text(rules->property_class));
    if (rules->length_mm) {
      ZV_CHECK(rules->length_mm->validate());
      ZV_CHECK(detail::positive(rules->length_mm->min));
    }
    ZV_CHECK(optional_range(rules->torque_nm));
    if (rules->min_engagement_mm) ZV_CHECK(detail::positive(*rules->min_engagement_mm));
  }
  return {};
}

// The sets of one validation, emptied (not freed) for each scope.
struct Scratch {
  // Shared by check_hole for holes and by check_geometry for locators.
  IdSet features;         // one face's holes and locators
  IdSet clearance_holes;  // one face's clearance holes
  // Filled by check_fasteners, so that no hole is claimed by two fasteners.
  IdSet fastener_holes;   // the holes its fasteners have named
  IdSet boxes;            // one clearance's solids and access boxes
  IdSet alternatives;     // one requirement's catalog alternatives
};

// normal_z must be exactly 1 or -1; any other value, such as 0, fails with NormalZ before the
// evidence is read.
CheckResult check_geometry(const MountGeometry& g, std::size_t sources, Scratch& scratch) {
  if (g.normal_z != 1 && g.normal_z != -1) return unexpected(me::NormalZ{});
  ZV_CHECK(valid_evidence(g.evidence, sources));
  // Holes and locators share one identifier set, holes first.
  IdSet& features = scratch.features;
  // Emptied for each face, so a hole id on one face does not collide with the same id on another
  // face.
  features.clear(g.holes.size() + g.locators.size());
  for (const MountHole& h : g.holes) ZV_CHECK(check_hole(h, features));
  for (const MountLocator& l : g.locators) {
    ZV_CHECK(detail::feature(l.id, l.position_mm, l.position_tolerance_mm, features));
    ZV_CHECK(optional_range(l.diameter_mm));
    ZV_CHECK(optional_range(l.depth_mm));
  }
  return {};
}

// A face with no fasteners passes at once, even when it has no geometry.
CheckResult check_fasteners(const MountInterface& face, std::size_t sources, Scratch& scratch) {
  if (face.fasteners.empty()) return {};
  // The face's clearance holes, for the look-up of every fastener hole.
  // The geometry's checks ran first, so its hole ids are unique and an id
  // found here names the one hole a search in list order would find.
  IdSet& clearance = scratch.clearance_holes;
  // Without geometry this set stays empty. Every fastener then fails with FastenerHoles once its
  // own fields have passed.
  clearance.clear(face.geometry ? face.geometry->holes.size() : 0);
  if (face.geometry)
    for (const MountHole& h : face.geometry->holes)
      if (h.kind == detail::HoleKind::Clearance) clearance.insert(h.id);
  IdSet& used = scratch.fastener_holes;
  used.clear(clearance.size());
  for (const MountFastener& f : face.fasteners) {
    ZV_CHECK(valid_evidence(f.evidence, sources));
    ZV_CHECK(f.thread.validate());
    ZV_CHECK(nonempty(f.head_standard));
    ZV_CHECK(nonempty(f.property_class));
    ZV_CHECK(f.length_mm.validate());
    ZV_CHECK(f.washer_mm.validate());
    ZV_CHECK(f.torque_nm.validate());
    ZV_CHECK(detail::positive(f.length_mm.min));
    // Each fastener must name at least one hole.
    if (f.holes.empty()) return unexpected(me::FastenerHole{});
    for (const std::string& id : f.holes)
      if (!used.insert(id) || !clearance.contains(id)) return unexpected(me::FastenerHoles{});
  }
  return {};
}

// A blank id fails with BlankIdentifier. A repeated id or a non-finite centre coordinate fails
// with BoxIds. Each of the three sizes must be positive.
CheckResult check_box(const MountBox& b, IdSet& boxes) {
  if (is_blank(b.id)) return unexpected(me::BlankIdentifier{});
  if (!boxes.insert(b.id) || !std::isfinite(b.center_mm[0]) || !std::isfinite(b.center_mm[1]) ||
      !std::isfinite(b.center_mm[2]))
    return unexpected(me::BoxIds{});
  for (const double size : b.size_mm) ZV_CHECK(detail::positive(size));
  return {};
}

// Emptied for each clearance, so box ids need only be unique within one clearance.
CheckResult check_clearance(const MountClearance& c, std::size_t sources, Scratch& scratch) {
  ZV_CHECK(valid_evidence(c.evidence, sources));
  // Solids and access boxes share one identifier set, solids first.
  IdSet& boxes = scratch.boxes;
  boxes.clear(c.solids.size() + c.access.size());
  for (const MountBox& b : c.solids) ZV_CHECK(check_box(b, boxes));
  for (const MountBox& b : c.access) ZV_CHECK(check_box(b, boxes));
  // Tested after every box has passed, so a bad box is reported before a clearance marked complete
  // that has no solids.
  if (c.complete && c.solids.empty()) return unexpected(me::CompleteClearance{});
  return {};
}

// Finite numbers and a unit quaternion, the squared norm summed in this
// order so every build rounds it alike: w = 1 + 4e-7 passes, 1 + 6e-7 not.
bool valid_pose(const MountPose& p) {
  // Non-finite positions must be caught here, since the norm test below reads only the quaternion.
  for (const double v : p.position)
    if (!std::isfinite(v)) return false;
  for (const double v : p.quaternion)
    if (!std::isfinite(v)) return false;
  const auto [x, y, z, w] = p.quaternion;
  const double norm2 = ((x * x + y * y) + z * z) + w * w;
  return std::abs(norm2 - 1.0) <= 1e-6;
}

// No poses given is accepted. An empty list, or poses on a flange face, fails with AllowedPoses;
// the first pose that fails valid_pose gives Pose.
CheckResult check_poses(const MountInterface& face) {
  if (!face.allowed_poses) return {};
  if (face.role != InterfaceRole::Mount || face.allowed_poses->empty()) return unexpected(me::AllowedPoses{});
  for (const MountPose& p : *face.allowed_poses)
    if (!valid_pose(p)) return unexpected(me::Pose{});
  return {};
}

CheckResult check_requirement(const MountRequirement& req, const IdSet& mount_frames, IdSet& ids,
                              std::size_t sources, const std::optional<CatalogOrder>& order, Scratch& scratch) {
  // Four failures share one error, Requirement: a blank id, an id already used by an earlier
  // requirement, a blank note, or a frame that no mount face has. A frame used only by a flange
  // face fails.
  if (is_blank(req.id) || !ids.insert(req.id) || is_blank(req.note) || !mount_frames.contains(req.frame))
    return unexpected(me::Requirement{});
  ZV_CHECK(valid_evidence(req.evidence, sources));
  IdSet& alternatives = scratch.alternatives;
  // Emptied for each requirement, so the same catalog may be an alternative under different
  // requirements but not twice under one.
  alternatives.clear(req.catalog_alternatives.size());
  for (const MountAlternative& a : req.catalog_alternatives) {
    ZV_CHECK(nonempty(a.catalog));
    if (!alternatives.insert(a.catalog)) return unexpected(me::Alternatives{});
    ZV_CHECK(valid_evidence(a.evidence, sources));
  }
  // The two interface ids are only checked for blankness here.
  if (req.interface_pair) {
    ZV_CHECK(nonempty(req.interface_pair->mount));
    ZV_CHECK(nonempty(req.interface_pair->flange));
  }
  if (req.order_requires) {
    // With no order, any index fails. With 2 entries in `requires`, index 2 fails with OrderIndex.
    if (!order || *req.order_requires >= order->requires_.size()) return unexpected(me::OrderIndex{});
    // The requirement may not point at an order line whose quantity is 0.
    if (order->requires_[*req.order_requires].qty == 0) return unexpected(me::RequiredQuantity{});
  }
  return {};
}

#undef ZV_CHECK

}  // namespace

// ZV_CHECK is not defined outside the anonymous namespace, so this function writes out each early
// return itself.
zorvane_base::Result<void, MountingSpecError> MountingSpec::validate(std::span<const CatalogSource> sources,
                                                                     const std::optional<CatalogOrder>& order) const {
  const std::size_t n_sources = sources.size();
  // A frame/role pair is unique when its frame is new among the faces of
  // that role; the mount frames also serve the requirements' look-up.
  IdSet mount_frames, flange_frames;
  // Mount and flange frames are kept in separate sets. One frame may be both a mount and a flange,
  // but two mount faces at frame `base` fail with FacePair.
  mount_frames.clear(interfaces.size());
  Scratch scratch;
  for (const MountInterface& face : interfaces) {
    IdSet& frames = face.role == InterfaceRole::Mount ? mount_frames : flange_frames;
    if (is_blank(face.frame) || !frames.insert(face.frame)) return unexpected(me::FacePair{});
    if (face.interface_id && is_blank(*face.interface_id)) return unexpected(me::InterfaceId{});
    if (auto r = valid_evidence(face.evidence, n_sources); !r) return r;
    if (face.geometry)
      if (auto r = check_geometry(*face.geometry, n_sources, scratch); !r) return r;
    // Called for every face, with or without geometry; check_fasteners reads the geometry itself.
    if (auto r = check_fasteners(face, n_sources, scratch); !r) return r;
    if (face.clearance)
      if (auto r = check_clearance(*face.clearance, n_sources, scratch); !r) return r;
    if (auto r = check_poses(face); !r) return r;
  }

  // Requirements with no faces at all are refused before any requirement is read.
  if (!requirements.empty() && interfaces.empty()) return unexpected(me::Requirement{});
  IdSet ids;
  ids.clear(requirements.size());
  for (const MountRequirement& req : requirements)
    if (auto r = check_requirement(req, mount_frames, ids, n_sources, order, scratch); !r) return r;
  return {};
}

// ---- the snapshot triple -------------------------------------------------------

zorvane_base::Result<MountingSnapshot, json::JsonError> read_mounting_snapshot(std::string_view text) {
  using K = json::JsonError::Kind;
  // Used in both the wrong-type and the short-tuple message.
  constexpr std::string_view kTuple = "a tuple of size 3";
  json::Reader r(text, kCatalogDepthLimit);
  MountingSnapshot out;
  // Each failure path hands back the error that the reader recorded when it failed.
  const auto failed = [&r] { return zorvane_base::unexpected(r.take_error()); };
  // The first character after white space must open an array; anything else is reported as the
  // wrong type.
  if (r.peek_ws() != '[') {
    r.invalid_type(kTuple);  // also "EOF while parsing a value" for nothing at all
    return failed();
  }
  if (!r.enter()) return failed();
  bool first = true;
  for (int i = 0; i < 3; ++i) {
    // A negative value is a read error, 0 means the array closed, and a positive value means
    // another element follows.
    const int h = r.seq_next(first);
    if (h < 0) return failed();
    if (h == 0) {
      // Example: "[null,null]" closes at i = 2 and gives "invalid length 2, expected a tuple of
      // size 3".
      r.fail(K::InvalidLength, "invalid length " + std::to_string(i) + ", expected " + std::string(kTuple));
      return failed();
    }
    // The position decides the field: element 0 is the mounting, 1 the order and 2 the sources.
    const bool ok = i == 0 ? json::read(r, out.mounting) : i == 1 ? json::read(r, out.order) : json::read(r, out.sources);
    if (!ok) return failed();
  }
  // A fourth element meets "trailing characters" ("trailing comma" when
  // only the comma stands before the bracket).
  if (!r.seq_end()) return failed();
  r.leave();
  // Only after the closing bracket is consumed does finish judge whatever follows the triple.
  if (!r.finish()) return failed();
  return out;
}

std::string write_mounting_snapshot(const std::optional<MountingSpec>& mounting,
                                    const std::optional<CatalogOrder>& order, std::span<const CatalogSource> sources) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  w.begin_array();
  json::write(w, mounting);
  json::write(w, order);
  // The sources are always written as an inner array, even when empty. With nothing to write, the
  // output is "[null,null,[]]".
  w.begin_array();
  for (const CatalogSource& s : sources) json::write(w, s);
  w.end_array();
  w.end_array();
  return out;
}

}  // namespace zorvane_model::mounting
