#include "framework/telemetry/routes.h"

#include <utility>

namespace framework::telemetry {

void Routes::Add(std::string path, Handler handler) {
  for (const Route& route : routes_) {
    if (route.path == path) return;
  }
  routes_.push_back({std::move(path), std::move(handler)});
}

std::vector<std::string> Routes::Paths() const {
  std::vector<std::string> paths;
  for (const Route& route : routes_) paths.push_back(route.path);
  return paths;
}

const Routes::Route* Routes::Find(const std::string& request_path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.path == request_path) return &route;
    const bool subtree = !route.path.empty() && route.path.back() == '/' &&
                         request_path.compare(0, route.path.size(), route.path) == 0;
    if (subtree && (best == nullptr || route.path.size() > best->path.size())) best = &route;
  }
  return best;
}

void Routes::Serve(const httplib::Request& request, httplib::Response& response) const {
  if (const Route* route = Find(request.path)) {
    route->handler(request, response);
    return;
  }
  response.status = 404;
  response.set_content("not found\n", kPlainText);
}

}  // namespace framework::telemetry
