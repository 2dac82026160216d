// A small X client for the end-to-end tests: reads which keys and pointer buttons the X server
// holds down, and clicks with a pointer of its own.
//
//   x_probe state          prints {"keys":[keycodes],"buttons":[1..5]} of the core devices
//   x_probe click X Y      clicks button 1 at screen position X,Y with the "ov-probe" pointer
//
// The click goes through a second master pointer (created on first use, kept afterwards) and its
// own XTest device. A button held on the core pointer (by the program under test, which injects
// through the core XTest device) then neither swallows the click in its implicit grab nor gets
// released by it, so the held state stays what the program left.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* kProbeMaster = "ov-probe";

int printState(Display* dpy) {
  char keymap[32] = {};
  XQueryKeymap(dpy, keymap);
  Window root = 0;
  Window child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::string out = "{\"keys\":[";
  bool first = true;
  for (int code = 0; code < 256; ++code) {
    if (keymap[code / 8] & (1 << (code % 8))) {
      out += (first ? "" : ",") + std::to_string(code);
      first = false;
    }
  }
  out += "],\"buttons\":[";
  first = true;
  const unsigned int buttonMasks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask,
                                      Button5Mask};
  for (int b = 0; b < 5; ++b) {
    if (mask & buttonMasks[b]) {
      out += (first ? "" : ",") + std::to_string(b + 1);
      first = false;
    }
  }
  out += "],\"pointer\":[" + std::to_string(rx) + "," + std::to_string(ry) + "]}";
  std::puts(out.c_str());
  return 0;
}

// The device id of the probe's master pointer, or 0.
int findProbePointer(Display* dpy) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllMasterDevices, &count);
  const std::string wanted = std::string(kProbeMaster) + " pointer";
  int id = 0;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XIMasterPointer && wanted == devices[i].name) id = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return id;
}

int probePointer(Display* dpy) {
  if (int id = findProbePointer(dpy)) return id;
  XIAddMasterInfo add = {};
  add.type = XIAddMaster;
  add.name = const_cast<char*>(kProbeMaster);
  add.send_core = True;
  add.enable = True;
  XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(dpy, False);
  return findProbePointer(dpy);
}

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int click(Display* dpy, int x, int y) {
  int op = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &op, &event, &error)) {
    std::fputs("x_probe: no XInput extension\n", stderr);
    return 1;
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success) {
    std::fputs("x_probe: XInput 2 missing\n", stderr);
    return 1;
  }
  int id = probePointer(dpy);
  if (id == 0) {
    std::fputs("x_probe: could not make the probe pointer\n", stderr);
    return 1;
  }
  // XTest's core requests act on the client's own pointer.
  XISetClientPointer(dpy, None, id);
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  pause(150);  // the toolkit needs the pointer's entry before a press counts as a click
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  pause(30);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  pause(30);
  // Off the window, so that no hover look remains.
  const Screen* screen = DefaultScreenOfDisplay(dpy);
  XTestFakeMotionEvent(dpy, -1, WidthOfScreen(screen) - 2, HeightOfScreen(screen) - 2, CurrentTime);
  XSync(dpy, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("x_probe: cannot open the display\n", stderr);
    return 1;
  }
  int rc = 2;
  if (argc == 2 && std::strcmp(argv[1], "state") == 0) {
    rc = printState(dpy);
  } else if (argc == 4 && std::strcmp(argv[1], "click") == 0) {
    rc = click(dpy, std::atoi(argv[2]), std::atoi(argv[3]));
  } else {
    std::fputs("usage: x_probe state | x_probe click X Y\n", stderr);
  }
  XCloseDisplay(dpy);
  return rc;
}
