// A name server on loopback for lookup tests: it answers A queries for the names it knows, gives
// an empty answer for their other record types and "no such name" for the rest; or, when silent,
// nothing at all.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/loopback.h"

namespace larkspur::testsupport {

class FakeDns {
 public:
  using Names = std::map<std::string, std::vector<std::string>>;
  explicit FakeDns(Names names, bool silent = false)
      : names_(std::move(names)), silent_(silent), thread_([this] { serve(); }) {}
  ~FakeDns() {
    stop_ = true;
    thread_.join();
  }
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // "127.0.0.1:<port>", as a resolver's server list takes it.
  std::string address() const { return socket_.hostPort(); }

 private:
  void serve() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::array<unsigned char, 512> q{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(socket_.fd(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17 || silent_) continue;
      // The question: labels up to the root, then type and class.
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && q.at(at) != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&q.at(at + 1)), q.at(at));
        at += 1 + q.at(at);
      }
      const std::size_t question_end = at + 5;
      const bool type_a = q.at(at + 2) == 1;
      std::string answer(reinterpret_cast<const char*>(q.data()), question_end);
      answer[2] = static_cast<char>(0x81);  // response, recursion desired
      auto known = names_.find(name);
      // recursion available; NXDOMAIN for a name it does not know
      answer[3] = static_cast<char>(known == names_.end() ? 0x83 : 0x80);
      std::fill(answer.begin() + 6, answer.begin() + 12, 0);  // no records but those added here
      if (known != names_.end() && type_a) {
        answer[7] = static_cast<char>(known->second.size());
        for (const std::string& ip : known->second) {
          answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
          std::array<unsigned char, 4> raw{};
          ::inet_pton(AF_INET, ip.c_str(), raw.data());
          answer.append(reinterpret_cast<const char*>(raw.data()), 4);
        }
      }
      (void)::sendto(socket_.fd(), answer.data(), answer.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Names names_;
  bool silent_;
  LoopbackListener socket_ = LoopbackListener::udp();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace larkspur::testsupport
