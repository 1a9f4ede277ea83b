// Confirms the xacro expansion: properties, arguments, macros with defaults,
// forwarding and blocks, includes, conditions, generated elements, package
// lookup through the package map and the environment's package roots, the
// refusal of $(env)/$(optenv), the reader's messages, and the limits that
// stop hostile descriptions.
#include "zorvane_urdf/xacro.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "test_support/temp_dir.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_urdf/xacro_expr.hpp"

using namespace zorvane_urdf;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHead = R"~(<?xml version="1.0"?>
<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro">
)~";
constexpr const char* kTail = "\n</robot>\n";

using zorvane_test::TempDir;

// Sets (or unsets) an environment variable for the lifetime of the object.
class EnvOverride {
 public:
  // The previous value is read before setenv or unsetenv changes it, so the destructor can put it
  // back. name_ keeps the pointer rather than a copy, and every caller here passes a string
  // literal.
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // Restores the saved value, or unsets the variable when none was set at construction.
  ~EnvOverride() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

// Clears the package roots of the environment so that tests see only what
// they set themselves.
struct CleanPackageEnv {
  // Members are constructed in declaration order and destroyed in reverse, each restoring its
  // variable when the test ends. An EnvOverride declared later in the test, as in
  // FindThroughPackageMapAndEnvironmentRoots, replaces these values and is undone first.
  EnvOverride ros{"ROS_PACKAGE_PATH", std::nullopt};
  EnvOverride ament{"AMENT_PREFIX_PATH", std::nullopt};
  EnvOverride colcon{"COLCON_PREFIX_PATH", std::nullopt};
};

// A fresh TempDir per call keeps the files of one case from being seen by another. Helper files
// are written before main.xacro. The expansion finishes before dir is destroyed at return, so
// included files still exist while they are read.
zorvane_base::Result<std::string, XacroError> expand_body(const std::string& body, XacroOptions options = {},
                                                          const std::map<std::string, std::string>& files = {}) {
  TempDir dir;
  for (const auto& [rel, text] : files) dir.write(rel, text);
  const fs::path main = dir.write("main.xacro", kHead + body + kTail);
  return expand_xacro_file(main, options);
}

// The expansion of a body, or "error: <detail>" when it fails.
std::string expanded(const std::string& body, XacroOptions options = {},
                     const std::map<std::string, std::string>& files = {}) {
  auto r = expand_body(body, std::move(options), files);
  // detail() is returned rather than message(), so the tests match the text of the innermost
  // cause.
  if (!r) return "error: " + r.error().detail();
  return *r;
}

// The value of attribute `attr` of the first element found by `xpath`.
std::string attr_of(const std::string& xml, const char* xpath, const char* attr) {
  // The two markers tell an unparsable document apart from a missing element. A found element
  // without the attribute gives an empty text, since pugixml returns an empty value for an absent
  // attribute.
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return "<unparsable>";
  pugi::xpath_node n = doc.select_node(xpath);
  if (!n) return "<missing>";
  return n.node().attribute(attr).value();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Xacro, PropertiesAndTextEvaluation) {
  struct Case {
    const char* body;
    const char* value;  // attribute v of element <a>
  };
  // Traces: "0.00" is the float 0.0, so p + 1 prints as 1.0. "${1}${2}" joins to the text 12,
  // which is read back as the integer 12, so p + 1 is 13. "$${" and "$$(" escape to "${" and "$(",
  // and "$ {" is left as it is.
  const Case cases[] = {
      {R"~(<xacro:property name="p" value="0.00"/><a v="${p + 1}"/>)~", "1.0"},
      {R"~(<xacro:property name="p" value="${1}${2}"/><a v="${p + 1}"/>)~", "13"},
      {R"~(<xacro:property name="p" value="x${1}"/><a v="${p}"/>)~", "x1"},
      {R"~(<xacro:property name="p" value="'0 0 1'"/><a v="${p}"/>)~", "0 0 1"},
      {R"~(<xacro:property name="p" value="true"/><a v="${p}"/>)~", "True"},
      {R"~(<a v="${1}${2} $${x} $$(y) $ {z}"/>)~", "12 ${x} $(y) $ {z}"},
      {R"~(<a v="${0.1} ${1/1} ${2*3} ${1e-5}"/>)~", "0.1 1.0 6 1e-05"},
      // lazy: a property may refer to one defined after it
      {R"~(<xacro:property name="p" value="${q * 2}"/><xacro:property name="q" value="4"/><a v="${p}"/>)~", "8"},
      // redefinition replaces
      {R"~(<xacro:property name="p" value="1"/><xacro:property name="p" value="2"/><a v="${p}"/>)~", "2"},
      // a default applies only when the name is free
      {R"~(<xacro:property name="p" value="1"/><xacro:property name="p" default="2"/><a v="${p}"/>)~", "1"},
      {R"~(<xacro:property name="p" default="2"/><a v="${p}"/>)~", "2"},
      // an expression with a substitution inside
      {R"~(<xacro:arg name="n" default="0.5"/><a v="${'$(arg n)' + 'x'} ${$(arg n) * 2}"/>)~", "0.5x 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each body is expanded on its own, and only attribute v of the first <a> is compared.
    EXPECT_EQ(attr_of(expanded(c.body), "//a", "v"), c.value);
  }
}

TEST(Xacro, ArgumentsDefaultsAndOverrides) {
  // The default of n uses side. Overriding side alone therefore changes n to right_x, while an
  // explicit n replaces that default entirely.
  const std::string body = R"~(<xacro:arg name="side" default="left"/><xacro:arg name="n" default="$(arg side)_x"/>
                              <a v="$(arg side) $(arg n)"/>)~";
  EXPECT_EQ(attr_of(expanded(body), "//a", "v"), "left left_x");
  XacroOptions o;
  o.args["side"] = "right";
  EXPECT_EQ(attr_of(expanded(body, o), "//a", "v"), "right right_x");
  o.args["n"] = "given";
  EXPECT_EQ(attr_of(expanded(body, o), "//a", "v"), "right given");
  // Using an argument that was never declared fails.
  EXPECT_TRUE(contains(expanded(R"~(<a v="$(arg missing)"/>)~"), "undefined substitution argument `missing`"));
}

TEST(Xacro, MacroParameters) {
  // Parameter forms: b:=2 is a default; c:='0 0 1' is a quoted default that keeps its spaces;
  // outer:=^ forwards the caller's property outer; d:=^|fallback forwards d when it is defined and
  // otherwise uses the text fallback.
  const std::string macro = R"~(
    <xacro:property name="outer" value="from_outer"/>
    <xacro:macro name="m" params="a b:=2 c:='0 0 1' outer:=^ d:=^|fallback">
      <a v="${a}|${b}|${c}|${outer}|${d}"/>
    </xacro:macro>)~";
  struct Case {
    const char* call;
    const char* value;
  };
  // The third case defines d before the call, so the forwarded d is "seen" instead of the
  // fallback.
  const Case cases[] = {
      {R"~(<xacro:m a="1"/>)~", "1|2|0 0 1|from_outer|fallback"},
      {R"~(<xacro:m a="${1+1}" b="x" c="y" outer="mine" d="z"/>)~", "2|x|y|mine|z"},
      // defaults are evaluated in the caller's scope
      {R"~(<xacro:property name="d" value="seen"/><xacro:m a="1"/>)~", "1|2|0 0 1|from_outer|seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(attr_of(expanded(macro + c.call), "//a", "v"), c.value);
  }
  // Failures in turn: an attribute that names no parameter, a parameter without a default left
  // out, a forward of a property that does not exist, and a call of a macro that was never
  // defined.
  EXPECT_TRUE(contains(expanded(macro + R"~(<xacro:m a="1" z="2"/>)~"), "invalid parameter `z`"));
  EXPECT_TRUE(contains(expanded(macro + R"~(<xacro:m/>)~"), "undefined parameters [\"a\"]"));
  EXPECT_TRUE(contains(expanded(R"~(<xacro:macro name="f" params="x:=^"/><xacro:f/>)~"),
                       "undefined property to forward: `x`"));
  EXPECT_TRUE(contains(expanded(R"~(<xacro:nothing/>)~"), "unknown macro name: xacro:nothing"));
  // Parameters are local to the call; the body's own properties too.
  const std::string scoped = R"~(<xacro:macro name="s" params="p"><xacro:property name="inner" value="1"/></xacro:macro>
                                <xacro:s p="1"/><a v="${p}"/>)~";
  // p exists only during the call, so using it after the call fails.
  EXPECT_TRUE(contains(expanded(scoped), "name 'p' is not defined"));
}

// Traced: x="inner" is a parameter. *first takes <one>, and **rest takes the content of <group>,
// so <two> and <three> land directly under robot and <group> appears nowhere. <one>'s ${x} is
// evaluated in the caller's scope, giving "outer". The content property's ${x} is evaluated inside
// the macro, giving "inner".
TEST(Xacro, BlocksAndInsertBlock) {
  // *block takes one element, **block an element's content; blocks are
  // expanded in the caller's scope, block properties where they are inserted.
  const std::string body = R"~(
    <xacro:property name="x" value="outer"/>
    <xacro:property name="content"><c v="${x}"/></xacro:property>
    <xacro:macro name="m" params="x *first **rest">
      <wrap><xacro:insert_block name="first"/></wrap>
      <xacro:insert_block name="rest"/>
      <xacro:insert_block name="content"/>
    </xacro:macro>
    <xacro:m x="inner"><one v="${x}"/><group><two/><three/></group></xacro:m>)~";
  const std::string out = expanded(body);
  EXPECT_EQ(attr_of(out, "/robot/wrap/one", "v"), "outer");
  // <two> has no v attribute, so attr_of gives an empty text; comparing against "<missing>"
  // therefore only checks that the element exists.
  EXPECT_NE(attr_of(out, "/robot/two", "v"), "<missing>");
  EXPECT_NE(attr_of(out, "/robot/three", "v"), "<missing>");
  EXPECT_EQ(attr_of(out, "/robot/c", "v"), "inner");
  EXPECT_EQ(attr_of(out, "/robot/group", "v"), "<missing>");

  const std::string m1 = R"~(<xacro:macro name="m" params="*b"><xacro:insert_block name="b"/></xacro:macro>)~";
  // Three errors: a *block parameter with no child in the call, a child left over after every
  // block is taken, and an insert of a name that is neither a block parameter nor a block
  // property.
  EXPECT_TRUE(contains(expanded(m1 + "<xacro:m/>"), "not enough blocks"));
  EXPECT_TRUE(contains(expanded(m1 + "<xacro:m><x/><y/></xacro:m>"), "unused block <y>"));
  EXPECT_TRUE(contains(expanded(R"~(<xacro:insert_block name="none"/>)~"), "undefined block `none`"));
  // A block parameter shadows a block property of the same name.
  const std::string shadow = expanded(R"~(<xacro:property name="b"><outer/></xacro:property>)~" + m1 +
                                      "<xacro:m><inner/></xacro:m>");
  // Inside the macro the block parameter b hides the block property b, so only <inner> is
  // inserted.
  EXPECT_TRUE(contains(shadow, "<inner")) << shadow;
  EXPECT_FALSE(contains(shadow, "<outer")) << shadow;
}

// Accepted values are true/True/false/False, integer texts, and ${} results that are numbers,
// booleans or None; zero, false and None drop the body. Each case feeds the same value to if and
// unless, so exactly one of <yes> and <no> must appear.
TEST(Xacro, Conditions) {
  struct Case {
    const char* value;
    bool kept;
  };
  const Case cases[] = {
      {"true", true},   {"True", true},       {"1", true},         {"-1", true},         {"${2}", true},
      {"${1.5}", true}, {"${1 > 0}", true},   {"false", false},    {"False", false},     {"0", false},
      {"${0.0}", false}, {"${None}", false},  {"${'a' == 'b'}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string v = c.value;
    const std::string out = expanded("<xacro:if value=\"" + v + "\"><yes/></xacro:if><xacro:unless value=\"" + v +
                                     "\"><no/></xacro:unless>");
    EXPECT_EQ(contains(out, "<yes"), c.kept) << out;
    EXPECT_EQ(contains(out, "<no"), !c.kept) << out;
  }
  // Refused values: other spellings, the plain text 1.5 (although ${1.5} above is accepted), the
  // empty text, and an expression that yields a string.
  for (const char* bad : {"yes", "TRUE", "1.5", "", "${'x'}"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(contains(expanded(std::string("<xacro:if value=\"") + bad + "\"><a/></xacro:if>"),
                         "which is not a boolean"));
  }
}

// main includes lib.xacro twice. The plain include puts size and box into main's scope. The second
// include uses a filename built by an expression and ns="lib", which puts the same names under
// lib.size and lib.box. The files declare the xacro prefix with three different namespace URIs,
// and all of them are treated as xacro.
TEST(Xacro, IncludesRelativeNamespacedAndDirname) {
  const std::map<std::string, std::string> files = {
      {"parts/lib.xacro", R"~(<robot xmlns:xacro="http://ros.org/wiki/xacro" xmlns:gz="http://gazebosim.org/schema">
           <xacro:property name="size" value="0.25"/>
           <xacro:include filename="deeper/inner.xacro"/>
           <xacro:macro name="box"><b size="${size}" dir="$(dirname)"/></xacro:macro>
         </robot>)~"},
      {"parts/deeper/inner.xacro", R"~(<robot xmlns:xacro="http://wiki.ros.org/xacro"><inner d="$(dirname)"/></robot>)~"},
  };
  TempDir dir;
  for (const auto& [rel, text] : files) dir.write(rel, text);
  const fs::path main = dir.write("main.xacro", std::string(kHead) + R"~(
      <xacro:include filename="parts/lib.xacro"/>
      <xacro:include filename="${'parts/' + 'lib.xacro'}" ns="lib"/>
      <xacro:box/><xacro:lib.box/><a v="${size} ${lib.size}"/>)~" + kTail);
  auto r = expand_xacro_file(main, {});
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(attr_of(*r, "//a", "v"), "0.25 0.25");
  // inner.xacro's filename is resolved relative to lib.xacro's folder, and its own $(dirname)
  // gives that folder, parts/deeper.
  EXPECT_EQ(attr_of(*r, "//inner", "d"), (dir.path() / "parts" / "deeper").string());
  // $(dirname) in a macro body names the file being expanded when it is called.
  EXPECT_EQ(attr_of(*r, "//b", "dir"), dir.path().string());
  // The output carries the included root's other namespace declarations but
  // no xacro declaration and no xacro element.
  EXPECT_TRUE(contains(*r, "xmlns:gz=\"http://gazebosim.org/schema\""));
  // No xacro-prefixed name and no xacro namespace URI may remain anywhere in the text.
  EXPECT_FALSE(contains(*r, "xacro:"));
  EXPECT_FALSE(contains(*r, "ros.org/wiki/xacro"));

  // A namespaced include keeps its names out of the including scope.
  const std::string out = expanded(R"~(<xacro:include filename="lib.xacro" ns="n"/><a v="${size}"/>)~", {},
                                   {{"lib.xacro", files.at("parts/lib.xacro")},
                                    {"deeper/inner.xacro", files.at("parts/deeper/inner.xacro")}});
  // Included under ns="n", size is reachable only as n.size, so the plain name is undefined.
  EXPECT_TRUE(contains(out, "name 'size' is not defined"));
}

// xacro:name takes the new element's tag from ${tag}. Its other attributes are interpolated,
// xacro:attribute adds one more, and ${} in element text is evaluated as well.
TEST(Xacro, ElementAndAttribute) {
  const std::string out = expanded(R"~(
    <xacro:property name="tag" value="gazebo"/>
    <xacro:element xacro:name="${tag}" reference="${'base' + '_link'}">
      <xacro:attribute name="kind" value="${2 * 3}"/>
      <plugin>text ${1 + 1}</plugin>
    </xacro:element>)~");
  EXPECT_EQ(attr_of(out, "/robot/gazebo", "reference"), "base_link");
  EXPECT_EQ(attr_of(out, "/robot/gazebo", "kind"), "6");
  EXPECT_TRUE(contains(out, "<plugin>text 2</plugin>"));
}

// Lookup order as tested: the map comes first. Next come the ROS_PACKAGE_PATH roots, where a
// package is a folder named after it or a folder whose package.xml names it, with spaces trimmed.
// Then AMENT_PREFIX_PATH entries are tried as prefix/share/name, and COLCON_PREFIX_PATH entries as
// prefix/name/share/name. A miss gives an empty path.
TEST(Xacro, FindThroughPackageMapAndEnvironmentRoots) {
  CleanPackageEnv clean;
  TempDir dir;
  dir.write("map/arm/urdf/x.xacro", "");
  // by_folder's manifest names another package, yet the folder name alone is enough to find it.
  dir.write("ros/by_folder/package.xml", "<package><name>unrelated</name></package>");
  dir.write("ros/checkout/package.xml", "<package format=\"3\"><name> by_manifest </name></package>");
  dir.write("ament/share/ament_pkg/package.xml", "<package><name>ament_pkg</name></package>");
  dir.write("colcon/colcon_pkg/share/colcon_pkg/package.xml", "<package><name>colcon_pkg</name></package>");
  // A manifest that is a FIFO is passed over, not waited on.
  dir.fifo("ros/a_pipe/package.xml");
  const std::map<std::string, std::string> map = {{"arm", (dir.path() / "map" / "arm").string()}};
  EXPECT_EQ(find_package("arm", map), dir.path() / "map" / "arm");
  // With the environment cleared, only the map can resolve a name.
  EXPECT_EQ(find_package("by_folder", map), fs::path());
  EXPECT_EQ(find_package("ament_pkg", map), fs::path());

  // A colon-separated list whose first root does not exist; the lookup goes on to the next root.
  EnvOverride ros("ROS_PACKAGE_PATH", (dir.path() / "nowhere").string() + ":" + (dir.path() / "ros").string());
  EnvOverride ament("AMENT_PREFIX_PATH", (dir.path() / "ament").string());
  EnvOverride colcon("COLCON_PREFIX_PATH", (dir.path() / "colcon").string());
  EXPECT_EQ(find_package("by_folder", map), dir.path() / "ros" / "by_folder");
  EXPECT_EQ(find_package("by_manifest", map), dir.path() / "ros" / "checkout");
  EXPECT_EQ(find_package("ament_pkg", map), dir.path() / "ament" / "share" / "ament_pkg");
  EXPECT_EQ(find_package("colcon_pkg", map), dir.path() / "colcon" / "colcon_pkg" / "share" / "colcon_pkg");
  EXPECT_EQ(find_package("missing", map), fs::path());
  // The map wins over the environment.
  const std::map<std::string, std::string> over = {{"by_folder", "/opt/mapped"}};
  // The mapped path is returned as given, even though no such folder exists here.
  EXPECT_EQ(find_package("by_folder", over), fs::path("/opt/mapped"));

  // And through a document: an include found by $(find) in the environment.
  dir.write("ros/by_folder/urdf/part.xacro",
            R"~(<robot xmlns:xacro="http://www.ros.org/wiki/xacro"><part at="$(find by_folder)"/></robot>)~");
  // $(find) also resolves inside the included file, to the same folder.
  const std::string out = expanded(R"~(<xacro:include filename="$(find by_folder)/urdf/part.xacro"/>)~");
  EXPECT_EQ(attr_of(out, "//part", "at"), (dir.path() / "ros" / "by_folder").string());
  EXPECT_TRUE(contains(expanded(R"~(<a v="$(find missing_pkg)"/>)~"), "package `missing_pkg` not found"));
}

// Both forms are refused whether the variable is set or is unset with a fallback. None of the
// error's texts may contain the variable's value.
TEST(Xacro, EnvironmentSubstitutionsAreRefused) {
  EnvOverride secret("ZORVANE_XACRO_TEST_SECRET", std::string("s3cr3t"));
  for (const char* sub : {"$(env ZORVANE_XACRO_TEST_SECRET)", "$(optenv ZORVANE_XACRO_TEST_SECRET fallback)",
                          "$(optenv UNSET_VARIABLE_FOR_TEST fallback)"}) {
    SCOPED_TRACE(sub);
    auto r = expand_body(std::string("<a v=\"") + sub + "\"/>");
    ASSERT_FALSE(r.has_value());
    // message() begins with the file context; the refused text itself appears in detail().
    EXPECT_TRUE(r.error().message().starts_with("while processing xacro file `")) << r.error().message();
    EXPECT_TRUE(contains(r.error().detail(), std::string("$(env) and $(optenv) are not supported: `") + sub + "`"))
        << r.error().detail();
    EXPECT_FALSE(contains(r.error().debug(), "s3cr3t"));
  }
  // Any other $(...) command is also an error.
  EXPECT_TRUE(contains(expanded(R"~(<a v="$(eval 1+1)"/>)~"), "unknown substitution `$(eval 1+1)`"));
}

// A refusal names the construct at fault and its line, whatever it is: the
// message is all a user sees.
TEST(Xacro, RefusalsNameTheConstructAndItsLine) {
  // Cleared so that the unresolved package case cannot be found through the host's own
  // environment.
  CleanPackageEnv clean;
  struct Case {
    std::string_view name;
    std::string body;
    std::string message;  // after "while processing xacro file `main.xacro`"
  };
  const Case cases[] = {
      {"environment", "<link name=\"$(env HOME)\"/>", ", line 3: $(env) and $(optenv) are not supported: `$(env HOME)`"},
      {"a list, through a property", "<xacro:property name=\"l\" value=\"${[1, 2]}\"/>\n<link name=\"${l}\"/>",
       ", line 4, in `[1, 2]` of property `l`: lists and indexing ([...]) are not supported in expressions"},
      {"% formatting", "<link name=\"${'a%d' % 3}\"/>",
       ", line 3, in `'a%d' % 3`: % formatting of text is not supported ('str' % 'int'); build the text with + and "
       "str()"},
      {"an unprefixed tag", "<property name=\"w\" value=\"1\"/>\n<link name=\"l${w}\"/>",
       ", line 4, in `w`: name 'w' is not defined (<property> at line 3 has no xacro: prefix, so it was kept as plain "
       "XML and defines nothing)"},
      {"an unresolved package", "<xacro:include filename=\"$(find no_such_pkg)/arm.xacro\"/>",
       ", line 3: package `no_such_pkg` not found in the package map, ROS_PACKAGE_PATH, AMENT_PREFIX_PATH or "
       "COLCON_PREFIX_PATH"},
      {"inside a macro", "<xacro:macro name=\"m\" params=\"x\">\n  <link name=\"${x + y}\"/>\n</xacro:macro>\n<xacro:m x=\"1\"/>",
       ", line 4, in `x + y`: name 'y' is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path main = dir.write("main.xacro", kHead + c.body + kTail);
    auto r = expand_xacro_file(main, {});
    ASSERT_FALSE(r.has_value());
    // The whole message is compared, so any change to its wording or its order fails.
    EXPECT_EQ(r.error().message(), "while processing xacro file `" + main.string() + "`" + c.message);
  }
}

// Three reader failures, each with its own message: a missing file fails to resolve and has error
// kind Resolve; a directory fails to read; malformed XML fails to parse, and its message gives
// line, column and path.
TEST(Xacro, ReaderMessages) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.xacro";
  auto r = expand_xacro_file(missing, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to resolve xacro file `" + missing.string() + "`");
  EXPECT_TRUE(r.error().is<xacro_error::Resolve>());

  fs::create_directories(dir.path() / "folder.xacro");
  r = expand_xacro_file(dir.path() / "folder.xacro", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read xacro file `" + (dir.path() / "folder.xacro").string() + "`");

  r = expand_xacro_file(dir.write("bad.xacro", "<robot><link></robot>"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to parse xacro XML: Start-end tags mismatch at line 1, column 16 of `" +
                                     (dir.path() / "bad.xacro").string() + "`");

  // A fault inside the document, also in an included file, names the file
  // that was asked for, the line and file of the fault and its innermost
  // cause; the whole chain of causes is in the detail.
  dir.write("inc.xacro", R"~(<robot xmlns:xacro="http://www.ros.org/wiki/xacro"><a v="${nope}"/></robot>)~");
  dir.write("broken_inc.xacro", "<robot><oops></robot>");
  const fs::path top = dir.write("top.xacro", std::string(kHead) + R"~(<xacro:include filename="inc.xacro"/>)~" + kTail);
  r = expand_xacro_file(top, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "while processing xacro file `" + top.string() + "`, line 1 of `" +
                                     (dir.path() / "inc.xacro").string() + "`, in `nope`: name 'nope' is not defined");
  EXPECT_TRUE(contains(r.error().detail(), "inc.xacro")) << r.error().detail();
  for (const char* inc : {"gone.xacro", "broken_inc.xacro"}) {
    const fs::path t = dir.write("t.xacro", std::string(kHead) + "<xacro:include filename=\"" + inc + "\"/>" + kTail);
    r = expand_xacro_file(t, {});
    ASSERT_FALSE(r.has_value());
    const fs::path at = dir.path() / inc;
    EXPECT_EQ(r.error().message(),
              "while processing xacro file `" + t.string() + "`, line 3: " +
                  (std::string(inc) == "gone.xacro"
                       ? "failed to resolve xacro file `" + at.string() + "`: No such file or directory"
                       : "failed to parse xacro XML: Start-end tags mismatch at line 1, column 16 of `" + at.string() +
                             "`"));
  }

  // Names that stand for no regular file fail at once instead of blocking
  // (a FIFO) or reading forever (a device), as the file or as an include.
  const fs::path fifo = dir.fifo("pipe.xacro");
  r = expand_xacro_file(fifo, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to read xacro file `" + fifo.string() + "`");
  // detail() holds the reason alone, without the file context.
  EXPECT_EQ(r.error().detail(), "not a regular file");
  // A FIFO and /dev/zero named by an include are refused the same way.
  for (const std::string& inc : {fifo.string(), std::string("/dev/zero")}) {
    const fs::path t = dir.write("t2.xacro", std::string(kHead) + "<xacro:include filename=\"" + inc + "\"/>" + kTail);
    r = expand_xacro_file(t, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(contains(r.error().detail(), "failed to read xacro file `" + inc + "`: not a regular file"))
        << r.error().detail();
  }
  // A file one byte over kMaxDescriptionBytes is refused, and the detail states the limit in
  // bytes.
  r = expand_xacro_file(dir.sparse("huge.xacro", zorvane_base::kMaxDescriptionBytes + 1), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(), "larger than 67108864 bytes");
}

TEST(Xacro, HostileDescriptionsFailWithoutCrashing) {
  struct Case {
    std::string body;
    const char* error;
  };
  // Expanding m40 would emit 2^40 <e/> elements, about 10^12, so the size limit must stop it long
  // before that.
  std::string bomb;  // m0 emits one element; each level calls the one below twice
  bomb += R"~(<xacro:macro name="m0"><e/></xacro:macro>)~";
  for (int i = 1; i <= 40; ++i)
    bomb += "<xacro:macro name=\"m" + std::to_string(i) + "\"><xacro:m" + std::to_string(i - 1) + "/><xacro:m" +
            std::to_string(i - 1) + "/></xacro:macro>";
  bomb += "<xacro:m40/>";
  // Each bN passes its block twice into bN-1, so b40 would produce 2^40 copies of <leaf/>.
  std::string block_bomb;  // each level inserts its block twice: output doubles per level
  block_bomb += R"~(<xacro:macro name="b0" params="**c"><xacro:insert_block name="c"/><xacro:insert_block name="c"/></xacro:macro>)~";
  for (int i = 1; i <= 40; ++i)
    block_bomb += "<xacro:macro name=\"b" + std::to_string(i) + "\" params=\"**c\"><xacro:b" + std::to_string(i - 1) +
                  "><x><xacro:insert_block name=\"c\"/><xacro:insert_block name=\"c\"/></x></xacro:b" +
                  std::to_string(i - 1) + "></xacro:macro>";
  block_bomb += "<xacro:b40><x><leaf/></x></xacro:b40>";
  // p0 refers to p1, p1 refers to p2, and so on up to p2000 = 1, so reading p0 lazily nests 2000
  // lookups, which the depth limit refuses.
  std::string chain;  // 2000 properties, each the next one's double
  for (int i = 0; i < 2000; ++i)
    chain += "<xacro:property name=\"p" + std::to_string(i) + "\" value=\"${p" + std::to_string(i + 1) + "}\"/>";
  chain += R"~(<xacro:property name="p2000" value="1"/><a v="${p0}"/>)~";
  // 100000 nested elements must be refused by the depth limit rather than by running out of stack.
  std::string deep;  // elements nested 100000 deep
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  // Thirty properties, each the previous one written twice: 8 GiB of text at
  // the end, unless every interpolated text counts against the limits.
  const auto doubling = [](const char* extra) {
    // p0 has 8 characters and each pN is p(N-1) written twice, so pN has 8·2^N characters. The
    // second case puts lazy_eval="false" on each property and must fail the same way.
    std::string out = R"~(<xacro:property name="p0" value="xxxxxxxx"/>)~";
    for (int i = 1; i <= 30; ++i) {
      const std::string prev = "${p" + std::to_string(i - 1) + "}";
      out += "<xacro:property name=\"p" + std::to_string(i) + "\" value=\"" + prev + prev + "\" " + extra + "/>";
    }
    return out + R"~(<a v="${p30}"/>)~";
  };
  // A macro that doubles its parameter at every level of its recursion.
  const std::string doubling_macro =
      R"~(<xacro:macro name="d" params="s n"><xacro:if value="${n > 0}"><xacro:d s="${s}${s}" n="${n - 1}"/>)~"
      R"~(</xacro:if></xacro:macro><xacro:d s="xxxxxxxx" n="40"/>)~";
  // One 16 MiB text (the longest allowed), copied until the total runs out:
  // into attributes, or as arguments of one call.
  std::string copies = doubling("").substr(0, doubling("").find("<xacro:property name=\"p22\""));
  // copies keeps doubling's text only up to p22's definition, so it defines p0 to p21, and p21 has
  // 8·2^21 = 16777216 characters. The loop then gives copies 20 attributes that each use p21.
  // call, built from the shorter copies, gets a single max() whose 21 arguments are all p21.
  std::string call = copies + R"~(<a v="${max(p21)~";
  for (int i = 0; i < 20; ++i) {
    copies += R"~(<a v="${p21}"/>)~";
    call += ", p21";
  }
  call += R"~()}"/>)~";
  // Other cases: a macro calling itself, properties defined through each other or through
  // themselves, and a file including itself. In the last case s is "abcd", so the attribute needs
  // 4 + 4 + kMaxString characters, more than the longest string allowed.
  const Case cases[] = {
      {R"~(<xacro:macro name="loop"><xacro:loop/></xacro:macro><xacro:loop/>)~", "nested too deeply"},
      {R"~(<xacro:property name="a" value="${b}"/><xacro:property name="b" value="${a}"/><x v="${a}"/>)~",
       "circular property definition"},
      {R"~(<xacro:property name="a" value="${a + 1}"/><x v="${a}"/>)~", "circular property definition"},
      {bomb, "the expansion is too large"},
      {block_bomb, "the expansion is too large"},
      {chain, "nested too deeply"},
      {deep, "nested too deeply"},
      {R"~(<xacro:include filename="main.xacro"/>)~", "includes itself"},
      {doubling(""), "string result too long"},
      {doubling("lazy_eval=\"false\""), "string result too long"},
      {doubling_macro, "string result too long"},
      {copies, "the expansion is too large"},
      {call, "the expansion is too large"},
      {R"~(<xacro:property name="s" value="${'ab' + 'cd'}"/><a v="${s}${s}$(arg big)"/>)~", "string result too long"},
  };
  XacroOptions big_arg;
  // big_arg is passed to every case, but only the last case uses $(arg big).
  big_arg.args["big"] = std::string(TextBudget::kMaxString, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = expand_body(c.body, big_arg);
    ASSERT_FALSE(r.has_value());
    // Only the first 400 characters of the detail are printed on a failure.
    EXPECT_TRUE(contains(r.error().detail(), c.error)) << r.error().detail().substr(0, 400);
  }
}

// Traces: the literal 0.1 prints as given, r * 10 is the float 1.0, and -pi/2 is printed in
// Python's repr form.
TEST(Xacro, OutputIsPlainUrdf) {
  const std::string out = expanded(R"~(
    <xacro:property name="r" value="0.1"/>
    <!-- a comment -->
    <link name="l"><visual><geometry><cylinder radius="${r}" length="${r * 10}"/></geometry></visual></link>
    <joint name="j" type="revolute"><limit lower="${-pi/2}" upper="${pi/2}" effort="1" velocity="1"/></joint>)~");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(out.c_str())) << out;
  const pugi::xml_node robot = doc.child("robot");
  EXPECT_STREQ(robot.attribute("name").value(), "r");
  // The xacro namespace declaration is dropped from the root element.
  EXPECT_FALSE(robot.attribute("xmlns:xacro"));
  EXPECT_EQ(attr_of(out, "//cylinder", "radius"), "0.1");
  EXPECT_EQ(attr_of(out, "//cylinder", "length"), "1.0");
  EXPECT_EQ(attr_of(out, "//limit", "lower"), "-1.5707963267948966");
  EXPECT_FALSE(contains(out, "xacro"));  // no instruction, no namespace declaration
  // Expanding twice gives the same bytes.
  EXPECT_EQ(out, expanded(R"~(
    <xacro:property name="r" value="0.1"/>
    <!-- a comment -->
    <link name="l"><visual><geometry><cylinder radius="${r}" length="${r * 10}"/></geometry></visual></link>
    <joint name="j" type="revolute"><limit lower="${-pi/2}" upper="${pi/2}" effort="1" velocity="1"/></joint>)~"));
}

TEST(Xacro, ExpandsTheFixtureArm) {
  // The authored multi-file description: packages found through the map.
  CleanPackageEnv clean;
  // Both packages are given through the map, and the robot_name and prefix arguments produce the
  // robot name and the l_ names checked below.
  const fs::path root = fs::path(ZORVANE_FIXTURES_DIR) / "xacro";
  XacroOptions o;
  o.package_paths["arm_description"] = (root / "arm_description").string();
  o.package_paths["gripper_description"] = (root / "gripper_description").string();
  o.args["robot_name"] = "arm";
  o.args["prefix"] = "l_";
  auto r = expand_xacro_file(root / "arm_description" / "urdf" / "arm.urdf.xacro", o);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(attr_of(*r, "/robot", "name"), "arm");
  EXPECT_EQ(attr_of(*r, "//joint[@name='l_upper_arm_joint']/limit", "upper"), "1.9198621771937625");
  EXPECT_EQ(attr_of(*r, "//joint[@name='l_right_finger_joint']/mimic", "joint"), "l_left_finger_joint");
  EXPECT_EQ(attr_of(*r, "//gazebo", "kind"), "gripper_40");
  // Without the package map the gripper package cannot be found.
  o.package_paths.erase("gripper_description");
  // With the gripper package removed from the map and the environment cleared, its include cannot
  // be resolved.
  r = expand_xacro_file(root / "arm_description" / "urdf" / "arm.urdf.xacro", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(contains(r.error().detail(), "package `gripper_description` not found")) << r.error().detail();
}
