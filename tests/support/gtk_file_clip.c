/* Copies and pastes lists of files on the CLIPBOARD the way a GTK file manager does, for tests.
 *
 *   gtk_file_clip copy [--cut] PATH...  owns the clipboard with the paths as
 *                                       x-special/gnome-copied-files ("copy" or "cut", then the
 *                                       URIs), text/uri-list and plain text; prints "ready" once
 *                                       it owns it and serves until another program takes it.
 *   gtk_file_clip paste                 prints the local paths on the clipboard, one a line,
 *                                       from x-special/gnome-copied-files, else text/uri-list;
 *                                       exits 1 when there are none.
 */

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

enum { kGnome, kUriList, kText };

static void get(GtkClipboard* cb, GtkSelectionData* sel, guint info, gpointer data) {
  (void)cb;
  (void)data;
  char* body = NULL;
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
  g_main_loop_quit(loop);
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
  static const GtkTargetEntry targets[] = {
      {"x-special/gnome-copied-files", 0, kGnome},
      {"text/uri-list", 0, kUriList},
      {"UTF8_STRING", 0, kText},
      {"text/plain;charset=utf-8", 0, kText},
  };
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), get, lost, NULL)) {
    fprintf(stderr, "cannot own the clipboard\n");
    return 2;
  }
  printf("ready\n");
  fflush(stdout);
  loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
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

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc >= 3 && strcmp(argv[1], "copy") == 0) return copy(argc - 2, argv + 2);
  if (argc == 2 && strcmp(argv[1], "paste") == 0) return paste();
  fprintf(stderr, "usage: %s copy [--cut] PATH... | paste\n", argv[0]);
  return 2;
}
