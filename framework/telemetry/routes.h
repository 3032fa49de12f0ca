// Routes: the handler table of one of the service's HTTP endpoints.
//
// A path that ends in "/" takes every request path that begins with it; any other path takes only
// itself. An exact path wins over the paths ending in "/", and among those the longest wins. A
// request that no route takes is answered 404. The method does not matter: a handler sees every
// method and may tell them apart itself.
// Thread-safety: built by one thread before serving; Serve() from any number of threads after.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

namespace framework::telemetry {

class Routes {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A path added twice keeps its first handler.
  void Add(std::string path, Handler handler);
  // The paths in the order they were added.
  std::vector<std::string> Paths() const;
  void Serve(const httplib::Request& request, httplib::Response& response) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
  };
  const Route* Find(const std::string& request_path) const;

  std::vector<Route> routes_;
};

// Plain text content type, for the handlers' own answers.
inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

}  // namespace framework::telemetry
