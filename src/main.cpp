// The program: parse the options, pick the mode, and end with the right exit status.
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "cli/options.h"
#include "history/fetch_logs.h"
#include "log/logger.h"
#include "loop/event_loop.h"
#include "net/socket_util.h"
#include "proxy/proxy.h"
#include "relay/run.h"
#include "url/url.h"
#include "uuid/uuid.h"

namespace larkspur {
namespace {

// Writes the whole text. A failed write is deliberately not reported and does not change the
// exit status: there is nowhere left to report it.
void writeText(std::FILE* stream, std::string_view text) {
  // NOLINTNEXTLINE(cert-err33-c): see above, the outcome of the write is ignored on purpose.
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Proxies for the HTTP client and the WebSocket, from the environment as first read.
Result<std::optional<url::Url>> chooseProxy(const url::Url& request) {
  return proxy::proxyFor(proxy::processSettings(), request);
}

// The -logs mode: prints the channel's recent events, or ends the process with a fatal entry.
int runHistory(log::Logger& logger, const cli::Options& options) {
  relay::Network network(chooseProxy);
  const log::LoopAttachment attached(logger, network.Loop);
  Result<void> fetched = fail("fetch logs: not finished");
  history::fetchLogs(network.Client, options.Server, options.Channel, stdout,
                     [&](Result<void> outcome) {
                       fetched = std::move(outcome);
                       network.Loop.stop();
                     });
  network.Loop.run();
  if (!fetched) logger.fatal("fetch logs failed", {log::error(fetched.error())});
  return 0;
}

// The subscription mode: sessions one after another for as long as the process runs.
[[noreturn]] void runSubscription(log::Logger& logger, const cli::Options& options) {
  relay::Network network(chooseProxy);
  // The loop writes the log: a turn's entries with one write at its end, and while standard
  // error takes nothing, the entries wait and the loop goes on.
  const log::LoopAttachment attached(logger, network.Loop);
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): it must live as long as the loop runs
  const auto subscription =
      relay::startSubscription(network, logger, options.Server, options.Channel, options.Target,
                               options.MaxReplayConcurrency);
  network.Loop.run();  // nothing stops it
  __builtin_unreachable();
}

int run(std::string_view program_name, std::span<const std::string_view> args) {
  const Result<cli::ParseOutcome> parsed = cli::parseOptions(args);
  if (!parsed) {
    writeText(stderr, parsed.error().Text + "\n" + cli::usageText(program_name));
    return 2;
  }
  if (parsed->HelpRequested) {
    writeText(stderr, cli::usageText(program_name));
    return 0;
  }
  const cli::Options& options = parsed->Values;

  // The two one-shot modes look at no other option, not even the log level.
  if (options.Version) {
    writeText(stdout, std::string(kVersion) + "\n");
    return 0;
  }
  if (options.GenUuid) {
    writeText(stdout, uuid::New() + "\n");
    return 0;
  }

  Result<std::unique_ptr<log::Logger>> built = log::buildLogger(options.LogLevel, options.Json);
  if (!built) {
    writeText(stderr, built.error().Text + "\n");
    return 1;
  }
  log::Logger& logger = **built;

  if (options.Server.empty()) logger.fatal("--server is required");
  if (options.Channel.empty()) logger.fatal("--channel is required");
  if (!uuid::Valid(options.Channel)) logger.fatal("--channel must be a valid UUID");

  if (!options.Logs) runSubscription(logger, options);
  const int status = runHistory(logger, options);
  // Committing standard error to storage fails on terminals and pipes; that is of no concern.
  static_cast<void>(logger.flush());
  return status;
}

}  // namespace
}  // namespace larkspur

// NOLINTNEXTLINE(bugprone-exception-escape): running out of memory here ends the process anyway.
int main(int argc, char** argv) {
  // A start without even a program name is treated as a start without options.
  const std::string_view program_name = argc > 0 ? argv[0] : "larkspur-client";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  larkspur::net::raiseDescriptorLimit();  // before any socket opens
  return larkspur::run(program_name, args);
}
