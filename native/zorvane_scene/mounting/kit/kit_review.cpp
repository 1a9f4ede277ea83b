/*
 * Checks a loaded purchase kit against its catalog declaration and against the hosts a
 * manufacturer documents it for, and writes two report items and one kit record.
 * composition_matches walks the loaded source's chain of composites against the declared
 * attachments. review then takes as host the parent of the first edge attaching the kit's root
 * from outside the kit's own part range. It looks up a support entry for that host's catalog id
 * and passes only when the composition matched and documented_configuration accepts the host edge.
 */
#include "zorvane_scene/mounting/kit/kit_review.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/mounting/review/graph.hpp"
#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_scene::mounting::kit {

namespace json = zorvane_base::json;
namespace model = zorvane_model;
using model::mounting::InterfaceRole;
using model::mounting::MountInterface;

// Checks whether a loaded link stands for a declared frame; an exact text match is enough.
bool frame_matches(std::string_view link, std::string_view declared) {
  if (link == declared) return true;
  const std::size_t slash = declared.rfind('/');
  // Worked example: declared "ee/tool0" gives namespace "ee" and leaf "tool0". The link
  // "ee/adapter/tool0" matches, because the leaf is equal and the link starts with "ee" followed
  // by '/'. "eex/tool0" fails because the character after the prefix is 'x'.
  const std::string_view ns = slash == std::string_view::npos ? std::string_view() : declared.substr(0, slash);
  const std::string_view leaf = slash == std::string_view::npos ? declared : declared.substr(slash + 1);
  const std::size_t link_slash = link.rfind('/');
  const std::string_view link_leaf = link_slash == std::string_view::npos ? link : link.substr(link_slash + 1);
  if (link_leaf != leaf) return false;
  // A declared text with no slash, or only a leading one, has an empty namespace, so any link with
  // the same leaf matches.
  if (ns.empty()) return true;
  return link.size() > ns.size() && link.substr(0, ns.size()) == ns && link[ns.size()] == '/';
}

namespace {

// Walks the declared attachments from the last to the first down the
// composites of the loaded source.
bool composition_matches(const model::RobotSource::Catalog& source, const model::kit::KitSpec& spec) {
  // The outermost composite stands for the last attachment, so walking the attachments in reverse
  // goes down one base per step.
  const model::RobotSource* current = &*source.inner;
  for (auto it = spec.attachments.rbegin(); it != spec.attachments.rend(); ++it) {
    const auto* c = std::get_if<model::RobotSource::Composite>(&current->kind);
    if (!c) return false;
    const auto* tool = std::get_if<model::RobotSource::Catalog>(&c->tool->kind);
    if (!tool || tool->id != it->package) return false;
    if (!frame_matches(c->flange, it->parent_frame) || !frame_matches(c->mount, it->mount_frame)) return false;
    // The prefix must be exactly the alias followed by "/"; a missing prefix fails.
    if (!c->prefix || *c->prefix != it->alias + "/") return false;
    if (c->role != model::CompositeRole::Tool) return false;
    // The tests are written as "not within 1e-8" so that a NaN component fails.
    for (int i = 0; i < 3; ++i)
      if (!(std::abs(c->offset.translation[i] - it->offset.xyz[i]) <= 1e-8)) return false;
    const std::array<double, 4> q = it->offset.quaternion();
    const auto loaded = c->offset.rotation.coeffs();  // x, y, z, w
    // q and -q are the same rotation, so either sign passes: a loaded (0,0,0,1) against a declared
    // (0,0,0,-1) passes as negated.
    bool same = true, negated = true;
    for (int i = 0; i < 4; ++i) {
      if (!(std::abs(loaded[i] - q[i]) <= 1e-8)) same = false;
      if (!(std::abs(loaded[i] + q[i]) <= 1e-8)) negated = false;
    }
    if (!same && !negated) return false;
    current = &*c->base;
  }
  // Once the attachments are used up, or at once when there are none, what remains must be the
  // declared base catalog.
  const auto* base = std::get_if<model::RobotSource::Catalog>(&current->kind);
  return base && base->id == spec.base;
}

// The configuration a manufacturer's claim covers: the host's declared
// flange, the kit's declared mount, put on as a tool, at a permitted pose
// (the faces coincide when the kit's face permits none).
bool documented_configuration(const KitRecord& kit, const GraphPart& host, const GraphPart& root, const Edge& edge) {
  if (!host.flange || *host.flange != edge.flange) return false;
  if (!kit.mount || *kit.mount != edge.mount) return false;
  if (edge.role != model::CompositeRole::Tool) return false;
  // The face is looked up on the kit's root part. When it restricts poses, its evidence must be
  // supported before any pose counts, and an empty pose list accepts nothing.
  const MountInterface* face = root.face(edge.mount, InterfaceRole::Mount);
  if (face && face->allowed_poses) {
    if (!root.supported(face->evidence)) return false;
    for (const auto& allowed : *face->allowed_poses)
      if (pose_matches(normalized_pose(allowed.position, allowed.quaternion), edge.offset)) return true;
    return false;
  }
  // With no pose list, only an offset equal to identity within pose_matches' tolerance is
  // documented.
  return pose_matches(edge.offset, zorvane_base::Pose::identity());
}

}  // namespace

void review(const KitRecord& kit, const Graph& graph, MountingReport& report) {
  // A record without a kit declaration adds no items and no kit record.
  if (!kit.source || !kit.source->meta.kit) return;
  const model::RobotSource::Catalog& source = *kit.source;
  const model::kit::KitSpec& spec = *source.meta.kit;

  const bool composed = composition_matches(source, spec);
  {
    json::Value values = json::Value::object();
    values.set("catalog", source.id);
    values.set("kit", json::to_value(spec));
    report.add(kit.name, "kit_composition", composed ? kPass : kFail,
               composed ? "Loaded components and transforms match the purchase kit"
                        : "Loaded assembly differs from the declared kit",
               composed ? "" : "Load the kit from the catalog as one product instead of reassembling its parts",
               std::move(values));
  }

  // The host: the part the kit's root is put on, from outside the kit.
  const Edge* host_edge = nullptr;
  const GraphPart* host = nullptr;
  // Only the first edge with the kit root as child is considered. A parent inside [parts_begin,
  // parts_end) is one of the kit's own parts and is not taken as a host.
  if (kit.root) {
    for (const Edge& e : graph.edges)
      if (e.child == kit.root) {
        host_edge = &e;
        break;
      }
    if (host_edge && host_edge->parent &&
        !(*host_edge->parent >= kit.parts_begin && *host_edge->parent < kit.parts_end))
      host = &graph.parts[*host_edge->parent];
  }
  std::optional<std::string> host_id;
  // A host counts for matching only when it is pinned to a catalog id.
  if (host && host->pinned()) host_id = host->catalog->id;
  const model::kit::KitSupport* support = nullptr;
  if (host_id)
    for (const auto& s : spec.manufacturer_support)
      if (s.host == *host_id) {
        support = &s;
        break;
      }

  // The status starts unknown and only the pass branch changes it, so this item is never a
  // failure, not even when the configuration differs.
  std::string_view status = kUnknown;
  std::string message;
  if (!host) {
    message = "The kit is not attached to a robot";
  } else if (!host_id) {
    message = "The kit's host is not a catalog product, so the manufacturer's installation claim cannot be matched to it";
  } else if (!support) {
    message = "No manufacturer document covers this kit on " + *host_id + "; absence is not incompatibility";
  } else if (composed && documented_configuration(kit, *host, graph.parts[*kit.root], *host_edge)) {
    status = kPass;
    message = "The manufacturer documents installation of this kit on " + *host_id;
  } else {
    message = "The manufacturer documents this kit on " + *host_id +
              ", but the assembly or its mounting frames differ from the documented configuration";
  }

  json::Value evidence = json::Value::array();
  json::Value claim;
  if (support) {
    for (const auto& e : support->evidence) {
      json::Value entry = json::Value::object();
      entry.set("section", e.section);
      // An evidence source index past the catalog's sources is recorded as null.
      entry.set("source",
                e.source < source.meta.sources.size() ? json::to_value(source.meta.sources[e.source]) : json::Value());
      evidence.push_back(std::move(entry));
    }
    claim = json::Value::object();
    claim.set("evidence", evidence);
    claim.set("note", support->note ? json::Value(*support->note) : json::Value());
    claim.set("scope", "mechanical_mounting");
  }
  {
    json::Value values = json::Value::object();
    values.set("claim", claim);
    values.set("host", host_id ? json::Value(*host_id) : json::Value());
    report.add(kit.name, "kit_host", status, message,
               status == kPass ? "" : "Mount the kit on a host the manufacturer documents it for, at the documented frames",
               std::move(values));
  }

  // The kit record repeats the kit_host outcome; scope and note are null when no support entry
  // matched.
  json::Value manufacturer = json::Value::object();
  manufacturer.set("evidence", std::move(evidence));
  manufacturer.set("message", message);
  manufacturer.set("note", support && support->note ? json::Value(*support->note) : json::Value());
  manufacturer.set("scope", support ? json::Value("mechanical_mounting") : json::Value());
  manufacturer.set("status", status);
  json::Value composition = json::Value::object();
  composition.set("status", composed ? kPass : kFail);
  json::Value record = json::Value::object();
  record.set("catalog", source.id);
  record.set("composition", std::move(composition));
  record.set("host", host_id ? json::Value(*host_id) : json::Value());
  record.set("manufacturer_support", std::move(manufacturer));
  record.set("name", source.meta.product ? json::Value(*source.meta.product) : json::Value());
  record.set("order", source.meta.order ? json::to_value(*source.meta.order) : json::Value());
  record.set("revision", source.revision);
  record.set("target", kit.name);
  // Sorting the keys makes the record's text independent of the order of the set calls above.
  json::sort_keys(record);
  report.kits.push_back(std::move(record));
}

}  // namespace zorvane_scene::mounting::kit
