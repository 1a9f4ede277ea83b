/*
 * Turns URDF text into a RobotDesc of link and joint records. read_robot parses the buffer with
 * pugixml, refuses unknown references, checks the `robot` root and its name, collects named
 * colours from top-level materials and then from materials inside visuals, and finally reads each
 * link and joint element in document order. The element readers signal a bad or missing attribute
 * by throwing Fault; read_link and read_joint catch it and turn it into a message naming the
 * element, and parse_urdf wraps any message as a Parse error.
 */
#include "zorvane_model/urdf_reader.hpp"

#include <charconv>
#include <map>
#include <new>

#include <pugixml.hpp>

#include "zorvane_base/text.hpp"
#include "zorvane_base/xml_reference.hpp"
#include "zorvane_model/xml_scan.hpp"

namespace zorvane_model::urdf {

using zorvane_base::cat;
using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

// A fault met while reading one element; the caller decides which message
// the user sees (the joint or link it happened in, or the geometry).
struct Fault {};

// Only these four characters separate numbers, so any other character next to a number makes the
// whole list fail.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whitespace-separated numbers, exactly N of them. Accepts a leading '+'
// as URDF writers sometimes emit it.
template <std::size_t N>
std::optional<std::array<double, N>> parse_numbers(std::string_view s) {
  std::array<double, N> out{};
  std::size_t i = 0, k = 0;
  while (true) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    // A further token once N values are stored means too many numbers: "1 2 3 4" for N = 3 fails
    // here.
    if (k == N) return std::nullopt;
    // std::from_chars does not accept a leading '+', so it is stepped over first.
    if (s[i] == '+') ++i;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    // from_chars also reads "inf" and "nan", so such values pass this reader.
    if (ec != std::errc() || ptr == s.data() + i) return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(ptr - s.data());
    // The number must end at whitespace or at the end of the text, so "1.5m" or "1,2" is refused.
    if (end < s.size() && !is_space(s[end])) return std::nullopt;
    out[k++] = v;
    i = end;
  }
  // Fewer than N numbers, an empty value included, fails.
  if (k != N) return std::nullopt;
  return out;
}

// An absent attribute gives the fallback, but a present one must hold exactly one number,
// otherwise it throws Fault.
double number_attr(const pugi::xml_node& n, const char* name, double fallback) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return fallback;
  const auto v = parse_numbers<1>(a.value());
  if (!v) throw Fault{};
  return (*v)[0];
}

// Absence is a fault here, so the fallback 0 passed on is never used.
double required_number_attr(const pugi::xml_node& n, const char* name) {
  if (!n.attribute(name)) throw Fault{};
  return number_attr(n, name, 0);
}

// Same rule as number_attr for a list of exactly N numbers.
template <std::size_t N>
std::array<double, N> vec_attr(const pugi::xml_node& n, const char* name, std::array<double, N> fallback) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return fallback;
  const auto v = parse_numbers<N>(a.value());
  if (!v) throw Fault{};
  return *v;
}

// A missing origin element, or a missing xyz or rpy on it, keeps Origin's default for that part.
Origin read_origin(const pugi::xml_node& parent) {
  Origin o;
  if (const pugi::xml_node n = parent.child("origin")) {
    o.xyz = vec_attr<3>(n, "xyz", o.xyz);
    o.rpy = vec_attr<3>(n, "rpy", o.rpy);
  }
  return o;
}

// Only the first element child of geometry decides the shape; an unknown first child throws even
// if a known shape follows it.
GeometryDesc read_geometry(const pugi::xml_node& parent) {
  const pugi::xml_node g = parent.child("geometry");
  if (!g) throw Fault{};
  for (const pugi::xml_node s : g.children()) {
    if (s.type() != pugi::node_element) continue;
    const std::string_view tag = s.name();
    if (tag == "box") {
      // size is required, so the empty fallback handed to vec_attr is never returned.
      if (!s.attribute("size")) throw Fault{};
      return BoxDesc{vec_attr<3>(s, "size", {})};
    }
    if (tag == "cylinder") return CylinderDesc{required_number_attr(s, "radius"), required_number_attr(s, "length")};
    if (tag == "sphere") return SphereDesc{required_number_attr(s, "radius")};
    if (tag == "mesh") {
      const pugi::xml_attribute f = s.attribute("filename");
      if (!f) throw Fault{};
      MeshDesc m{f.value(), std::nullopt};
      // scale stays empty unless the attribute is written.
      if (s.attribute("scale")) m.scale = vec_attr<3>(s, "scale", {});
      return m;
    }
    throw Fault{};  // a shape this reader does not know
  }
  // A geometry element with no element child is a fault too.
  throw Fault{};
}

// No color element gives no colour, so the caller may look the material up by name; a color
// without four rgba numbers throws.
std::optional<std::array<double, 4>> read_color(const pugi::xml_node& material) {
  const pugi::xml_node c = material.child("color");
  if (!c) return std::nullopt;
  if (!c.attribute("rgba")) throw Fault{};
  return vec_attr<4>(c, "rgba", {});
}

using MaterialMap = std::map<std::string, std::array<double, 4>, std::less<>>;

std::string link_fault(std::string_view name) { return cat("failed to parse link `", name, "`"); }

// A missing name is reported before any child is read. Faults in inertial, material or origin name
// the link, while faults in geometry give the generic geometry message.
Result<LinkDesc, std::string> read_link(const pugi::xml_node& n, const MaterialMap& materials) {
  LinkDesc link;
  const pugi::xml_attribute name = n.attribute("name");
  if (!name) return unexpected(std::string("Failed to parse link name"));
  link.name = name.value();
  try {
    if (const pugi::xml_node in = n.child("inertial")) {
      InertialDesc d;
      d.origin = read_origin(in);
      // A missing mass or inertia element, or any missing value on them, leaves that field at 0 or
      // its default.
      if (const pugi::xml_node m = in.child("mass")) d.mass = number_attr(m, "value", 0);
      if (const pugi::xml_node i = in.child("inertia")) {
        d.ixx = number_attr(i, "ixx", 0);
        d.ixy = number_attr(i, "ixy", 0);
        d.ixz = number_attr(i, "ixz", 0);
        d.iyy = number_attr(i, "iyy", 0);
        d.iyz = number_attr(i, "iyz", 0);
        d.izz = number_attr(i, "izz", 0);
      }
      link.inertial = d;
    }
  } catch (const Fault&) {
    return unexpected(link_fault(link.name));
  }
  for (const pugi::xml_node v : n.children("visual")) {
    VisualDesc d;
    try {
      d.origin = read_origin(v);
      if (const pugi::xml_node mat = v.child("material")) {
        d.color = read_color(mat);
        if (!d.color) {
          // A material named without a colour refers to a top-level one.
          const auto it = materials.find(std::string_view(mat.attribute("name").value()));
          // A name that matches no collected colour leaves the visual without one; it is not an
          // error.
          if (it != materials.end()) d.color = it->second;
        }
      }
    } catch (const Fault&) {
      return unexpected(link_fault(link.name));
    }
    try {
      d.geometry = read_geometry(v);
    } catch (const Fault&) {
      return unexpected(std::string("Failed to parse geometry"));
    }
    link.visuals.push_back(std::move(d));
  }
  for (const pugi::xml_node c : n.children("collision")) {
    CollisionDesc d;
    try {
      d.origin = read_origin(c);
    } catch (const Fault&) {
      return unexpected(link_fault(link.name));
    }
    try {
      d.geometry = read_geometry(c);
    } catch (const Fault&) {
      return unexpected(std::string("Failed to parse geometry"));
    }
    link.collisions.push_back(std::move(d));
  }
  return link;
}

Result<JointDesc, std::string> read_joint(const pugi::xml_node& n) {
  JointDesc j;
  // The name is read outside the try so the catch can still name the joint, or say <unnamed>.
  const pugi::xml_attribute name = n.attribute("name");
  try {
    if (!name) throw Fault{};
    j.name = name.value();
    const pugi::xml_attribute type = n.attribute("type");
    if (!type) throw Fault{};
    j.type = type.value();
    // A missing parent or child element yields a null node whose attribute is null too, so both
    // cases fault at the next check.
    const pugi::xml_attribute parent = n.child("parent").attribute("link");
    const pugi::xml_attribute child = n.child("child").attribute("link");
    if (!parent || !child) throw Fault{};
    j.parent = parent.value();
    j.child = child.value();
    j.origin = read_origin(n);
    // Without an axis element or its xyz, the axis keeps its default.
    if (const pugi::xml_node a = n.child("axis")) j.axis = vec_attr<3>(a, "xyz", j.axis);
    if (const pugi::xml_node l = n.child("limit")) {
      LimitDesc d;
      // Each limit value not written defaults to 0.
      d.lower = number_attr(l, "lower", 0);
      d.upper = number_attr(l, "upper", 0);
      d.effort = number_attr(l, "effort", 0);
      d.velocity = number_attr(l, "velocity", 0);
      j.limit = d;
    }
    if (const pugi::xml_node m = n.child("mimic")) {
      const pugi::xml_attribute driver = m.attribute("joint");
      if (!driver) throw Fault{};
      // A mimic without multiplier or offset gets 1 and 0, so the follower copies its driver.
      j.mimic = MimicDesc{driver.value(), number_attr(m, "multiplier", 1), number_attr(m, "offset", 0)};
    }
  } catch (const Fault&) {
    return unexpected(cat("failed to parse joint `", name ? std::string_view(name.value()) : "<unnamed>", "`"));
  }
  return j;
}

// Errors other than a missing root get pugixml's description and a line and column computed from
// its byte offset.
std::string xml_fault(const pugi::xml_parse_result& r, std::string_view text) {
  if (r.status == pugi::status_no_document_element) return "XML documents must contain a root element";
  return cat(r.description(), " at ", xml_scan::line_column(text, static_cast<std::size_t>(r.offset)));
}

Result<RobotDesc, std::string> read_robot(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  // pugixml reports a failed allocation as a parse result: it is not a
  // fault of the text, and reaches Python as MemoryError.
  if (r.status == pugi::status_out_of_memory) throw std::bad_alloc();
  if (!r) return unexpected(xml_fault(r, text));
  // pugixml keeps a reference it does not know as its literal text, which
  // would become a link or joint name; refuse it as the scanner that reads
  // the same description for its mesh names does.
  if (auto bad = zorvane_base::first_bad_reference(text))
    return unexpected(cat(bad->message, " at ", xml_scan::line_column(text, bad->offset)));
  const pugi::xml_node robot = doc.document_element();
  if (!robot) return unexpected(std::string("XML documents must contain a root element"));
  // The root is matched by exact name.
  if (std::string_view(robot.name()) != "robot") {
    return unexpected(cat("expected a `robot` root element, found `", robot.name(), "`"));
  }
  RobotDesc out;
  const pugi::xml_attribute name = robot.attribute("name");
  if (!name) return unexpected(std::string("Failed to parse robot name"));
  out.name = name.value();

  MaterialMap materials;
  for (const pugi::xml_node m : robot.children("material")) {
    try {
      // emplace keeps the first entry, so of two top-level materials with one name the earlier
      // wins; a material without a colour is not stored.
      if (auto c = read_color(m)) materials.emplace(m.attribute("name").value(), *c);
    } catch (const Fault&) {
      return unexpected(cat("failed to parse material `", m.attribute("name").value(), "`"));
    }
  }
  // A named material given a colour inside one visual serves later
  // references by name too, unless a top-level material has that name.
  for (const pugi::xml_node l : robot.children("link")) {
    // Colours are gathered from every link before any link is read, so a colour set in a later
    // link's visual also serves earlier links, and among visuals the first in document order wins.
    for (const pugi::xml_node v : l.children("visual")) {
      const pugi::xml_node m = v.child("material");
      if (!m || !m.attribute("name")) continue;
      try {
        if (auto c = read_color(m)) materials.emplace(m.attribute("name").value(), *c);
      } catch (const Fault&) {
        // reported with its link below
      }
    }
  }
  // Children are read in document order and other tags are skipped; the first failing link or
  // joint ends the read with its message.
  for (const pugi::xml_node n : robot.children()) {
    if (n.type() != pugi::node_element) continue;
    const std::string_view tag = n.name();
    if (tag == "link") {
      auto link = read_link(n, materials);
      if (!link) return unexpected(std::move(link.error()));
      out.links.push_back(std::move(*link));
    } else if (tag == "joint") {
      auto joint = read_joint(n);
      if (!joint) return unexpected(std::move(joint.error()));
      out.joints.push_back(std::move(*joint));
    }
  }
  return out;
}

}  // namespace

// Only the message is kept; read_robot's messages all become Parse errors here.
Result<RobotDesc, ModelError> parse_urdf(std::string_view text) {
  auto desc = read_robot(text);
  if (!desc) return unexpected(model_error::Parse{std::move(desc.error())});
  return std::move(*desc);
}

}  // namespace zorvane_model::urdf
