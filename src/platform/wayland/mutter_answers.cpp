#include "platform/wayland/mutter_answers.h"

#include <gio/gio.h>

#include "base/format.h"

namespace ov {

namespace {

// Logical monitors: x, y, scale, transform, primary, monitors (connector, vendor, product,
// serial), properties.
constexpr const char* kLogicalMonitors = "a(iiduba(ssss)a{sv})";

}  // namespace

Result<std::vector<MutterMonitor>> mutterMonitors(GVariant* state) {
  if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(state) < 3)
    return Error("the display configuration is not a (serial, monitors, logical monitors) reply");
  GVariant* logical = g_variant_get_child_value(state, 2);
  if (!g_variant_is_of_type(logical, G_VARIANT_TYPE(kLogicalMonitors))) {
    Error e = errorf("the display configuration's logical monitors are %v, not %v",
                     g_variant_get_type_string(logical), kLogicalMonitors);
    g_variant_unref(logical);
    return e;
  }
  std::vector<MutterMonitor> monitors;
  Error failed;
  GVariantIter it;
  g_variant_iter_init(&it, logical);
  gint32 x = 0, y = 0;
  gdouble scale = 1;
  guint32 transform = 0;
  gboolean primary = FALSE;
  GVariantIter* specs = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&it, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform, &primary,
                             &specs, &properties)) {
    const gchar* connector = nullptr;
    bool any = false;
    while (g_variant_iter_next(specs, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr)) {
      if (connector && *connector) {
        monitors.push_back(MutterMonitor{connector, primary != FALSE});
        any = true;
      }
    }
    g_variant_iter_free(specs);
    g_variant_unref(properties);
    if (!any && !failed) failed = errorf("the logical monitor at %v,%v has no monitor", x, y);
  }
  g_variant_unref(logical);
  if (failed) return failed;
  if (monitors.empty()) return Error("the display configuration has no monitor");
  return monitors;
}

Result<PortalStream> mutterStreamPlace(GVariant* parameters) {
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_VARDICT))
    return Error("the stream's parameters are not a dictionary");
  PortalStream s;
  GVariant* position = g_variant_lookup_value(parameters, "position", G_VARIANT_TYPE("(ii)"));
  if (!position) return Error("the stream's parameters have no position (ii)");
  g_variant_get(position, "(ii)", &s.x, &s.y);
  g_variant_unref(position);
  GVariant* size = g_variant_lookup_value(parameters, "size", G_VARIANT_TYPE("(ii)"));
  if (!size) return Error("the stream's parameters have no size (ii)");
  g_variant_get(size, "(ii)", &s.width, &s.height);
  g_variant_unref(size);
  if (s.width <= 0 || s.height <= 0) return errorf("the stream's size is %vx%v", s.width, s.height);
  return s;
}

Result<std::uint32_t> mutterStreamNode(GVariant* parameters) {
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)")))
    return errorf("the stream's PipeWire node comes as %v, not (u)",
                  parameters ? g_variant_get_type_string(parameters) : "nothing");
  guint32 node = 0;
  g_variant_get(parameters, "(u)", &node);
  return static_cast<std::uint32_t>(node);
}

Result<std::string> mutterObjectPath(GVariant* reply, const char* what) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)")))
    return errorf("%v: the answer is %v, not (o)", what,
                  reply ? g_variant_get_type_string(reply) : "nothing");
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  return std::string(path);
}

Result<std::string> mutterStringProperty(GVariant* reply, const char* what) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
    return errorf("%v: the answer is %v, not (v)", what,
                  reply ? g_variant_get_type_string(reply) : "nothing");
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  Result<std::string> text = errorf("%v is %v, not s", what, g_variant_get_type_string(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    text = std::string(g_variant_get_string(value, nullptr));
  g_variant_unref(value);
  return text;
}

}  // namespace ov
