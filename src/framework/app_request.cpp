/*
 * Answers an app-origin request. Any host other than exactly "localhost" is refused; the path goes
 * through resolve_asset with the security settings, and its failure text is passed through.
 */
#include "framework/app_request.h"

namespace marrowby::framework {

Result<AppResponse> answer_app_request(const AppContext& context, const AppRequest& request) {
  if (request.host != "localhost") return fail("no such page: " + std::string(request.uri));
  auto served = resolve_asset(context.assets, context.config.security, request.path);
  if (!served) return fail(served.error());
  AppResponse out;
  out.mime = std::move(served->mime);
  out.body = std::move(served->body);
  out.headers.emplace_back("Content-Type", out.mime);
  // The policy header appears only when resolve_asset returned a non-empty policy. The configured
  // extra headers always come after it.
  if (!served->csp.empty()) out.headers.emplace_back("Content-Security-Policy", std::move(served->csp));
  for (const auto& header : context.config.security.headers) out.headers.push_back(header);
  return out;
}

}  // namespace marrowby::framework
