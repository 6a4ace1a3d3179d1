/*
 * Walks one JSON text with a single cursor, pos_, that the methods share and move forward. Callers
 * skip white space, look at the first byte with peekKind, then call the matching reader, or pair
 * openContainer with repeated nextMember or nextElement calls until End. Values of no interest go
 * through skipValue, which checks the same grammar but keeps only a stack of open brackets.
 * Failures end in syntaxAt or endOfInput, which record the fault, move the cursor to it and return
 * false, so callers just pass the false on and stop reading.
 */
#include "event/json_reader.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/scan.h"
#include "event/utf8.h"

namespace larkspur::event {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at p[at..at+4), when all are there.
bool peekHex4(const unsigned char* p, std::size_t n, std::size_t at, unsigned& value) {
  // Needs all four bytes present and records no fault, unlike readHex4: it only tests whether a
  // low surrogate follows, and a broken escape there is reported when readEscape reaches it in its
  // own turn.
  if (at + 4 > n) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(static_cast<char>(p[at + k]));
    if (h < 0) return false;
    value = value << 4 | static_cast<unsigned>(h);
  }
  return true;
}

// String content that may be copied as it is: stops at the quote, the backslash, control
// characters and, when asked, at the first byte of a non-ASCII sequence.
template <bool StopAtNonAscii>
std::size_t scanPlain(const unsigned char* p, std::size_t i, std::size_t n) {
  // The word test and the byte test must describe the same stop set, so a character added to one
  // has to be added to the other. A result of n means no stop was found, which callers treat as an
  // unclosed string.
  return detail::scanUntil(
      p, i, n,
      [](std::uint64_t v) {
        std::uint64_t m =
            detail::equalBytes(v, '"') | detail::equalBytes(v, '\\') | detail::controlBytes(v);
        if constexpr (StopAtNonAscii) m |= v & detail::kHighBits;
        return m;
      },
      [](unsigned char c) {
        return c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80);
      });
}

}  // namespace

std::string describeByte(unsigned char c) {
  // DEL (0x7F) is not printable, so it takes the hex form.
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  return std::string("byte 0x") + kLowerHexDigits[c >> 4] + kLowerHexDigits[c & 0xFU];
}

std::string_view describeKind(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object:
      return "an object";
    case JsonKind::Array:
      return "an array";
    case JsonKind::String:
      return "a string";
    case JsonKind::Number:
      return "a number";
    case JsonKind::Boolean:
      return "a boolean";
    case JsonKind::Null:
      return "null";
    case JsonKind::Invalid:
      break;
  }
  return "no value";
}

void JsonReader::skipSpace() {
  while (pos_ < input_.size() && isSpace(input_[pos_])) ++pos_;
}

// Judges by one byte and consumes nothing: "nope" still counts as Null here, and readLiteral finds
// the fault. Invalid covers both the end of the input and a byte that can start no value.
JsonKind JsonReader::peekKind() const {
  if (atEnd()) return JsonKind::Invalid;
  switch (input_[pos_]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
    case 'f':
      return JsonKind::Boolean;
    case 'n':
      return JsonKind::Null;
    default:
      return input_[pos_] == '-' || isDigit(input_[pos_]) ? JsonKind::Number : JsonKind::Invalid;
  }
}

// Overwrites whatever fault was there before, and offset() then gives the place of the fault
// rather than the start of the value.
bool JsonReader::syntaxAt(std::size_t at, const std::string& what) {
  fault_ = Fault::Syntax;
  pos_ = at;
  fault_text_ = "syntax error at offset " + std::to_string(at) + ": " + what;
  return false;
}

bool JsonReader::endOfInput(std::string_view what) {
  // Kept apart from Syntax because decodeHistory reports a truncated text differently from a
  // malformed one.
  fault_ = Fault::EndOfInput;
  pos_ = input_.size();
  fault_text_ = "unexpected end of JSON input at offset " + std::to_string(pos_) + ": expected ";
  fault_text_.append(what);
  return false;
}

bool JsonReader::expected(std::string_view what) {
  // Checked first because input_[pos_] is read below; it also lets callers use one call for both a
  // wrong byte and a missing one.
  if (atEnd()) return endOfInput(what);
  std::string text = "expected ";
  text.append(what)
      .append(", found ")
      .append(describeByte(static_cast<unsigned char>(input_[pos_])));
  return syntaxAt(pos_, text);
}

bool JsonReader::readHex4(std::size_t at, unsigned& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (at + k >= input_.size()) return endOfInput("four hex digits after \\u");
    const int h = hexValue(static_cast<char>(p[at + k]));
    if (h < 0) {
      return syntaxAt(at + k,
                      "expected a hex digit in a \\u escape, found " + describeByte(p[at + k]));
    }
    value = value << 4 | static_cast<unsigned>(h);
  }
  return true;
}

// At a backslash inside a string: validates one escape and, when out is given, appends what it
// stands for. A high surrogate joins a directly following low-surrogate escape; any surrogate left
// alone becomes U+FFFD.
bool JsonReader::readEscape(std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t n = input_.size();
  // Looks at the byte after the backslash without moving, so the simple escapes advance only once
  // they are known to be valid.
  if (pos_ + 1 >= n) return endOfInput("an escape character after '\\'");
  const unsigned char e = p[pos_ + 1];
  char simple = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      simple = static_cast<char>(e);
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      unsigned cp = 0;
      if (!readHex4(pos_ + 2, cp)) return false;
      pos_ += 6;
      // When skipping, only the four digits matter. A second surrogate escape is simply checked as
      // an escape of its own on the next call.
      if (out == nullptr) return true;
      if (cp >= 0xD800 && cp < 0xDC00) {
        unsigned low = 0;
        if (pos_ + 1 < n && p[pos_] == '\\' && p[pos_ + 1] == 'u' &&
            peekHex4(p, n, pos_ + 2, low) && low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      // appendUtf8 must not be given a surrogate; the branches above have combined or replaced
      // them.
      appendUtf8(*out, cp);
      return true;
    }
    default:
      return syntaxAt(pos_ + 1, "invalid escape character " + describeByte(e) + " after '\\'");
  }
  if (out != nullptr) out->push_back(simple);
  pos_ += 2;
  return true;
}

// Makes two passes at most: the first only measures and allocates nothing, the second starts where
// the first met something to rewrite. The result lives as long as the input or, if rewritten,
// until scratch is next changed, so a caller that keeps it must copy it.
bool JsonReader::readString(std::string& scratch, std::string_view& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t n = input_.size();
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  // Plain ASCII and well-formed UTF-8 up to the closing quote: hand out the input itself.
  for (;;) {
    i = scanPlain<true>(p, i, n);
    if (i == n) return endOfInput("'\"' to close the string");
    if (p[i] == '"') {
      out = input_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    // A stop below 0x80 that is not the quote is a backslash or a control character; the second
    // loop sorts out which.
    if (p[i] < 0x80) break;
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  // Something needs rewriting: copy what was plain, then go on piece by piece.
  scratch.assign(input_.data() + start, i - start);
  for (;;) {
    const std::size_t run = scanPlain<true>(p, i, n);
    scratch.append(input_.data() + i, run - i);
    i = run;
    if (i == n) return endOfInput("'\"' to close the string");
    const unsigned char c = p[i];
    if (c == '"') {
      out = scratch;
      pos_ = i + 1;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8Length(p + i, n - i);
      // Advances by a single byte, so two stray bytes in a row become two replacement characters,
      // and a valid sequence right after a stray byte is kept.
      if (len == 0) {
        scratch.append(kReplacement);
        ++i;
      } else {
        scratch.append(input_.data() + i, len);
        i += len;
      }
    } else if (c == '\\') {
      // readEscape works on pos_ while this loop runs on i, so the position is handed over and
      // taken back around the call.
      pos_ = i;
      if (!readEscape(&scratch)) return false;
      i = pos_;
    } else {
      return syntaxAt(i, "control character " + describeByte(c) + " inside a string");
    }
  }
}

// Lets non-ASCII bytes pass unchecked, since readString replaces ill-formed ones instead of
// failing. Both therefore accept and reject the same strings.
bool JsonReader::skipString() {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t n = input_.size();
  std::size_t i = pos_ + 1;
  for (;;) {
    i = scanPlain<false>(p, i, n);
    if (i == n) return endOfInput("'\"' to close the string");
    const unsigned char c = p[i];
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c != '\\') {
      return syntaxAt(i, "control character " + describeByte(c) + " inside a string");
    }
    pos_ = i;
    if (!readEscape(nullptr)) return false;
    i = pos_;
  }
}

// Requires a byte at the cursor, which callers ensure by peeking first. Only the text is returned,
// so no number is too large here; range checks belong to the caller.
bool JsonReader::readNumber(std::string_view& out) {
  const std::size_t start = pos_;
  const std::size_t n = input_.size();
  auto digits = [&] {
    while (pos_ < n && isDigit(input_[pos_])) ++pos_;
  };
  if (input_[pos_] == '-') ++pos_;
  if (pos_ < n && input_[pos_] == '0') {
    // A leading zero stands alone: "012" yields "0" and leaves the cursor on '1', where the
    // caller's search for a comma or closing bracket fails.
    ++pos_;
  } else if (pos_ < n && isDigit(input_[pos_])) {
    digits();
  } else {
    return expected("a digit in a number");
  }
  if (pos_ < n && input_[pos_] == '.') {
    ++pos_;
    if (pos_ == n || !isDigit(input_[pos_])) return expected("a digit after the decimal point");
    digits();
  }
  if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ == n || !isDigit(input_[pos_])) return expected("a digit in the exponent");
    digits();
  }
  out = input_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::readLiteral(bool& value) {
  // Falls back to "null", so the caller must already have seen 't', 'f' or 'n'.
  std::string_view word = "null";
  if (input_[pos_] == 't') word = "true";
  if (input_[pos_] == 'f') word = "false";
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ == input_.size()) return endOfInput(std::string("the literal ").append(word));
    // The cursor moves with k, so the fault names the first differing byte: "trux" fails at its
    // fourth byte, 'x'.
    if (input_[pos_] != word[k]) {
      return expected(std::string("the literal ").append(word));
    }
  }
  value = word == "true";
  return true;
}

bool JsonReader::skipLiteral() {
  bool ignored = false;
  return readLiteral(ignored);
}

bool JsonReader::openContainer(std::size_t depth) {
  // Level kMaxDepth itself is still allowed. The bracket is passed without being checked, so the
  // caller must have seen it.
  if (depth > kMaxDepth) {
    return syntaxAt(
        pos_, "arrays and objects nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  ++pos_;
  return true;
}

bool JsonReader::expectSeparator(char sep, std::string_view what) {
  skipSpace();
  if (atEnd() || input_[pos_] != sep) return expected(what);
  ++pos_;
  skipSpace();
  return true;
}

JsonReader::Step JsonReader::nextMember(bool first, std::string& scratch, std::string_view& key) {
  skipSpace();
  if (atEnd()) {
    endOfInput(first ? "a string key or '}'" : "',' or '}'");
    return Step::Failed;
  }
  // Tested before the comma is passed, so a closing brace straight after a comma is refused:
  // {"a":1,} fails with "expected a string key, found '}'".
  if (input_[pos_] == '}') {
    ++pos_;
    return Step::End;
  }
  if (!first) {
    if (input_[pos_] != ',') {
      expected("',' or '}' after an object member");
      return Step::Failed;
    }
    ++pos_;
    skipSpace();
  }
  if (atEnd() || input_[pos_] != '"') {
    expected(first ? "a string key or '}'" : "a string key");
    return Step::Failed;
  }
  if (!readString(scratch, key) || !expectSeparator(':', "':' after an object key")) {
    return Step::Failed;
  }
  return Step::Item;
}

JsonReader::Step JsonReader::nextElement(bool first) {
  skipSpace();
  if (atEnd()) {
    endOfInput(first ? "a value or ']'" : "',' or ']'");
    return Step::Failed;
  }
  if (input_[pos_] == ']') {
    ++pos_;
    return Step::End;
  }
  if (!first) {
    if (input_[pos_] != ',') {
      expected("',' or ']' after an array element");
      return Step::Failed;
    }
    ++pos_;
    skipSpace();
  }
  // Does not check that a value follows the comma. For [1,] the reader stands at ']', where
  // peekKind gives Invalid and the caller must fail.
  return Step::Item;
}

bool JsonReader::skipMemberKey() {
  if (atEnd() || input_[pos_] != '"') return expected("a string key");
  return skipString() && expectSeparator(':', "':' after an object key");
}

// At the first byte of a value: passes over a scalar or an empty container (at_item false), or
// opens a container and stands at its first item (at_item true).
bool JsonReader::startSkipped(std::size_t depth, bool& at_item) {
  skipSpace();
  if (atEnd()) return endOfInput("a value");
  const char c = input_[pos_];
  at_item = false;
  if (c == '{' || c == '[') {
    // stack_ holds the containers opened so far within this skip, so its size is the extra
    // nesting: with depth 3, the inner array of [[1]] is checked as level 4.
    if (!openContainer(depth + stack_.size())) return false;
    skipSpace();
    // An empty container is finished here and never pushed, which leaves at_item false as after a
    // scalar.
    if (!atEnd() && input_[pos_] == (c == '{' ? '}' : ']')) {
      ++pos_;
      return true;
    }
    stack_.push_back(c);
    at_item = true;
    if (c == '[') return true;
    if (atEnd() || input_[pos_] != '"') return expected("a string key or '}'");
    return skipMemberKey();
  }
  if (c == '"') return skipString();
  if (c == 't' || c == 'f' || c == 'n') return skipLiteral();
  if (c == '-' || isDigit(c)) {
    std::string_view number;
    return readNumber(number);
  }
  return expected("a value");
}

// After a value inside the innermost open container: closes it (at_item false) or passes the
// comma, and the key in an object, to stand at the next item (at_item true).
bool JsonReader::continueSkipped(bool& at_item) {
  // stack_ must not be empty; skipValue tests that before calling.
  const bool in_object = stack_.back() == '{';
  skipSpace();
  if (atEnd()) return endOfInput(in_object ? "',' or '}'" : "',' or ']'");
  const char next = input_[pos_];
  if (next == (in_object ? '}' : ']')) {
    ++pos_;
    stack_.pop_back();
    at_item = false;
    return true;
  }
  if (next != ',') {
    return expected(in_object ? "',' or '}' after an object member"
                              : "',' or ']' after an array element");
  }
  ++pos_;
  at_item = true;
  if (!in_object) return true;
  skipSpace();
  return skipMemberKey();
}

bool JsonReader::skipValue(std::size_t depth) {
  // stack_ holds the open containers; a loop instead of recursion keeps deep nesting off the
  // call stack.
  stack_.clear();
  // Alternates between the two helpers. For [1,2]: open the array, pass 1, pass the comma, pass 2,
  // then close, which empties stack_ and ends the loop.
  bool at_item = true;
  for (;;) {
    if (at_item) {
      if (!startSkipped(depth, at_item)) return false;
    } else if (stack_.empty()) {
      return true;
    } else if (!continueSkipped(at_item)) {
      return false;
    }
  }
}

}  // namespace larkspur::event
