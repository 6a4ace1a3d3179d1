// Feeds arbitrary bytes to the HTTP/1.x response reader, whole and in pieces whose size and the
// reader's options come from the first byte. Checks each step (nothing consumed beyond the input,
// progress, body bytes taken from the input) and that any split reads the same response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "h1/response_parser.h"

namespace {

using larkspur::h1::ParserOptions;
using larkspur::h1::ResponseParser;
using Event = ResponseParser::Event;

struct Outcome {
  std::vector<int> Statuses;
  std::vector<std::size_t> FieldCounts;
  std::string Body;
  std::size_t Consumed = 0;
  bool Done = false;
  bool KeepAlive = false;
  std::string Error;

  bool operator==(const Outcome&) const = default;
};

void check(bool holds) {
  if (!holds) std::abort();
}

Outcome run(std::string_view input, std::size_t piece, const ParserOptions& options) {
  ResponseParser parser(options);
  Outcome out;
  std::size_t offset = 0;  // where the current piece starts in the input
  std::string_view in = input.substr(0, piece);
  for (;;) {
    auto step = parser.feed(in);
    if (!step) {
      out.Error = step.error().Text;
      check(!out.Error.empty());
      // A failed reader stays failed.
      auto again = parser.feed(in);
      check(!again && again.error().Text == out.Error);
      return out;
    }
    check(step->Consumed <= in.size());
    switch (step->What) {
      case Event::NeedMore:
        check(step->Consumed == in.size());
        break;
      case Event::Head:
        check(step->Consumed > 0);
        out.Statuses.push_back(parser.head().Status);
        out.FieldCounts.push_back(parser.head().Fields.size());
        check(parser.head().Status >= 0 && parser.head().Status <= 999);
        for (const auto& field : parser.head().Fields) {
          check(!field.Name.empty());
          const std::string_view v = field.Value;
          check(v.empty() ||
                (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t'));
        }
        break;
      case Event::Body:
        // Body bytes are the tail of what the step consumed, straight from the input.
        check(!step->Data.empty() && step->Data.size() <= step->Consumed);
        check(step->Data.data() + step->Data.size() == in.data() + step->Consumed);
        out.Body.append(step->Data);
        break;
      case Event::Done: {
        out.Consumed = offset + step->Consumed;
        out.Done = true;
        out.KeepAlive = parser.keepAlive();
        // Done repeats and consumes nothing more.
        auto again = parser.feed(in.substr(step->Consumed));
        check(again && again->What == Event::Done && again->Consumed == 0);
        return out;
      }
    }
    offset += step->Consumed;
    in.remove_prefix(step->Consumed);
    if (step->What == Event::NeedMore) {
      if (offset == input.size()) break;
      in = input.substr(offset, piece);
    }
  }
  if (auto end = parser.finish(); !end) {
    out.Error = end.error().Text;
    return out;
  }
  out.Consumed = input.size();
  out.Done = true;
  out.KeepAlive = parser.keepAlive();
  check(!out.KeepAlive);  // a body read until close ends the connection
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > std::size_t{256} * 1024) return 0;
  const std::uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParserOptions options;
  options.HeadRequest = (control & 1) != 0;
  options.HeadOnly = (control & 2) != 0;
  if ((control & 4) != 0) options.MaxHead = 256;
  const std::size_t piece = (control >> 3) + 1;

  const Outcome whole = run(input, input.size() + 1, options);
  const Outcome split = run(input, piece, options);
  if (!(whole == split)) std::abort();
  if (whole.Done && options.HeadOnly) check(whole.Body.empty());
  return 0;
}
