/*
 * Builds the mounting report from an attachment graph, and provides entry points that first walk a
 * robot model into a graph. evaluate goes through the edges in order. For each edge it records an
 * assembly with the parts above it, runs the face-fit review, and checks each requirement the
 * attached product declares at the edge's mount frame. A required product is found on the path by
 * catalog pin, by an evidenced alternative or by an adapter with the declared interface pair. For
 * shared models, visit_robot keeps one leaf-link cache per live model in a process-wide list
 * guarded by a mutex.
 */
#include "zorvane_scene/mounting/review/evaluate.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/mounting/fit/face_fit.hpp"
#include "zorvane_scene/mounting/kit/kit_review.hpp"

namespace zorvane_scene::mounting {

namespace json = zorvane_base::json;
using zorvane_model::mounting::InterfaceRole;
using zorvane_model::mounting::MountInterface;
using zorvane_model::mounting::MountRequirement;
using zorvane_model::mounting::OrderRequirement;

namespace {

// The action text given to every requirement item that does not pass.
constexpr std::string_view kAttachAction =
    "Attach the required product — or the kit that includes it — between the robot flange and this tool";

// The first matching edge in edge order decides; later edges with the same child are not seen.
const Edge* first_edge_with_child(const Graph& graph, std::size_t part) {
  for (const Edge& e : graph.edges)
    if (e.child == part) return &e;
  return nullptr;
}

// The parts from the edge's parent up to its robot's root, nearest first,
// and whether every step of that path is known.
std::vector<std::size_t> upstream_path(const Graph& graph, const Edge& edge, bool& complete) {
  // The path is incomplete from the start when either end of the edge did not resolve to a part.
  complete = edge.parent && edge.child;
  std::vector<std::size_t> path;
  if (!edge.parent) return path;
  std::size_t p = *edge.parent;
  for (;;) {
    // Reaching a part already on the path means the chain loops. The walk stops there and marks
    // the path incomplete instead of running forever.
    if (std::find(path.begin(), path.end(), p) != path.end()) {
      complete = false;
      break;
    }
    path.push_back(p);
    if (!graph.parts[p].complete) complete = false;
    const Edge* above = first_edge_with_child(graph, p);
    // No edge above means p is a root, so the walk ends with completeness unchanged.
    if (!above) break;
    // An edge above whose flange resolved to no part leaves the path short of the root.
    if (!above->parent) {
      complete = false;
      break;
    }
    p = *above->parent;
  }
  return path;
}

void add_found(std::vector<std::size_t>& found, std::size_t part) {
  if (std::find(found.begin(), found.end(), part) == found.end()) found.push_back(part);
}

bool pinned_as(const GraphPart& part, const std::string& id) { return part.pinned() && part.catalog->id == id; }

// Whether `up` is an adapter with the pair's two interfaces: its mount face
// toward the edge above it and its flange face toward `down`, both
// identified and evidenced.
bool adapter_matches(const Graph& graph, std::size_t up, std::size_t down,
                     const zorvane_model::mounting::InterfacePair& pair) {
  // `down` is the part just below `up` on the path, so `below` must be an edge that links the two
  // directly.
  const Edge* above = first_edge_with_child(graph, up);
  const Edge* below = nullptr;
  for (const Edge& e : graph.edges)
    if (e.parent == up && e.child == down) {
      below = &e;
      break;
    }
  if (!above || !below) return false;
  const GraphPart& part = graph.parts[up];
  const MountInterface* mount = part.face(above->mount, InterfaceRole::Mount);
  const MountInterface* flange = part.face(below->flange, InterfaceRole::Flange);
  return mount && mount->interface_id == pair.mount && part.supported(mount->evidence) && flange &&
         flange->interface_id == pair.flange && part.supported(flange->evidence);
}

void evaluate_requirement(const Graph& graph, const Edge& edge, const std::vector<std::size_t>& path, bool complete,
                          const MountRequirement& req, MountingReport& report) {
  const GraphPart& child = graph.parts[*edge.child];
  const OrderRequirement* order = nullptr;
  // An order-requirement index past the order's list is treated as no order requirement.
  if (child.meta.order && req.order_requires && *req.order_requires < child.meta.order->requires_.size())
    order = &child.meta.order->requires_[*req.order_requires];
  // The label prefers the part number, then the catalog id, then the category, and falls back to
  // the requirement id.
  std::string label = req.id;
  if (order) {
    if (order->part_number) label = *order->part_number;
    else if (order->catalog) label = *order->catalog;
    else if (order->category) label = *order->category;
  }
  const std::size_t quantity = order ? order->qty : 1;

  std::vector<std::size_t> found, unconfirmed;
  // A pin to the order's own catalog counts as found without any evidence check.
  if (order && order->catalog)
    for (std::size_t p : path)
      if (pinned_as(graph.parts[p], *order->catalog)) add_found(found, p);
  if (!path.empty())
    for (const auto& alt : req.catalog_alternatives)
      for (std::size_t p : path) {
        // An alternative's pin counts as found only when the child supports that alternative's
        // evidence; otherwise the part is only unconfirmed.
        if (!pinned_as(graph.parts[p], alt.catalog)) continue;
        if (std::find(found.begin(), found.end(), p) != found.end()) continue;
        if (child.supported(alt.evidence)) found.push_back(p);
        else unconfirmed.push_back(p);
      }
  // At k = 0 the part below is the edge's child itself, and further up it is the previous path
  // entry.
  if (req.interface_pair)
    for (std::size_t k = 0; k < path.size(); ++k)
      if (adapter_matches(graph, path[k], k == 0 ? *edge.child : path[k - 1], *req.interface_pair))
        add_found(found, path[k]);
  // Parts confirmed by another route leave the unconfirmed list. Sorting and unique then drop
  // repeats left by one part matching several unevidenced alternatives.
  std::erase_if(unconfirmed,
                [&](std::size_t p) { return std::find(found.begin(), found.end(), p) != found.end(); });
  std::sort(unconfirmed.begin(), unconfirmed.end());
  unconfirmed.erase(std::unique(unconfirmed.begin(), unconfirmed.end()), unconfirmed.end());

  // Worked example with quantity 2: two found passes; one found plus one unconfirmed is unknown;
  // one found and none unconfirmed fails on a complete path and is unknown on an incomplete one. A
  // quantity of 0 passes with nothing found.
  const bool identified = (order && order->catalog) || !req.catalog_alternatives.empty() || req.interface_pair;
  std::string_view status = kUnknown;
  // Unless the requirement names something to look for and its own evidence is supported, the
  // status stays unknown whatever was found.
  if (identified && child.supported(req.evidence)) {
    if (found.size() >= quantity) status = kPass;
    else if (found.size() + unconfirmed.size() >= quantity) status = kUnknown;
    else if (!complete) status = kUnknown;
    else status = kFail;
  }
  std::string message;
  if (status == kPass) message = label + " is on the attachment path";
  else if (status == kFail)
    message = label + " is required between this tool and the robot flange but is not on the attachment path — " + req.note;
  else message = label + ": presence on the attachment path could not be established — " + req.note;

  json::Value alternatives = json::Value::array();
  for (const auto& alt : req.catalog_alternatives) {
    json::Value entry = json::Value::object();
    entry.set("catalog", alt.catalog);
    entry.set("sources", child.evidence(alt.evidence));
    alternatives.push_back(std::move(entry));
  }
  auto names = [&](const std::vector<std::size_t>& parts) {
    json::Value out = json::Value::array();
    for (std::size_t p : parts) out.push_back(graph.parts[p].name);
    return out;
  };
  json::Value upstream = json::Value::array();
  for (std::size_t p : path) {
    const GraphPart& part = graph.parts[p];
    json::Value entry = json::Value::object();
    entry.set("catalog", part.pinned() ? catalog_value(*part.catalog) : json::Value());
    entry.set("target", part.name);
    upstream.push_back(std::move(entry));
  }
  json::Value evidence = json::Value::object();
  evidence.set("alternative_sources", std::move(alternatives));
  evidence.set("found", names(found));
  evidence.set("order_requirement", order ? json::to_value(*order) : json::Value());
  evidence.set("path_complete", complete);
  evidence.set("requirement", json::to_value(req));
  evidence.set("sources", child.evidence(req.evidence));
  evidence.set("unconfirmed_alternatives", names(unconfirmed));
  evidence.set("upstream", std::move(upstream));
  // The item key is "required:" plus the requirement id, and the action is empty only on a pass.
  report.add(edge.target, "required:" + req.id, status, std::move(message),
             status == kPass ? std::string() : std::string(kAttachAction), std::move(evidence));
}

}  // namespace

MountingReport evaluate(const Graph& graph) {
  MountingReport report;
  for (const Edge& edge : graph.edges) {
    bool complete = false;
    const std::vector<std::size_t> path = upstream_path(graph, edge, complete);
    Assembly assembly;
    assembly.target = edge.target;
    // The base name is recorded only when the flange resolved to a part.
    if (edge.parent) assembly.base = graph.parts[*edge.parent].name;
    assembly.flange = edge.flange;
    assembly.mount = edge.mount;
    assembly.offset = edge.offset;
    for (std::size_t p : path) assembly.upstream_parts.push_back(graph.parts[p].name);
    report.assemblies.push_back(std::move(assembly));

    fit::review(edge, graph, report);

    // An edge whose mount resolved to no part gets its assembly entry and fit items but no
    // requirement items.
    if (!edge.child) continue;
    const GraphPart& child = graph.parts[*edge.child];
    if (!child.meta.mounting) continue;
    // Only requirements declared at this edge's mount frame apply to it.
    for (const MountRequirement& req : child.meta.mounting->requirements)
      if (req.frame == edge.mount) evaluate_requirement(graph, edge, path, complete, req, report);
  }
  for (const KitRecord& kit : graph.kits) kit::review(kit, graph, report);
  // Readiness is computed last, once every edge and kit item is in.
  report.compute_ready();
  return report;
}

MountingReport report_robot(const zorvane_model::RobotModel& model) {
  Graph graph;
  // The walk uses a fresh counter, so this robot's first tool is named "<name>/tool".
  unsigned tools = 0;
  graph.visit(model.source, model.name, tools);
  return evaluate(graph);
}

namespace {

// The leaf caches of the shared models reviewed so far, each dropped once
// its model is gone (checked at every lookup, so the list is bounded by the
// live models that were reviewed). A weak pointer names its model by its
// control block, which outlives the model while the pointer exists: a new
// model at a reused address is never taken for an old one.
struct LeafCaches {
  std::mutex lock;
  // Each entry pairs a weak handle to a reviewed model with that model's cache.
  std::vector<std::pair<std::weak_ptr<const zorvane_model::RobotModel>, std::shared_ptr<LeafLinkCache>>> entries;
};

LeafCaches& leaf_caches() {
  // A function-local static, initialised once, even when first reached from several threads.
  static LeafCaches caches;
  return caches;
}

}  // namespace

LinkMap visit_robot(Graph& graph, const std::shared_ptr<const zorvane_model::RobotModel>& model,
                    const std::string& name) {
  LeafCaches& caches = leaf_caches();
  // The walk reads and fills the model's cache under the lock.
  const std::lock_guard guard(caches.lock);
  // Expired entries are purged before the search, so a dead model's cache is never handed out.
  std::erase_if(caches.entries, [](const auto& e) { return e.first.expired(); });
  std::shared_ptr<LeafLinkCache> cache;
  for (const auto& [owner, c] : caches.entries)
    if (!owner.owner_before(model) && !model.owner_before(owner)) cache = c;
  if (!cache) {
    cache = std::make_shared<LeafLinkCache>();
    caches.entries.emplace_back(model, cache);
  }
  // The graph sees the cache only during this walk. It is cleared afterwards so a later direct
  // Graph::visit does not read or fill this model's cache.
  graph.leaf_cache = cache.get();
  unsigned tools = 0;
  LinkMap links = graph.visit(model->source, name, tools);
  graph.leaf_cache = nullptr;
  return links;
}

MountingReport report_robot(const std::shared_ptr<const zorvane_model::RobotModel>& model) {
  Graph graph;
  visit_robot(graph, model, model->name);
  return evaluate(graph);
}

}  // namespace zorvane_scene::mounting
