// Confirms project bundles: which references a save packages, under which
// entry names, in which order and with which dates, the document's copy
// rewritten (the URDF text only in its attribute values); a bundle opened
// again into the cache once, its references pointed there; and the
// refusals of hostile archives (names, links, counts, sizes, ratios,
// truncation, escaping references), none of which writes outside the
// cache folder.
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "_core/bundle/project_bundle.hpp"
#include "test_support/temp_dir.hpp"
#include "zorvane_base/file.hpp"

namespace fs = std::filesystem;
namespace project = zorvane_scene::project;
namespace wire = zorvane_scene::wire;
using _core::bundle::Limits;
using _core::bundle::MeshPackage;
using _core::bundle::MeshPackager;
using zorvane_test::TempDir;

namespace {

// A cache root of the test's own.
struct Cache {
  // The cache root sits inside this test's own temporary folder, so every test that builds a Cache
  // unpacks into a fresh, private location.
  TempDir dir;
  // The third argument 1 overwrites any ZORVANE_CACHE_DIR already set, so bundles opened while
  // this object lives unpack under dir/cache rather than a shared cache.
  Cache() { ::setenv("ZORVANE_CACHE_DIR", (dir.path() / "cache").c_str(), 1); }
  // Unsetting on destruction keeps later tests from inheriting a cache path inside a folder that
  // belongs to this one.
  ~Cache() { ::unsetenv("ZORVANE_CACHE_DIR"); }
  // Opened bundles land one folder below this path; the open tests compare `opened->folder`
  // against it.
  fs::path projects() const { return dir.path() / "cache" / "projects"; }
};

// Packages a path as the file alone under its folder, or with the sibling
// files listed in `extra`.
MeshPackager by_folder(std::vector<std::string> extra = {}) {
  // `extra` is captured by value, so the returned packager stays usable after by_folder returns.
  return [extra](const std::string& ref) -> zorvane_base::Result<MeshPackage, std::string> {
    const fs::path file(ref);
    // Only the main file is checked for existence, and its error text is matched word for word
    // inside pack_project's messages further down.
    if (!fs::exists(file)) return std::unexpected("FileNotFoundError: " + ref);
    // Root is the file's own folder and the package starts with the file itself, so parts/a.STL
    // packs as `a.STL` under its mesh_N folder.
    MeshPackage p{file.parent_path(), file, {file}};
    // Extra siblings are added without checking that they exist; a missing one fails only when
    // pack_project reads it, which the `nope.png` case relies on.
    for (const auto& e : extra) p.files.push_back(file.parent_path() / e);
    return p;
  };
}

wire::ObstacleMsg mesh_obstacle(const std::string& name, const std::string& url) {
  wire::ObstacleMsg o;
  o.name = name;
  // A mesh with extension "stl" and unit scale; only the url varies between callers.
  o.geometry = wire::GeometryMsg::Mesh{url, "stl", {1, 1, 1}};
  return o;
}

// The mesh path is pasted into the attribute as is, with no XML escaping; the packing test escapes
// it afterwards by hand.
project::ProjectRobotMsg urdf_robot(const std::string& mesh) {
  project::ProjectRobotMsg r;
  r.name = "r";
  r.source = project::RobotSourceMsg(project::RobotSourceMsg::Urdf{
      "<robot name=\"r\">\n  <link name=\"a\"><visual><geometry><mesh filename=\"" + mesh +
      "\" scale=\"1 1 1\"/></geometry></visual></link>\n</robot>"});
  return r;
}

struct Entry {
  std::string name;
  std::string bytes;
  zip_uint16_t date = 0, time = 0;
};

// Every entry of an archive, in order, read back by libzip.
std::vector<Entry> entries_of(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t error;
  zip_error_init(&error);
  // freep 0 makes libzip read from `bytes` without freeing it, so `bytes` must outlive `z`.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  // A failed open records a test failure but returns an empty list instead of aborting the caller.
  EXPECT_TRUE(z);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The string is sized to the uncompressed size from zip_stat and then filled by zip_fread.
    Entry e{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.bytes.data(), e.bytes.size());
    zip_fclose(f);
    // Each entry must have been stored with deflate, so the packer's choice of compression is
    // checked on every read.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << e.name;
    out.push_back(std::move(e));
  }
  // Discarding closes the read-only archive without writing anything back.
  zip_discard(z);
  return out;
}

// An archive of (name, bytes) entries as anyone could write one; `link`
// marks entries as symbolic links.
std::string archive(const std::vector<std::pair<std::string, std::string>>& files, const std::string& link = {}) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty buffer source receives the archive that zip_close writes.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The extra reference keeps `src` alive after zip_close, which would otherwise free it before
  // the written bytes can be read back.
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : files) {
    // The buffer points at the caller's strings without freeing them; `files` outlives zip_close,
    // which is when libzip reads them.
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    // ZIP_FL_ENC_RAW stores the name bytes without any encoding conversion, so names such as
    // `../x`, `C:x` or `assets\x` reach the archive exactly as written.
    const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_RAW);
    EXPECT_GE(i, 0) << name;
    // The upper 16 bits of the external attributes hold the Unix mode; S_IFLNK marks the entry as
    // a link whose content is its target.
    if (name == link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  // zip_close is the step that actually writes the archive into `src`.
  EXPECT_EQ(zip_close(z), 0);
  zip_stat_t st;
  // The source's size after the write gives the length to copy out.
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_open(src);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  // This drops the reference taken by zip_source_keep and frees the buffer.
  zip_source_free(src);
  return out;
}

// The smallest version-2 document with every list empty, which lets the hostile-archive cases fail
// on their archive rather than on their document.
const std::string kProject = R"({"version":2,"robots":[],"obstacles":[],"motions":[]})";

// Success is folded into the string "ok", so each table row compares a single expected message.
std::string open_message(const std::string& bytes, const Limits& limits = {}) {
  auto doc = _core::bundle::open_bundle(bytes, limits);
  return doc ? "ok" : doc.error();
}

}  // namespace

TEST(PackProject, ACellWithoutFilesStaysPlainText) {
  project::ProjectFile doc;
  // A default obstacle names no file, so there is nothing to package.
  doc.obstacles.push_back(wire::ObstacleMsg{});
  auto packed = _core::bundle::pack_project(doc, by_folder());
  ASSERT_TRUE(packed) << packed.error().message();
  // With nothing to carry, the output is the plain JSON and not a zip.
  EXPECT_FALSE(packed->bundle);
  EXPECT_EQ(packed->bytes, doc.to_json_checked().value());
}

TEST(PackProject, PackagesEachPathOnceInOrder) {
  TempDir d;
  // The upper-case extension is expected to survive in the entry name.
  const fs::path a = d.write("parts/a.STL", "solid a");
  d.write("parts/a.png", "png");
  // The second folder has its own a.png, which must go into the second package and not be merged
  // with the first.
  d.write("robot meshes/a.png", "png too");
  // `&` and `"` in the file name test the attribute escaping on the way into the URDF.
  const fs::path b = d.write("robot meshes/b&\"c.stl", "solid b");
  project::ProjectFile doc;
  doc.robots.push_back(urdf_robot(a.string()));
  doc.robots.push_back(urdf_robot(b.string()));
  doc.obstacles.push_back(mesh_obstacle("one", a.string()));
  doc.obstacles.push_back(mesh_obstacle("two", a.string()));
  // This copy is taken before the escaping below, so its leading text can be compared with the
  // saved URDF afterwards.
  std::string xml_b = std::get<project::RobotSourceMsg::Urdf>(doc.robots[1].source).xml;
  // The URDF carries the name escaped; the mapping sees it decoded.
  const std::string raw = b.string();
  std::string escaped;
  // Only `&` and `"` are replaced, with their XML entities; no other character in the path needs
  // escaping here.
  for (char ch : raw) escaped += ch == '&' ? std::string("&amp;") : ch == '"' ? std::string("&quot;") : std::string(1, ch);
  // Only the path inside the filename attribute is swapped, leaving the rest of the XML untouched.
  std::get<project::RobotSourceMsg::Urdf>(doc.robots[1].source).xml.replace(xml_b.find(raw), raw.size(), escaped);

  // Each package also carries the sibling a.png from its own folder.
  auto packed = _core::bundle::pack_project(doc, by_folder({"a.png"}));
  ASSERT_TRUE(packed) << packed.error().message();
  ASSERT_TRUE(packed->bundle);
  EXPECT_TRUE(_core::bundle::is_bundle(packed->bytes));
  const auto entries = entries_of(packed->bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Obstacle meshes first, then URDF meshes; one package per distinct path.
  EXPECT_EQ(names, (std::vector<std::string>{"project.json", "assets/mesh_0/a.STL", "assets/mesh_0/a.png",
                                             "assets/mesh_1/b&\"c.stl", "assets/mesh_1/a.png"}));
  // Entry 1 is the obstacle mesh, holding the original file's bytes.
  EXPECT_EQ(entries[1].bytes, "solid a");
  auto saved = project::ProjectFile::from_json(entries[0].bytes);
  ASSERT_TRUE(saved);
  // Both obstacles point at the same file, so the second reuses mesh_0 rather than getting a
  // package of its own.
  EXPECT_EQ(std::get<wire::GeometryMsg::Mesh>(saved->obstacles[1].geometry).url, "assets/mesh_0/a.STL");
  const std::string& xml0 = std::get<project::RobotSourceMsg::Urdf>(saved->robots[0].source).xml;
  // The first robot names the same file as the obstacles, so its URDF also points into mesh_0.
  EXPECT_NE(xml0.find(R"(<mesh filename="assets/mesh_0/a.STL" scale="1 1 1"/>)"), std::string::npos) << xml0;
  const std::string& xml1 = std::get<project::RobotSourceMsg::Urdf>(saved->robots[1].source).xml;
  // The new reference is escaped again inside the attribute, so `&` and `"` come back as entities.
  EXPECT_NE(xml1.find(R"(filename="assets/mesh_1/b&amp;&quot;c.stl")"), std::string::npos) << xml1;
  // The rest of the text is as it was.
  EXPECT_EQ(xml1.substr(0, 30), xml_b.substr(0, 30));

  // Saved twice, the same bytes.
  EXPECT_EQ(_core::bundle::pack_project(doc, by_folder({"a.png"}))->bytes, packed->bytes);
  // Every entry dated 1980-01-01 00:00:00.
  zip_error_t error;
  zip_error_init(&error);
  // freep 0 reads the packed bytes in place, so `packed` must outlive `z`.
  zip_t* z = zip_open_from_source(zip_source_buffer_create(packed->bytes.data(), packed->bytes.size(), 0, &error),
                                  ZIP_RDONLY, &error);
  zip_stat_t st;
  // Index 3 is the `b&"c.stl` entry; any entry would do, because all of them carry the same date.
  zip_stat_index(z, 3, 0, &st);
  // Zip stores dates as local time with no zone, and libzip turns them into time_t as local time,
  // so localtime gives back the stored fields.
  const std::tm* t = std::localtime(&st.mtime);
  EXPECT_EQ(t->tm_year + 1900, 1980);
  EXPECT_EQ(t->tm_mon, 0);
  EXPECT_EQ(t->tm_mday, 1);
  // None of the three fields can be negative, so a zero sum means each one is zero.
  EXPECT_EQ(t->tm_hour + t->tm_min + t->tm_sec, 0);
  zip_discard(z);
}

TEST(PackProject, RefusesWhatItCannotCarry) {
  TempDir d;
  const fs::path a = d.write("a.stl", "solid a");
  project::ProjectFile doc;
  doc.obstacles.push_back(mesh_obstacle("one", (d.path() / "gone.stl").string()));
  auto missing = _core::bundle::pack_project(doc, by_folder());
  ASSERT_FALSE(missing);
  const std::string gone = (d.path() / "gone.stl").string();
  // The message is made of the obstacle's name, the mesh path, and the packager's own error text.
  EXPECT_EQ(missing.error().message(), "obstacle `one`: mesh file `" + gone + "`: FileNotFoundError: " + gone);
  // A robot's mesh names the robot and the link whose shape names it.
  project::ProjectFile with_robot;
  // A URDF mesh that is missing is reported with both the robot's name and the link that names it.
  with_robot.robots.push_back(urdf_robot(gone));
  EXPECT_EQ(_core::bundle::pack_project(with_robot, by_folder()).error().message(),
            "robot `r`, link `a`: mesh file `" + gone + "`: FileNotFoundError: " + gone);

  // A package that reaches outside its root is never written.
  doc.obstacles[0] = mesh_obstacle("one", a.string());
  // The root here is a `sub` folder that does not contain the file, so the file lies outside its
  // own package.
  const MeshPackager slipping = [&](const std::string& ref) -> zorvane_base::Result<MeshPackage, std::string> {
    return MeshPackage{fs::path(ref).parent_path() / "sub", fs::path(ref), {fs::path(ref)}};
  };
  auto outside = _core::bundle::pack_project(doc, slipping);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "mesh package file `" + a.string() + "` lies outside its root `" +
                                           (d.path() / "sub").string() + "`");
  // An asset that cannot be read is the file's own error.
  auto unreadable = _core::bundle::pack_project(doc, by_folder({"nope.png"}));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<_core::bundle::bundle_error::Io>());
  EXPECT_EQ(unreadable.error().message(), (d.path() / "nope.png").string() + ": No such file or directory (os error 2)");

  // A stage that cannot be opened refuses the save with the import error.
  doc.obstacles[0].visual_asset = wire::VisualAssetMsg{};
  const std::string stage = (d.path() / "gone.usda").string();
  doc.obstacles[0].visual_asset->url = stage;
  EXPECT_EQ(_core::bundle::pack_project(doc, by_folder()).error().message(),
            "failed to open USD stage `" + stage + "`: no file at `" + stage + "`");
}

TEST(OpenBundle, UnpacksOnceAndPointsReferencesIntoTheCache) {
  // The Cache must be built before open_bundle runs, so unpacking goes under this test's folder.
  Cache cache;
  TempDir d;
  const fs::path a = d.write("m/a.stl", "solid a");
  project::ProjectFile doc;
  doc.robots.push_back(urdf_robot(a.string()));
  doc.obstacles.push_back(mesh_obstacle("one", a.string()));
  // The dereference assumes packing succeeds; a failure here would be undefined rather than
  // reported.
  const std::string bytes = _core::bundle::pack_project(doc, by_folder())->bytes;
  auto opened = _core::bundle::open_bundle(bytes);
  ASSERT_TRUE(opened) << opened.error();
  const fs::path folder = cache.projects() / _core::bundle::bundle_folder_name(bytes);
  // The folder name is derived from the bytes and is always 16 characters long.
  EXPECT_EQ(_core::bundle::bundle_folder_name(bytes).size(), 16u);
  // The package root is `m`, so the mesh unpacks as assets/mesh_0/a.stl inside the folder.
  const std::string unpacked = (folder / "assets/mesh_0/a.stl").string();
  EXPECT_EQ(opened->folder, folder);
  EXPECT_EQ(std::get<wire::GeometryMsg::Mesh>(opened->document.obstacles[0].geometry).url, unpacked);
  // The URDF text now contains the absolute unpacked path instead of the archive name.
  EXPECT_NE(std::get<project::RobotSourceMsg::Urdf>(opened->document.robots[0].source).xml.find(unpacked), std::string::npos);
  EXPECT_EQ(zorvane_base::read_whole_file(unpacked).value(), "solid a");
  // Nothing but the finished folder; project.json stays in the archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.projects()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(fs::exists(folder / "project.json"));

  // A second open writes nothing: a file changed in between is used as it is.
  std::ofstream(unpacked, std::ios::trunc) << "changed";
  ASSERT_TRUE(_core::bundle::open_bundle(bytes));
  EXPECT_EQ(zorvane_base::read_whole_file(unpacked).value(), "changed");
  // Other bytes, another folder.
  doc.obstacles.push_back(mesh_obstacle("two", a.string()));
  const std::string other = _core::bundle::pack_project(doc, by_folder())->bytes;
  // Different bytes must give a different folder name, so the two opens never share one.
  EXPECT_NE(_core::bundle::bundle_folder_name(other), _core::bundle::bundle_folder_name(bytes));
}

TEST(OpenBundle, RefusesHostileArchivesAndWritesNothingOutside) {
  Cache cache;
  // Three megabytes of zeros (3 << 20) compress to a tiny entry, far past the 100-fold ratio that
  // is refused.
  const std::string zeros(3 << 20, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    Limits limits = {};
  };
  // Lowered limits let small archives trip the entry-count and entry-size checks; the other cases
  // use the default limits.
  Limits few;
  few.max_entries = 3;
  Limits small;
  small.max_entry_bytes = 100;
  // A document whose obstacle mesh climbs two levels above the bundle's assets folder.
  const std::string escaping =
      R"({"version":2,"robots":[],"motions":[],"obstacles":[{"name":"o","geometry":{"kind":"mesh","url":"assets/../../x.stl","ext":"stl","scale":[1,1,1]},"pose":[[0,0,0],[0,0,0,1]]}]})";
  const Case cases[] = {
      {"parent component", archive({{"project.json", kProject}, {"../x", "x"}}), "entry `../x` has a `..` component"},
      {"absolute", archive({{"project.json", kProject}, {"/tmp/x", "x"}}), "entry `/tmp/x` has an absolute name"},
      {"inner parent", archive({{"project.json", kProject}, {"assets/../../x", "x"}}),
       "entry `assets/../../x` has a `..` component"},
      {"drive", archive({{"project.json", kProject}, {"C:x", "x"}}), "entry `C:x` names a drive"},
      {"backslash", archive({{"project.json", kProject}, {"assets\\x", "x"}}), "entry `assets\\x` has a backslash in its name"},
      {"symlink", archive({{"project.json", kProject}, {"assets/l", "/etc/passwd"}}, "assets/l"),
       "entry `assets/l` is a symbolic link"},
      {"many entries", archive({{"project.json", kProject}, {"a", ""}, {"b", ""}, {"c", ""}}),
       "bundle has more than 3 entries", few},
      {"large entry", archive({{"project.json", kProject}, {"assets/big", std::string(200, 'x')}}),
       "entry `assets/big` unpacks to more than 100 bytes", small},
      {"bomb", archive({{"project.json", kProject}, {"assets/zeros", zeros}}), "entry `assets/zeros` expands more than 100-fold"},
      {"no project", archive({{"assets/a", "a"}}), "project.json: specified file not found in archive"},
      {"truncated", archive({{"project.json", kProject}, {"assets/a", "a"}}).substr(0, 60),
       "invalid Zip archive: Not a zip archive"},
      {"escaping reference", archive({{"project.json", escaping}}),
       "bundle asset `assets/../../x.stl` lies outside the project directory"},
      {"bad document", archive({{"project.json", R"({"version":9})"}}), "unsupported project version 9 (expected <= 2)"},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the case name, since every case runs through the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_message(c.bytes, c.limits), c.message);
  }
  // Only finished folders are in the cache, and nothing sits beside it.
  for (const auto& e : fs::directory_iterator(cache.projects())) EXPECT_NE(e.path().filename().string()[0], '.');
  // The test root holds only `cache`, so nothing was written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.dir.path()), fs::directory_iterator{}), 1);
  // This checks that an entry like `../x` was never written at the test root.
  EXPECT_FALSE(fs::exists(cache.dir.path() / "x"));
}

// A bundle's references name its members and nothing else: an obstacle
// mesh, a visual asset, a URDF mesh or a USD source anywhere else is
// refused naming it, and so is a member OBJ whose material library is a
// file outside the bundle. A member stage whose layers or assets lie
// outside (as a save leaves a stage naming files elsewhere) opens, each
// such file named. The outside file exists (a reader would find it) and
// is never read.
TEST(OpenBundle, RefusesReferencesThatLeaveTheBundle) {
  Cache cache;
  TempDir outside;
  // The marker really exists, so a refusal cannot come from a missing file; the test relies on it
  // never being read.
  const fs::path marker = outside.path() / "marker.usda";
  std::ofstream(marker) << "#usda 1.0\n";
  const std::string marker_text = marker.string();
  // `files` is taken by value, so putting project.json first does not touch the caller's list.
  const auto bundle_of = [](const project::ProjectFile& doc, std::vector<std::pair<std::string, std::string>> files) {
    files.insert(files.begin(), {"project.json", doc.to_json_checked().value()});
    return archive(files);
  };
  const auto obstacle = [](const std::string& url) {
    project::ProjectFile doc;
    doc.obstacles.push_back(mesh_obstacle("o", url));
    return doc;
  };
  const auto visual = [](const std::string& url) {
    project::ProjectFile doc;
    doc.obstacles.push_back(wire::ObstacleMsg{});
    doc.obstacles.back().name = "o";
    // The visual asset is given only a url that varies between cases.
    doc.obstacles.back().visual_asset = wire::VisualAssetMsg{url, "/", false, {}};
    return doc;
  };
  const auto usd_robot = [](const std::string& path) {
    project::ProjectFile doc;
    project::ProjectRobotMsg r;
    r.name = "r";
    r.source = project::RobotSourceMsg(project::RobotSourceMsg::Usd{path, "/r"});
    doc.robots.push_back(std::move(r));
    return doc;
  };
  const auto urdf = [](const std::string& mesh) {
    project::ProjectFile doc;
    doc.robots.push_back(urdf_robot(mesh));
    return doc;
  };
  // A stage that pulls in the marker as an absolute sublayer.
  const std::string stage_naming = "#usda 1.0\n(\n    subLayers = [@" + marker_text + "@]\n)\n";
  // Enough "../" to climb from wherever the cache puts the bundle to "/".
  std::string climb;
  // Forty levels is more than the cache depth; a `..` at `/` stays at `/`, so extra levels do no
  // harm.
  for (int i = 0; i < 40; ++i) climb += "../";
  const std::string asset_naming = "#usda 1.0\ndef Xform \"r\"\n{\n    asset a = @" + climb +
                                   fs::relative(marker, fs::path("/")).string() + "@\n}\n";
  const auto outside_text = [](const std::string& ref) {
    return "bundle asset `" + ref + "` lies outside the project directory";
  };
  const auto names_text = [&](const std::string& ref, const std::string& file) {
    return "bundle asset `" + ref + "` names `" + file + "`, which lies outside the project directory";
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"absolute obstacle mesh", bundle_of(obstacle(marker_text), {}), outside_text(marker_text)},
      {"relative obstacle mesh", bundle_of(obstacle("../marker.stl"), {}), outside_text("../marker.stl")},
      {"visual asset", bundle_of(visual(marker_text), {}), outside_text(marker_text)},
      {"URDF mesh", bundle_of(urdf(marker_text), {}), outside_text(marker_text)},
      {"URDF package mesh", bundle_of(urdf("package://r/m.stl"), {}), outside_text("package://r/m.stl")},
      {"USD source", bundle_of(usd_robot(marker_text), {}), outside_text(marker_text)},
      {"USD source climbing", bundle_of(usd_robot("robot/../../x.usda"), {}), outside_text("robot/../../x.usda")},
      {"OBJ material", bundle_of(obstacle("assets/mesh_0/m.obj"), {{"assets/mesh_0/m.obj", "mtllib ok.mtl  " + marker_text + "\nv 0 0 0\n"}}),
       names_text("assets/mesh_0/m.obj", marker_text)},
      {"OBJ material after a no-break space",
       bundle_of(obstacle("assets/mesh_0/m.obj"), {{"assets/mesh_0/m.obj", "mtllib\xC2\xA0" + marker_text + "\nv 0 0 0\n"}}),
       names_text("assets/mesh_0/m.obj", marker_text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_message(c.bytes), c.message);
  }
  // A stage naming an outside file still opens, with a warning instead of a refusal.
  const struct {
    const char* name;
    std::string bytes;
    std::string reference;
  } stages[] = {
      {"stage sublayer", bundle_of(usd_robot("assets/usd_0/r.usda"), {{"assets/usd_0/r.usda", stage_naming}}),
       "assets/usd_0/r.usda"},
      {"stage asset", bundle_of(visual("assets/usd_0/v.usda"), {{"assets/usd_0/v.usda", asset_naming}}),
       "assets/usd_0/v.usda"},
  };
  for (const auto& c : stages) {
    SCOPED_TRACE(c.name);
    auto opened = _core::bundle::open_bundle(c.bytes);
    ASSERT_TRUE(opened) << opened.error();
    // Exactly one warning per stage, naming both the member and the outside file.
    EXPECT_EQ(opened->warnings,
              std::vector<std::string>{names_text(c.reference, marker_text) + "; the stage is read without it"});
  }
  // The same stage and mesh keeping to the bundle open.
  const std::string inside = "#usda 1.0\n(\n    subLayers = [@./part.usda@]\n)\n";
  EXPECT_EQ(open_message(bundle_of(usd_robot("assets/usd_0/r.usda"),
                                   {{"assets/usd_0/r.usda", inside}, {"assets/usd_0/part.usda", "#usda 1.0\n"}})),
            "ok");
  // Neither MTL file is in the archive and the bundle still opens, so only where a library lies is
  // judged, not whether it exists.
  EXPECT_EQ(open_message(bundle_of(obstacle("assets/mesh_0/m.obj"),
                                   {{"assets/mesh_0/m.obj", "mtllib ok.mtl sub/more.mtl\nv 0 0 0\n"}})),
            "ok");
}
