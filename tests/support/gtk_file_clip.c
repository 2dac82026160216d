/* Copies and pastes lists of files on the CLIPBOARD the way a GTK file manager does, for tests.
 *
 *   gtk_file_clip copy [--cut] PATH...  owns the clipboard with the paths as
 *                                       x-special/gnome-copied-files ("copy" or "cut", then the
 *                                       URIs), text/uri-list and plain text; prints "ready" once
 *                                       it owns it and serves until another program takes it.
 *   gtk_file_clip paste                 prints the local paths on the clipboard, one a line,
 *                                       from x-special/gnome-copied-files, else text/uri-list;
 *                                       exits 1 when there are none.
 *   gtk_file_clip copy-text             owns the clipboard with the text read from standard
 *                                       input (UTF8_STRING, text/plain;charset=utf-8,
 *                                       text/plain); prints "ready" and serves as copy does.
 *   gtk_file_clip paste-text            prints the clipboard's text as it is; exits 1 when there
 *                                       is none.
 *
 * On Wayland the compositor lets only the focused client use the clipboard: each mode first
 * shows a full-screen window, prints "shown" once it is drawn and acts once it has the keyboard
 * focus (a click into it gives it). A paste there waits up to five seconds for the compositor to
 * offer the clipboard to the newly focused window.
 */

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GMainLoop* loop;
static char** uris;
static gboolean cut;

// The gnome-copied-files body: the action, then one URI a line.
static char* gnomeBody(void) {
  GString* s = g_string_new(cut ? "cut" : "copy");
  for (char** u = uris; *u; u++)
    g_string_append_printf(s, "\n%s", *u);
  return g_string_free(s, FALSE);
}

static GString* text;  // copy-text's text

enum { kGnome, kUriList, kText, kOwnText };

static void get(GtkClipboard* cb, GtkSelectionData* sel, guint info, gpointer data) {
  (void)cb;
  (void)data;
  char* body = NULL;
  if (info == kOwnText) {
    gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, (const guchar*)text->str,
                           (gint)text->len);
    return;
  }
  if (info == kGnome) {
    body = gnomeBody();
  } else if (info == kUriList) {
    GString* s = g_string_new("");
    for (char** u = uris; *u; u++)
      g_string_append_printf(s, "%s\r\n", *u);
    body = g_string_free(s, FALSE);
  } else {
    GString* s = g_string_new("");
    for (char** u = uris; *u; u++) {
      char* path = g_filename_from_uri(*u, NULL, NULL);
      if (s->len > 0) g_string_append_c(s, '\n');
      g_string_append(s, path ? path : *u);
      g_free(path);
    }
    body = g_string_free(s, FALSE);
  }
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, (const guchar*)body,
                         (gint)strlen(body));
  g_free(body);
}

static void lost(GtkClipboard* cb, gpointer data) {
  (void)cb;
  (void)data;
  if (loop) g_main_loop_quit(loop);
}

static int copy(int argc, char** argv) {
  int first = 0;
  if (argc > 0 && strcmp(argv[0], "--cut") == 0) {
    cut = TRUE;
    first = 1;
  }
  uris = g_new0(char*, argc - first + 1);
  for (int i = first; i < argc; i++) {
    GError* err = NULL;
    uris[i - first] = g_filename_to_uri(argv[i], NULL, &err);
    if (!uris[i - first]) {
      fprintf(stderr, "%s: %s\n", argv[i], err->message);
      return 2;
    }
  }
  return 0;
}

static int own(void) {
  static const GtkTargetEntry files[] = {
      {"x-special/gnome-copied-files", 0, kGnome},
      {"text/uri-list", 0, kUriList},
      {"UTF8_STRING", 0, kText},
      {"text/plain;charset=utf-8", 0, kText},
  };
  static const GtkTargetEntry texts[] = {
      {"UTF8_STRING", 0, kOwnText},
      {"text/plain;charset=utf-8", 0, kOwnText},
      {"text/plain", 0, kOwnText},
  };
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const gboolean owned =
      text ? gtk_clipboard_set_with_data(cb, texts, G_N_ELEMENTS(texts), get, lost, NULL)
           : gtk_clipboard_set_with_data(cb, files, G_N_ELEMENTS(files), get, lost, NULL);
  if (!owned) {
    fprintf(stderr, "cannot own the clipboard\n");
    return 2;
  }
  printf("ready\n");
  fflush(stdout);
  return 0;
}

static int printPaths(const char* text, gboolean gnome) {
  int printed = 0;
  char** lines = g_strsplit_set(text, "\r\n", -1);
  for (char** l = lines; *l; l++) {
    if (**l == '\0' || **l == '#') continue;
    if (gnome && l == lines && (strcmp(*l, "copy") == 0 || strcmp(*l, "cut") == 0)) continue;
    char* path = g_filename_from_uri(*l, NULL, NULL);
    if (!path) continue;
    printf("%s\n", path);
    printed++;
    g_free(path);
  }
  g_strfreev(lines);
  return printed;
}

static int pasteText(void) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* got = gtk_clipboard_wait_for_text(cb);
  if (!got) return 1;
  fputs(got, stdout);
  fflush(stdout);
  g_free(got);
  return 0;
}

static int paste(void) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const char* formats[] = {"x-special/gnome-copied-files", "text/uri-list"};
  for (int i = 0; i < 2; i++) {
    GtkSelectionData* sel = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(formats[i], FALSE));
    if (!sel) continue;
    const guchar* data = gtk_selection_data_get_data(sel);
    const gint n = gtk_selection_data_get_length(sel);
    int printed = 0;
    if (data && n > 0) {
      char* text = g_strndup((const char*)data, (gsize)n);
      printed = printPaths(text, i == 0);
      g_free(text);
    }
    gtk_selection_data_free(sel);
    if (printed > 0) return 0;
  }
  return 1;
}

enum Mode { kCopy, kPaste, kCopyText, kPasteText };
static enum Mode mode;
static int status;
static int tries;

// Runs the mode; FALSE once it is done (a copy then serves until it loses the clipboard).
static gboolean act(void) {
  if (mode == kCopy || mode == kCopyText) {
    status = own();
    if (status != 0) g_main_loop_quit(loop);
    return FALSE;
  }
  status = mode == kPaste ? paste() : pasteText();
  if (status == 0 || ++tries >= 50) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  return TRUE;
}

static gboolean retry(gpointer data) {
  (void)data;
  return act() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static gboolean focused(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)e;
  (void)data;
  static gboolean once = FALSE;
  if (once) return FALSE;
  once = TRUE;
  if (act()) g_timeout_add(100, retry, NULL);
  (void)w;
  return FALSE;
}

static gboolean drawn(GtkWidget* w, cairo_t* cr, gpointer data) {
  (void)w;
  (void)data;
  static gboolean once = FALSE;
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  cairo_paint(cr);
  if (!once) {
    once = TRUE;
    printf("shown\n");
    fflush(stdout);
  }
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc >= 3 && strcmp(argv[1], "copy") == 0) {
    mode = kCopy;
    if ((status = copy(argc - 2, argv + 2)) != 0) return status;
  } else if (argc == 2 && strcmp(argv[1], "paste") == 0) {
    mode = kPaste;
  } else if (argc == 2 && strcmp(argv[1], "copy-text") == 0) {
    mode = kCopyText;
    text = g_string_new("");
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
      g_string_append_len(text, buffer, (gssize)n);
  } else if (argc == 2 && strcmp(argv[1], "paste-text") == 0) {
    mode = kPasteText;
  } else {
    fprintf(stderr, "usage: %s copy [--cut] PATH... | paste | copy-text | paste-text\n", argv[0]);
    return 2;
  }
  loop = g_main_loop_new(NULL, FALSE);
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(focused), NULL);
    g_signal_connect(window, "draw", G_CALLBACK(drawn), NULL);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show(window);
  } else if (mode == kPaste || mode == kPasteText) {
    return mode == kPaste ? paste() : pasteText();
  } else if ((status = own()) != 0) {
    return status;
  }
  g_main_loop_run(loop);
  return status;
}
