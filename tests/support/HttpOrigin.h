#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LocalServers.h"

namespace burrow::test {

// An HTTP/1.1 server on 127.0.0.1 that keeps its connections open: GET answers with a stored
// body (404 when there is none), PUT and POST store the body they carry under their path. It
// records every request with the number of the connection that brought it.
class HttpOrigin {
 public:
  struct Request {
    int connection;
    std::string method, target, host;
  };

  HttpOrigin();

  uint16_t Port() const { return server_.Port(); }
  int Connections() const { return server_.Accepted(); }
  std::string Url(std::string_view path) const;

  // `path` is the whole request target, query included.
  void Store(const std::string& path, std::string body, std::string contentType = "application/octet-stream");
  std::optional<std::string> Stored(const std::string& path);
  std::vector<Request> Requests();

 private:
  struct Resource {
    std::string body, contentType;
  };

  void Serve(int fd);
  std::optional<Resource> Find(const std::string& path);

  std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::vector<Request> requests_;
  std::atomic<int> nextConnection_{0};
  LocalTcpServer server_;  // last: it joins its threads, which use the members above, first
};

}  // namespace burrow::test
