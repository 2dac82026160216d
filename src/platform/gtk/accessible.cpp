#include "platform/gtk/accessible.h"

#include <gtk/gtk-a11y.h>

#include <string>

#include "platform/gtk/spoken_text.h"

// The accessible object of an announced label: a GtkLabel's, with the live-region attributes
// screen readers look for.
struct OvAnnouncedLabelAccessible {
  GtkLabelAccessible parent;
};
struct OvAnnouncedLabelAccessibleClass {
  GtkLabelAccessibleClass parent_class;
};
G_DEFINE_TYPE(OvAnnouncedLabelAccessible, ov_announced_label_accessible, GTK_TYPE_LABEL_ACCESSIBLE)

static AtkAttributeSet* ov_announced_label_attributes(AtkObject* object) {
  AtkObjectClass* parent = ATK_OBJECT_CLASS(ov_announced_label_accessible_parent_class);
  AtkAttributeSet* set = parent->get_attributes ? parent->get_attributes(object) : nullptr;
  // The whole text is read again on a change, not only the characters that differ.
  static const char* const kLive[][2] = {
      {"live", "polite"}, {"container-live", "polite"}, {"atomic", "true"}};
  for (const auto& pair : kLive) {
    auto* attr = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attr->name = g_strdup(pair[0]);
    attr->value = g_strdup(pair[1]);
    set = g_slist_append(set, attr);
  }
  return set;
}
static void ov_announced_label_accessible_class_init(OvAnnouncedLabelAccessibleClass* cls) {
  ATK_OBJECT_CLASS(cls)->get_attributes = ov_announced_label_attributes;
}
static void ov_announced_label_accessible_init(OvAnnouncedLabelAccessible*) {}

// A GtkLabel that only changes its accessible object; it keeps the label's style node.
struct OvAnnouncedLabel {
  GtkLabel parent;
};
struct OvAnnouncedLabelClass {
  GtkLabelClass parent_class;
};
G_DEFINE_TYPE(OvAnnouncedLabel, ov_announced_label, GTK_TYPE_LABEL)

static void ov_announced_label_class_init(OvAnnouncedLabelClass* cls) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(cls);
  gtk_widget_class_set_accessible_type(widget, ov_announced_label_accessible_get_type());
  gtk_widget_class_set_css_name(widget, "label");
}
static void ov_announced_label_init(OvAnnouncedLabel*) {}

namespace ov {

GtkWidget* newAnnouncedLabel(const char* text) {
  return GTK_WIDGET(g_object_new(ov_announced_label_get_type(), "label", text, nullptr));
}

void describeLabelText(GtkWidget* label, std::string_view text) {
  AtkObject* object = gtk_widget_get_accessible(label);
  std::string spoken = spelledCodes(text);
  const char* now = atk_object_get_description(object);
  if (spoken == (now ? now : "")) return;
  atk_object_set_description(object, spoken.c_str());
}

namespace {

// GTK gives a shown edit box the role of plain text each time its visibility changes; this runs
// after GTK's own handler.
void keepPasswordRole(GObject* entry, GParamSpec*, gpointer) {
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(entry)), ATK_ROLE_PASSWORD_TEXT);
}

}  // namespace

void makePasswordField(GtkWidget* entry, GtkWidget* label) {
  // The label's relations (labelled-by, label-for) come from its mnemonic widget.
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
  AtkObject* object = gtk_widget_get_accessible(entry);
  atk_object_set_name(object, nameFromLabel(gtk_label_get_text(GTK_LABEL(label))).c_str());
  atk_object_set_role(object, ATK_ROLE_PASSWORD_TEXT);
  g_signal_connect_after(entry, "notify::visibility", G_CALLBACK(keepPasswordRole), nullptr);
}

}  // namespace ov
