/*
 * Turns free-text names into prim identifiers and plans where the environment's prims go below
 * /World/Env. `sanitize_name` maps each UTF-8 scalar to ASCII identifier characters, and
 * `env_segments` splits a name at "/" and sanitises each piece. `unique_child` hands out distinct
 * names among one prim's children through a shared `ChildNames` map. `plan_env_layout` places
 * units first, shallowest names first, and then objects, because objects that belong to a unit are
 * put under that unit's path. Its `Planner` keeps every path distinct and moves paths out from
 * under unit prims; a final pass picks which objects get "geom" and "collider" children.
 */
#include "zorvane_usd/stage_export/names.hpp"

#include <algorithm>
#include <set>

#include "zorvane_base/text.hpp"

namespace zorvane_usd::stage_export {

namespace {

// Only ASCII ranges are tested, so the result does not depend on the locale.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte length of the UTF-8 scalar starting with `lead`; a stray byte
// counts as one scalar of its own.
std::size_t scalar_length(unsigned char lead) {
  // For example, a lead byte of 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4, and a continuation byte
  // 0x80–0xBF falls through to 1.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string sanitize_name(std::string_view text) {
  if (text.empty()) return "_";
  std::string out;
  out.reserve(text.size() + 1);
  bool first = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The min clamps a sequence that is cut off at the end of the text, so the continuation loop
    // never reads past `text`.
    std::size_t len = std::min(scalar_length(c), text.size() - i);
    // A multi-byte lead must be followed by continuation bytes; otherwise
    // the lead alone is one (invalid) character.
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        // For example, "\xC3A" has a lead byte followed by 'A': the lead becomes one invalid
        // character and 'A' is read on the next turn.
        len = 1;
        break;
      }
    // A multi-byte scalar is never valid, so any non-ASCII character becomes "_".
    const bool valid = len == 1 && (ascii_letter(c) || ascii_digit(c) || c == '_');
    if (first) {
      if (len == 1 && (ascii_letter(c) || c == '_')) {
        out.push_back(static_cast<char>(c));
      } else if (len == 1 && ascii_digit(c)) {
        // For example, "3d" becomes "_3d".
        out.push_back('_');
        out.push_back(static_cast<char>(c));
      } else {
        // For example, "éa" becomes "__a", because the two-byte "é" counts as one invalid leading
        // character.
        out += "__";
      }
      first = false;
    } else {
      // For example, "aé b" becomes "a__b": "é" and the space each give one "_".
      out.push_back(valid ? static_cast<char>(c) : '_');
    }
    // The loop advances by the whole scalar, so a multi-byte character yields only one output
    // character.
    i += len;
  }
  return out;
}

void ChildNames::reserve(std::string_view name) {
  // An existing count is left alone. A fresh entry starts at 1, so the next `unique_child` call
  // for this name tries "_2".
  if (!counts.contains(name)) counts.emplace(std::string(name), 1);
}

std::string unique_child(ChildNames& names, std::string_view name) {
  // `std::less<>` allows lookup by `string_view` without building a string.
  auto it = names.counts.find(name);
  if (it == names.counts.end()) {
    names.counts.emplace(std::string(name), 1);
    return std::string(name);
  }
  // Suffixes are tried upwards from the last one given for this name until
  // one is free: a name generated earlier, or requested by itself, is never
  // handed out twice.
  std::uint64_t k = it->second + 1;
  // With counts {a:1}, a request for "a" tries k=2 and gets "a_2". A request for "a_2" then finds
  // "a_2" at count 1 and gets "a_2_2". A further "a" resumes at k=3.
  std::string candidate;
  for (;; ++k) {
    candidate = zorvane_base::cat(name, "_", k);
    if (!names.counts.contains(candidate)) break;
  }
  // The last suffix used is stored, so the next request for this name starts its search above it.
  it->second = k;
  names.counts.emplace(candidate, 1);
  return candidate;
}

std::vector<std::string> env_segments(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` lets the last piece after the final "/" be read. `start` then goes past the size and
  // the loop ends. For example, "/a//b/" gives ["a", "b"].
  while (start <= name.size()) {
    std::size_t cut = name.find('/', start);
    if (cut == std::string_view::npos) cut = name.size();
    if (cut > start) out.push_back(sanitize_name(name.substr(start, cut - start)));
    start = cut + 1;
  }
  // An empty name, or one made only of slashes, still yields one segment, so every path gets a
  // leaf.
  if (out.empty()) out.emplace_back("object");
  return out;
}

namespace {

constexpr std::string_view kEnvRoot = "/World/Env";
// "/World/Env" is 10 characters, so index 10 holds the slash that opens the first segment.
// Starting at 11 means "/World/Env" itself is never returned as a prefix.
constexpr std::size_t kFirstCut = 11;  // a "/" below /World/Env

std::string joined(std::span<const std::string> parts) { return zorvane_base::join(parts, "/"); }

// The prefixes of a path that end before a "/" at position 11 or more,
// shortest first.
std::vector<std::string> prefixes(std::string_view path) {
  std::vector<std::string> out;
  // For example, "/World/Env/a/b/c" gives "/World/Env/a" and "/World/Env/a/b". The path itself is
  // never included, because only slashes before its end count.
  for (std::size_t i = kFirstCut; i < path.size(); ++i)
    if (path[i] == '/') out.emplace_back(path.substr(0, i));
  return out;
}

struct Planner {
  // Paths already given to units. `keep_out_of_units` consults them, and `plan_env_layout` uses
  // them to spot objects that share a unit's prim.
  std::set<std::string, std::less<>> units;
  // Every path `unique` has returned, across units, objects, geom and collider children.
  std::set<std::string, std::less<>> handed_out;

  // A path that runs through a unit's prim is flattened beside it, so a
  // rigid body never holds a prim that is not part of it.
  std::string keep_out_of_units(const std::string& path) const {
    if (units.empty()) return path;
    // Prefixes come shortest first, so the outermost unit on the path decides the flattening.
    for (const std::string& p : prefixes(path)) {
      if (!units.contains(p)) continue;
      std::string rest = path.substr(p.size() + 1);
      // With unit /World/Env/cart, the path /World/Env/cart/wheel/hub becomes
      // /World/Env/cart_wheel_hub, a sibling of the unit rather than a child.
      std::replace(rest.begin(), rest.end(), '/', '_');
      return p + "_" + rest;
    }
    return path;
  }
  std::string unique(const std::string& path) {
    std::string taken = path;
    // Suffixes restart at 2 on each call: if "/World/Env/box" is taken, it tries "box_2", then
    // "box_3", and so on.
    for (std::uint64_t n = 2; handed_out.contains(taken); ++n) taken = zorvane_base::cat(path, "_", n);
    handed_out.insert(taken);
    return taken;
  }
};

// Counts the non-empty pieces just as `env_segments` does, without sanitising. It serves only as
// the depth key for sorting units.
std::size_t piece_count(std::string_view name) {
  std::size_t n = 0, start = 0;
  while (start <= name.size()) {
    std::size_t cut = name.find('/', start);
    if (cut == std::string_view::npos) cut = name.size();
    if (cut > start) ++n;
    start = cut + 1;
  }
  return n;
}

bool separate_collider(const ObjectSpec& o) {
  // A separate collider is planned only when the object has both physics and a visual, and its
  // geometry is not a `Mesh`.
  return o.physics && o.visual && !std::holds_alternative<zorvane_model::Mesh>(o.geometry);
}

}  // namespace

EnvLayout plan_env_layout(std::span<const ObjectSpec> objects, const SimulationSpec* simulation) {
  EnvLayout layout;
  Planner plan;
  const std::string root(kEnvRoot);
  // Without a simulation there are no units, `unit_paths` stays empty, and no path is flattened.
  if (simulation) {
    const auto& units = simulation->units;
    layout.unit_paths.resize(units.size());
    std::vector<std::size_t> order(units.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort puts shallower unit names first and keeps input order among ties. A unit
    // "cart" is therefore registered before "cart/arm", and "cart/arm" is then flattened to
    // /World/Env/cart_arm.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return piece_count(units[a].name) < piece_count(units[b].name);
    });
    for (std::size_t u : order) {
      std::string path = plan.unique(plan.keep_out_of_units(root + "/" + joined(env_segments(units[u].name))));
      plan.units.insert(path);
      // `unit_paths` is indexed by the unit's original position, not by the sorted order.
      layout.unit_paths[u] = path;
    }
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::vector<std::string> s = env_segments(objects[i].name);
    std::optional<std::size_t> unit;
    // Objects beyond the end of `object_units` are treated as belonging to no unit.
    if (simulation && i < simulation->object_units.size()) unit = simulation->object_units[i].unit;
    if (unit) {
      std::vector<std::string> t = env_segments(simulation->units[*unit].name);
      std::span<const std::string> rest(s);
      // A leading match with the unit's segments is stripped. With unit "cart", object
      // "cart/wheel" goes to the unit path plus "/wheel". An object named "wheel" also lands under
      // the unit, as "/wheel".
      if (s.size() >= t.size() && std::equal(t.begin(), t.end(), s.begin())) rest = rest.subspan(t.size());
      // An object whose name is exactly its unit's name shares the unit's prim. That path is
      // pushed as it is, not passed through `unique`.
      if (rest.empty())
        layout.object_paths.push_back(layout.unit_paths[*unit]);
      else
        layout.object_paths.push_back(plan.unique(layout.unit_paths[*unit] + "/" + joined(rest)));
    } else {
      // Objects outside any unit are still moved out from under unit prims, so a rigid body never
      // gains a foreign child.
      layout.object_paths.push_back(plan.unique(plan.keep_out_of_units(root + "/" + joined(s))));
    }
  }
  std::set<std::string, std::less<>> groups;
  // Every proper prefix of a planned path is a group, meaning a prim that holds other prims.
  for (const auto& p : layout.object_paths)
    for (auto& q : prefixes(p)) groups.insert(std::move(q));
  for (const auto& p : layout.unit_paths)
    for (auto& q : prefixes(p)) groups.insert(std::move(q));
  layout.geom_paths.resize(objects.size());
  layout.collider_paths.resize(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string& p = layout.object_paths[i];
    // The object's geometry moves to a "/geom" child when its prim is a unit's body, holds other
    // prims, or needs a separate collider. This leaves the object's own prim free to be a parent.
    if (plan.units.contains(p) || groups.contains(p) || separate_collider(objects[i]))
      layout.geom_paths[i] = plan.unique(p + "/geom");
  }
  // All geom children are handed out before any collider child, in a second pass over the objects.
  for (std::size_t i = 0; i < objects.size(); ++i)
    if (separate_collider(objects[i])) layout.collider_paths[i] = plan.unique(layout.object_paths[i] + "/collider");
  return layout;
}

}  // namespace zorvane_usd::stage_export
