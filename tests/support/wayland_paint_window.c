// A full-screen GTK window in one known colour that reports what reaches it, one line each on
// standard output:
//   ready                 the window was drawn, full screen
//   motion X Y            the pointer moved to X,Y (window pixels)
//   press B X Y / release B
//   scroll DX DY          discrete wheel steps
//   key U                 a key press that types the code point U (hex; 0 for none)
// Usage: wayland_paint_window RRGGBB [--entry]
//   --entry   a text field 400×40 at 100,100 (window pixels), focused, its caret not blinking:
//             the pointer over it is the text cursor, and text typed into it changes only its
//             rows

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static double red, green, blue;
static gboolean announced = FALSE;
static gboolean has_entry = FALSE;

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)data;
  cairo_set_source_rgb(cr, red, green, blue);
  cairo_paint(cr);
  // The text field, when there is one, draws itself over the colour.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child) gtk_container_propagate_draw(GTK_CONTAINER(widget), child, cr);
  // Ready once drawn full screen: mutter 48 maps the window at a place of its own first and
  // makes it full screen a moment later, and input sent meanwhile lands beside where it aims.
  GdkWindow* shown = gtk_widget_get_window(widget);
  gboolean full = shown && (gdk_window_get_state(shown) & GDK_WINDOW_STATE_FULLSCREEN);
  if (!announced && full) {
    announced = TRUE;
    printf("ready\n");
    fflush(stdout);
  }
  return TRUE;
}

static gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer d) {
  (void)w;
  (void)d;
  printf("motion %d %d\n", (int)e->x, (int)e->y);
  fflush(stdout);
  return TRUE;
}

static gboolean on_button(GtkWidget* w, GdkEventButton* e, gpointer d) {
  (void)w;
  (void)d;
  if (e->type == GDK_BUTTON_PRESS)
    printf("press %u %d %d\n", e->button, (int)e->x, (int)e->y);
  else if (e->type == GDK_BUTTON_RELEASE)
    printf("release %u\n", e->button);
  fflush(stdout);
  return TRUE;
}

static gboolean on_scroll(GtkWidget* w, GdkEventScroll* e, gpointer d) {
  (void)w;
  (void)d;
  int dx = 0, dy = 0;
  if (e->direction == GDK_SCROLL_UP) dy = -1;
  if (e->direction == GDK_SCROLL_DOWN) dy = 1;
  if (e->direction == GDK_SCROLL_LEFT) dx = -1;
  if (e->direction == GDK_SCROLL_RIGHT) dx = 1;
  if (e->direction == GDK_SCROLL_SMOOTH) {
    dx = (int)e->delta_x;
    dy = (int)e->delta_y;
  }
  if (dx || dy) printf("scroll %d %d\n", dx, dy);
  fflush(stdout);
  return TRUE;
}

static gboolean on_key(GtkWidget* w, GdkEventKey* e, gpointer d) {
  (void)w;
  (void)d;
  printf("key %x\n", gdk_keyval_to_unicode(e->keyval));
  fflush(stdout);
  // The text field takes the key too.
  return !has_entry;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  has_entry = argc == 3 && strcmp(argv[2], "--entry") == 0;
  if (argc != 2 && !has_entry) {
    fprintf(stderr, "usage: wayland_paint_window RRGGBB [--entry]\n");
    return 2;
  }
  unsigned long rgb = strtoul(argv[1], NULL, 16);
  red = ((rgb >> 16) & 0xff) / 255.0;
  green = ((rgb >> 8) & 0xff) / 255.0;
  blue = (rgb & 0xff) / 255.0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                    GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                    GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), NULL);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), NULL);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), NULL);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_button), NULL);
  g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (has_entry) {
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, NULL);
    GtkWidget* fixed = gtk_fixed_new();
    GtkWidget* field = gtk_entry_new();
    gtk_widget_set_size_request(field, 400, 40);
    gtk_fixed_put(GTK_FIXED(fixed), field, 100, 100);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_window_set_focus(GTK_WINDOW(window), field);
  }
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
