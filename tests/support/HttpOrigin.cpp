#include "HttpOrigin.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

namespace burrow::test {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool Receive(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
    return true;
  }
}

bool Send(int fd, std::string_view bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

}  // namespace

HttpOrigin::HttpOrigin() : server_([this](int fd) { Serve(fd); }) {}

std::string HttpOrigin::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

void HttpOrigin::Store(const std::string& path, std::string body, std::string contentType) {
  std::lock_guard lock(mutex_);
  resources_[path] = {std::move(body), std::move(contentType)};
}

std::optional<HttpOrigin::Resource> HttpOrigin::Find(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = resources_.find(path);
  return found == resources_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> HttpOrigin::Stored(const std::string& path) {
  std::optional<Resource> found = Find(path);
  return found ? std::optional(std::move(found->body)) : std::nullopt;
}

std::vector<HttpOrigin::Request> HttpOrigin::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpOrigin::Serve(int fd) {
  const int connection = nextConnection_++;
  std::string received;
  for (;;) {
    size_t headEnd;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(fd, received)) return;
    }
    std::istringstream head(received.substr(0, headEnd + 2));
    received.erase(0, headEnd + 4);
    Request request{connection, {}, {}, {}};
    std::string line, version;
    std::getline(head, line);
    std::istringstream(line) >> request.method >> request.target >> version;
    std::map<std::string, std::string> headers;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t value = line.find_first_not_of(' ', colon + 1);
      headers[Lower(line.substr(0, colon))] = value == std::string::npos ? "" : line.substr(value);
    }
    request.host = headers["host"];
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }

    if (request.method == "PUT" || request.method == "POST") {
      const size_t length = std::stoul(headers.count("content-length") ? headers["content-length"] : "0");
      if (Lower(headers["expect"]) == "100-continue" && !Send(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      while (received.size() < length) {
        if (!Receive(fd, received)) return;
      }
      Store(request.target, received.substr(0, length));
      received.erase(0, length);
      if (!Send(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")) return;
    } else if (const std::optional<Resource> resource = Find(request.target)) {
      if (!Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + resource->contentType +
                        "\r\nContent-Length: " + std::to_string(resource->body.size()) + "\r\n\r\n") ||
          !Send(fd, resource->body)) {
        return;
      }
    } else if (!Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) {
      return;
    }
    if (Lower(headers["connection"]) == "close") return;
  }
}

}  // namespace burrow::test
