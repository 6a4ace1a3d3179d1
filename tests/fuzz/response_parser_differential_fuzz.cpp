// The HTTP/1.x response reader against http_parser on the same bytes: where both read a response,
// they must agree on every head's status, the final head's field count, the body bytes and where
// the response ends; where ours refuses, http_parser must not finish a final response either.
//
// Inputs are passed over where a strict and a lenient reader differ on purpose:
// - line ends other than CR LF (a lone CR or LF) and folded header lines, which http_parser
//   takes in its own way;
// - status lines that do not start with "HTTP/1.<digit> " (http_parser skips empty lines before
//   them, does not check the protocol name's letters and takes other versions) and status codes
//   of other than three digits (http_parser takes "20" and "0201"), which we refuse;
// - blanks inside a field name, which http_parser takes as part of the name, and control bytes
//   in a field line, which http_parser lets through at the start of a value;
// - a chunk size followed by a blank, and whatever follows a chunk's data in place of CR LF,
//   which http_parser does not check, and bytes above 0x7F in a refused chunk size line, which
//   http_parser may read as hex digits;
// - Content-Length sent twice, as a list, beyond 18 digits or next to Transfer-Encoding,
//   Transfer-Encoding lists with empty or odd elements, and tabs in either field's line, which
//   http_parser refuses or reads differently;
// - field names that extend Content-Length, Transfer-Encoding or Connection
//   ("Transfer-Encodingx"), which http_parser may take for those fields;
// - Content-Length or Transfer-Encoding on 1xx, 204 and 304 answers, whose body http_parser reads
//   while we read none;
// - trailer lines, which we drop unread and http_parser checks.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <http_parser.h>

#include "base/ascii.h"
#include "h1/response_parser.h"

namespace {

using larkspur::h1::ResponseHead;
using larkspur::h1::ResponseParser;
using Event = ResponseParser::Event;

struct Ours {
  bool Ok = false;
  std::string Error;
  std::vector<int> Statuses;
  std::size_t FinalFields = 0;
  std::string Body;
  std::size_t Consumed = 0;
  std::string Framing;           // head and chunk framing bytes, without body data
  std::size_t TrailerStart = 0;  // where trailers start in a chunked answer, else the end
  bool OddHead = false;          // a head uses a feature listed above
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A Transfer-Encoding list with an empty element or one that is not a plain token.
bool oddCodings(std::string_view list) {
  bool odd = false;
  larkspur::forEachListElement(list, [&](std::string_view element) {
    odd = odd || element.empty() || !std::all_of(element.begin(), element.end(), isTokenChar);
  });
  return odd;
}

// A name that extends the name of a field http_parser looks at, which it may take for that field.
bool extendsFramingName(std::string_view name) {
  constexpr std::array<std::string_view, 3> kKnown = {"Content-Length", "Transfer-Encoding",
                                                      "Connection"};
  return std::any_of(kKnown.begin(), kKnown.end(), [&](std::string_view known) {
    return name.size() > known.size() &&
           larkspur::equalFoldAscii(name.substr(0, known.size()), known);
  });
}

bool oddHead(const ResponseHead& head) {
  int lengths = 0;
  bool coding = false;
  for (const auto& field : head.Fields) {
    if (extendsFramingName(field.Name)) return true;
    if (larkspur::equalFoldAscii(field.Name, "Content-Length")) {
      ++lengths;
      if (field.Value.find(',') != std::string::npos || field.Value.size() > 18) return true;
    } else if (larkspur::equalFoldAscii(field.Name, "Transfer-Encoding")) {
      coding = true;
      if (oddCodings(field.Value)) return true;
    }
  }
  const int s = head.Status;
  const bool bodiless = (s >= 100 && s < 200) || s == 204 || s == 304;
  return lengths > 1 || (lengths > 0 && coding) || (bodiless && (lengths > 0 || coding));
}

// A tab in a Content-Length or Transfer-Encoding line of `head`, which http_parser does not take
// for the blank around a value or between list elements.
bool tabInFramingLine(std::string_view head) {
  while (!head.empty()) {
    const auto nl = head.find('\n');
    const auto line = head.substr(0, nl);
    const auto name = line.substr(0, line.find(':'));
    if ((larkspur::equalFoldAscii(name, "Content-Length") ||
         larkspur::equalFoldAscii(name, "Transfer-Encoding")) &&
        line.find('\t') != std::string_view::npos) {
      return true;
    }
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return false;
}

Ours readOurs(std::string_view input) {
  ResponseParser parser;
  Ours out;
  std::string_view in = input;
  bool had_body = false;
  for (;;) {
    auto step = parser.feed(in);
    if (!step) {
      out.Error = step.error().Text;
      return out;
    }
    const std::string_view taken = in.substr(0, step->Consumed);
    const std::size_t at = out.Consumed;
    out.Consumed += step->Consumed;
    in.remove_prefix(step->Consumed);
    out.Framing.append(taken.substr(0, taken.size() - step->Data.size()));
    if (step->What == Event::Head) {
      out.OddHead |= tabInFramingLine(taken);
      out.Statuses.push_back(parser.head().Status);
      out.FinalFields = parser.head().Fields.size();
      out.OddHead |= oddHead(parser.head());
    } else if (step->What == Event::Body) {
      out.Body.append(step->Data);
      had_body = true;
    } else if (step->What == Event::Done) {
      out.TrailerStart = out.Consumed;
      if (parser.chunked()) {
        // This last step holds the end of the last data chunk, the last chunk's line, then the
        // trailers.
        const auto nl = taken.find('\n', had_body ? 2 : 0);
        out.TrailerStart = at + (nl == std::string_view::npos ? taken.size() : nl + 1);
      }
      out.Ok = true;
      return out;
    } else {
      break;  // NeedMore: the input is used up
    }
  }
  if (auto end = parser.finish(); !end) {
    out.Error = end.error().Text;
    return out;
  }
  out.TrailerStart = out.Consumed;
  out.Ok = true;
  return out;
}

// A lone CR or LF, or a line that starts with a blank (a folded header line).
bool oddLines(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      return true;
    }
  }
  return false;
}

// A line that starts with hex digits followed by a blank (a padded chunk size), or, when `high`
// is set, any byte above 0x7F.
bool oddChunkLine(std::string_view text, bool high) {
  if (high && std::any_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
    return true;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t i = start;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
    if (i > start && i < text.size() && (text[i] == ' ' || text[i] == '\t')) return true;
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool refusedForLeniency(const std::string& error, std::string_view input) {
  if (error.starts_with("malformed HTTP response") || error.starts_with("malformed HTTP version") ||
      error.starts_with("bad Content-Length") || error == "malformed chunked encoding") {
    return true;
  }
  constexpr std::string_view kCode = "malformed HTTP status code \"";
  if (error.starts_with(kCode)) {
    const std::string_view code = std::string_view{error}.substr(kCode.size());
    const auto digits = std::min(code.find_first_not_of("0123456789"), code.size());
    return digits > 0 && digits != 3 && code.substr(digits).starts_with('"');
  }
  constexpr std::string_view kLine = "malformed MIME header line: ";
  if (error.starts_with(kLine)) {
    std::string_view line = std::string_view{error}.substr(kLine.size());
    if (line.ends_with("...")) {
      // The error shows the start of a long line: find all of it in the input.
      const auto at = input.find(line.substr(0, line.size() - 3));
      if (at != std::string_view::npos) line = input.substr(at, input.find('\n', at) - at);
    }
    const auto name = line.substr(0, line.find(':'));
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
    });
    return control || name.find_first_of(" \t") != std::string_view::npos;
  }
  return false;
}

struct Theirs {
  std::size_t Parsed = 0;
  bool Failed = false;
  bool Upgrade = false;
  std::vector<int> Statuses;
  std::vector<std::size_t> FieldCounts;
  std::vector<bool> Completed;
  std::string Body;
  std::size_t Fields = 0;
  bool InField = false;
};

Theirs* theirs(http_parser* p) { return static_cast<Theirs*>(p->data); }

int onMessageBegin(http_parser* p) {
  Theirs* t = theirs(p);
  t->Fields = 0;
  t->InField = false;
  t->Body.clear();
  return 0;
}
int onHeaderField(http_parser* p, const char* /*at*/, std::size_t /*length*/) {
  Theirs* t = theirs(p);
  if (!t->InField) ++t->Fields;
  t->InField = true;
  return 0;
}
int onHeaderValue(http_parser* p, const char* /*at*/, std::size_t /*length*/) {
  theirs(p)->InField = false;
  return 0;
}
int onHeadersComplete(http_parser* p) {
  Theirs* t = theirs(p);
  t->Statuses.push_back(static_cast<int>(p->status_code));
  t->FieldCounts.push_back(t->Fields);
  t->Completed.push_back(false);
  return 0;
}
int onBody(http_parser* p, const char* at, std::size_t length) {
  theirs(p)->Body.append(at, length);
  return 0;
}
int onMessageComplete(http_parser* p) {
  Theirs* t = theirs(p);
  if (!t->Completed.empty()) t->Completed.back() = true;
  return 0;
}

bool isFinal(int status) { return status < 100 || status >= 200 || status == 101; }

// Runs http_parser over `fed`, then the end of the stream when `eof` is set.
Theirs readTheirs(std::string_view fed, bool eof) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = onMessageBegin;
  settings.on_header_field = onHeaderField;
  settings.on_header_value = onHeaderValue;
  settings.on_headers_complete = onHeadersComplete;
  settings.on_body = onBody;
  settings.on_message_complete = onMessageComplete;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  Theirs t;
  parser.data = &t;
  t.Parsed = http_parser_execute(&parser, &settings, fed.data(), fed.size());
  t.Failed = HTTP_PARSER_ERRNO(&parser) != HPE_OK;
  t.Upgrade = parser.upgrade != 0;
  if (!t.Failed && !t.Upgrade && eof) {
    http_parser_execute(&parser, &settings, nullptr, 0);
    t.Failed = HTTP_PARSER_ERRNO(&parser) != HPE_OK;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // http_parser refuses heads beyond 80 KiB; stay well below.
  if (size > std::size_t{64} * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Ours ours = readOurs(input);
  if (ours.OddHead || oddChunkLine(input, ours.Error == "bad chunk length")) return 0;
  // Framing read before a refusal counts too: a chunk's data may end in the CR of a CR LF that
  // then leaves a lone LF to end the data.
  if (oddLines(ours.Framing) ||
      (!ours.Ok && (oddLines(input) || refusedForLeniency(ours.Error, input)))) {
    return 0;
  }

  // Ours stops at the end of the response; http_parser gets exactly those bytes, then the end of
  // the stream when the body ran until close.
  const std::string_view fed = ours.Ok ? input.substr(0, ours.Consumed) : input;
  const Theirs t = readTheirs(fed, !ours.Ok || ours.Consumed == input.size());
  if (!ours.Ok) {
    // Refused by us: http_parser must not finish a final response.
    for (std::size_t i = 0; i < t.Statuses.size(); ++i) {
      if (t.Completed[i] && isFinal(t.Statuses[i])) std::abort();
    }
    return 0;
  }
  if (t.Failed) {
    if (t.Parsed >= ours.TrailerStart && ours.TrailerStart < ours.Consumed) return 0;
    std::abort();
  }
  const bool same = (t.Upgrade || t.Parsed == fed.size()) && t.Statuses == ours.Statuses &&
                    std::all_of(t.Completed.begin(), t.Completed.end(), [](bool c) { return c; }) &&
                    t.FieldCounts.back() == ours.FinalFields && t.Body == ours.Body;
  if (!same) std::abort();
  return 0;
}
