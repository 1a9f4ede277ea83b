/*
 * Resolves planning groups for a RobotModel, either from declared GroupSpec records checked
 * against the model's links and joints, or by reading arms off the kinematic tree when nothing is
 * declared. groups() builds that list on first use through a per-model cache guarded by
 * double-checked locking, and the lookups by name and by link read that cached list. define_group
 * returns a new model with the spec added or replaced in place, and the whole spec list is
 * revalidated before that model is returned. The tree helpers here walk upward through parent
 * joints, so their cost grows with the link's depth.
 */
#include "zorvane_model/groups.hpp"

#include <algorithm>
#include <mutex>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_model {

using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

// Returns none for the root link, which has no parent joint.
std::optional<LinkIndex> parent_link(const RobotModel& m, LinkIndex link) {
  const auto& pj = m.links[link.value()].parent_joint;
  if (!pj) return std::nullopt;
  return m.joints[pj->value()].parent;
}

// True when `l` lies in the subtree of `a`: `a` is `l` itself or is reached
// from `l` by walking parent joints upwards.
bool in_subtree(const RobotModel& m, LinkIndex l, LinkIndex a) {
  // A walk up from `l` can only pass through `l`'s ancestors, so the loop ends at the root after
  // at most depth-plus-one steps.
  std::optional<LinkIndex> cur = l;
  while (cur) {
    if (*cur == a) return true;
    cur = parent_link(m, *cur);
  }
  return false;
}

// Number of parent joints between a link and the root.
std::size_t depth_of(const RobotModel& m, LinkIndex l) {
  std::size_t d = 0;
  for (auto cur = parent_link(m, l); cur; cur = parent_link(m, *cur)) ++d;
  return d;
}

// A joint that moves its child: actuated or a mimic follower.
bool is_moving(const Joint& j) { return j.q_index.has_value() || j.mimic.has_value(); }

// A link that is the parent of any joint is not a leaf; every other link, including a lone root,
// is.
std::vector<bool> leaf_flags(const RobotModel& m) {
  std::vector<bool> leaf(m.links.size(), true);
  for (const Joint& j : m.joints) leaf[j.parent.value()] = false;
  return leaf;
}

// Splits on '_' and drops empty pieces; "left__arm_" gives "left" and "arm". The `<=` still visits
// the text after the last underscore, and start then passes the end and stops the loop.
std::vector<std::string_view> name_words(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) words.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

// ---- Resolution of declarations ---------------------------------------------

Result<Group, ModelError> RobotModel::resolve_group_spec(const GroupSpec& spec) const {
  // Checks run in the order tip, flange, then joints, and only the first failure is reported.
  const auto tip = link_index(spec.tip);
  if (!tip) return unexpected(ModelError(model_error::UnknownGroupLink{spec.name, spec.tip}));
  std::optional<LinkIndex> flange_link;
  if (spec.flange) {
    flange_link = link_index(*spec.flange);
    if (!flange_link) return unexpected(ModelError(model_error::UnknownGroupLink{spec.name, *spec.flange}));
  }
  std::vector<DofIndex> dofs;
  for (const std::string& jn : spec.joints) {
    const auto j = joint_index(jn);
    if (!j) return unexpected(ModelError(model_error::UnknownGroupJoint{spec.name, jn}));
    const auto& q = joints[j->value()].q_index;
    if (!q) return unexpected(ModelError(model_error::GroupJointNotActuated{spec.name, jn}));
    // A joint named twice adds its DOF only once.
    if (std::find(dofs.begin(), dofs.end(), *q) == dofs.end()) dofs.push_back(*q);
  }
  // Sorting discards the order the spec listed its joints in.
  std::sort(dofs.begin(), dofs.end());
  // The base is the parent link of the joint driving the lowest-numbered DOF; a group with no
  // joints starts at the root.
  const LinkIndex base = dofs.empty() ? root : joints[actuated[dofs.front().value()].value()].parent;
  return Group{spec.name, std::move(dofs), *tip, base, flange_link, false};
}

Result<void, ModelError> RobotModel::validate_groups() const {
  for (const GroupSpec& s : group_specs) {
    auto g = resolve_group_spec(s);
    if (!g) return unexpected(std::move(g.error()));
  }
  return {};
}

// ---- The resolved list, kept per model ---------------------------------------

namespace detail {

// Assignment never takes over the other cache's list; it drops this one, so the list is rebuilt
// from the model's new contents on the next request.
GroupCache& GroupCache::operator=(const GroupCache&) noexcept {
  clear();
  return *this;
}

GroupCache& GroupCache::operator=(GroupCache&&) noexcept {
  clear();
  return *this;
}

GroupCache::~GroupCache() { clear(); }

// The exchange reads and clears the pointer in one step, so the list is freed at most once.
void GroupCache::clear() noexcept { delete m_list.exchange(nullptr, std::memory_order_acq_rel); }

// The lock-free load serves callers once the list exists. The second load under the lock stops two
// racing threads from both building it. The release store publishes a list that is already
// complete. References stay valid until clear() runs.
const std::vector<Group>& GroupCache::get(const RobotModel& model) const {
  if (const auto* list = m_list.load(std::memory_order_acquire)) return *list;
  const std::lock_guard<std::mutex> lock(m_build);
  if (const auto* list = m_list.load(std::memory_order_acquire)) return *list;
  // A resolution that throws leaves the list missing, so the next request
  // reports the same fault.
  auto* list = new std::vector<Group>(model.resolve_groups());
  m_list.store(list, std::memory_order_release);
  return *list;
}

}  // namespace detail

const std::vector<Group>& RobotModel::groups() const { return m_groups.get(*this); }

// If any group is declared, the tree is not consulted at all.
std::vector<Group> RobotModel::resolve_groups() const {
  if (group_specs.empty()) return derive_groups();
  std::vector<Group> out;
  out.reserve(group_specs.size());
  for (const GroupSpec& s : group_specs) {
    auto g = resolve_group_spec(s);
    // Every operation that stores specs resolves them first, so a failure
    // here means a model was assembled around that check.
    if (!g) throw zorvane_base::InternalError("declared groups are validated when they are declared");
    out.push_back(std::move(*g));
  }
  return out;
}

// Linear search; with duplicate names the earlier group wins.
std::optional<std::size_t> RobotModel::group_index(std::string_view name) const {
  const std::vector<Group>& gs = groups();
  for (std::size_t i = 0; i < gs.size(); ++i) {
    if (gs[i].name == name) return i;
  }
  return std::nullopt;
}

// Turns derived groups into specs by naming their joints; derived groups that drive no joints are
// left out.
std::vector<GroupSpec> RobotModel::effective_group_specs() const {
  if (!group_specs.empty()) return group_specs;
  std::vector<GroupSpec> out;
  for (const Group& g : derive_groups()) {
    if (g.joints.empty()) continue;
    std::vector<std::string> names;
    for (DofIndex k : g.joints) names.push_back(joints[actuated[k.value()].value()].name);
    std::optional<std::string> flange_name;
    if (g.flange) flange_name = links[g.flange->value()].name;
    out.push_back(GroupSpec{g.name, links[g.tip.value()].name, std::move(names), std::move(flange_name)});
  }
  return out;
}

// ---- Joint masks ---------------------------------------------------------------

std::vector<bool> joint_mask(const RobotModel& model, const Group& group) {
  std::vector<bool> mask(model.actuated.size(), false);
  for (DofIndex k : group.joints)
    if (k.value() < mask.size()) mask[k.value()] = true;
  return mask;
}

std::optional<std::vector<bool>> group_joint_mask(const RobotModel& model, std::optional<std::size_t> group) {
  const std::vector<Group>& groups = model.groups();
  // An index past the end is treated the same as no group at all.
  if (!group || *group >= groups.size()) return std::nullopt;
  return joint_mask(model, groups[*group]);
}

// ---- Declaration ---------------------------------------------------------------

Result<RobotModel, ModelError> RobotModel::define_group(std::string name, std::string tip,
                                                        std::optional<std::vector<std::string>> joint_names,
                                                        std::optional<std::string> flange_name) const {
  // The tip is checked first, so an unknown tip fails before any joint name is looked at.
  const auto tip_link = link_index(tip);
  if (!tip_link) return unexpected(ModelError(model_error::UnknownGroupLink{name, tip}));

  std::vector<std::string> names;
  if (joint_names) {
    names = std::move(*joint_names);
  } else {
    // A group declared higher up the same tip's chain (a waist, a torso)
    // keeps its joints: they are left out of the default.
    std::vector<DofIndex> excluded;
    // DOFs are excluded for every other group whose tip is the new tip's parent or an ancestor of
    // it. With a torso group ending at "torso" and a new tip below it, the torso's joints are
    // excluded. A tip at the root excludes nothing.
    const auto above = parent_link(*this, *tip_link);
    for (const Group& g : groups()) {
      // Skipping the group being redefined keeps its old joints from shutting it out of its own
      // default.
      if (g.name == name) continue;
      if (!above || !in_subtree(*this, *above, g.tip)) continue;
      excluded.insert(excluded.end(), g.joints.begin(), g.joints.end());
    }
    auto chain = driving_joints(*tip_link);
    std::reverse(chain.begin(), chain.end());
    for (JointIndex j : chain) {
      const auto& q = joints[j.value()].q_index;
      // Unactuated joints are skipped, since resolve_group_spec would refuse them.
      if (!q || std::find(excluded.begin(), excluded.end(), *q) != excluded.end()) continue;
      names.push_back(joints[j.value()].name);
    }
  }

  // A redefinition replaces the spec in its existing position, so group order is kept; a new name
  // is appended at the end.
  RobotModel out = *this;
  GroupSpec spec{name, std::move(tip), std::move(names), std::move(flange_name)};
  auto same = std::find_if(out.group_specs.begin(), out.group_specs.end(),
                           [&](const GroupSpec& s) { return s.name == spec.name; });
  if (same != out.group_specs.end()) {
    *same = std::move(spec);
  } else {
    out.group_specs.push_back(std::move(spec));
  }
  // The whole list is validated, not only the new spec.
  if (auto ok = out.validate_groups(); !ok) return unexpected(std::move(ok.error()));
  return out;
}

// ---- Lookups ------------------------------------------------------------------

std::optional<std::size_t> RobotModel::group_for_link(LinkIndex link) const {
  // Chooses the group whose base is the deepest ancestor-or-self of `link`. Bases at depths 1 and
  // 3 both above the link give the depth-3 group. Two bases at the same greatest depth give none;
  // a deeper base clears an earlier tie.
  const std::vector<Group>& gs = groups();
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  bool tie = false;
  for (std::size_t i = 0; i < gs.size(); ++i) {
    if (!in_subtree(*this, link, gs[i].base)) continue;
    const std::size_t d = depth_of(*this, gs[i].base);
    if (!best || d > best_depth) {
      best = i;
      best_depth = d;
      tie = false;
    } else if (d == best_depth) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

// ---- Derivation from the tree --------------------------------------------------

std::vector<Group> RobotModel::derive_groups() const {
  std::vector<Group> out;
  derive_into(root, true, out);
  // A tree with no actuated DOF still yields one group: "arm", with no joints, tipped at the
  // default TCP.
  if (out.empty()) {
    const LinkIndex tcp_link = default_tcp_link();
    out.push_back(Group{"arm", {}, tcp_link, root, flange, true});
  }
  return out;
}

void RobotModel::derive_into(LinkIndex a, bool root_call, std::vector<Group>& out) const {
  // A subtree with no actuated DOF yields no group.
  const std::vector<DofIndex> d = subtree_actuated(a);
  if (d.empty()) return;
  const LinkIndex m = subtree_tool_mount(a);

  // The DOFs between the subtree root and its tool mount, from the A side.
  std::vector<DofIndex> chain;
  // The walk runs upward from the mount to `a`, then is reversed so the DOFs run outward from `a`.
  for (LinkIndex cur = m; cur != a;) {
    const auto& pj = links[cur.value()].parent_joint;
    if (!pj) throw zorvane_base::InternalError("the mount lies below the subtree root");
    if (const auto& q = joints[pj->value()].q_index) chain.push_back(*q);
    cur = joints[pj->value()].parent;
  }
  std::reverse(chain.begin(), chain.end());

  std::vector<LinkIndex> branches;
  std::size_t multi = 0;
  // Branches are the mount's child links in joint_order that carry any actuated DOF below; `multi`
  // counts only those with two or more.
  for (JointIndex j : joint_order) {
    if (joints[j.value()].parent != m) continue;
    const LinkIndex c = joints[j.value()].child;
    const auto below = subtree_actuated(c);
    if (below.empty()) continue;
    branches.push_back(c);
    if (below.size() > 1) ++multi;
  }

  // A short chain forking into several multi-joint branches is a body (a
  // torso, perhaps with a waist) that carries arms: each arm is a group.
  if (multi >= 2 && chain.size() <= 3) {
    if (!chain.empty()) {
      std::string nm = derived_name(chain, m, out);
      out.push_back(Group{std::move(nm), std::move(chain), m, a, std::nullopt, true});
    }
    for (LinkIndex c : branches) derive_into(c, false, out);
    return;
  }

  // Only the top-level call uses the fixed name "arm", the default TCP and the model's flange.
  // Nested groups are named from their joints and are tipped at their mount.
  if (root_call) {
    out.push_back(Group{"arm", d, default_tcp_link(), a, flange, true});
  } else {
    std::string nm = derived_name(d, m, out);
    out.push_back(Group{std::move(nm), d, m, a, std::nullopt, true});
  }
}

std::string RobotModel::derived_name(std::span<const DofIndex> dofs, LinkIndex tip,
                                     std::span<const Group> so_far) const {
  std::vector<std::vector<std::string_view>> words;
  words.reserve(dofs.size());
  for (DofIndex k : dofs) words.push_back(name_words(joints[actuated[k.value()].value()].name));

  // `shared` is the count of leading underscore words common to every joint name, as a prefix of
  // the first; joints "left_shoulder" and "left_elbow" give 1, stem "left".
  std::size_t shared = words.empty() ? 0 : words.front().size();
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::size_t e = 0;
    while (e < shared && e < words[i].size() && words[i][e] == words.front()[e]) ++e;
    shared = e;
  }

  std::string stem;
  if (shared >= 1) {
    for (std::size_t i = 0; i < shared; ++i) {
      if (i) stem.push_back('_');
      stem.append(words.front()[i]);
    }
  } else {
    // With no common leading word, or no joints, the tip link's name is the stem.
    stem = links[tip.value()].name;
  }

  const auto taken = [&](std::string_view n) {
    return std::any_of(so_far.begin(), so_far.end(), [&](const Group& g) { return g.name == n; });
  };
  if (!taken(stem)) return stem;
  // If "left" is taken, the first joint's next word is tried ("left_shoulder"), then "left_2",
  // "left_3" and so on. The loop ends because the list of names already used is finite.
  if (!words.empty() && words.front().size() > shared) {
    std::string cand = zorvane_base::cat(stem, "_", words.front()[shared]);
    if (!taken(cand)) return cand;
  }
  for (unsigned long long k = 2;; ++k) {
    std::string cand = zorvane_base::cat(stem, "_", k);
    if (!taken(cand)) return cand;
  }
}

LinkIndex RobotModel::subtree_tool_mount(LinkIndex a) const {
  const std::vector<bool> leaf = leaf_flags(*this);

  // Leaves below A that some moving joint carries: the ends of moving
  // branches (fingertips, a tool frame after the last axis).
  std::vector<LinkIndex> cands;
  // Leaves strictly below `a` are kept only if a moving joint lies on their path up to `a`.
  for (std::size_t l = 0; l < links.size(); ++l) {
    const LinkIndex li(l);
    if (!leaf[l] || li == a || !in_subtree(*this, li, a)) continue;
    bool moved = false;
    for (LinkIndex cur = li; cur != a;) {
      const JointIndex pj = *links[cur.value()].parent_joint;
      if (is_moving(joints[pj.value()])) moved = true;
      cur = joints[pj.value()].parent;
    }
    if (moved) cands.push_back(li);
  }
  // If no leaf is moved, any leaf in the subtree counts, including `a` itself when `a` is a leaf.
  if (cands.empty()) {
    for (std::size_t l = 0; l < links.size(); ++l) {
      const LinkIndex li(l);
      if (leaf[l] && in_subtree(*this, li, a)) cands.push_back(li);
    }
  }
  if (cands.empty()) return a;
  if (cands.size() == 1) return cands.front();

  // Deepest common ancestor of the candidates, never above A.
  LinkIndex b = cands.front();
  // Climbs from the first candidate until every candidate lies below it; two finger leaves forking
  // from one palm give the palm. Reaching `a` or the root returns `a`.
  while (!std::all_of(cands.begin(), cands.end(), [&](LinkIndex c) { return in_subtree(*this, c, b); })) {
    if (b == a || !links[b.value()].parent_joint) return a;
    b = joints[(*links[b.value()].parent_joint).value()].parent;
  }
  return b;
}

}  // namespace zorvane_model
