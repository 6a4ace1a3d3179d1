// Feeds arbitrary proxy replies to the SOCKS5 client core in arbitrary pieces. The first byte picks
// credentials and the destination, the second the piece size. Checks that the core stops taking
// bytes exactly when it must write a request or has read the whole reply.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0];
  const unsigned piece = (data[1] % 16) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::optional<larkspur::net::Socks5Credentials> credentials;
  if ((mode & 1) != 0) credentials = larkspur::net::Socks5Credentials{"user", "secret"};
  static constexpr std::array<std::string_view, 4> kHosts = {"example.com", "10.0.0.1", "::1",
                                                             "::ffff:1.2.3.4"};
  larkspur::net::Socks5Client client("proxy:1080", credentials);
  auto greeting = client.start(kHosts.at((mode >> 1) % 4), 443);
  if (!greeting) std::abort();

  while (!in.empty() && !client.done()) {
    const std::size_t wanted = client.wanted();
    if (wanted == 0) std::abort();
    const std::string_view chunk = in.substr(0, piece);
    auto step = client.feed(chunk);
    if (!step) {
      (void)client.endOfStream();
      return 0;
    }
    // Bytes are left over only when a request must be written first or the reply is complete.
    if (step->Consumed == 0 || step->Consumed > chunk.size()) std::abort();
    if (step->Consumed < chunk.size() && step->Output.empty() && !client.done()) std::abort();
    in.remove_prefix(step->Consumed);
  }
  if (client.done() && client.wanted() != 0) std::abort();
  if (!client.done()) (void)client.endOfStream();
  return 0;
}
