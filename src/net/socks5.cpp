/*
 * Runs the client side of a SOCKS5 negotiation as a state machine over reply fields. start()
 * yields the greeting; from then on the driver writes each Output and passes received bytes to
 * feed(), which collects them in field_ until need_ is reached and lets finishField() interpret
 * them. The handlers choose the next field through expect(), and some return a request to write.
 * stage_ names the reply being awaited, and the error builders derive the failed step from it.
 */
#include "net/socks5.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace larkspur::net {

namespace {

constexpr char kVersion = 5;
constexpr unsigned char kMethodNone = 0;
constexpr unsigned char kMethodPassword = 2;
constexpr unsigned char kNoAcceptableMethod = 0xff;
constexpr char kCommandConnect = 1;
constexpr unsigned char kTypeIpv4 = 1;
constexpr unsigned char kTypeDomain = 3;
constexpr unsigned char kTypeIpv6 = 4;

// The reply code is the index: 5 gives "connection refused", 9 or more "unknown error". Entry 0
// stays empty because onConnectReply() asks only about nonzero codes.
std::string_view replyText(unsigned char code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  return code < kTexts.size() ? kTexts.at(code) : "unknown error";
}

void appendLengthPrefixed(std::string& out, std::string_view text) {
  // A field longer than one length byte can hold is never offered; should a proxy pick
  // username/password anyway, keep the framing consistent rather than send a lying length.
  const std::size_t n = std::min<std::size_t>(text.size(), 255);
  out.push_back(static_cast<char>(n));
  out.append(text.substr(0, n));
}

}  // namespace

// Tries the host as IPv4, then as IPv6, and sends whatever inet_pton rejects as a domain name,
// including a zoned address such as fe80::1%eth0.
Result<std::string> encodeSocks5Destination(std::string_view host, std::uint16_t port) {
  std::string out;
  const std::string host_text(host);
  std::array<unsigned char, 16> ip{};
  if (inet_pton(AF_INET, host_text.c_str(), ip.data()) == 1) {
    out.push_back(static_cast<char>(kTypeIpv4));
    out.append(reinterpret_cast<const char*>(ip.data()), 4);
  } else if (inet_pton(AF_INET6, host_text.c_str(), ip.data()) == 1) {
    in6_addr addr{};
    std::memcpy(&addr, ip.data(), sizeof(addr));
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
      out.push_back(static_cast<char>(kTypeIpv4));
      out.append(reinterpret_cast<const char*>(ip.data()) + 12, 4);
    } else {
      out.push_back(static_cast<char>(kTypeIpv6));
      out.append(reinterpret_cast<const char*>(ip.data()), 16);
    }
  } else {
    // The name's length travels in one byte; 256 would be cut to 0 and break the framing.
    if (host.size() > 255) {
      return fail("proxy: destination host name too long: " + host_text);
    }
    out.push_back(static_cast<char>(kTypeDomain));
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  // High byte first: 443 is sent as 01 bb.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

Socks5Client::Socks5Client(std::string proxy_address, std::optional<Socks5Credentials> credentials)
    : address_(std::move(proxy_address)), credentials_(std::move(credentials)) {}

Result<std::string> Socks5Client::start(std::string_view host, std::uint16_t port) {
  if (port == 0) return fail("proxy: port number out of range: 0");
  port_ = port;
  host_ = std::string(host);

  std::string greeting{kVersion};
  // The username must not be empty and both fields must fit a one-byte length; an absent password
  // counts as an empty one.
  const bool offer_password = credentials_ && !credentials_->Username.empty() &&
                              credentials_->Username.size() <= 255 &&
                              credentials_->Password.value_or("").size() <= 255;
  if (offer_password) {
    greeting += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodPassword)};
  } else {
    greeting += {1, static_cast<char>(kMethodNone)};
  }
  stage_ = Stage::GreetingReply;
  need_ = 2;
  field_.clear();
  return greeting;
}

std::size_t Socks5Client::wanted() const {
  if (stage_ == Stage::Idle || stage_ == Stage::Done) return 0;
  // Cannot wrap below zero: feed() appends at most wanted() bytes, and field_ is emptied whenever
  // need_ changes.
  return need_ - field_.size();
}

// May finish several fields in one call. If a handler fails, its error replaces the step and the
// stage stays where it was, so the error builders still name the step that failed.
Result<Socks5Client::Step> Socks5Client::feed(std::string_view in) {
  Step step;
  while (wanted() > 0 && !in.empty()) {
    const std::size_t n = std::min(wanted(), in.size());
    field_.append(in.substr(0, n));
    in.remove_prefix(n);
    step.Consumed += n;
    // The input ran out inside the field. With 3 of 4 bytes in, they stay in field_ and the next
    // call wants 1.
    if (wanted() > 0) break;
    auto next = finishField();
    if (!next) return next.error();
    step.Output += next->Output;
    // A request to write ends this round: the driver sends it before reading on.
    if (!step.Output.empty()) break;
  }
  return step;
}

// Clears field_, so a handler must take what it needs from it before calling this.
void Socks5Client::expect(Stage stage, std::size_t size) {
  stage_ = stage;
  need_ = size;
  field_.clear();
}

Result<Socks5Client::Step> Socks5Client::connectRequest() {
  auto destination = encodeSocks5Destination(host_, port_);
  if (!destination) return destination.error();
  Step step;
  step.Output = std::string{kVersion, kCommandConnect, 0} + *destination;
  // Only the fixed part for now: its fourth byte, the address type, decides how many bytes follow.
  expect(Stage::ConnectReply, 4);
  return step;
}

Result<Socks5Client::Step> Socks5Client::onGreetingReply() {
  const auto version = static_cast<unsigned char>(field_[0]);
  const auto method = static_cast<unsigned char>(field_[1]);
  if (version != kVersion) {
    return fail(prefixed(" has unexpected version ") + std::to_string(version));
  }
  if (method == kNoAcceptableMethod) return fail(prefixed(" requires authentication"));
  // Any other choice than username/password, even one never offered, goes on without it.
  if (method != kMethodPassword) return connectRequest();
  // A proxy may choose the password method although no credentials exist; it then gets two empty
  // fields, 01 00 00.
  const Socks5Credentials empty;
  const Socks5Credentials& c = credentials_ ? *credentials_ : empty;
  Step step;
  step.Output.push_back(1);  // version of the username/password exchange
  appendLengthPrefixed(step.Output, c.Username);
  appendLengthPrefixed(step.Output, c.Password.value_or(""));
  expect(Stage::AuthReply, 2);
  return step;
}

Result<Socks5Client::Step> Socks5Client::onConnectReply() {
  const auto code = static_cast<unsigned char>(field_[1]);
  const auto type = static_cast<unsigned char>(field_[3]);
  // Tested before the address type, so a refusal is reported as such whatever type it carries, and
  // the rest of that reply is not read.
  if (code != 0) return fail(prefixed(" failed to connect: ") + std::string(replyText(code)));
  switch (type) {
    case kTypeIpv4:
      expect(Stage::Address, 4);
      break;
    case kTypeIpv6:
      expect(Stage::Address, 16);
      break;
    case kTypeDomain:
      expect(Stage::DomainLength, 1);
      break;
    default:
      return fail("proxy: got unknown address type " + std::to_string(type) +
                  " from SOCKS5 proxy at " + address_);
  }
  return Step{};
}

// feed() calls this only once field_ holds all need_ bytes, which makes the fixed indexes in the
// handlers valid.
Result<Socks5Client::Step> Socks5Client::finishField() {
  switch (stage_) {
    case Stage::GreetingReply:
      return onGreetingReply();
    case Stage::AuthReply:
      if (field_[1] != 0) return fail(prefixed(" rejected username/password"));
      return connectRequest();
    case Stage::ConnectReply:
      return onConnectReply();
    case Stage::DomainLength: {
      // Read as unsigned, or a length of 200 could turn negative and then huge as a size_t. Zero
      // skips Address, since a field of size 0 would make wanted() return 0 and stop feed() short
      // of Done.
      const std::size_t length = static_cast<unsigned char>(field_[0]);
      // An empty bound name leaves only the port to read.
      expect(length == 0 ? Stage::Port : Stage::Address, length == 0 ? 2 : length);
      return Step{};
    }
    case Stage::Address:
      expect(Stage::Port, 2);  // the bound address is of no use to us
      return Step{};
    case Stage::Port:
      expect(Stage::Done, 0);
      return Step{};
    case Stage::Idle:
    case Stage::Done:
      break;
  }
  return Step{};
}

std::string Socks5Client::prefixed(std::string_view what) const {
  return "proxy: SOCKS5 proxy at " + address_ + std::string(what);
}

// The stage moved on when the request was built, so it names the reply that would have followed:
// AuthReply means the authentication request did not go out.
Error Socks5Client::writeFailed(const Error& cause) const {
  std::string_view step = "proxy: failed to write connect request to SOCKS5 proxy at ";
  if (stage_ == Stage::GreetingReply) {
    step = "proxy: failed to write greeting to SOCKS5 proxy at ";
  } else if (stage_ == Stage::AuthReply) {
    step = "proxy: failed to write authentication request to SOCKS5 proxy at ";
  }
  return Error{std::string(step) + address_ + ": " + cause.Text};
}

Error Socks5Client::readFailed(const Error& cause) const {
  std::string_view step;
  switch (stage_) {
    case Stage::GreetingReply:
      step = "proxy: failed to read greeting from SOCKS5 proxy at ";
      break;
    case Stage::AuthReply:
      step = "proxy: failed to read authentication reply from SOCKS5 proxy at ";
      break;
    case Stage::DomainLength:
      step = "proxy: failed to read domain length from SOCKS5 proxy at ";
      break;
    case Stage::Address:
      step = "proxy: failed to read address from SOCKS5 proxy at ";
      break;
    case Stage::Port:
      step = "proxy: failed to read port from SOCKS5 proxy at ";
      break;
    default:
      step = "proxy: failed to read connect reply from SOCKS5 proxy at ";
      break;
  }
  return Error{std::string(step) + address_ + ": " + cause.Text};
}

// With 1 of 2 port bytes read the cause is "unexpected EOF"; with none, "EOF".
Error Socks5Client::endOfStream() const {
  return readFailed(Error{field_.empty() ? "EOF" : "unexpected EOF"});
}

}  // namespace larkspur::net
