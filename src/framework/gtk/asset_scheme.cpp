/*
 * Answers each request for the app: scheme. It parses the URI for its host and hands the URI, host
 * and path to answer_app_request, then turns the answer into a 200 response carrying its MIME type
 * and headers. A failed answer, or a request made while no UI state is current, ends as a
 * not-found error instead.
 */
#include "framework/gtk/asset_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "framework/app_request.h"
#include "framework/gtk/ui_state.h"

namespace marrowby::framework::gtk {

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const std::string& text) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

}  // namespace

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto ui = current_ui();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  // A URI that does not parse is not an error here: the host just stays empty and the request
  // still goes to answer_app_request.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &error);
  std::string host;
  if (parsed) {
    host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
  } else {
    g_clear_error(&error);
  }
  if (!ui) return finish_not_found(request, std::string("no such page: ") + (uri ? uri : ""));
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = answer_app_request(ui->context, AppRequest{uri ? uri : "", host, path ? path : ""});
  if (!answer) return finish_not_found(request, answer.error());

  // The body moves to the heap so GBytes can borrow its buffer without a copy; the free function
  // deletes the string when the last reference to the bytes goes, which can be after this handler
  // has returned.
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace marrowby::framework::gtk
