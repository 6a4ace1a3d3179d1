// An in-memory file standing in for standard error, read back by tests; optionally with a logger
// that writes its entries (and its own write failures) there.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "log/logger.h"

namespace larkspur::testsupport {

class LogCapture {
 public:
  // The file alone, for a logger the test builds itself.
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {}
  // And a logger with `options`, whose Fd and ErrorFd are this file.
  explicit LogCapture(log::Options options) : LogCapture() {
    options.Fd = fd_;
    options.ErrorFd = fd_;
    logger_ = std::make_unique<log::Logger>(std::move(options));
  }
  ~LogCapture() {
    logger_.reset();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int fd() const { return fd_; }
  log::Logger& logger() { return *logger_; }

  std::string text() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  // Every line ended by a newline, without it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t end = 0; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(all.substr(start, end - start));
    }
    return out;
  }
  // JSON lines: each entry from "msg" on, without the stack trace member.
  std::vector<std::string> jsonEntries() const {
    std::vector<std::string> out;
    for (std::string line : lines()) {
      line = line.substr(line.find("\"msg\""));
      if (const auto stack = line.find(",\"stacktrace\""); stack != std::string::npos) {
        line.resize(stack);
      } else {
        line.pop_back();  // the closing brace
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // Console lines: each entry as "LEVEL message[ fields]", without time and caller; the lines of
  // a stack trace are left out.
  std::vector<std::string> consoleEntries() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // time, level, caller, message[, fields]
      std::vector<std::string> cols;
      std::size_t from = 0;
      for (std::size_t tab = 0; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        cols.push_back(line.substr(from, tab - from));
      cols.push_back(line.substr(from));
      if (cols.size() < 4) continue;
      std::string entry = cols[1] + " " + cols[3];
      if (cols.size() > 4) entry += " " + cols[4];
      out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  int fd_;
  std::unique_ptr<log::Logger> logger_;
};

}  // namespace larkspur::testsupport
