// A bare HTTP/1.x client over a blocking socket for the web tests: sends exactly the bytes
// given and parses replies one by one, so tests see status lines and headers as sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace of::test {

struct RawReply {
  std::string statusLine;
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConnection {
 public:
  // `receiveBuffer` (bytes, 0 for the system's) makes a slow reader's window small;
  // `source` binds the local end to another loopback address, e.g. "127.0.0.2".
  explicit RawConnection(uint16_t port, int receiveBuffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval tv{5, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += size_t(n);
    }
  }

  // Reads one reply; `head` says the request was HEAD (no body follows).
  std::optional<RawReply> read(bool head = false) {
    RawReply r;
    std::string line;
    if (!readLine(line)) return std::nullopt;
    r.statusLine = line;
    if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
    while (readLine(line) && !line.empty()) {
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
    }
    bool noBody = head || r.status == 304 || r.status == 204 || r.status / 100 == 1;
    if (!noBody) {
      if (r.has("content-length")) {
        size_t n = std::stoul(r.header("content-length"));
        if (!fill(n)) return std::nullopt;
        r.body = buffer_.substr(0, n);
        buffer_.erase(0, n);
      } else {
        while (fill(buffer_.size() + 1)) {
        }
        r.body = std::move(buffer_);
        buffer_.clear();
      }
    }
    return r;
  }

  // Reads until the server ends the connection (or 5 s pass without a byte); the bytes read.
  std::string readToEnd() {
    while (fill(buffer_.size() + 1)) {
    }
    std::string all = std::move(buffer_);
    buffer_.clear();
    return all;
  }

  // Reads until `text` has arrived (true) or the connection ends or stalls (false); what
  // was read up to and including `text` is returned through `got`.
  bool readUntil(const std::string& text, std::string* got = nullptr) {
    size_t at;
    while ((at = buffer_.find(text)) == std::string::npos) {
      if (!fill(buffer_.size() + 1)) return false;
    }
    if (got) *got = buffer_.substr(0, at + text.size());
    buffer_.erase(0, at + text.size());
    return true;
  }

  int fd() const { return fd_; }

  // True when the server ends the connection (closed or reset) within 10 s; anything it
  // still sends before that is read and dropped.
  bool endedByPeer() {
    buffer_.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 10);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return n == 0 || errno != EAGAIN;
    }
    return false;
  }

  // True when the server closes the connection (end of stream) within 10 s.
  bool closedByPeer() {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) buffer_ += c;
    return n == 0;
  }

 private:
  bool fill(size_t n) {
    while (buffer_.size() < n) {
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      buffer_.append(buf, size_t(got));
    }
    return true;
  }

  bool readLine(std::string& line) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill(buffer_.size() + 1)) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
inline RawReply rawRequest(uint16_t port, const std::string& bytes, bool head = false) {
  RawConnection c(port);
  c.send(bytes);
  auto r = c.read(head);
  if (!r) throw std::runtime_error("no reply");
  return *r;
}

inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

}  // namespace of::test
