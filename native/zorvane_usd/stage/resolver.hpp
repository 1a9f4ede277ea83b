#pragma once
// The asset resolver every USD read goes through: asset paths in layers
// (sublayers, references, payloads, asset-valued attributes) become files
// on disk by a search list of directories, then the stage's directory, then
// the working directory. Members of zip packages are named "outer[inner]".
//
// Asset paths written as URLs ("omniverse://", "http://", "https://") never
// reach a local file by their absolute path: what follows the host is looked
// up under the search directories only, so a stage cannot make the reader
// open /etc/... by naming http://host/etc/...

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane_usd {

// Copyable value: its state is the search list and, for a confined
// resolver, the folder it keeps to with the list of what it refused
// (shared by its copies, so a stage's resolver reports to its creator).
class SearchPathResolver {
 public:
  // Each directory is made absolute against the working directory with "."
  // components dropped.
  explicit SearchPathResolver(const std::vector<std::filesystem::path>& directories);
  // A resolver that resolves nothing outside `confine` (canonical paths,
  // links followed): an asset path that would reach a file elsewhere
  // resolves to none, so it is never read, and joins `refused()`.
  SearchPathResolver(const std::vector<std::filesystem::path>& directories, const std::filesystem::path& confine);

  // The identifier a layer or asset is known by: anchored at `anchor` (the
  // identifier of the layer that names it) when relative, except a
  // search-path asset path (neither "./" nor "../") that is not beside the
  // anchor, which stays as written for resolve() to search.
  std::string create_identifier(std::string_view asset_path, const std::string* anchor) const;
  // The file an identifier or asset path stands for, or none.
  std::optional<std::string> resolve(std::string_view asset_path) const;
  std::optional<std::string> resolve_for_new_asset(std::string_view asset_path) const;
  // The bytes of a resolved path: a plain file, or a stored member of a zip
  // package. The error is a sentence naming the file.
  std::expected<std::string, std::string> open_asset(std::string_view resolved) const;
  std::string identity() const;
  struct AssetInfo {};  // nothing to say: no versions, no repository
  AssetInfo get_asset_info(std::string_view, std::string_view) const { return {}; }
  struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
  };
  std::optional<Timestamp> get_modification_timestamp(std::string_view asset_path, std::string_view resolved) const;

  const std::vector<std::filesystem::path>& directories() const { return m_directories; }
  // The files a confined resolver kept out, as found, in the order met;
  // empty for one that is not confined.
  std::vector<std::string> refused() const { return m_refused ? *m_refused : std::vector<std::string>{}; }

 private:
  std::optional<std::string> resolve_anywhere(std::string_view asset_path) const;

  std::vector<std::filesystem::path> m_directories;
  std::optional<std::filesystem::path> m_confine;  // canonical
  std::shared_ptr<std::vector<std::string>> m_refused;
};

std::string get_extension(std::string_view path);
// The requested name kept when the request went through a link of another
// name; `resolved` otherwise.
std::string preserve_link_name(const std::filesystem::path& requested, const std::filesystem::path& resolved);

// "omniverse://", "http://", "https://": the path after the host (empty when
// none follows), or none for a path without such a prefix.
std::optional<std::string> strip_url(std::string_view asset_path);

// "outer[inner]" split at its last bracket pair; none for a plain path.
struct PackagePath {
  std::string outer;
  std::string inner;
};
std::optional<PackagePath> split_package_path(std::string_view path);

// The stored member `inner` of the zip file `outer`. Refused: a member that
// is compressed, a name with ".." or a leading "/", a declared size beyond
// 1 GiB. `inner` empty reads the package's first layer.
std::expected<std::string, std::string> read_package_member(const std::filesystem::path& outer, std::string_view inner,
                                                            std::string* member_name = nullptr);

}  // namespace zorvane_usd
