#include "framework/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "framework/gate.h"
#include "framework/gtk/ui_thread.h"
#include "framework/invoke.h"
#include "framework/menu.h"
#include "framework/page_call.h"
#include "framework/runtime.h"
#include "framework/script_interface.h"
#include "framework/secret.h"
#include "framework/window.h"
#include "platform/opener.h"
#include "platform/process_image.h"

namespace marrowby::framework::gtk {

namespace {

struct WindowState {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  bool alive = true;
  bool menu_sized = false;
  int last_width = -1;
  int last_height = -1;
  // The address of the top-frame load the shell itself started last, until
  // its response is admitted. Any other top-frame load is refused.
  std::optional<std::string> own_navigation;
};

// State of the running application. Fields are touched on the UI thread only,
// except `live_labels` (under its mutex) and the immutable parts set before the
// loop starts.
struct Ui {
  AppContext context;
  RunOptions options;
  std::string secret;
  UrlScope opener_scope;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WindowState>> windows;
  std::optional<AppHandle> app;
  std::shared_ptr<CommandRouter> router;
  SetupHook setup;
  MenuHandler menu_handler;
  WindowHandler window_handler;
  RunCallback on_run;
  bool quitting = false;
  bool restart = false;
  int exit_code = 0;

  std::mutex labels_mutex;
  std::set<std::string> live_labels;
};

std::shared_ptr<Ui> g_ui;

std::string take_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

WindowState* find_window(Ui& ui, std::string_view label) {
  for (auto& w : ui.windows)
    if (w->alive && w->label == label) return w.get();
  return nullptr;
}

WindowState* first_window(Ui& ui) {
  for (auto& w : ui.windows)
    if (w->alive) return w.get();
  return nullptr;
}

std::string page_url(const WindowConfig& wc) {
  if (wc.url.find("://") != std::string::npos) return wc.url;
  std::string path = wc.url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppRootUrl) + path;
}

bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.substr(0, std::string_view(kAppRootUrl).size()) == kAppRootUrl;
}

// Shows `uri` in the window's top frame. The top frame is only ever
// navigated this way: pages, and frames inside them, cannot move it.
void load_own_page(WindowState& ws, const std::string& uri) {
  ws.own_navigation = uri;
  webkit_web_view_load_uri(ws.view, uri.c_str());
}

int menubar_height(WindowState& ws) {
  if (!ws.menubar) return 0;
  int min = 0, nat = 0;
  gtk_widget_get_preferred_height(ws.menubar, &min, &nat);
  return nat;
}

// ------------------------------------------------------------------ exit

void request_exit_on_ui(Ui& ui, int code) {
  if (ui.quitting) return;
  ui.exit_code = code;
  if (ui.on_run) ui.on_run(*ui.app, RunEvent::exit_requested);
  ui.quitting = true;
  for (auto& w : ui.windows)
    if (w->alive) gtk_widget_destroy(w->window);
  gtk_main_quit();
}

gboolean on_unix_signal(gpointer) {
  if (g_ui) request_exit_on_ui(*g_ui, 0);
  return G_SOURCE_CONTINUE;
}

// ------------------------------------------------------------------ host

class GtkWindowHandle : public Window {
 public:
  explicit GtkWindowHandle(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

  Status set_zoom(double factor) override {
    auto r = call_on_ui([label = label_, factor]() -> Result<OrderedJson> {
      WindowState* ws = g_ui ? find_window(*g_ui, label) : nullptr;
      if (!ws) return fail("window " + label + " is gone");
      webkit_web_view_set_zoom_level(ws->view, factor);
      return OrderedJson(nullptr);
    });
    if (!r) return fail(r.error());
    return ok();
  }

  Status navigate_home() override {
    auto r = call_on_ui([label = label_]() -> Result<OrderedJson> {
      WindowState* ws = g_ui ? find_window(*g_ui, label) : nullptr;
      if (!ws) return fail("window " + label + " is gone");
      load_own_page(*ws, kAppRootUrl);
      return OrderedJson(nullptr);
    });
    if (!r) return fail(r.error());
    return ok();
  }

 private:
  std::string label_;
};

Status install_menu(Ui& ui, const MenuBar& menu);

class GtkHost : public Host {
 public:
  explicit GtkHost(std::shared_ptr<Ui> ui) : ui_(std::move(ui)) {}

  void emit(const std::string& event, const OrderedJson& payload) override {
    std::string script =
        event_delivery_script(event, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    post_to_ui([ui = ui_, script = std::move(script)]() {
      for (auto& w : ui->windows) {
        if (!w->alive || !is_app_page(webkit_web_view_get_uri(w->view))) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }
  void spawn(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { runtime_.spawn_blocking(std::move(task)); }
  void request_exit(int code) override {
    post_to_ui([ui = ui_, code]() { request_exit_on_ui(*ui, code); });
  }
  void request_restart() override {
    post_to_ui([ui = ui_]() {
      if (ui->quitting) return;
      ui->restart = true;
      request_exit_on_ui(*ui, 0);
    });
  }
  Status open_with_default_handler(const std::string& target) override {
    return platform::open_with_default_handler(target);
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(ui_->labels_mutex);
    if (!ui_->live_labels.count(std::string(label))) return nullptr;
    return std::make_shared<GtkWindowHandle>(std::string(label));
  }
  Status set_menu(const MenuBar& menu) override {
    auto r = call_on_ui([ui = ui_, menu]() -> Result<OrderedJson> {
      if (auto s = install_menu(*ui, menu); !s) return fail(s.error());
      return OrderedJson(nullptr);
    });
    if (!r) return fail(r.error());
    return ok();
  }

 private:
  std::shared_ptr<Ui> ui_;
  TaskRuntime runtime_;
};

// ------------------------------------------------------------------ assets

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto ui = g_ui;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &error);
  std::string host;
  if (parsed) {
    host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
  } else {
    g_clear_error(&error);
  }
  if (!ui || host != "localhost") {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", uri);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = resolve_asset(ui->context.assets, ui->context.config.security, path ? path : "");
  if (!served) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  if (!served->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  for (const auto& [name, value] : ui->context.config.security.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ------------------------------------------------------------------ bridge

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

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto ui = g_ui;
  auto* ws = static_cast<WindowState*>(data);
  // The answer may come on a worker thread; the reply and its script context
  // are only ever touched, and released, on the UI thread.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* p) {
    if (on_ui_thread())
      delete p;
    else
      post_to_ui([p]() { delete p; });
  });
  if (!ui || !ws->alive) {
    pending->send(encode_reply(fail(std::string("the window is closing"))));
    return TRUE;
  }

  // Only the script injected into the top frame of an application page knows
  // the secret; the page address is checked as well, so a secret that leaked
  // into another page would still not pass.
  auto call = read_page_call(JscMessage(value), ui->secret,
                             PageCallSite{ws->label, is_app_page(webkit_web_view_get_uri(ws->view))});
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

// ------------------------------------------------------------------ policies

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto ui = g_ui;
  auto* ws = static_cast<WindowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are never opened inside the application; links meant for
    // one go to the system's browser when the opener's scope admits them.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (ui && uri && url_in_scope(ui->opener_scope, uri)) {
      if (auto opened = platform::open_with_default_handler(uri); !opened)
        std::fprintf(stderr, "[framework] %s\n", opened.error().c_str());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    const std::string_view address = uri ? uri : "";
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
      // The top frame only ever shows the application's own pages, and only
      // when the shell loads them: a navigation that a framed page starts
      // (by script, link or form) would otherwise run the start-up again.
      // Dropped files and stray links are refused too.
      const bool own = ws->own_navigation && *ws->own_navigation == address;
      if (!own || !is_app_page(uri)) {
        std::fprintf(stderr, "[framework] refused top-level navigation to %s\n", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      ws->own_navigation.reset();
    } else if (address.starts_with(std::string(kAppScheme) + ":")) {
      // No page of the application is ever shown in a frame. Framed (inside
      // the framed web UI, say) it would share its origin, and with it every
      // object, with the top page that holds the shell's interface. The
      // pages' policy forbids it too, but WebKit does not hold documents of
      // a custom scheme to `frame-ancestors`.
      std::fprintf(stderr, "[framework] refused to show %s in a frame\n", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Devices, notifications, location, clipboard reads: nothing the pages need,
  // and the request does not say which frame asked.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  std::fprintf(stderr, "[framework] web process ended (%s); reloading the page\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  if (ws->alive) load_own_page(*ws, kAppRootUrl);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  if (ws->alive) gtk_widget_destroy(ws->window);
}

void on_view_size_allocate(GtkWidget* widget, GdkRectangle* alloc, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = g_ui;
  if (!ui || !ws->alive) return;
  if (alloc->width == ws->last_width && alloc->height == ws->last_height) return;
  ws->last_width = alloc->width;
  ws->last_height = alloc->height;
  if (ui->window_handler) ui->window_handler(*ui->app, ws->label, WindowEvent{WindowEventKind::resized});
  const int scale = gtk_widget_get_scale_factor(widget);
  OrderedJson size = {{"width", alloc->width * scale}, {"height", alloc->height * scale}};
  ui->app->emit(std::string(kWindowResizedEvent), size);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = g_ui;
  if (ui && ui->window_handler) ui->window_handler(*ui->app, ws->label, WindowEvent{WindowEventKind::close_requested});
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = g_ui;
  if (!ws->alive) return;
  ws->alive = false;
  {
    std::lock_guard lock(ui->labels_mutex);
    ui->live_labels.erase(ws->label);
  }
  if (ui->window_handler) ui->window_handler(*ui->app, ws->label, WindowEvent{WindowEventKind::destroyed});
  // The last window gone: the application exits.
  if (!first_window(*ui) && !ui->quitting) request_exit_on_ui(*ui, 0);
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData*, guint, guint time,
                           gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = g_ui;
  if (ui && ui->window_handler) ui->window_handler(*ui->app, ws->label, WindowEvent{WindowEventKind::drag_drop});
  gtk_drag_finish(context, TRUE, FALSE, time);
}

void on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = g_ui;
  if (ui && ui->window_handler) ui->window_handler(*ui->app, ws->label, WindowEvent{WindowEventKind::focused});
}

// ------------------------------------------------------------------ automation

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  auto ui = g_ui;
  if (!ui) return nullptr;
  WindowState* ws = first_window(*ui);
  return ws ? ws->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  auto ui = g_ui;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ui ? ui->options.automation_name.c_str() : "marrowby-desktop");
  unsigned major = 0, minor = 0, micro = 0;
  if (ui) std::sscanf(ui->context.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

// ------------------------------------------------------------------ menu

guint keyval_for(const std::string& key) {
  if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(key[0]));
  guint k = gdk_keyval_from_name(key.c_str());
  if (k != GDK_KEY_VoidSymbol) return k;
  std::string lower = key;
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  if (lower == "plus") return GDK_KEY_plus;
  if (lower == "minus") return GDK_KEY_minus;
  if (lower == "space") return GDK_KEY_space;
  if (lower == "esc" || lower == "escape") return GDK_KEY_Escape;
  return gdk_keyval_from_name(lower.c_str());
}

Status add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& text) {
  auto acc = parse_accelerator(text);
  if (!acc) return fail(acc.error());
  guint key = keyval_for(acc->key);
  if (key == 0 || key == GDK_KEY_VoidSymbol) return fail("invalid accelerator \"" + text + "\": unknown key");
  GdkModifierType mods = static_cast<GdkModifierType>((acc->primary ? GDK_CONTROL_MASK : 0) |
                                                      (acc->shift ? GDK_SHIFT_MASK : 0) |
                                                      (acc->alt ? GDK_MOD1_MASK : 0) |
                                                      (acc->super ? GDK_SUPER_MASK : 0));
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  // The same command on the keypad and with the shifted key of the '=' key,
  // as keyboard users expect of zoom shortcuts.
  auto extra = [&](guint k) { gtk_widget_add_accelerator(item, "activate", accel, k, mods, GtkAccelFlags(0)); };
  if (key == GDK_KEY_equal) {
    extra(GDK_KEY_plus);
    extra(GDK_KEY_KP_Add);
  } else if (key == GDK_KEY_minus) {
    extra(GDK_KEY_KP_Subtract);
  } else if (key == GDK_KEY_0) {
    extra(GDK_KEY_KP_0);
  }
  return ok();
}

struct MenuActivation {
  WindowState* window;
  std::string id;
  std::optional<PredefinedItem> predefined;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* act = static_cast<MenuActivation*>(data);
  auto ui = g_ui;
  if (!ui) return;
  if (!act->predefined) {
    if (ui->menu_handler) ui->menu_handler(*ui->app, act->id);
    return;
  }
  WindowState* ws = act->window;
  if (!ws->alive) return;
  switch (*act->predefined) {
    case PredefinedItem::quit:
      request_exit_on_ui(*ui, 0);
      break;
    case PredefinedItem::undo:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case PredefinedItem::redo:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case PredefinedItem::cut:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedItem::copy:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedItem::paste:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedItem::select_all:
      webkit_web_view_execute_editing_command(ws->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::fullscreen: {
      GdkWindow* gw = gtk_widget_get_window(ws->window);
      bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full)
        gtk_window_unfullscreen(GTK_WINDOW(ws->window));
      else
        gtk_window_fullscreen(GTK_WINDOW(ws->window));
      break;
    }
  }
}

struct PredefinedLook {
  const char* text;
  const char* accelerator;
};

PredefinedLook predefined_look(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::quit: return {"Quit", "Ctrl+Q"};
    case PredefinedItem::undo: return {"Undo", "Ctrl+Z"};
    case PredefinedItem::redo: return {"Redo", "Ctrl+Shift+Z"};
    case PredefinedItem::cut: return {"Cut", "Ctrl+X"};
    case PredefinedItem::copy: return {"Copy", "Ctrl+C"};
    case PredefinedItem::paste: return {"Paste", "Ctrl+V"};
    case PredefinedItem::select_all: return {"Select All", "Ctrl+A"};
    case PredefinedItem::fullscreen: return {"Toggle Full Screen", "F11"};
  }
  return {"", ""};
}

Status build_menubar(WindowState& ws, const MenuBar& menu, GtkWidget** out_bar, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : menu.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
    gtk_widget_set_sensitive(top, sub.enabled);
    for (const auto& item : sub.items) {
      GtkWidget* widget = nullptr;
      std::string accelerator = item.accelerator;
      auto* act = new MenuActivation{&ws, item.id, std::nullopt};
      switch (item.kind) {
        case MenuItem::Kind::separator:
          delete act;
          act = nullptr;
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::plain:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
        case MenuItem::Kind::predefined: {
          auto look = predefined_look(item.predefined);
          widget = gtk_menu_item_new_with_label(item.text.empty() ? look.text : item.text.c_str());
          if (accelerator.empty()) accelerator = look.accelerator;
          act->predefined = item.predefined;
          break;
        }
      }
      if (act) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), act,
                              [](gpointer p, GClosure*) { delete static_cast<MenuActivation*>(p); },
                              GConnectFlags(0));
        gtk_widget_set_sensitive(widget, item.enabled);
        if (!accelerator.empty()) {
          if (auto s = add_accelerator(widget, accel, accelerator); !s) {
            gtk_widget_destroy(widget);
            gtk_widget_destroy(submenu);
            gtk_widget_destroy(top);
            gtk_widget_destroy(bar);
            return s;
          }
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  *out_bar = bar;
  return ok();
}

Status install_menu(Ui& ui, const MenuBar& menu) {
  for (auto& w : ui.windows) {
    if (!w->alive) continue;
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* bar = nullptr;
    if (auto s = build_menubar(*w, menu, &bar, accel); !s) {
      g_object_unref(accel);
      return s;
    }
    if (w->menubar) gtk_widget_destroy(w->menubar);
    if (w->accel) {
      gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel);
      g_object_unref(w->accel);
    }
    w->accel = accel;
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    w->menubar = bar;
    gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(w->box), bar, 0);
    gtk_widget_show_all(bar);
    // The configured size is the web view's; grow the window by the menu bar
    // the first time one appears.
    if (!w->menu_sized) {
      w->menu_sized = true;
      gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(w->config.width),
                        static_cast<int>(w->config.height) + menubar_height(*w));
    }
  }
  return ok();
}

// ------------------------------------------------------------------ windows

void set_icon(GtkWindow* window, const std::optional<RgbaImage>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 || icon->rgba.size() < std::size_t(icon->width) * icon->height * 4)
    return;
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                static_cast<int>(icon->height), static_cast<int>(icon->width) * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

WindowState* create_window(Ui& ui, const WindowConfig& wc) {
  auto owned = std::make_unique<WindowState>();
  WindowState* ws = owned.get();
  ws->label = wc.label;
  ws->config = wc;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandlerName)).c_str(),
                   G_CALLBACK(on_bridge_message), ws);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName.data(),
                                                                         nullptr);
  std::string source = script_interface_source(ui.secret, wc.label);
  for (const auto& extra : ui.context.plugin_scripts) source += "\n" + extra;
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, wc.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (wc.user_agent) webkit_settings_set_user_agent(settings, wc.user_agent->c_str());

  ws->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ui.web_context, "user-content-manager",
                                          content, "settings", settings, "is-controlled-by-automation",
                                          ui.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  ws->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(ws->window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(wc.width), static_cast<int>(wc.height));
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_decorated(win, wc.decorations);
  gtk_window_set_deletable(win, wc.closable);
  gtk_window_set_focus_on_map(win, wc.focus);
  gtk_window_set_accept_focus(win, wc.focusable);
  gtk_window_set_keep_above(win, wc.always_on_top);
  gtk_window_set_keep_below(win, wc.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, wc.skip_taskbar);
  if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  set_icon(win, ui.context.default_window_icon);
  // The minimum is the web view's, so the menu bar comes on top of it.
  if (wc.min_width || wc.min_height)
    gtk_widget_set_size_request(GTK_WIDGET(ws->view), static_cast<int>(wc.min_width.value_or(-1)),
                                static_cast<int>(wc.min_height.value_or(-1)));

  ws->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(ws->box), GTK_WIDGET(ws->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(ws->window), ws->box);

  // Dropped files go to the window (a drag-drop window event), never to the
  // page, which would otherwise navigate to them.
  gtk_drag_dest_unset(GTK_WIDGET(ws->view));
  if (wc.drag_drop_enabled) {
    static const GtkTargetEntry kUriTarget[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(ws->window, GTK_DEST_DEFAULT_ALL, kUriTarget, 1, GDK_ACTION_COPY);
    g_signal_connect(ws->window, "drag-data-received", G_CALLBACK(on_drag_data_received), ws);
  }

  g_signal_connect(ws->view, "decide-policy", G_CALLBACK(on_decide_policy), ws);
  g_signal_connect(ws->view, "permission-request", G_CALLBACK(on_permission_request), ws);
  g_signal_connect(ws->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ws);
  g_signal_connect(ws->view, "close", G_CALLBACK(on_view_close), ws);
  g_signal_connect(ws->view, "size-allocate", G_CALLBACK(on_view_size_allocate), ws);
  g_signal_connect(ws->window, "delete-event", G_CALLBACK(on_delete_event), ws);
  g_signal_connect(ws->window, "destroy", G_CALLBACK(on_window_destroy), ws);
  g_signal_connect(ws->window, "focus-in-event", G_CALLBACK(on_focus_in), ws);

  if (wc.maximized) gtk_window_maximize(win);
  if (wc.fullscreen) gtk_window_fullscreen(win);

  load_own_page(*ws, page_url(wc));
  if (wc.visible) gtk_widget_show_all(ws->window);

  {
    std::lock_guard lock(ui.labels_mutex);
    ui.live_labels.insert(ws->label);
  }
  ui.windows.push_back(std::move(owned));
  return ws;
}

// ------------------------------------------------------------------ window operations

Result<WindowState*> calling_window(const Args& args) {
  auto ui = g_ui;
  if (!ui) return fail(std::string("the application is not running"));
  std::string label = "main";
  if (args.raw().contains("label") && args.raw()["label"].is_string()) label = args.raw()["label"].get<std::string>();
  WindowState* ws = find_window(*ui, label);
  if (!ws) return fail("window not found: " + label);
  return ws;
}

using UiOp = std::function<Result<OrderedJson>(WindowState&, const Args&)>;

CommandFn on_window(UiOp op) {
  return [op](const Args& args, const AppHandle&) -> Result<OrderedJson> {
    return call_on_ui([&]() -> Result<OrderedJson> {
      auto ws = calling_window(args);
      if (!ws) return fail(ws.error());
      return op(**ws, args);
    });
  };
}

Result<std::pair<int, int>> logical_size(const Args& args, std::string_view key) {
  auto v = args.require(key);
  if (!v) return fail(v.error());
  if (!v->is_object() || !(*v)["width"].is_number() || !(*v)["height"].is_number())
    return fail(args.invalid(key, "expected an object with numbers width and height"));
  return std::pair<int, int>{static_cast<int>((*v)["width"].get<double>()),
                             static_cast<int>((*v)["height"].get<double>())};
}

void install_window_operations(CommandTable& ops) {
  ops.add(std::string(ops::kWindowInnerSize), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    GtkWidget* v = GTK_WIDGET(ws.view);
    int scale = gtk_widget_get_scale_factor(v);
    return OrderedJson{{"width", gtk_widget_get_allocated_width(v) * scale},
                       {"height", gtk_widget_get_allocated_height(v) * scale}};
  }));
  ops.add(std::string(ops::kWindowOuterSize), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(ws.window), &w, &h);
    int scale = gtk_widget_get_scale_factor(ws.window);
    return OrderedJson{{"width", w * scale}, {"height", h * scale}};
  }));
  ops.add(std::string(ops::kWindowScaleFactor), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    return OrderedJson(static_cast<double>(gtk_widget_get_scale_factor(ws.window)));
  }));
  ops.add(std::string(ops::kWindowIsMaximized), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    return OrderedJson(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(ws.window))));
  }));
  ops.add(std::string(ops::kWindowIsFullscreen), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    GdkWindow* gw = gtk_widget_get_window(ws.window);
    return OrderedJson(static_cast<bool>(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)));
  }));
  ops.add(std::string(ops::kWindowTitle), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    const char* t = gtk_window_get_title(GTK_WINDOW(ws.window));
    return OrderedJson(std::string(t ? t : ""));
  }));
  ops.add(std::string(ops::kWindowSetResizable), on_window([](WindowState& ws, const Args& args) -> Result<OrderedJson> {
    auto b = args.boolean("resizable");
    if (!b) return fail(b.error());
    gtk_window_set_resizable(GTK_WINDOW(ws.window), *b);
    return OrderedJson(nullptr);
  }));
  ops.add(std::string(ops::kWindowSetMinSize), on_window([](WindowState& ws, const Args& args) -> Result<OrderedJson> {
    if (args.raw().contains("size") && args.raw()["size"].is_null()) {
      gtk_widget_set_size_request(GTK_WIDGET(ws.view), -1, -1);
      return OrderedJson(nullptr);
    }
    auto size = logical_size(args, "size");
    if (!size) return fail(size.error());
    gtk_widget_set_size_request(GTK_WIDGET(ws.view), size->first, size->second);
    return OrderedJson(nullptr);
  }));
  ops.add(std::string(ops::kWindowSetSize), on_window([](WindowState& ws, const Args& args) -> Result<OrderedJson> {
    auto size = logical_size(args, "size");
    if (!size) return fail(size.error());
    gtk_window_resize(GTK_WINDOW(ws.window), size->first, size->second + menubar_height(ws));
    return OrderedJson(nullptr);
  }));
  ops.add(std::string(ops::kWindowCenter), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    GdkDisplay* display = gtk_widget_get_display(ws.window);
    GdkWindow* gw = gtk_widget_get_window(ws.window);
    GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!monitor) return OrderedJson(nullptr);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(ws.window), &w, &h);
    gtk_window_move(GTK_WINDOW(ws.window), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return OrderedJson(nullptr);
  }));
  ops.add(std::string(ops::kWindowMaximize), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
    gtk_window_maximize(GTK_WINDOW(ws.window));
    return OrderedJson(nullptr);
  }));
}

}  // namespace

// ------------------------------------------------------------------ dialogs

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.install = [](CommandTable& ops, const AppContext&) {
    ops.add(std::string(ops::kDialogMessage), [](const Args& args, const AppHandle&) -> Result<OrderedJson> {
      auto message = args.text("message");
      if (!message) return fail(message.error());
      auto title = args.optional_text("title");
      if (!title) return fail(title.error());
      auto kind = args.optional_text("kind");
      if (!kind) return fail(kind.error());
      auto buttons = args.optional_text("buttons");
      if (!buttons) return fail(buttons.error());
      return call_on_ui([&]() -> Result<OrderedJson> {
        auto ui = g_ui;
        WindowState* parent = ui ? first_window(*ui) : nullptr;
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (*kind == std::optional<std::string>("warning")) type = GTK_MESSAGE_WARNING;
        if (*kind == std::optional<std::string>("error")) type = GTK_MESSAGE_ERROR;
        GtkButtonsType set = GTK_BUTTONS_OK;
        if (*buttons == std::optional<std::string>("ok_cancel")) set = GTK_BUTTONS_OK_CANCEL;
        if (*buttons == std::optional<std::string>("yes_no")) set = GTK_BUTTONS_YES_NO;
        GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr, GTK_DIALOG_MODAL,
                                                   type, set, "%s", message->c_str());
        if (title->has_value()) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return OrderedJson(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
      });
    });
    auto chooser = [](GtkFileChooserAction action) {
      return [action](const Args& args, const AppHandle&) -> Result<OrderedJson> {
        const OrderedJson& raw = args.raw();
        std::string title = raw.contains("title") && raw["title"].is_string() ? raw["title"].get<std::string>() : "";
        bool directory = raw.contains("directory") && raw["directory"].is_boolean() && raw["directory"].get<bool>();
        bool multiple = raw.contains("multiple") && raw["multiple"].is_boolean() && raw["multiple"].get<bool>();
        std::string def = raw.contains("defaultPath") && raw["defaultPath"].is_string()
                              ? raw["defaultPath"].get<std::string>()
                              : "";
        return call_on_ui([&]() -> Result<OrderedJson> {
          auto ui = g_ui;
          WindowState* parent = ui ? first_window(*ui) : nullptr;
          GtkFileChooserAction a = action;
          if (a == GTK_FILE_CHOOSER_ACTION_OPEN && directory) a = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
          GtkFileChooserNative* native = gtk_file_chooser_native_new(
              title.empty() ? nullptr : title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, a, nullptr,
              nullptr);
          GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
          gtk_file_chooser_set_select_multiple(fc, multiple && a != GTK_FILE_CHOOSER_ACTION_SAVE);
          if (a == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
          if (!def.empty()) {
            if (a == GTK_FILE_CHOOSER_ACTION_SAVE && g_file_test(def.c_str(), G_FILE_TEST_IS_DIR))
              gtk_file_chooser_set_current_folder(fc, def.c_str());
            else if (a == GTK_FILE_CHOOSER_ACTION_SAVE)
              gtk_file_chooser_set_current_name(fc, def.c_str());
            else
              gtk_file_chooser_set_current_folder(fc, def.c_str());
          }
          OrderedJson answer = nullptr;
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(fc);
            OrderedJson list = OrderedJson::array();
            for (GSList* it = files; it; it = it->next) {
              list.push_back(std::string(static_cast<char*>(it->data)));
              g_free(it->data);
            }
            g_slist_free(files);
            if (multiple && a != GTK_FILE_CHOOSER_ACTION_SAVE)
              answer = list;
            else if (!list.empty())
              answer = list[0];
          }
          g_object_unref(native);
          return answer;
        });
      };
    };
    ops.add(std::string(ops::kDialogOpen), chooser(GTK_FILE_CHOOSER_ACTION_OPEN));
    ops.add(std::string(ops::kDialogSave), chooser(GTK_FILE_CHOOSER_ACTION_SAVE));
  };
  return p;
}

// ------------------------------------------------------------------ run

int run_application(const Builder& builder, AppContext context, RunCallback on_run, const RunOptions& options) {
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "[framework] cannot open a display; set DISPLAY or run under Xvfb\n");
    return 1;
  }
  mark_ui_thread();

  auto ui = std::make_shared<Ui>();
  g_ui = ui;
  auto secret = new_launch_secret();
  if (!secret) {
    std::fprintf(stderr, "[framework] %s\n", secret.error().c_str());
    return 1;
  }
  ui->secret = *secret;
  ui->options = options;
  ui->context = std::move(context);
  if (auto it = ui->context.capability.global_scopes.find("opener"); it != ui->context.capability.global_scopes.end())
    ui->opener_scope = it->second;
  ui->setup = builder.setup_hook();
  ui->menu_handler = builder.menu_handler();
  ui->window_handler = builder.window_handler();
  ui->on_run = std::move(on_run);

  auto host = std::make_shared<GtkHost>(ui);
  ui->app.emplace(host, builder.states());

  CommandTable operations = builder.build_operations(ui->context);
  install_window_operations(operations);
  ui->router = std::make_shared<CommandRouter>(std::make_shared<CommandTable>(builder.commands()),
                                               std::make_shared<CommandTable>(std::move(operations)),
                                               std::make_shared<ResolvedCapability>(ui->context.capability));

  WebKitWebsiteDataManager* data_manager =
      options.website_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.website_data_dir.c_str(),
                                            "base-cache-directory", options.website_cache_dir.c_str(), nullptr);
  ui->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(ui->web_context, kAppScheme, on_app_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ui->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(ui->web_context, TRUE);
    g_signal_connect(ui->web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  for (const auto& wc : ui->context.config.windows)
    if (wc.create) create_window(*ui, wc);

  g_unix_signal_add(SIGINT, on_unix_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_unix_signal, nullptr);
  g_unix_signal_add(SIGHUP, on_unix_signal, nullptr);

  post_to_ui([ui]() {
    if (ui->setup) {
      if (auto s = ui->setup(*ui->app); !s) {
        std::fprintf(stderr, "[framework] the setup hook failed: %s\n", s.error().c_str());
        ui->exit_code = 1;
        ui->quitting = true;
        for (auto& w : ui->windows)
          if (w->alive) gtk_widget_destroy(w->window);
        gtk_main_quit();
        return;
      }
    }
    if (ui->on_run) ui->on_run(*ui->app, RunEvent::ready);
  });

  set_ui_loop_running(true);
  gtk_main();
  set_ui_loop_running(false);
  if (ui->on_run) ui->on_run(*ui->app, RunEvent::exit);

  if (ui->restart) {
    std::fflush(nullptr);
    auto args = options.arguments.empty() ? platform::current_arguments() : options.arguments;
    auto s = platform::reexec_current_process(args);
    std::fprintf(stderr, "[framework] %s\n", s.error().c_str());
    return 1;
  }
  return ui->exit_code;
}

}  // namespace marrowby::framework::gtk
