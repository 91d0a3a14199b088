#pragma once
// Answering a request of the application origin (app://localhost/…): the
// embedded asset for the path, resolved as resolve_asset does, with the
// headers the page is served with: its type, the page policy for HTML pages
// and the configuration's extra headers, in that order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context.h"
#include "support/result.h"

namespace marrowby::framework {

struct AppRequest {
  std::string_view uri;   // as requested, for the refusal text
  std::string_view host;  // the URI's host
  std::string_view path;  // the URI's path
};

struct AppResponse {
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Fails with "no such page: <uri>" for any host but "localhost", and with
// resolve_asset's text when the path has no asset.
Result<AppResponse> answer_app_request(const AppContext& context, const AppRequest& request);

}  // namespace marrowby::framework
