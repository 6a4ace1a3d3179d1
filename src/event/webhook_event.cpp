#include "event/webhook_event.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/header_name.h"
#include "base/json_string.h"
#include "base/recycled.h"
#include "event/base64.h"
#include "event/json_reader.h"

namespace larkspur::event {
namespace {

enum class Field { ID, Method, Path, Query, Headers, Body, None };

constexpr std::array<std::string_view, 6> kKeys = {"id",    "method",  "path",
                                                   "query", "headers", "body"};

// Which field a member name fills. Names compare under Unicode simple case folding; since every
// field key is ASCII, the only non-ASCII characters that can fold onto one of its letters are the
// long s (U+017F, folds with s) and the Kelvin sign (U+212A, folds with k). Any other non-ASCII
// character rules a match out.
Field matchKey(std::string_view key) {
  std::array<char, 8> folded{};
  std::size_t len = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (len == folded.size()) return Field::None;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded[len++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded[len++] = 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded[len++] = 'k';
      i += 2;
    } else {
      return Field::None;
    }
  }
  const std::string_view name(folded.data(), len);
  for (std::size_t f = 0; f < kKeys.size(); ++f) {
    if (name == kKeys[f]) return static_cast<Field>(f);
  }
  return Field::None;
}

std::string quoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text, JsonEscaping::HtmlSafe);
  return out;
}

// One "headers" object's names and values as read, as places in one text; reused from one event
// to the next on each thread.
struct Gathered {
  struct Piece {
    std::uint32_t At = 0;
    std::uint32_t Size = 0;
  };
  struct Name {
    Piece Text;
    std::uint32_t Values = 0;  // how many of the values that follow are its own
    bool Null = true;
  };
  std::string Text;
  std::vector<Name> Names;
  std::vector<Piece> Values;

  Piece keep(std::string_view text) {
    const Piece at{static_cast<std::uint32_t>(Text.size()),
                   static_cast<std::uint32_t>(text.size())};
    Text.append(text);
    return at;
  }
  void addValue(Piece value) {
    Values.push_back(value);
    ++Names.back().Values;
  }
  void clear() {
    // What one unusually large event made it take is not kept for the rest of the run: neither
    // its text nor its lists.
    constexpr std::size_t kKeepUpTo = std::size_t{64} * 1024;
    if (Text.capacity() > kKeepUpTo) Text = std::string();
    if (Names.capacity() * sizeof(Name) > kKeepUpTo) Names = std::vector<Name>();
    if (Values.capacity() * sizeof(Piece) > kKeepUpTo) Values = std::vector<Piece>();
    Text.clear();
    Names.clear();
    Values.clear();
  }
  // Copies the text into the map's own in one piece and appends the names and values from there.
  void moveInto(EventHeaders& map) const {
    // One block for both lists and the text, in that order: a new map's block then fits them
    // exactly (the lists start it aligned, the text needs none). A map that has names already
    // (a second "headers" member) may need room to align its lists in the block at hand.
    const std::size_t names = map.size() + Names.size();
    const std::size_t values = map.valueCount() + Values.size();
    const std::size_t slack = map.empty() ? 0 : 2 * alignof(std::max_align_t);
    const std::size_t bytes =
        names * sizeof(HeaderSlot) + values * sizeof(std::string_view) + Text.size();
    if (bytes > 0) map.text().reserve(bytes + slack);
    map.reserve(names, values);
    char* base = Text.empty() ? nullptr : map.text().room(Text.size());
    if (base != nullptr) std::memcpy(base, Text.data(), Text.size());
    const auto view = [base](Piece p) {
      return p.Size == 0 ? std::string_view() : std::string_view(base + p.At, p.Size);
    };
    std::size_t next = 0;
    for (const auto& name : Names) {
      map.appendEntry(view(name.Text), name.Null);
      for (std::uint32_t i = 0; i < name.Values; ++i) map.appendValue(view(Values[next++]));
    }
    map.settle();
  }
};

// Reads event records off a JsonReader. Syntax faults stop it at once; a value of the wrong type
// is remembered (the first one only) and skipped, so that a later syntax fault, which the caller
// reports first, is still found.
class EventReader {
 public:
  explicit EventReader(std::string_view input) : reader_(input) {}

  JsonReader& reader() { return reader_; }
  const std::string& typeError() const { return type_error_; }

  // The record value (an object or null) at the reader's position; an object here occupies
  // nesting level depth.
  bool record(WebhookEvent& event, std::size_t depth) {
    switch (reader_.peekKind()) {
      case JsonKind::Null:
        return literal();
      case JsonKind::Object:
        break;
      default:
        return mismatch("an event must be an object or null", depth);
    }
    if (!reader_.openContainer(depth)) return false;
    return eachMember([&](std::string_view key) {
      switch (matchKey(key)) {
        case Field::ID:
          return text(event.ID, "\"id\"", depth + 1);
        case Field::Method:
          return text(event.Method, "\"method\"", depth + 1);
        case Field::Path:
          return text(event.Path, "\"path\"", depth + 1);
        case Field::Query:
          return text(event.Query, "\"query\"", depth + 1);
        case Field::Headers:
          return headers(event.Headers, depth + 1);
        case Field::Body:
          return body(event.Body, depth + 1);
        case Field::None:
          break;
      }
      return reader_.skipValue(depth + 1);
    });
  }

  // Notes a type fault for the value at the reader's position and skips that value.
  bool mismatch(std::string_view what, std::size_t depth) {
    const JsonKind kind = reader_.peekKind();
    if (kind == JsonKind::Invalid) return reader_.expected("a value");
    std::string text(what);
    text.append(", found ").append(describeKind(kind));
    noteTypeError(reader_.offset(), text);
    return reader_.skipValue(depth);
  }

 private:
  // Steps through the container just opened with next (the reader's nextMember or nextElement)
  // and calls each at every item, until each returns false or the container ends; false when it
  // stopped early or the text is broken.
  template <class Next, class F>
  static bool eachItem(Next next, F each) {
    for (bool first = true;; first = false) {
      switch (next(first)) {
        case JsonReader::Step::End:
          return true;
        case JsonReader::Step::Failed:
          return false;
        case JsonReader::Step::Item:
          break;
      }
      if (!each()) return false;
    }
  }

  template <class F>
  bool eachMember(F each) {
    std::string_view key;
    return eachItem([&](bool first) { return reader_.nextMember(first, key_scratch_, key); },
                    [&] { return each(key); });
  }

  template <class F>
  bool eachElement(F each) {
    return eachItem([&](bool first) { return reader_.nextElement(first); }, each);
  }

  bool literal() {
    bool ignored = false;
    return reader_.readLiteral(ignored);
  }

  void noteTypeError(std::size_t at, std::string_view what) {
    if (!type_error_.empty()) return;
    type_error_ = "type error at offset " + std::to_string(at) + ": ";
    type_error_.append(what);
  }

  // A text field: a string replaces it, null leaves it as it is.
  bool text(std::string& field, std::string_view name, std::size_t depth) {
    const JsonKind kind = reader_.peekKind();
    if (kind == JsonKind::Null) return literal();
    if (kind != JsonKind::String)
      return mismatch(std::string(name) + " must be a string or null", depth);
    std::string_view value;
    if (!reader_.readString(value_scratch_, value)) return false;
    field.assign(value);
    return true;
  }

  // "headers": null makes the map absent; an object adds its members to the map, each replacing
  // an earlier entry of the same name. Names and values are gathered in a buffer kept for the
  // next event, then copied into the map's own text at once, in one block of the exact size;
  // whether each name is a token and each value sendable is noted on the way.
  bool headers(std::optional<EventHeaders>& map, std::size_t depth) {
    const JsonKind kind = reader_.peekKind();
    if (kind == JsonKind::Null) {
      map.reset();
      return literal();
    }
    if (kind != JsonKind::Object) return mismatch("\"headers\" must be an object or null", depth);
    if (!reader_.openContainer(depth)) return false;
    if (!map) {
      map.emplace();
      map->markChecked(true);
    }
    Gathered local;
    Gathered* gathered = PerThread<Gathered>::get();
    if (gathered == nullptr) gathered = &local;
    gathered->clear();
    bool valid = map->checked();
    const bool ok = eachMember([&](std::string_view key) {
      valid = valid && isToken(key);
      gathered->Names.push_back({gathered->keep(key), 0, true});
      return headerValues(*gathered, key, valid, depth + 1);
    });
    gathered->moveInto(*map);
    map->markChecked(valid);
    return ok;
  }

  bool headerValues(Gathered& gathered, std::string_view name, bool& valid, std::size_t depth) {
    const JsonKind kind = reader_.peekKind();
    if (kind == JsonKind::Null) return literal();
    if (kind != JsonKind::Array) {
      return mismatch("header " + quoted(name) + " must be an array of strings or null", depth);
    }
    if (!reader_.openContainer(depth)) return false;
    gathered.Names.back().Null = false;
    return eachElement([&] {
      const JsonKind element = reader_.peekKind();
      if (element == JsonKind::String) {
        std::string_view value;
        if (!reader_.readString(value_scratch_, value)) return false;
        valid = valid && validHeaderValue(value);
        gathered.addValue(gathered.keep(value));
        return true;
      }
      if (element == JsonKind::Null) {
        gathered.addValue({});
        return literal();
      }
      return mismatch("values of header " + quoted(name) + " must be strings or null", depth + 1);
    });
  }

  // "body": base64 text, an array of byte values, or null for absent.
  bool body(std::optional<std::string>& field, std::size_t depth) {
    const JsonKind kind = reader_.peekKind();
    if (kind == JsonKind::Null) {
      field.reset();
      return literal();
    }
    if (kind == JsonKind::String) {
      const std::size_t at = reader_.offset();
      // Base64 as written in the message (the usual case) is decoded where it stands, in one
      // pass; a string with escapes or other bytes is read first.
      std::size_t length = 0;
      auto straight = decodeBase64InJson(reader_.rest().substr(1), length);
      if (straight) reader_.pass(length + 2);
      std::string_view text;
      if (!straight && !reader_.readString(value_scratch_, text)) return false;
      auto bytes = straight ? std::move(*straight) : decodeBase64(text);
      if (!bytes) {
        noteTypeError(at, "\"body\" is not valid base64: " + bytes.error().Text);
      } else {
        field = std::move(*bytes);
      }
      return true;
    }
    if (kind != JsonKind::Array) {
      return mismatch("\"body\" must be a base64 string, an array of byte values or null", depth);
    }
    return bodyBytes(field, depth);
  }

  // "body" as an array: one byte per element, null standing for 0.
  bool bodyBytes(std::optional<std::string>& field, std::size_t depth) {
    if (!reader_.openContainer(depth)) return false;
    std::string bytes;
    const bool ok = eachElement([&] {
      const JsonKind element = reader_.peekKind();
      if (element == JsonKind::Null) {
        bytes.push_back('\0');
        return literal();
      }
      if (element == JsonKind::Number) return byteValue(bytes);
      return mismatch("elements of \"body\" must be integers from 0 to 255 or null", depth + 1);
    });
    if (ok) field = std::move(bytes);
    return ok;
  }

  // A number that must be an integer from 0 to 255: at most three digits, no sign, fraction or
  // exponent.
  bool byteValue(std::string& bytes) {
    const std::size_t at = reader_.offset();
    std::string_view number;
    if (!reader_.readNumber(number)) return false;
    bool byte = number.size() <= 3;
    int value = 0;
    for (std::size_t k = 0; byte && k < number.size(); ++k) {
      byte = number[k] >= '0' && number[k] <= '9';
      value = value * 10 + (number[k] - '0');
    }
    if (byte && value <= 255) {
      bytes.push_back(static_cast<char>(value));
      return true;
    }
    constexpr std::size_t kShown = 24;
    std::string shown(number.substr(0, kShown));
    if (number.size() > kShown) shown.append("...");
    noteTypeError(at,
                  "elements of \"body\" must be integers from 0 to 255 or null, found " + shown);
    return true;
  }

  JsonReader reader_;
  std::string key_scratch_;
  std::string value_scratch_;
  std::string type_error_;
};

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void appendMember(std::string& out, std::string_view key) {
  indent(out, 2);
  out.push_back('"');
  out.append(key);
  out.append("\": ");
}

void appendHeaders(std::string& out, const std::optional<EventHeaders>& headers) {
  if (!headers) {
    out.append("null");
    return;
  }
  if (headers->empty()) {
    out.append("{}");
    return;
  }
  out.append("{\n");
  std::size_t left = headers->size();
  for (const auto& [name, values] : *headers) {
    indent(out, 3);
    appendJsonString(out, name, JsonEscaping::HtmlSafe);
    out.append(": ");
    if (!values) {
      out.append("null");
    } else if (values->empty()) {
      out.append("[]");
    } else {
      out.append("[\n");
      for (std::size_t i = 0; i < values->size(); ++i) {
        indent(out, 4);
        appendJsonString(out, (*values)[i], JsonEscaping::HtmlSafe);
        out.append(i + 1 < values->size() ? ",\n" : "\n");
      }
      indent(out, 3);
      out.push_back(']');
    }
    out.append(--left > 0 ? ",\n" : "\n");
  }
  indent(out, 2);
  out.push_back('}');
}

void appendEvent(std::string& out, const WebhookEvent& event) {
  indent(out, 1);
  out.append("{\n");
  const std::array<std::pair<std::string_view, const std::string*>, 4> texts = {{
      {"id", &event.ID},
      {"method", &event.Method},
      {"path", &event.Path},
      {"query", &event.Query},
  }};
  for (const auto& [key, value] : texts) {
    appendMember(out, key);
    appendJsonString(out, *value, JsonEscaping::HtmlSafe);
    out.append(",\n");
  }
  appendMember(out, "headers");
  appendHeaders(out, event.Headers);
  out.append(",\n");
  appendMember(out, "body");
  if (event.Body) {
    out.push_back('"');
    appendBase64(out, *event.Body);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.push_back('\n');
  indent(out, 1);
  out.push_back('}');
}

}  // namespace

Result<WebhookEvent> decodeEvent(std::string_view message) {
  EventReader events(message);
  JsonReader& reader = events.reader();
  reader.skipSpace();
  WebhookEvent event;
  if (!events.record(event, 1)) return fail(reader.faultText());
  reader.skipSpace();
  if (!reader.atEnd()) {
    static_cast<void>(reader.expected("the end of the message after the value"));
    return fail(reader.faultText());
  }
  if (!events.typeError().empty()) return fail(events.typeError());
  return event;
}

Result<EventList> decodeHistory(std::string_view body) {
  EventReader events(body);
  JsonReader& reader = events.reader();
  reader.skipSpace();
  if (reader.atEnd()) return fail("EOF");
  EventList list;
  bool ok = true;
  switch (reader.peekKind()) {
    case JsonKind::Null: {
      bool ignored = false;
      ok = reader.readLiteral(ignored);
      break;
    }
    case JsonKind::Array:
      ok = reader.openContainer(1);
      if (ok) list.emplace();
      for (bool first = true; ok; first = false) {
        const JsonReader::Step step = reader.nextElement(first);
        if (step != JsonReader::Step::Item) {
          ok = step == JsonReader::Step::End;
          break;
        }
        ok = events.record(list->emplace_back(), 2);
      }
      break;
    default:
      ok = events.mismatch("the history must be an array or null", 1);
      break;
  }
  if (!ok) {
    if (reader.fault() == JsonReader::Fault::EndOfInput) return fail("unexpected EOF");
    return fail(reader.faultText());
  }
  if (!events.typeError().empty()) return fail(events.typeError());
  return list;
}

std::string encodeHistory(const EventList& list) {
  if (!list) return "null";
  if (list->empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list->size(); ++i) {
    appendEvent(out, (*list)[i]);
    out.append(i + 1 < list->size() ? ",\n" : "\n");
  }
  out.push_back(']');
  return out;
}

}  // namespace larkspur::event
