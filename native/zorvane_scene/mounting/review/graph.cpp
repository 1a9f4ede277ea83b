/*
 * Builds the attachment graph from a robot source tree and provides the per-part lookups the
 * reviews use. Graph::visit recurses through the source. A kit catalog is walked under
 * "/components" and recorded as a range of parts. A composite becomes an edge between the parts
 * owning its flange and mount links. Any other source becomes one part. Each call returns a
 * LinkMap from link name to owning part index and local link name, which composites use to resolve
 * their frames.
 */
#include "zorvane_scene/mounting/review/graph.hpp"

#include <cmath>
#include <variant>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/overload.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_scene::mounting {

namespace json = zorvane_base::json;
namespace model = zorvane_model;
using model::mounting::CatalogSource;
using model::mounting::InterfaceRole;
using model::mounting::MountEvidence;
using model::mounting::MountInterface;

const MountInterface* GraphPart::face(std::string_view frame, InterfaceRole role) const {
  // The model's own face when there is one (the same declaration), so its
  // kept texts apply.
  const model::CatalogMeta& m = origin ? *origin : meta;
  if (!m.mounting) return nullptr;
  for (const MountInterface& f : m.mounting->interfaces)
    if (f.frame == frame && f.role == role) return &f;
  return nullptr;
}

// Any single entry is enough when its source index is in range, its section is not blank and its
// source is supported. An empty span is never supported.
bool GraphPart::supported(std::span<const MountEvidence> evidence) const {
  for (const MountEvidence& e : evidence)
    if (e.source < meta.sources.size() && !zorvane_base::is_blank(e.section) &&
        supported_source(meta.sources[e.source]))
      return true;
  return false;
}

json::Value GraphPart::evidence(std::span<const MountEvidence> evidence) const {
  json::Value out = json::Value::array();
  for (const MountEvidence& e : evidence) {
    json::Value entry = json::Value::object();
    entry.set("section", e.section);
    // An out-of-range index gives a null source, while the raw index is still recorded.
    entry.set("source", e.source < meta.sources.size() ? json::to_value(meta.sources[e.source]) : json::Value());
    entry.set("source_index", e.source);
    out.push_back(std::move(entry));
  }
  return out;
}

bool pose_matches(const zorvane_base::Pose& a, const zorvane_base::Pose& b) {
  constexpr double tol = 1e-8;
  // Written as "not above": a NaN difference fails every comparison.
  for (int i = 0; i < 3; ++i)
    if (!(std::abs(a.translation[i] - b.translation[i]) <= tol)) return false;
  const auto qa = a.rotation.coeffs();  // x, y, z, w
  const auto qb = b.rotation.coeffs();
  bool same = true;
  bool negated = true;
  for (int i = 0; i < 4; ++i) {
    if (!(std::abs(qa[i] - qb[i]) <= tol)) same = false;
    if (!(std::abs(qa[i] + qb[i]) <= tol)) negated = false;
  }
  return same || negated;
}

json::Value catalog_value(const part::CatalogRef& ref) {
  json::Value out = json::Value::object();
  out.set("id", ref.id);
  // The revision key is left out, not set to null, when there is no revision.
  if (ref.revision) out.set("revision", *ref.revision);
  return out;
}

namespace {

std::vector<std::string> read_urdf_links(const model::RobotSource::Urdf& u) {
  std::vector<std::string> out;
  auto parsed = model::RobotModel::from_urdf_str(u.xml);
  if (!parsed) return out;  // a text that does not read has no links
  out.reserve(parsed->links.size());
  for (const auto& link : parsed->links) out.push_back(link.name);
  return out;
}

// USD leaves and composites contribute no links here.
void collect_leaf_links(const model::RobotSource& source, LeafLinkCache* cache, std::vector<std::string>& out) {
  std::visit(zorvane_base::Overload{
                 [&](const model::RobotSource::Urdf& u) {
                   if (cache) {
                     const auto& links = cache->urdf_links(u);
                     out.insert(out.end(), links.begin(), links.end());
                   } else {
                     auto links = read_urdf_links(u);
                     out.insert(out.end(), links.begin(), links.end());
                   }
                 },
                 [](const model::RobotSource::Usd&) {},
                 [](const model::RobotSource::Composite&) {},
                 [&](const model::RobotSource::Catalog& c) {
                   // A catalog contributes its inner links plus every frame it declares, so
                   // declared frames resolve even when the inner source lacks them. Repeated names
                   // are left for the caller to resolve.
                   collect_leaf_links(*c.inner, cache, out);
                   if (c.tcp) out.push_back(*c.tcp);
                   if (c.flange) out.push_back(*c.flange);
                   if (c.mount) out.push_back(*c.mount);
                   for (const model::CatalogArm& arm : c.arms) {
                     if (arm.flange) out.push_back(*arm.flange);
                     out.push_back(arm.tip);
                   }
                   if (c.meta.mounting)
                     for (const MountInterface& f : c.meta.mounting->interfaces) out.push_back(f.frame);
                 },
             },
             source.kind);
}

// Example: prefix "left_" names the arm "left"; with neither group nor prefix the arm is "arm".
std::string arm_name(const model::RobotSource::Composite& c) {
  if (c.group) return *c.group;
  if (c.prefix) {
    std::string p = *c.prefix;
    while (!p.empty() && p.back() == '_') p.pop_back();
    return p;
  }
  return "arm";
}

}  // namespace

const std::vector<std::string>& LeafLinkCache::urdf_links(const model::RobotSource::Urdf& leaf) {
  // Entries are keyed by the leaf's address and searched linearly, so each leaf is parsed at most
  // once per cache.
  for (const auto& [at, links] : m_leaves)
    if (at == &leaf) return links;
  m_leaves.emplace_back(&leaf, read_urdf_links(leaf));
  return m_leaves.back().second;
}

std::vector<std::string> leaf_links(const model::RobotSource& source, LeafLinkCache* cache) {
  std::vector<std::string> out;
  collect_leaf_links(source, cache, out);
  return out;
}

LinkMap Graph::visit(const model::RobotSource& source, const std::string& name, unsigned& tool_counter) {
  // A kit adds no part of its own. Its components are walked under "<name>/components" with their
  // own tool numbering, and the range of parts they add is recorded.
  if (const auto* c = std::get_if<model::RobotSource::Catalog>(&source.kind); c && c->meta.kit) {
    const std::size_t begin = parts.size();
    unsigned inner_counter = 0;
    LinkMap inner = visit(*c->inner, name + "/components", inner_counter);
    KitRecord kit;
    kit.name = name;
    if (c->mount)
      if (auto hit = inner.find(*c->mount); hit != inner.end()) {
        // The kit's root is the component part that owns the kit's declared mount link.
        kit.root = hit->second.first;
        kit.mount = hit->second.second;
      }
    kit.source = c;
    kit.parts_begin = begin;
    kit.parts_end = parts.size();
    kits.push_back(std::move(kit));
    // Returning the inner map lets an edge above the kit resolve its mount link to the root
    // component.
    return inner;
  }
  if (const auto* c = std::get_if<model::RobotSource::Composite>(&source.kind)) {
    // The base is walked first with the shared counter, so tools inside it take the lower numbers.
    // For composite(composite(robot, A), B), A becomes "<name>/tool" and B becomes "<name>/tool2".
    LinkMap base = visit(*c->base, name, tool_counter);
    std::string child_name;
    if (c->role == model::CompositeRole::Arm) {
      child_name = name + "/" + arm_name(*c);
    } else {
      ++tool_counter;
      child_name = tool_counter == 1 ? name + "/tool" : name + "/tool" + std::to_string(tool_counter);
    }
    LinkMap tool = visit(*c->tool, child_name, tool_counter);
    const auto flange_hit = base.find(c->flange);
    const auto mount_hit = tool.find(c->mount);
    Edge edge;
    // An unresolved flange leaves the parent empty and keeps the raw frame text.
    if (flange_hit != base.end()) {
      edge.parent = flange_hit->second.first;
      edge.flange = flange_hit->second.second;
    } else {
      edge.flange = c->flange;
    }
    // An unresolved mount leaves the child empty, and the edge is reported under the name the tool
    // was walked with.
    if (mount_hit != tool.end()) {
      edge.child = mount_hit->second.first;
      edge.target = parts[*edge.child].name;
      edge.mount = mount_hit->second.second;
    } else {
      edge.target = child_name;
      edge.mount = c->mount;
    }
    edge.offset = c->offset;
    edge.role = c->role;
    edges.push_back(std::move(edge));
    const std::string prefix = c->prefix.value_or("");
    // Tool links enter the base map under the composite's prefix, and insert_or_assign lets a tool
    // link replace a base link with the same prefixed name.
    for (auto& [key, value] : tool) base.insert_or_assign(prefix + key, std::move(value));
    return base;
  }
  GraphPart part;
  part.name = name;
  if (const auto* c = std::get_if<model::RobotSource::Catalog>(&source.kind)) {
    part.meta = c->meta;
    part.catalog = part::CatalogRef{c->id, c->revision};
    part.flange = c->flange;
    if (leaf_cache) {
      // With a cache the part points at the model's own meta and at the cache's record texts, so
      // kept texts are reused for this part.
      part.origin = &c->meta;
      part.texts = &leaf_cache->texts;
    }
  }
  const std::size_t index = parts.size();
  parts.push_back(std::move(part));
  LinkMap out;
  // Each link maps to this part under its own name; try_emplace keeps the first entry for a name
  // that is listed twice.
  for (const std::string& link : leaf_links(source, leaf_cache)) out.try_emplace(link, index, link);
  return out;
}

}  // namespace zorvane_scene::mounting
