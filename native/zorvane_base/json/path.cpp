#include "zorvane_base/json/path.hpp"

#include <cstddef>
#include <vector>

#include "zorvane_base/text.hpp"

namespace zorvane_base::json {

namespace {

// A scan of well-formed JSON that follows the path down to the innermost
// value spanning `at`. Containers nest no deeper than the reader allowed
// (it refused the text past its depth limit before it refused a value), so
// the recursion is bounded by that limit.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t at) : text_(text), at_(at) {}

  // Scans the value at the current place; when it spans `at`, the path to
  // the innermost value that does is left in `path_` and `found_` is set.
  bool value(std::string& path, int depth) {
    skip_ws();
    if (pos_ >= text_.size() || depth > 600) return false;
    const std::size_t start = pos_;
    const char c = text_[pos_];
    bool ok = false;
    if (c == '{') {
      ok = object(path, depth);
    } else if (c == '[') {
      ok = array(path, depth);
    } else if (c == '"') {
      ok = string();
    } else {
      while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
      ok = pos_ > start;
    }
    if (ok && !found_ && start < at_ && at_ <= pos_) {
      found_ = true;
      path_ = path;
    }
    return ok;
  }

  const std::optional<std::string>& result() const { return found_ ? path_ : none_; }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool string() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    if (pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }
  // After a member or an element: a ',' for another, `close` for the end.
  enum class Next { More, Closed, Bad };
  Next after_item(char close) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      return Next::More;
    }
    return pos_ < text_.size() && text_[pos_] == close ? Next::Closed : Next::Bad;
  }
  bool object(std::string& path, int depth) {
    ++pos_;
    for (bool first = true;; first = false) {
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}' && first) break;
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      const std::size_t key = pos_ + 1;
      if (!string()) return false;
      const std::size_t length = path.size();
      path += cat(path.empty() ? "" : ".", text_.substr(key, pos_ - 1 - key));
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      if (!value(path, depth + 1)) return false;
      path.resize(length);
      const Next next = after_item('}');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) break;
    }
    ++pos_;
    return true;
  }
  bool array(std::string& path, int depth) {
    ++pos_;
    for (std::size_t i = 0;; ++i) {
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ']' && i == 0) break;
      const std::size_t length = path.size();
      path += cat("[", i, "]");
      if (!value(path, depth + 1)) return false;
      path.resize(length);
      const Next next = after_item(']');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) break;
    }
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t at_;
  std::size_t pos_ = 0;
  bool found_ = false;
  std::optional<std::string> path_, none_;
};

}  // namespace

std::optional<std::string> error_path(std::string_view text, const JsonError& error) {
  if (!error.position() || error.kind() == JsonError::Kind::Syntax) return std::nullopt;
  // The byte the reader stood at: its line's start plus the column.
  std::size_t line = 1, at = 0;
  while (line < error.position()->line) {
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    at = nl + 1;
    ++line;
  }
  at += error.position()->column;
  if (at > text.size()) return std::nullopt;
  Scanner scan(text, at);
  std::string path;
  scan.value(path, 0);
  return scan.result();
}

std::string error_at_path(std::string_view text, const JsonError& error, std::string_view root) {
  auto path = error_path(text, error);
  if (!path) return error.message();
  std::string_view p = *path;
  if (!root.empty() && p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '.' || p[root.size()] == '['))
    p.remove_prefix(p.size() > root.size() && p[root.size()] == '.' ? root.size() + 1 : root.size());
  if (p.empty()) return error.text();
  return cat("`", p, "`: ", error.text());
}

}  // namespace zorvane_base::json
