#pragma once
// The one error of JSON reading (and of strict writing): a kind, the message
// text without position, and the place in the text where the reader stood,
// when the error was found while reading text. Errors found in an already
// parsed value carry no place until a text reader they pass through gives
// them its own.

#include <cstddef>
#include <optional>
#include <string>

namespace zorvane_base::json {

struct TextPosition {
  std::size_t line = 0;    // counted from 1
  std::size_t column = 0;  // bytes of that line read so far
  bool operator==(const TextPosition&) const = default;
};

class JsonError {
 public:
  enum class Kind {
    Syntax,          // the text is not JSON (or nests too deep)
    InvalidType,     // "invalid type: {}, expected {}"
    InvalidValue,    // "invalid value: {}, expected {}"
    InvalidLength,   // "invalid length {}, expected {}"
    MissingField,    // "missing field `{}`"
    DuplicateField,  // "duplicate field `{}`"
    UnknownField,    // "unknown field `{}`, expected {}"
    UnknownVariant,  // "unknown variant `{}`, expected {}"
    TooDeep,         // a type nests in itself deeper than it declares ("conditions nest deeper than 64 levels")
    NonFinite,       // strict writer: a number JSON cannot hold
  };

  JsonError() = default;
  JsonError(Kind kind, std::string text, std::optional<TextPosition> position = std::nullopt)
      : kind_(kind), text_(std::move(text)), position_(position) {}

  Kind kind() const { return kind_; }
  // The message without the position suffix.
  const std::string& text() const { return text_; }
  const std::optional<TextPosition>& position() const { return position_; }
  void set_position(TextPosition p) { position_ = p; }

  // Display text: the message, then " at line {} column {}" when positioned.
  std::string message() const;
  // Debug text: Error("…", line: 1, column: 7).
  std::string debug() const;

 private:
  Kind kind_ = Kind::Syntax;
  std::string text_;
  std::optional<TextPosition> position_;
};

}  // namespace zorvane_base::json
