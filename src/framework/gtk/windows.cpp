/*
 * Builds each window as a GTK toplevel whose vertical box holds the WebKit view, and connects the
 * view's and window's signals to handlers that receive its WindowState. Window handles and window
 * operations are called from other threads, so each sends its work through call_on_ui and looks
 * the window up again by label there, failing once it is gone. A window's life is tracked twice:
 * the `alive` flag, read on the UI thread, and the label set under its mutex. create_window fills
 * both; the destroy handler clears both and asks for exit when no window lives.
 */
#include "framework/gtk/windows.h"

#include <cstdio>
#include <functional>

#include "framework/gtk/bridge.h"
#include "framework/gtk/menus.h"
#include "framework/gtk/navigation.h"
#include "framework/gtk/ui_thread.h"
#include "framework/navigation.h"
#include "framework/script_interface.h"
#include "framework/window_ops.h"

namespace marrowby::framework::gtk {

namespace {

// Holds only the label: every call resolves the living window on the UI thread, so a handle kept
// after its window closed gets an error.
class GtkWindowHandle : public Window {
 public:
  explicit GtkWindowHandle(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

  // The factor goes to WebKit as given; nothing here checks its range.
  Status set_zoom(double factor) override {
    return on_own_window([factor](WindowState& ws) { webkit_web_view_set_zoom_level(ws.view, factor); });
  }

  // Goes through load_own_page, the only way the top frame is navigated, so the policy handler
  // admits it.
  Status navigate_home() override {
    return on_own_window([](WindowState& ws) { load_own_page(ws, std::string(kAppRootUrl)); });
  }

 private:
  // Wraps a void action as a UI-thread job answering null; a gone window or a stopped loop becomes
  // the returned Status error.
  Status on_own_window(std::function<void(WindowState&)> act) const {
    auto r = call_on_ui([label = label_, act = std::move(act)]() -> Result<OrderedJson> {
      auto ui = current_ui();
      WindowState* ws = ui ? find_window(*ui, label) : nullptr;
      if (!ws) return fail("window " + label + " is gone");
      act(*ws);
      return OrderedJson(nullptr);
    });
    if (!r) return fail(r.error());
    return ok();
  }

  std::string label_;
};

// ------------------------------------------------------------------ events

void notify(const WindowState& ws, WindowEventKind kind) {
  // Silent when there is no running application or no window handler was registered.
  auto ui = current_ui();
  if (ui && ui->window_handler) ui->window_handler(*ui->app, ws.label, WindowEvent{kind});
}

// A crashed or otherwise ended web process brings the view back at the application root, not at
// the page it last showed.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  std::fprintf(stderr, "[framework] web process ended (%s); reloading the page\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  if (ws->alive) load_own_page(*ws, std::string(kAppRootUrl));
}

// WebKit's request to close the view destroys the whole GTK window, which then runs
// on_window_destroy like any other close.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  if (ws->alive) gtk_widget_destroy(ws->window);
}

// Reports only real size changes. The -1 start values make the first allocation count; the page
// event carries physical pixels, so 800×600 at scale factor 2 is sent as 1600×1200, while the
// window handler only learns that a resize happened.
void on_view_size_allocate(GtkWidget* widget, GdkRectangle* alloc, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = current_ui();
  if (!ui || !ws->alive) return;
  if (alloc->width == ws->last_width && alloc->height == ws->last_height) return;
  ws->last_width = alloc->width;
  ws->last_height = alloc->height;
  notify(*ws, WindowEventKind::resized);
  const int scale = gtk_widget_get_scale_factor(widget);
  OrderedJson size = {{"width", alloc->width * scale}, {"height", alloc->height * scale}};
  ui->app->emit(std::string(kWindowResizedEvent), size);
}

// Returning FALSE lets GTK go on and destroy the window: the handler is told of the close but
// cannot stop it.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  notify(*static_cast<WindowState*>(data), WindowEventKind::close_requested);
  return FALSE;
}

// The `alive` check makes a second destroy a no-op. The label leaves the set under its mutex
// because it is read off the UI thread.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* ws = static_cast<WindowState*>(data);
  auto ui = current_ui();
  if (!ws->alive) return;
  ws->alive = false;
  {
    std::lock_guard lock(ui->labels_mutex);
    ui->live_labels.erase(ws->label);
  }
  notify(*ws, WindowEventKind::destroyed);
  // The last window gone: the application exits.
  if (!first_window(*ui) && !ui->quitting) request_exit_on_ui(*ui, 0);
}

void on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  notify(*static_cast<WindowState*>(data), WindowEventKind::focused);
}

// Needs non-zero sizes and at least width × height × 4 bytes: a 16×16 icon needs 1024. Extra bytes
// are allowed; anything short leaves the window without an icon.
void set_icon(GtkWindow* window, const std::optional<RgbaImage>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 || icon->rgba.size() < std::size_t(icon->width) * icon->height * 4)
    return;
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  // Non-premultiplied RGBA, 8 bits per channel, rows width × 4 bytes apart with no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                static_cast<int>(icon->height), static_cast<int>(icon->width) * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

// ------------------------------------------------------------------ operations

Result<WindowState*> calling_window(const Args& args) {
  auto ui = current_ui();
  if (!ui) return fail(std::string("the application is not running"));
  const std::string label = target_window_label(args);
  WindowState* ws = find_window(*ui, label);
  if (!ws) return fail("window not found: " + label);
  return ws;
}

using UiOp = std::function<Result<OrderedJson>(WindowState&, const Args&)>;

// The command runs as a task off the UI thread; this hops to the UI thread and resolves the window
// there on each call. The AppHandle is not used.
CommandFn on_window(UiOp op) {
  return [op](const Args& args, const AppHandle&) -> Result<OrderedJson> {
    return call_on_ui([&]() -> Result<OrderedJson> {
      auto ws = calling_window(args);
      if (!ws) return fail(ws.error());
      return op(**ws, args);
    });
  };
}

}  // namespace

// Does not check that the window exists; that shows only when a method is called.
std::shared_ptr<Window> window_handle(std::string label) { return std::make_shared<GtkWindowHandle>(std::move(label)); }

WindowState* create_window(Ui& ui, const WindowConfig& wc) {
  // Ownership passes to ui.windows at the end; the raw pointer is the user data of every signal
  // below, so it must stay valid while they can fire.
  auto owned = std::make_unique<WindowState>();
  WindowState* ws = owned.get();
  ws->label = wc.label;
  ws->config = wc;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler_name(kBridgeHandlerName);
  // The signal's detail must match the name registered on the next line, or bridge messages reach
  // no handler.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_bridge_message), ws);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
  // The script interface, built from the secret and this window's label, is injected at document
  // start, into the top frame only, and only on pages whose address starts with the application
  // root; other pages and subframes never get it.
  const std::string source = script_interface_source(ui.secret, wc.label);
  const std::string allowed_pages = std::string(kAppRootUrl) + "*";
  const char* allow[] = {allowed_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools are off unless the config turns them on; scripts cannot open windows on their
  // own.
  webkit_settings_set_enable_developer_extras(settings, wc.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (wc.user_agent) webkit_settings_set_user_agent(settings, wc.user_agent->c_str());

  ws->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ui.web_context, "user-content-manager",
                                          content, "settings", settings, "is-controlled-by-automation",
                                          ui.options.automation ? TRUE : FALSE, nullptr));
  // The view took its own references through g_object_new's properties, so the local ones are
  // dropped.
  g_object_unref(content);
  g_object_unref(settings);

  ws->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(ws->window);
  gtk_window_set_title(win, wc.title.c_str());
  // Width and height are cast to int with no bounds check.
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

  // The view is packed at the end, so anything packed at the start of the box sits above it.
  ws->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(ws->box), GTK_WIDGET(ws->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(ws->window), ws->box);

  // Dropped files go to the window (a drag-drop window event), never to the
  // page, which would otherwise navigate to them.
  gtk_drag_dest_unset(GTK_WIDGET(ws->view));
  // Only text/uri-list is accepted, as a copy, on the whole window. With drops disabled neither
  // the window nor the view is a drop target, since the view's target was unset above.
  if (wc.drag_drop_enabled) {
    static const GtkTargetEntry kUriTarget[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(ws->window, GTK_DEST_DEFAULT_ALL, kUriTarget, 1, GDK_ACTION_COPY);
    g_signal_connect(ws->window, "drag-data-received", G_CALLBACK(on_drag_data_received), ws);
  }

  // Every handler receives this window's state as its data.
  g_signal_connect(ws->view, "decide-policy", G_CALLBACK(on_decide_policy), ws);
  g_signal_connect(ws->view, "permission-request", G_CALLBACK(on_permission_request), ws);
  g_signal_connect(ws->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ws);
  g_signal_connect(ws->view, "close", G_CALLBACK(on_view_close), ws);
  g_signal_connect(ws->view, "size-allocate", G_CALLBACK(on_view_size_allocate), ws);
  g_signal_connect(ws->window, "delete-event", G_CALLBACK(on_delete_event), ws);
  g_signal_connect(ws->window, "destroy", G_CALLBACK(on_window_destroy), ws);
  g_signal_connect(ws->window, "focus-in-event", G_CALLBACK(on_focus_in), ws);

  // Maximize and fullscreen are requested before the window is shown, so it maps in that state.
  if (wc.maximized) gtk_window_maximize(win);
  if (wc.fullscreen) gtk_window_fullscreen(win);

  // The page starts loading even when the window stays hidden.
  load_own_page(*ws, page_url(wc));
  if (wc.visible) gtk_widget_show_all(ws->window);

  {
    std::lock_guard lock(ui.labels_mutex);
    ui.live_labels.insert(ws->label);
  }
  // Pushed last, once the window is fully set up, so first_window and find_window only ever see
  // complete windows.
  ui.windows.push_back(std::move(owned));
  return ws;
}

void install_window_operations(CommandTable& ops) {
  // Answers the view's allocation in physical pixels, so the menu bar is excluded; an 800×600 view
  // at scale factor 2 reports 1600×1200.
  ops.add(std::string(ops::kWindowInnerSize), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
            GtkWidget* v = GTK_WIDGET(ws.view);
            int scale = gtk_widget_get_scale_factor(v);
            return OrderedJson{{"width", gtk_widget_get_allocated_width(v) * scale},
                               {"height", gtk_widget_get_allocated_height(v) * scale}};
          }));
  // The whole window's size, menu bar included, scaled the same way.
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
  // False until the window is realized, since it has no GdkWindow before then.
  ops.add(std::string(ops::kWindowIsFullscreen), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
            GdkWindow* gw = gtk_widget_get_window(ws.window);
            return OrderedJson(static_cast<bool>(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)));
          }));
  ops.add(std::string(ops::kWindowTitle), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
            const char* t = gtk_window_get_title(GTK_WINDOW(ws.window));
            // An untitled window answers the empty string.
            return OrderedJson(std::string(t ? t : ""));
          }));
  ops.add(std::string(ops::kWindowSetResizable),
          on_window([](WindowState& ws, const Args& args) -> Result<OrderedJson> {
            auto b = args.boolean("resizable");
            if (!b) return fail(b.error());
            gtk_window_set_resizable(GTK_WINDOW(ws.window), *b);
            return OrderedJson(nullptr);
          }));
  // The minimum goes on the view, as at creation; a missing size clears it with -1, -1.
  ops.add(std::string(ops::kWindowSetMinSize), on_window([](WindowState& ws, const Args& args) -> Result<OrderedJson> {
            auto size = read_optional_logical_size(args, "size");
            if (!size) return fail(size.error());
            if (!*size) gtk_widget_set_size_request(GTK_WIDGET(ws.view), -1, -1);
            else gtk_widget_set_size_request(GTK_WIDGET(ws.view), (*size)->width, (*size)->height);
            return OrderedJson(nullptr);
          }));
  // The size given is for the page: the menu bar's height is added, so a 600-high request with a
  // 30-pixel menu bar resizes the window to 630.
  ops.add(std::string(ops::kWindowSetSize), on_window([](WindowState& ws, const Args& args) -> Result<OrderedJson> {
            auto size = read_logical_size(args, "size");
            if (!size) return fail(size.error());
            gtk_window_resize(GTK_WINDOW(ws.window), size->width, size->height + menubar_height(ws));
            return OrderedJson(nullptr);
          }));
  // Uses the monitor the window is on, or the primary one before the window is realized; with no
  // monitor nothing moves and the call still succeeds.
  ops.add(std::string(ops::kWindowCenter), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
            GdkDisplay* display = gtk_widget_get_display(ws.window);
            GdkWindow* gw = gtk_widget_get_window(ws.window);
            GdkMonitor* monitor =
                gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
            if (!monitor) return OrderedJson(nullptr);
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(ws.window), &w, &h);
            // Centres within the work area: an area at x 0 and 1920 wide with an 800-wide window
            // moves it to x 560.
            gtk_window_move(GTK_WINDOW(ws.window), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
            return OrderedJson(nullptr);
          }));
  ops.add(std::string(ops::kWindowMaximize), on_window([](WindowState& ws, const Args&) -> Result<OrderedJson> {
            gtk_window_maximize(GTK_WINDOW(ws.window));
            return OrderedJson(nullptr);
          }));
}

}  // namespace marrowby::framework::gtk
