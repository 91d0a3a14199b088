#include "framework/gtk/bridge.h"

#include <memory>
#include <optional>
#include <string>

#include "framework/gtk/ui_state.h"
#include "framework/gtk/ui_thread.h"
#include "framework/navigation.h"
#include "framework/page_call.h"

namespace marrowby::framework::gtk {

namespace {

// One pending answer to a page call; answered on the UI thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context) : reply_(reply), context_(context) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    // An abandoned call keeps its reply: the application is restarting and
    // the page's call must not settle.
    if (abandoned_) return;
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void abandon() { abandoned_ = true; }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool abandoned_ = false;
};

// A posted message as the page call reader sees it: fields are converted
// only when asked for.
class JscMessage : public PostedMessage {
 public:
  explicit JscMessage(JSCValue* value) : value_(value) {}
  bool is_object() const override { return jsc_value_is_object(value_); }
  bool has(std::string_view field) const override {
    return jsc_value_object_has_property(value_, std::string(field).c_str());
  }
  std::optional<std::string> text(std::string_view field) const override {
    const std::string name(field);
    if (!jsc_value_object_has_property(value_, name.c_str())) return std::nullopt;
    JSCValue* v = jsc_value_object_get_property(value_, name.c_str());
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
    if (v) g_object_unref(v);
    return out;
  }

 private:
  JSCValue* value_;
};

}  // namespace

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto ui = current_ui();
  auto* ws = static_cast<WindowState*>(data);
  // The answer may come on a worker thread; the reply and its script context
  // are only ever touched, and released, on the UI thread.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* p) {
    if (on_ui_thread()) delete p;
    else post_to_ui([p]() { delete p; });
  });
  if (!ui || !ws->alive) {
    pending->send(encode_reply(fail(std::string("the window is closing"))));
    return TRUE;
  }

  // Only the script injected into the top frame of an application page knows
  // the secret; the page address is checked as well, so a secret that leaked
  // into another page would still not pass.
  const char* uri = webkit_web_view_get_uri(ws->view);
  auto call = read_page_call(JscMessage(value), ui->secret, PageCallSite{ws->label, uri && is_app_page(uri)});
  if (!call) {
    pending->send(encode_reply(fail(call.error())));
    return TRUE;
  }

  ui->router->route(std::move(*call), *ui->app, [pending](std::optional<Result<OrderedJson>> answer) {
    if (!answer) {
      post_to_ui([pending]() { pending->abandon(); });
      return;
    }
    post_to_ui([pending, text = encode_reply(*answer)]() { pending->send(text); });
  });
  return TRUE;
}

}  // namespace marrowby::framework::gtk
