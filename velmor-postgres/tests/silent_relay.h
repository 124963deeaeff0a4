#pragma once
// Test support: a TCP relay on 127.0.0.1 in front of the test server, which
// can be told to stop answering. While silent it still accepts connections
// but passes nothing on in either direction: to a client, the server looks
// hung (or the network drops everything), with no refusal and no reset,
// only no answer. Once it speaks again, what was held back flows on.
//
// Thread-safe: all members may be called concurrently; one thread of its own
// relays.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velmor::postgres::testing {

class SilentRelay {
 public:
  // Relays to 127.0.0.1:`server_port`. listening() is false when it could
  // not listen.
  explicit SilentRelay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, as_sockaddr(address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~SilentRelay() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (listener_ >= 0) ::close(listener_);
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  bool listening() const { return port_ != 0; }
  int port() const { return port_; }
  void set_silent(bool silent) { silent_ = silent; }
  // Connections accepted so far, and those closed (by either end, after
  // everything the other end had sent was passed on).
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

  // `url` (a postgresql:// URL naming 127.0.0.1 and a port) through the
  // relay; nothing for any other form.
  std::optional<std::string> relayed(const std::string& url) const {
    const std::size_t at = url.find("@127.0.0.1:");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t port = at + std::string("@127.0.0.1:").size();
    const std::size_t end = url.find_first_not_of("0123456789", port);
    if (end == port) return std::nullopt;
    return url.substr(0, port) + std::to_string(port_) + url.substr(end);
  }

  // The server's port in a postgresql:// URL naming 127.0.0.1; 0 otherwise.
  static int server_port_of(const std::string& url) {
    const std::size_t at = url.find("@127.0.0.1:");
    if (at == std::string::npos) return 0;
    return std::atoi(url.c_str() + at + std::string("@127.0.0.1:").size());
  }

 private:
  struct Pair {
    int client;
    int server;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static sockaddr* as_sockaddr(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
  }

  static bool write_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= sent;
    }
    return true;
  }

  void run(const std::stop_token& stop) {
    std::vector<Pair> pairs;
    while (!stop.stop_requested()) {
      const bool silent = silent_;
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      if (!silent) {
        for (const Pair& pair : pairs) {
          fds.push_back({pair.client, POLLIN, 0});
          fds.push_back({pair.server, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) accept_one(pairs);
      if (silent) continue;
      std::vector<bool> closed(pairs.size(), false);
      for (std::size_t i = 0; i < pairs.size() && 1 + 2 * i < fds.size(); ++i) {
        for (int side = 0; side < 2 && !closed[i]; ++side) {
          const pollfd& from = fds[1 + 2 * i + side];
          if ((from.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          char buffer[65536];
          const ssize_t got = ::read(from.fd, buffer, sizeof buffer);
          const int to = side == 0 ? pairs[i].server : pairs[i].client;
          if (got <= 0 || !write_all(to, buffer, got)) closed[i] = true;
        }
      }
      for (std::size_t i = closed.size(); i-- > 0;) {
        if (!closed[i]) continue;
        ::close(pairs[i].client);
        ::close(pairs[i].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        ++closed_;
      }
    }
    for (const Pair& pair : pairs) {
      ::close(pair.client);
      ::close(pair.server);
    }
  }

  void accept_one(std::vector<Pair>& pairs) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(server_port_);
    if (server < 0 || ::connect(server, as_sockaddr(address), sizeof address) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pairs.push_back({client, server});
    ++accepted_;
  }

  const int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::jthread thread_;
};

}  // namespace velmor::postgres::testing
