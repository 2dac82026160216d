#include "platform/gtk/gtk_own_windows.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/pointer_crossings.h"

namespace ov {
namespace {

// How long a press waits for our windows to hear of the pointer's move to it.
constexpr auto kPointerSettle = std::chrono::milliseconds(100);

std::uintptr_t idOf(GdkWindow* window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

bool isToplevel(GdkWindow* window) {
  return window && gdk_window_get_toplevel(window) == window;
}

PointerCrossings::Mode modeOf(GdkCrossingMode mode) {
  switch (mode) {
    case GDK_CROSSING_GRAB:
      return PointerCrossings::Mode::kGrab;
    case GDK_CROSSING_UNGRAB:
      return PointerCrossings::Mode::kUngrab;
    default:
      return PointerCrossings::Mode::kNormal;
  }
}

}  // namespace

struct GtkOwnWindows::State {
  std::mutex mu;               // guards crossings
  PointerCrossings crossings;  // written on the GTK thread
  // Read from any thread, written on the GTK thread.
  std::atomic<bool> active{false};
  // Set by the technician's press elsewhere, cleared when one of ours hears the focus come in.
  std::atomic<bool> focusTaken{false};

  // Only what our own windows hear counts: the display server's idea of where the pointer is
  // may be stale (Xwayland's is, once the pointer went on to a Wayland window). Moves into a
  // window inside ours and crossings of a grab are told apart by the events' details.
  void crossing(const GdkEventCrossing& e) {
    if (!isToplevel(e.window)) return;
    if (e.mode != GDK_CROSSING_NORMAL && e.mode != GDK_CROSSING_GRAB &&
        e.mode != GDK_CROSSING_UNGRAB)
      return;
    PointerCrossings::Mode mode = modeOf(e.mode);
    // GDK tells a grab of ours beginning as a plain leave; it knows its own grabs.
    GdkDevice* device = gdk_event_get_device(reinterpret_cast<const GdkEvent*>(&e));
    if (e.type == GDK_LEAVE_NOTIFY && device &&
        gdk_display_device_is_grabbed(gdk_window_get_display(e.window), device))
      mode = PointerCrossings::Mode::kGrab;
    std::lock_guard lock(mu);
    if (e.type == GDK_ENTER_NOTIFY)
      crossings.entered(idOf(e.window), mode);
    else
      crossings.left(idOf(e.window), mode, e.detail == GDK_NOTIFY_INFERIOR);
  }

  void forget(GdkWindow* window) {
    if (!isToplevel(window)) return;
    std::lock_guard lock(mu);
    crossings.gone(idOf(window));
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
        crossing(event->crossing);
        break;
      case GDK_MAP:
        publishActive();
        break;
      case GDK_UNMAP:
      case GDK_DESTROY:
        forget(event->any.window);
        publishActive();
        break;
      case GDK_FOCUS_CHANGE:
        if (event->focus_change.in) focusTaken.store(false);
        publishActive();
        break;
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
  // learns whether ours is active now. Where the pointer is only our windows' next crossing
  // tells (a window mapped under the pointer hears it come in).
  static gboolean attach(gpointer data) {
    auto* state = static_cast<std::shared_ptr<State>*>(data);
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return G_SOURCE_CONTINUE;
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
  std::lock_guard lock(state_->mu);
  return state_->crossings.inside();
}

bool GtkOwnWindows::moveTargetIsOurs(PixelPoint) {
  return false;
}

std::uint64_t GtkOwnWindows::pointerMark() {
  std::lock_guard lock(state_->mu);
  return state_->crossings.heard();
}

void GtkOwnWindows::awaitPointer(std::uint64_t mark) {
  const auto end = std::chrono::steady_clock::now() + kPointerSettle;
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->crossings.heard() != mark) return;
    }
    if (std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void GtkOwnWindows::pressedElsewhere() {
  state_->focusTaken.store(true);
}

bool GtkOwnWindows::activeWindowIsOurs() {
  return state_->active.load() && !state_->focusTaken.load();
}

}  // namespace ov
