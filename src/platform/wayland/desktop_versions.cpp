#include "platform/wayland/desktop_versions.h"

#include <gio/gio.h>

#include "platform/wayland/bus_loop.h"

namespace ov {

namespace {

constexpr int kQuestionTimeoutMs = 1000;
// The portal may be started by the question, as by the program's first portal call.
constexpr int kPortalTimeoutMs = 3000;
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

bool hasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kQuestionTimeoutMs,
      nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The property's value when it has `type`; null otherwise. The caller owns it.
GVariant* property(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* property, const GVariantType* type, int timeoutMs) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (g_variant_is_of_type(value, type)) return value;
  g_variant_unref(value);
  return nullptr;
}

std::optional<int> mutterVersion(GDBusConnection* bus, const char* name, const char* path) {
  if (!hasOwner(bus, name)) return std::nullopt;
  GVariant* v =
      property(bus, name, path, name, "Version", G_VARIANT_TYPE_INT32, kQuestionTimeoutMs);
  if (!v) return std::nullopt;
  int version = g_variant_get_int32(v);
  g_variant_unref(v);
  return version;
}

std::optional<unsigned> portalVersion(GDBusConnection* bus, const char* interface) {
  GVariant* v = property(bus, kPortal, kPortalPath, interface, "version", G_VARIANT_TYPE_UINT32,
                         kPortalTimeoutMs);
  if (!v) return std::nullopt;
  unsigned version = g_variant_get_uint32(v);
  g_variant_unref(v);
  return version;
}

}  // namespace

WaylandVersions readWaylandVersions() {
  WaylandVersions versions;
  auto connected = connectSessionBus();
  if (!connected) return versions;
  GDBusConnection* bus = *connected;
  versions.mutterRemoteDesktop =
      mutterVersion(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop");
  versions.mutterScreenCast =
      mutterVersion(bus, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast");
  versions.portalRemoteDesktop = portalVersion(bus, "org.freedesktop.portal.RemoteDesktop");
  if (versions.portalRemoteDesktop)
    versions.portalScreenCast = portalVersion(bus, "org.freedesktop.portal.ScreenCast");
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return versions;
}

}  // namespace ov
