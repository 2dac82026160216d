#include "platform/gtk/gtk_own_windows.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ov {
namespace {

// How long a press waits for our windows to hear of the pointer's move to it.
constexpr auto kPointerSettle = std::chrono::milliseconds(100);

}  // namespace

struct GtkOwnWindows::State {
  // Read from any thread, written on the GTK thread.
  std::atomic<bool> pointerInside{false};
  std::atomic<bool> active{false};

  // Where the pointer is, asked of the display rather than worked out from the crossing events
  // themselves: a grab (a menu, a pop-up) sends a window a leave although the pointer stays, and
  // moving into a window inside ours is a leave too. Only windows of ours are known here, so
  // the pointer over another program's window, or over the bare desktop, finds none.
  void publishPointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    bool inside = false;
    if (pointer) {
      GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
      inside = under && gdk_window_is_visible(under);
    }
    pointerInside.store(inside);
  }

  void publishActive() {
    bool any = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !any; l = l->next)
      any = gtk_window_is_active(GTK_WINDOW(l->data));
    g_list_free(windows);
    active.store(any);
  }

  void handle(GdkEvent* event) {
    gtk_main_do_event(event);
    switch (event->type) {
      case GDK_ENTER_NOTIFY:
      case GDK_LEAVE_NOTIFY:
      case GDK_GRAB_BROKEN:
        publishPointer();
        break;
      case GDK_MAP:
      case GDK_UNMAP:
      case GDK_DESTROY:
        publishPointer();
        publishActive();
        break;
      case GDK_FOCUS_CHANGE:
      case GDK_WINDOW_STATE:
        publishActive();
        break;
      default:
        break;
    }
  }

  static void onEvent(GdkEvent* event, gpointer data) {
    static_cast<std::shared_ptr<State>*>(data)->get()->handle(event);
  }

  // Takes over GDK's events once GTK is up (it installs its own handler when it starts), and
  // learns where the pointer is now.
  static gboolean attach(gpointer data) {
    auto* state = static_cast<std::shared_ptr<State>*>(data);
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return G_SOURCE_CONTINUE;
    (*state)->publishPointer();
    (*state)->publishActive();
    // The handler keeps its own reference for as long as it is installed.
    gdk_event_handler_set(&State::onEvent, new std::shared_ptr<State>(*state),
                          [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    return G_SOURCE_REMOVE;
  }
};

std::shared_ptr<GtkOwnWindows> GtkOwnWindows::create() {
  auto state = std::make_shared<State>();
  g_timeout_add_full(G_PRIORITY_DEFAULT, 50, &State::attach, new std::shared_ptr<State>(state),
                     [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
  return std::shared_ptr<GtkOwnWindows>(new GtkOwnWindows(std::move(state)));
}

bool GtkOwnWindows::windowAtIsOurs(PixelPoint) {
  return state_->pointerInside.load();
}

bool GtkOwnWindows::moveTargetIsOurs(PixelPoint) {
  return false;
}

void GtkOwnWindows::awaitPointer() {
  const auto end = std::chrono::steady_clock::now() + kPointerSettle;
  while (!state_->pointerInside.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool GtkOwnWindows::activeWindowIsOurs() {
  return state_->active.load();
}

}  // namespace ov
