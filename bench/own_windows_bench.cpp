// The own-window answers on the X server in $DISPLAY (run under tests/support/with-xvfb.sh
// --wm): the exact answer that presses, the wheel and keys ask (round trips to the server), and
// the kept answer that pointer moves ask. A desktop of a few dozen windows of another client, one
// of ours among them; the point asked walks across the screen as a pointer would.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/x11/x11_own_windows.h"

namespace {

constexpr int kWindows = 40;

// A client that keeps its windows for the whole run.
struct Desktop {
  Display* dpy = nullptr;
  int width = 0, height = 0;

  Desktop() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    width = DisplayWidth(dpy, DefaultScreen(dpy));
    height = DisplayHeight(dpy, DefaultScreen(dpy));
    Atom netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
    for (int i = 0; i < kWindows; ++i) {
      int x = (i * 97) % (width - 300), y = (i * 61) % (height - 200);
      Window w =
          XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, 300, 200, 0, 0, 0x404040 + i);
      long pid = i == kWindows / 2 ? static_cast<long>(getpid()) : static_cast<long>(getppid());
      XChangeProperty(dpy, w, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      XMapWindow(dpy, w);
    }
    XSync(dpy, False);
    usleep(500 * 1000);  // the window manager frames them
  }
  ~Desktop() {
    if (dpy) XCloseDisplay(dpy);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

std::shared_ptr<ov::X11OwnWindows>& own() {
  static std::shared_ptr<ov::X11OwnWindows> o = [] {
    auto opened = ov::X11OwnWindows::open();
    return opened ? *opened : nullptr;
  }();
  return o;
}

template <bool kKept>
void BM_WindowUnderPointer(benchmark::State& state) {
  if (!desktop().dpy || !own()) {
    state.SkipWithError("no X display");
    return;
  }
  const int w = desktop().width, h = desktop().height;
  int i = 0, ours = 0;
  for (auto _ : state) {
    ov::PixelPoint p{(i * 37) % w, (i * 23) % h};
    ++i;
    bool answer = kKept ? own()->moveTargetIsOurs(p) : own()->windowAtIsOurs(p);
    ours += answer ? 1 : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ours_share"] =
      benchmark::Counter(static_cast<double>(ours) / static_cast<double>(i ? i : 1));
  state.counters["list_restarts"] = benchmark::Counter(static_cast<double>(own()->listRestarts()));
}

BENCHMARK_TEMPLATE(BM_WindowUnderPointer, false)->Name("BM_ExactAnswer");
BENCHMARK_TEMPLATE(BM_WindowUnderPointer, true)->Name("BM_KeptAnswerForMoves");

}  // namespace

BENCHMARK_MAIN();
