// A tiny DNS server for resolver tests: UDP on 127.0.0.1, answers A and
// AAAA questions for the names it was given (NXDOMAIN for others). It can
// hold its answers to A questions back until a number of questions are waiting, which
// shows whether a resolver asks them all at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrowire::net::testing {

class DnsResponder {
 public:
  struct Records {
    std::vector<std::string> v4, v6;
  };

  // Answers are held until `holdFor` A questions wait, or `holdAtMost`
  // passed since the first of them; 0 answers at once.
  explicit DnsResponder(std::map<std::string, Records> names, size_t holdFor = 0,
                        std::chrono::milliseconds holdAtMost = std::chrono::seconds(5))
      : names_(std::move(names)), holdFor_(holdFor), holdAtMost_(holdAtMost) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // For ResolverOptions::servers.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t questions() const { return questions_; }
  // Leaves the next `n` A questions unanswered, as a lossy network would.
  void dropA(size_t n) { dropA_ = n; }
  // Most A questions held at one time.
  size_t mostHeld() const { return mostHeld_; }

 private:
  struct Held {
    std::vector<uint8_t> reply;
    sockaddr_in from;
  };

  void serve() {
    std::vector<Held> held;
    size_t heldA = 0;
    auto since = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 12) {
          ++questions_;
          bool isA = false;
          auto reply = answer(buf, static_cast<size_t>(n), isA);
          if (isA && dropA_ > 0) {
            --dropA_;
            continue;
          }
          if (holdFor_ == 0 || !isA) {
            send(reply, from);
          } else {
            if (held.empty()) since = std::chrono::steady_clock::now();
            held.push_back({std::move(reply), from});
            mostHeld_ = std::max<size_t>(mostHeld_, ++heldA);
          }
        }
      }
      bool full = heldA >= holdFor_;
      bool late = std::chrono::steady_clock::now() - since >= holdAtMost_;
      if (!held.empty() && (full || late)) {
        for (auto& h : held) send(h.reply, h.from);
        held.clear();
        heldA = 0;
      }
    }
  }

  void send(const std::vector<uint8_t>& reply, const sockaddr_in& to) {
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::vector<uint8_t> answer(const uint8_t* q, size_t n, bool& isA) {
    // The question: labels up to the root, then type and class.
    size_t i = 12;
    std::string name;
    while (i < n && q[i] != 0) {
      size_t l = q[i];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + i + 1), std::min(l, n - i - 1));
      i += l + 1;
    }
    size_t qend = i + 5;
    if (qend > n) qend = n;
    uint16_t type = i + 2 < n ? static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]) : 0;
    isA = type == 1;
    std::vector<uint8_t> r(q, q + qend);
    r[2] = 0x80 | (q[2] & 0x01);  // response, recursion desired as asked
    r[3] = 0x80;                  // recursion available, no error
    r[4] = 0, r[5] = 1;           // one question
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    auto it = names_.find(name);
    if (it == names_.end()) {
      r[3] |= 3;  // NXDOMAIN
      return r;
    }
    uint16_t count = 0;
    auto add = [&](int family, const std::string& text) {
      uint8_t addr[16];
      ::inet_pton(family, text.c_str(), addr);
      size_t len = family == AF_INET ? 4 : 16;
      uint8_t rr[] = {0xc0, 0x0c, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                      static_cast<uint8_t>(len)};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), addr, addr + len);
      ++count;
    };
    if (type == 1) for (auto& a : it->second.v4) add(AF_INET, a);
    if (type == 28) for (auto& a : it->second.v6) add(AF_INET6, a);
    r[6] = static_cast<uint8_t>(count >> 8);
    r[7] = static_cast<uint8_t>(count);
    return r;
  }

  std::map<std::string, Records> names_;
  size_t holdFor_;
  std::chrono::milliseconds holdAtMost_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> questions_{0};
  std::atomic<size_t> mostHeld_{0};
  std::atomic<size_t> dropA_{0};
  std::thread thread_;
};

}  // namespace ferrowire::net::testing
