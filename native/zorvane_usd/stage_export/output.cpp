// An exported layer as text or files, with its side files beside it; the
// two entry points that wrap the driver; pose tracks relative to a parent.

#include <cstring>
#include <system_error>

#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/layer/usda.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;
namespace err = usd_export_error;
namespace fs = std::filesystem;

namespace {

// A token list written as one bare quoted token: the content (line ending
// stripped, leading blanks trimmed) is an optional list-operation word and
// one space, then apiSchemas = "…", ending in a quote.
bool bare_api_schemas(std::string_view content) {
  // Leading blanks and tabs are skipped so that indented lines of the written layer are
  // recognised.
  std::size_t lead = 0;
  while (lead < content.size() && (content[lead] == ' ' || content[lead] == '\t')) ++lead;
  std::string_view s = content.substr(lead);
  // At most one list-operation word is removed, and only when it is followed by a space.
  for (std::string_view word : {"prepend ", "add ", "delete ", "append "})
    if (s.starts_with(word)) {
      s.remove_prefix(word.size());
      break;
    }
  constexpr std::string_view kHead = "apiSchemas = \"";
  // The line must still end in a quote and hold at least one character after the opening quote. An
  // already bracketed `apiSchemas = ["A"]` fails this test and is left unchanged.
  return s.starts_with(kHead) && s.size() > kHead.size() && s.back() == '"';
}

Result<void> io_error(const std::error_code& ec) {
  // The OS error code is turned into text for the Io error.
  return std::unexpected(UsdExportError(err::Io{zorvane_base::os_error_text(ec.value())}));
}

Result<void> make_dirs(const fs::path& dir) {
  // An empty parent means the file sits in the current folder, so there is nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  // `create_directories` is not an error when the folders already exist.
  fs::create_directories(dir, ec);
  if (ec) return io_error(ec);
  return {};
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  auto ok = zorvane_base::write_whole_file(path, bytes);
  if (!ok) return std::unexpected(UsdExportError(err::Io{ok.error().reason()}));
  return {};
}

// A side file's destination must stay below the output's folder: relative,
// without a root and without "..".
bool stays_below(std::string_view destination) {
  const fs::path p(destination);
  // An absolute path, or one with a root name or drive, is refused outright.
  if (p.empty() || p.has_root_path()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

std::optional<std::string> extension_of(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().native();
  // A dot at index 0 is treated as a hidden-file name, not an extension. For example, ".usda" has
  // no extension, and neither has a name without a dot.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // An extension that is not UTF-8 counts as none, and the output falls back to usda text without
  // a warning. ASCII letters are lowered, so "Scene.USDA" gives "usda".
  if (!zorvane_base::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

std::string bracket_api_schemas(std::string text) {
  // The brackets are placed in the text itself: a long animation's text is
  // the largest thing an export holds, and a rewritten copy would double it.
  std::vector<std::pair<std::size_t, char>> inserts;  // (place in the text as written, character), ascending
  // Each turn takes one line, including its newline, and records where brackets belong. The text
  // is left untouched until the end.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    std::size_t content_end = line.size();
    while (content_end > 0 && (line[content_end - 1] == '\n' || line[content_end - 1] == '\r')) --content_end;
    const std::string_view content = line.substr(0, content_end);
    if (bare_api_schemas(content)) {
      // '[' goes just after the first "= ", that is, before the opening quote. For example, `
      // prepend apiSchemas = "A"` becomes `  prepend apiSchemas = ["A"]`.
      inserts.emplace_back(start + content.find("= ") + 2, '[');
      inserts.emplace_back(start + content_end, ']');
    }
    start = end;
  }
  if (inserts.empty()) return text;
  std::size_t from = text.size();
  // The string grows by one byte per insert. The new bytes at the end are filled by the backward
  // pass.
  text.resize(text.size() + inserts.size());
  std::size_t to = text.size();
  // The pass walks inserts from last to first. It moves each stretch of text right by the number
  // of inserts still before it, then writes the insert character. Because it works from the end,
  // no byte is overwritten before it has been moved. For "ab" with inserts (1,'[') and (2,']'), it
  // writes ']' at index 3, moves "b" to index 2 and puts '[' at index 1, giving "a[b]".
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
    const std::size_t n = from - it->first;
    to -= n;
    from -= n;
    std::memmove(text.data() + to, text.data() + from, n);
    text[--to] = it->second;
  }
  return text;
}

Result<std::string> to_usda(const ExportedAnimation& animation) {
  return bracket_api_schemas(write_usda(animation.layer));
}

std::optional<std::string> file_stem_text(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const fs::path name = path.filename();
  // "." and ".." are refused because they name folders, not files. The stem is converted lossily
  // so that non-UTF-8 names still give text.
  if (name == ".." || name == ".") return std::nullopt;
  return zorvane_base::utf8_lossy(name.stem().native());
}

// `animation` is taken by value so warnings can be appended and then moved out as the result.
Result<std::vector<std::string>> write_exported(const fs::path& path, ExportedAnimation animation) {
  const std::optional<std::string> stem = file_stem_text(path);
  if (!stem)
    return std::unexpected(UsdExportError(
        err::InvalidInput{cat("output path `", zorvane_base::utf8_lossy(path.native()), "` has no file name")}));
  // Every side file lands in the output's own "{stem}_assets" folder, all
  // checked before anything is written or copied.
  const auto misplaced = [&](const std::string& destination) -> std::optional<UsdExportError> {
    if (!stays_below(destination))
      return UsdExportError(err::InvalidInput{cat("side file destination `", destination, "` leaves the output's folder")});
    // The first component of a destination must equal "{stem}_assets". For a stem of "scene",
    // "scene_assets/meshes/a.usdc" passes and "other/a.usdc" is refused.
    if (!stem || *fs::path(destination).begin() != fs::path(*stem + "_assets"))
      return UsdExportError(err::InvalidInput{
          cat("side file destination `", destination, "` is not under `", stem.value_or(""), "_assets`")});
    return std::nullopt;
  };
  // Every destination is checked before the main file is written, so a bad destination leaves
  // nothing on disk.
  for (const auto& [source, destination] : animation.robot_layers)
    if (auto e = misplaced(destination)) return std::unexpected(std::move(*e));
  for (const auto& [destination, bytes] : animation.mesh_layers)
    if (auto e = misplaced(destination)) return std::unexpected(std::move(*e));
  // The output's own folder must be there, as for every writer of a
  // deliverable (a mistyped folder would start a new tree); only the
  // "{stem}_assets" folder beside the file is the export's to create.
  const fs::path dir = path.parent_path();
  if (auto refusal = zorvane_base::missing_folder_refusal(path))
    return std::unexpected(UsdExportError(err::Io{std::move(*refusal)}));
  const std::optional<std::string> ext = extension_of(path);
  // Both .usdc and .usd get the binary crate encoding.
  if (ext && (*ext == "usdc" || *ext == "usd")) {
    auto bytes = crate_bytes(animation.layer);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto ok = write_file(path, *bytes); !ok) return std::unexpected(ok.error());
  } else if (ext && *ext == "usdz") {
    // usdz is refused before anything is written.
    return std::unexpected(UsdExportError(
        err::InvalidInput{"usdz output is not supported (it is an asset package, not a layer); write .usda or .usdc"}));
  } else {
    // Any other extension is written as usda text with a warning. A path without an extension gets
    // usda text and no warning.
    if (ext && *ext != "usda")
      animation.warnings.push_back(cat("unknown extension `.", *ext, "`: wrote usda text; use .usda, .usdc or .usd"));
    auto text = to_usda(animation);
    if (!text) return std::unexpected(text.error());
    if (auto ok = write_file(path, *text); !ok) return std::unexpected(ok.error());
  }
  // Side files are written after the main layer. A failure here returns an error but leaves the
  // main file and any side files already written. Destinations are taken relative to the output's
  // folder.
  for (const auto& [source, destination] : animation.robot_layers) {
    const fs::path to = dir / destination;
    if (auto ok = make_dirs(to.parent_path()); !ok) return std::unexpected(ok.error());
    // A robot layer is copied byte for byte from its source file.
    auto bytes = zorvane_base::read_whole_file(source);
    if (!bytes) return std::unexpected(UsdExportError(err::Io{bytes.error().reason()}));
    if (auto ok = write_file(to, *bytes); !ok) return std::unexpected(ok.error());
  }
  for (const auto& [destination, bytes] : animation.mesh_layers) {
    const fs::path to = dir / destination;
    if (auto ok = make_dirs(to.parent_path()); !ok) return std::unexpected(ok.error());
    if (auto ok = write_file(to, bytes); !ok) return std::unexpected(ok.error());
  }
  return std::move(animation.warnings);
}

Result<std::vector<std::string>> write_animation(const fs::path& path, const ExportInput& input,
                                                 const AnimationOptions& options) {
  // "animation" names the export only when the path has no usable file name, and `write_exported`
  // then refuses that path after the export has run.
  const std::string stem = file_stem_text(path).value_or("animation");
  auto animation = export_stage(input, options.separate_mesh_layers, nullptr, stem, options.fps);
  if (!animation) return std::unexpected(animation.error());
  return write_exported(path, std::move(*animation));
}

Result<ExportedAnimation> export_simulation(const ExportInput& input, const SimulationSpec& spec,
                                            std::string_view stem) {
  const auto invalid = [](std::string text) { return std::unexpected(UsdExportError(err::InvalidInput{std::move(text)})); };
  // A simulation stage must have exactly one time sample.
  if (input.times.size() != 1) return invalid(cat("a simulation stage is one frame, got ", input.times.size()));
  // The per-object and per-robot vectors of the spec must have the same lengths as the input's
  // objects and robots, because later code indexes them together.
  if (spec.object_units.size() != input.objects.size() || spec.articulations.size() != input.robots.size() ||
      spec.rides.size() != input.robots.size())
    return invalid("simulation spec does not line up with the objects and robots");
  const std::size_t units = spec.units.size();
  // Every unit index an object names must be below the unit count. Units are looked up later
  // without checks.
  for (const ObjectUnit& o : spec.object_units)
    if (o.unit && *o.unit >= units) return invalid(cat("object names unit ", *o.unit, " of ", units));
  for (const auto& ride : spec.rides)
    if (ride)
      if (const auto* v = std::get_if<Ride::UnitVehicle>(&ride->kind); v && v->unit >= units)
        return invalid(cat("object names unit ", v->unit, " of ", units));
  for (std::size_t i = 0; i < spec.rides.size(); ++i) {
    if (!spec.rides[i]) continue;
    const auto* joins = std::get_if<Ride::Joins>(&spec.rides[i]->kind);
    if (!joins) continue;
    const std::size_t j = joins->robot;
    // A joining robot must point at an earlier robot whose own ride is not a join. Chains and
    // cycles of joins are therefore refused: robot 2 may join robot 0 riding a vehicle, but not
    // robot 1 that itself joins robot 0.
    const bool rides = j < i && spec.rides[j] && !std::holds_alternative<Ride::Joins>(spec.rides[j]->kind);
    if (!rides) return invalid(cat("robot ", i, " joins robot ", j, ", which is not an earlier robot riding a vehicle"));
  }
  for (const WeldSpec& w : spec.welds) {
    // A robot index out of range gives a link count of 0, so any link index on it fails the check.
    const std::size_t links = w.robot < input.robots.size() ? input.robots[w.robot].model->links.size() : 0;
    if (w.unit >= units || w.link >= links)
      return invalid(cat("weld names unit ", w.unit, " of ", units, " on robot ", w.robot, " link ", w.link, " of ", links));
  }
  // A simulation export always separates mesh layers and uses 60 fps.
  return export_stage(input, true, &spec, stem, 60.0);
}

PoseTrack relative_track(const PoseTrack* parent, const PoseTrack& child) {
  if (!parent) return child;
  // This is the child pose in the parent's frame: rotation p⁻¹·c and translation p⁻¹·(c.t − p.t).
  const auto rel = [](const Pose& p, const Pose& c) {
    Pose out;
    out.rotation = p.rotation.conjugate() * c.rotation;
    out.translation = p.rotation.conjugate() * (c.translation - p.translation);
    return out;
  };
  // The result is sampled only when at least one input is.
  if (!parent->sampled && !child.sampled) return PoseTrack::fixed(rel(parent->poses.front(), child.poses.front()));
  std::vector<Pose> out;
  // A fixed pose is applied against every sample of the sampled track.
  if (!parent->sampled) {
    for (const Pose& c : child.poses) out.push_back(rel(parent->poses.front(), c));
  } else if (!child.sampled) {
    for (const Pose& p : parent->poses) out.push_back(rel(p, child.poses.front()));
  } else {
    // When both tracks are sampled, the result has as many frames as the shorter track.
    const std::size_t n = std::min(parent->poses.size(), child.poses.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(rel(parent->poses[i], child.poses[i]));
  }
  return PoseTrack::per_frame(std::move(out));
}

}  // namespace zorvane_usd::stage_export
