#pragma once
// An in-memory desktop for tests: a canvas the test paints on, a display list, a pointer shape
// and ways to make grabs fail or change the picture on every grab.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "platform/desktop.h"

namespace ov {

class FakeDesktop : public Desktop {
 public:
  // A canvas of `width` × `height` pixels at (0, 0), painted black, with one primary display
  // covering it.
  FakeDesktop(int width, int height);

  // Desktop
  Result<DesktopGrant> open(DesktopRequest request) override;
  void close(const DesktopGrant& grant) override;
  std::vector<Monitor> monitors() override;
  std::uint64_t displaysVersion() override;
  Monitor screenBounds() override;
  std::unique_ptr<Capturer> newCapturer() override;
  int cursorShape() override;

  // What the next openings grant (everything at first, as on X11), or the error they fail with.
  void setGrant(DesktopGrant grant);
  void setOpenError(Error error);
  // Takes back what the open session was granted, as a desktop whose person stopped sharing:
  // its `lost` runs on this thread with `why`. False when no session is open.
  bool lose(const std::string& why);
  int opens() const { return opens_.load(); }
  int closes() const { return closes_.load(); }
  // Whether a session is open now.
  bool isOpen() const;

  // The displays the next listings report (an empty list is reported as is). Counted as a
  // change of the displays, which wakes waiting grabbers.
  void setMonitors(std::vector<Monitor> monitors);
  // How display changes are told: by the desktop's count (the default), or else only by each
  // grabber's next changes(), as an X server tells every connection; the count then stays 0.
  void tellDisplaysByGrabber(bool on);
  // Grabbers made so far.
  int capturers() const { return capturers_.load(); }
  void setCursor(int code);

  // Paints a rectangle of the canvas in one colour (blue, green, red, x as bytes).
  void fill(int x, int y, int w, int h, std::uint32_t bgrx);
  void setPixel(int x, int y, std::uint32_t bgrx);
  // Copies a width × height BGRX picture (stride width × 4) onto the canvas at (x, y).
  void paint(int x, int y, int w, int h, const std::uint8_t* pixels);
  // The canvas pixels under a rectangle, in the captured frame layout.
  std::vector<std::uint8_t> snapshot(const Monitor& area);

  // Grabs fail with `error` while it is set.
  void setGrabError(Error error);
  // Runs `fn` (with the grab number from 1) before each grab copies the canvas; the hook may
  // paint. Called on the grabbing thread with no lock held.
  void onGrab(std::function<void(int)> fn);
  int grabs() const { return grabs_.load(); }
  // Grabbers report the rows painted since they were last asked and pointer changes, as an X
  // server with change reports does; off, they cannot tell.
  void reportChanges(bool on);
  // Grabs of some rows only, and the rows [top, bottom) of the last one.
  int rowGrabs() const { return rowGrabs_.load(); }
  std::pair<int, int> lastRows() const;
  // The rows that grabs of some rows only have copied, all together.
  int rowsGrabbed() const { return rowsGrabbed_.load(); }
  int listings() const { return listings_.load(); }
  // How often grabbers asked what changed.
  int changeQueries() const { return changeQueries_.load(); }

 private:
  class FakeCapturer;
  Error grabInto(const Monitor& display, std::vector<std::uint8_t>& frame, int top = 0,
                 int bottom = -1);
  ScreenChanges takeChanges(const Monitor& display, std::uint64_t& displaysSeen);
  void markRows(int y, int h);  // with mu_ held
  // A grabber's wait: until changes are reported, a wake-up, or `limit`.
  void waitForChange(std::chrono::milliseconds limit);
  void wakeWaiters();

  const int width_, height_;
  mutable std::mutex mu_;  // guards canvas_, monitors_, cursor_, grabError_, hook_
  std::vector<std::uint8_t> canvas_;
  std::vector<Monitor> monitors_;
  int cursor_ = 0;
  Error grabError_;
  std::function<void(int)> hook_;
  std::atomic<int> grabs_{0};
  std::atomic<int> listings_{0};
  std::atomic<int> rowGrabs_{0};
  std::atomic<int> rowsGrabbed_{0};
  std::atomic<int> changeQueries_{0};
  std::atomic<int> capturers_{0};
  // Guarded by mu_: display changes so far, and whether only grabbers tell them.
  std::uint64_t displayChanges_ = 0;
  bool byGrabber_ = false;
  // Guarded by mu_: change reports and the canvas rows painted since they were last taken.
  bool reportChanges_ = false;
  std::vector<RowSpan> dirty_;
  bool cursorChanged_ = true;
  bool woken_ = false;               // a grabber was woken and has not waited since
  std::condition_variable changed_;  // a change was reported, or a grabber woken
  std::pair<int, int> lastRows_{0, 0};

  // The lost callback of one opening, which close() shuts.
  struct Watch {
    CallGate gate;
    std::function<void(const std::string&)> lost;
  };
  mutable std::mutex openMu_;  // guards grant_, openError_, openId_, watch_ and nextId_
  DesktopGrant grant_{true, true, true, 0};
  Error openError_;
  std::uint64_t openId_ = 0;  // 0: none open
  std::shared_ptr<Watch> watch_;
  std::uint64_t nextId_ = 0;
  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
};

}  // namespace ov
