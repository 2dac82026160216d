/*
 * Turns portal replies into plain values or an Error, keeping no state between calls. The GVariant
 * readers borrow the caller's results without taking a reference, and a key that is missing or has
 * another type counts as absent. Of the grant's keys, the streams alone are required.
 */
#include "platform/wayland/portal_answers.h"

#include <gio/gio.h>

#include "base/format.h"

namespace ov {

std::string portalSenderName(std::string_view uniqueName) {
  std::string sender(uniqueName);
  // Without the colon check a name that lacks the prefix would lose its first real character.
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return sender;
}

std::string portalRequestPath(std::string_view uniqueName, std::string_view token) {
  return "/org/freedesktop/portal/desktop/request/" + portalSenderName(uniqueName) + "/" +
         std::string(token);
}

Error portalResponseError(std::uint32_t code, std::string_view step) {
  if (code == 0) return {};
  if (code == 1) return errorf("%v cancelled by the user", step);
  return errorf("%v failed (portal answer %v)", step, code);
}

Result<std::string> portalSessionHandle(GVariant* results) {
  const char* handle = nullptr;
  // "&s" lends a pointer into the results, so the handle is copied before returning; an empty
  // handle counts as missing.
  if (!results || !g_variant_lookup(results, "session_handle", "&s", &handle) || !*handle)
    return Error("no session handle in the answer");
  return std::string(handle);
}

Result<PortalGrant> portalGrant(GVariant* results) {
  PortalGrant grant;
  if (!results) return Error("no display was shared");
  guint32 devices = 0;
  if (g_variant_lookup(results, "devices", "u", &devices)) grant.devices = devices;
  const char* token = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &token)) grant.restoreToken = token;
  gboolean clipboard = FALSE;
  if (g_variant_lookup(results, "clipboard_enabled", "b", &clipboard)) grant.clipboard = clipboard;

  // The lookup returns a reference of our own, or null on another type, which ends as "no display
  // was shared".
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams) {
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* props = nullptr;
    // "@a{sv}" hands out a new reference to the properties each round, released below. A stream
    // without position or size is kept with zeros.
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
      PortalStream stream;
      stream.node = node;
      gint32 a = 0, b = 0;
      if (g_variant_lookup(props, "position", "(ii)", &a, &b)) {
        stream.x = a;
        stream.y = b;
      }
      if (g_variant_lookup(props, "size", "(ii)", &a, &b)) {
        stream.width = a;
        stream.height = b;
      }
      g_variant_unref(props);
      grant.streams.push_back(stream);
    }
    g_variant_unref(streams);
  }
  if (grant.streams.empty()) return Error("no display was shared");
  return grant;
}

}  // namespace ov
