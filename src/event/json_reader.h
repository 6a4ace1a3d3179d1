// A pull reader over one in-memory JSON text: the caller walks the structure it expects and skips
// the rest. It owns no I/O and never recurses, so any nesting up to the limit is safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspur::event {

// Arrays and objects may nest this deep (the outermost container is level 1); deeper is an error.
inline constexpr std::size_t kMaxDepth = 10000;

// The kinds of JSON value, told apart by their first byte.
enum class JsonKind { Object, Array, String, Number, Boolean, Null, Invalid };

// "an object", "a string", ...: for error texts.
std::string_view describeKind(JsonKind kind);

// A byte as error texts show it: 'x' when printable ASCII, else "byte 0x0a".
std::string describeByte(unsigned char c);

class JsonReader {
 public:
  // How reading stopped: not at all, at a malformed byte, or at the end of the input.
  enum class Fault { None, Syntax, EndOfInput };
  // Result of moving to the next member or element of a container.
  enum class Step { Item, End, Failed };

  explicit JsonReader(std::string_view input) : input_(input) {}

  // Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  bool atEnd() const { return pos_ == input_.size(); }
  Fault fault() const { return fault_; }
  // "syntax error at offset 7: expected ':' after an object key, found '}'", or
  // "unexpected end of JSON input at offset 3: expected a value".
  const std::string& faultText() const { return fault_text_; }

  void skipSpace();
  // The kind of the value that starts at the next byte (white space already skipped).
  JsonKind peekKind() const;

  // Each reader below starts at the first byte of its value and returns false after recording a
  // fault. Strings: escapes resolved, lone surrogates and ill-formed UTF-8 bytes each replaced by
  // U+FFFD. The view points into the input when nothing needed rewriting, else into scratch.
  bool readString(std::string& scratch, std::string_view& out);
  // A number's text, checked against the JSON grammar.
  bool readNumber(std::string_view& out);
  // true, false or null; value gets true only for "true".
  bool readLiteral(bool& value);
  // Validates and passes over any one value; depth is the level a container here would occupy.
  bool skipValue(std::size_t depth);

  // Enters the object or array at the next byte, which would occupy level depth.
  bool openContainer(std::size_t depth);
  // Moves to the next member of an open object: on Item, key holds the member name and the
  // reader stands at the member's value. first is true for the first call of an object.
  Step nextMember(bool first, std::string& scratch, std::string_view& key);
  // Moves to the next element of an open array; on Item the reader stands at the element.
  Step nextElement(bool first);

  // For a value that JSON text may hold just as written (a base64 body): the unread input, and
  // passing over the bytes such a reader took.
  std::string_view rest() const { return input_.substr(pos_); }
  void pass(std::size_t bytes) { pos_ += bytes; }

  // Records a syntax fault at the current offset: "expected <what>, found <the byte>", or the
  // end-of-input fault when nothing is left.
  bool expected(std::string_view what);

 private:
  bool syntaxAt(std::size_t at, const std::string& what);
  bool endOfInput(std::string_view what);
  bool readEscape(std::string* out);
  bool readHex4(std::size_t at, unsigned& value);
  bool skipString();
  bool skipLiteral();
  bool skipMemberKey();
  bool startSkipped(std::size_t depth, bool& at_item);
  bool continueSkipped(bool& at_item);
  bool expectSeparator(char sep, std::string_view what);

  std::string_view input_;
  std::size_t pos_ = 0;
  Fault fault_ = Fault::None;
  std::string fault_text_;
  std::string stack_;  // skipValue's open containers, '{' or '['
};

}  // namespace larkspur::event
