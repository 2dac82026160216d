#pragma once
// What the window tells screen readers and other assistive technology through ATK, beyond what
// GTK's own accessible objects say: descriptions that spell codes out, the password box as a
// password field named by its label, and labels whose changes are announced.

#include <gtk/gtk.h>

#include <string_view>

namespace ov {

// A label whose new texts a screen reader announces without the user moving to it: a polite live
// region. It looks and behaves as a plain GtkLabel.
GtkWidget* newAnnouncedLabel(const char* text);

// Call before a label's text becomes `text`: its description then spells out the codes the text
// shows (none when it shows none), ready when the change of its name is announced.
void describeLabelText(GtkWidget* label, std::string_view text);

// The edit box `entry` is read as a password field, named and labelled by `label`, whether its
// text is shown or masked.
void makePasswordField(GtkWidget* entry, GtkWidget* label);

}  // namespace ov
