/*
 * Asks the desktop's file manager, over the D-Bus session bus, to show one file.
 * session_bus_address finds the bus from the given Environment rather than the process's own
 * variables. show_items_in_file_manager opens a private connection to that bus, turns the path
 * into a file URI, makes one blocking ShowItems call and then closes the connection.
 * nobody_answered sorts a failed call into kNoAnswer (no bus, no service, no reply) or kRefused
 * (the service answered with an error). The small deleter structs let unique_ptr hand each GLib
 * object to its matching free function.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

namespace marrowby::platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

// Errors that mean nobody answered, as opposed to an answer that refuses.
bool nobody_answered(const GError* error) {
  // Any error outside the D-Bus domain counts as no answer; GLib reports a call timeout as
  // G_IO_ERROR_TIMED_OUT, for example.
  if (error->domain != G_DBUS_ERROR) return true;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    // A service that owns the name but lacks the FileManager1 object, interface or method is
    // counted as absent, not as refusing.
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE: return true;
    default: return false;
  }
}

// DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket that systemd
// provides in XDG_RUNTIME_DIR, as GLib itself looks for the session bus.
std::optional<std::string> session_bus_address(const Environment& environment) {
  auto address = find_environment_variable(environment, "DBUS_SESSION_BUS_ADDRESS");
  // An empty DBUS_SESSION_BUS_ADDRESS counts as unset and falls through to the runtime folder.
  if (address && !address->empty()) return address;
  auto runtime = find_environment_variable(environment, "XDG_RUNTIME_DIR");
  // A relative runtime folder is ignored. For example, "/run/user/1000" yields the candidate
  // "/run/user/1000/bus", while "run/user/1000" yields no address.
  if (!runtime || runtime->empty() || runtime->front() != '/') return std::nullopt;
  const std::string socket = *runtime + "/bus";
  // This only checks that the socket exists; whether anything listens on it is found out when
  // connecting.
  if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return std::nullopt;
  // Escaping the path as an address value keeps characters such as ',' or '=' in folder names from
  // splitting the address into extra keys.
  std::unique_ptr<gchar, GFree> escaped(g_dbus_address_escape_value(socket.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

}  // namespace

ShowItemsResult show_items_in_file_manager(const std::filesystem::path& item, const Environment& environment) {
  auto address = session_bus_address(environment);
  if (!address) return {ShowItemsOutcome::kNoAnswer, "no session bus"};

  GError* raw_error = nullptr;
  // This is a new connection of its own, not GLib's shared session connection, so closing it below
  // touches no other user of the bus; the flags request client authentication and the message-bus
  // handshake.
  std::unique_ptr<GDBusConnection, GObjectUnref> connection(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error));
  if (!connection) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    // raw_error may stay null on failure, so a fixed text stands in.
    return {ShowItemsOutcome::kNoAnswer, error ? error->message : "no session bus"};
  }

  // A relative item is resolved against the process's current folder at the moment of the call.
  const std::filesystem::path absolute = std::filesystem::absolute(item);
  // raw_error is still null here because the connection succeeded, so it can take this call's
  // error.
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw_error));
  if (!uri) {
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    // A path that GLib cannot turn into a URI counts as refused, not as a missing file manager.
    return {ShowItemsOutcome::kRefused, error ? error->message : "not a local path"};
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  // g_variant_new ends the builder, and the call consumes the floating tuple; the empty second
  // string is ShowItems' startup id.
  GVariant* reply =
      g_dbus_connection_call_sync(connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw_error);
  // The connection is private to this call; closing it before the unref ends
  // its worker's use of it at once.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  // Any reply means shown; its content is not read.
  if (reply != nullptr) {
    g_variant_unref(reply);
    return {ShowItemsOutcome::kShown, {}};
  }
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  // A null reply with no error is treated as silence.
  const bool silent = error == nullptr || nobody_answered(error.get());
  return {silent ? ShowItemsOutcome::kNoAnswer : ShowItemsOutcome::kRefused, error ? error->message : "no reply"};
}

}  // namespace marrowby::platform
