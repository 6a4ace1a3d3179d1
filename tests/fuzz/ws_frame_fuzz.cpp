// Feeds arbitrary bytes to the WebSocket frame decoder. The first byte picks whether compression
// was negotiated (bit 0) and the size of the pieces the rest is fed in (bits 1-7), so splits are
// explored too; whole-input and piecewise decoding must agree. The message size limit is small
// here so that it is reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ws/frame.h"

namespace {

struct Outcome {
  std::vector<larkspur::ws::Incoming> Events;
  std::string Error;
};

Outcome run(std::string_view bytes, bool compression, std::size_t piece) {
  // A small limit, so that inputs of this size can reach it, inflated or not.
  larkspur::ws::FrameDecoder decoder(compression, std::size_t{1} << 20);
  Outcome out;
  while (!bytes.empty()) {
    auto part = bytes.substr(0, piece);
    auto step = decoder.feed(part);
    if (!step) {
      out.Error = step.error().Text;
      if (const auto& due = decoder.closeDue()) {
        const bool known = due->Code == larkspur::ws::kCloseProtocolError ||
                           due->Code == larkspur::ws::kCloseMessageTooBig;
        if (!known || due->Reason.size() > 123 + 2) std::abort();
      }
      return out;
    }
    if (step->Used == 0 || step->Used > part.size()) std::abort();
    if (step->Completed) {
      const auto& event = *step->Completed;
      if (event.Op == larkspur::ws::Opcode::Close) {
        (void)larkspur::ws::closeErrorText(event.Code, event.Payload);
      }
      out.Events.push_back(*step->Completed);
    }
    bytes.remove_prefix(step->Used);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > std::size_t{64} * 1024) return 0;
  const bool compression = (data[0] & 1) != 0;
  const std::size_t piece = (data[0] >> 1) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = run(bytes, compression, bytes.size() + 1);
  const Outcome split = run(bytes, compression, piece);
  if (whole.Error != split.Error || whole.Events.size() != split.Events.size()) std::abort();
  for (std::size_t i = 0; i < whole.Events.size(); ++i) {
    if (whole.Events[i].Op != split.Events[i].Op ||
        whole.Events[i].Payload != split.Events[i].Payload ||
        whole.Events[i].Code != split.Events[i].Code) {
      std::abort();
    }
  }
  return 0;
}
