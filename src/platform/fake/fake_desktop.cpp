#include "platform/fake/fake_desktop.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ov {

class FakeDesktop::FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(FakeDesktop& desktop) : desktop_(desktop) {}
  Error grab(const Monitor& display, std::vector<std::uint8_t>& frame) override {
    return desktop_.grabInto(display, frame);
  }
  void release() override {}
  ScreenChanges changes(const Monitor& display) override {
    return desktop_.takeChanges(display, displaysSeen_);
  }
  void waitForChange(std::chrono::milliseconds limit) override { desktop_.waitForChange(limit); }
  void wake() override { desktop_.wakeWaiters(); }
  Error grabRows(const Monitor& display, int top, int bottom,
                 std::vector<std::uint8_t>& frame) override {
    if (frame.size() != static_cast<size_t>(display.width) * display.height * 4)
      return desktop_.grabInto(display, frame);
    return desktop_.grabInto(display, frame, top, bottom);
  }

 private:
  FakeDesktop& desktop_;
  std::uint64_t displaysSeen_ = 0;  // the desktop's display changes this grabber has told
};

FakeDesktop::FakeDesktop(int width, int height)
    : width_(width),
      height_(height),
      canvas_(static_cast<size_t>(width) * height * 4, 0),
      monitors_{Monitor{0, 0, width, height, "Display 1 (primary)", true}} {}

Result<DesktopGrant> FakeDesktop::open(DesktopRequest request) {
  opens_++;
  auto watch = std::make_shared<Watch>();
  watch->lost = std::move(request.lost);
  std::shared_ptr<Watch> previous;
  DesktopGrant grant;
  {
    std::lock_guard lock(openMu_);
    // A failed opening returns before an id is used up, so a session that is already open stays
    // current.
    if (openError_) return openError_;
    grant = grant_;
    if (!request.input) grant.pointer = grant.keyboard = false;
    grant.id = ++nextId_;
    openId_ = grant.id;
    previous = std::exchange(watch_, watch);
  }
  // An opening replaces the session still open, whose lost callback is shut off here, after
  // openMu_ is released.
  if (previous) previous->gate.shut();
  return grant;
}

void FakeDesktop::close(const DesktopGrant& grant) {
  closes_++;
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(openMu_);
    // A replaced grant must not end its successor: after openings 1 and 2, closing 1 stops here,
    // though closes_ has counted it.
    if (grant.id != openId_) return;
    openId_ = 0;
    watch = std::move(watch_);
    watch_.reset();
  }
  if (watch) watch->gate.shut();
}

void FakeDesktop::setGrant(DesktopGrant grant) {
  std::lock_guard lock(openMu_);
  grant_ = grant;
}

void FakeDesktop::setOpenError(Error error) {
  std::lock_guard lock(openMu_);
  openError_ = std::move(error);
}

// The session still counts as open afterwards, until close() gets its grant. The shared pointer
// keeps the callback alive if close() runs meanwhile, and with openMu_ released the callback may
// itself call isOpen().
bool FakeDesktop::lose(const std::string& why) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(openMu_);
    if (openId_ == 0) return false;
    watch = watch_;
  }
  watch->gate.run([&] {
    if (watch->lost) watch->lost(why);
  });
  return true;
}

bool FakeDesktop::isOpen() const {
  std::lock_guard lock(openMu_);
  return openId_ != 0;
}

std::vector<Monitor> FakeDesktop::monitors() {
  listings_++;
  std::lock_guard lock(mu_);
  return monitors_;
}

Monitor FakeDesktop::screenBounds() {
  return Monitor{0, 0, width_, height_, "", false};
}

std::uint64_t FakeDesktop::displaysVersion() {
  std::lock_guard lock(mu_);
  return byGrabber_ ? 0 : displayChanges_;
}

std::unique_ptr<Capturer> FakeDesktop::newCapturer() {
  capturers_++;
  return std::make_unique<FakeCapturer>(*this);
}

int FakeDesktop::cursorShape() {
  std::lock_guard lock(mu_);
  return cursor_;
}

void FakeDesktop::setMonitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  displayChanges_++;
  woken_ = true;
  changed_.notify_all();
}

void FakeDesktop::tellDisplaysByGrabber(bool on) {
  std::lock_guard lock(mu_);
  byGrabber_ = on;
}

void FakeDesktop::setCursor(int code) {
  std::lock_guard lock(mu_);
  cursor_ = code;
  cursorChanged_ = true;
  changed_.notify_all();
}

// Painted rows and pointer changes are not consumed here, so further waits return at once until
// takeChanges collects them. A wake-up sent before the wait is kept in woken_ and ends the next
// one. With reports off, only a wake-up or the limit ends a wait.
void FakeDesktop::waitForChange(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] {
    return woken_ || (reportChanges_ && (!dirty_.empty() || cursorChanged_));
  });
  woken_ = false;
}

void FakeDesktop::wakeWaiters() {
  std::lock_guard lock(mu_);
  woken_ = true;
  changed_.notify_all();
}

void FakeDesktop::reportChanges(bool on) {
  std::lock_guard lock(mu_);
  reportChanges_ = on;
}

std::pair<int, int> FakeDesktop::lastRows() const {
  std::lock_guard lock(mu_);
  return lastRows_;
}

void FakeDesktop::markRows(int y, int h) {
  // Clips to the canvas: with a height of 100, y = -5 and h = 20 give the half-open rows 0 to 15.
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height_);
  addRowSpan(dirty_, y0, y1);
  changed_.notify_all();
}

ScreenChanges FakeDesktop::takeChanges(const Monitor& display, std::uint64_t& displaysSeen) {
  changeQueries_++;
  std::lock_guard lock(mu_);
  // A grabber starts from the displays as they were when it first asked.
  if (displaysSeen == 0) displaysSeen = displayChanges_ + 1;
  const bool displays = byGrabber_ && displaysSeen != displayChanges_ + 1;
  displaysSeen = displayChanges_ + 1;
  if (!reportChanges_) {
    ScreenChanges unknown;
    unknown.displays = displays;
    return unknown;
  }
  ScreenChanges out;
  out.displays = displays;
  out.known = true;
  out.cursor = std::exchange(cursorChanged_, false);
  for (const RowSpan& s : dirty_) {
    const int y0 = std::max(s.top, display.top);
    const int y1 = std::min(s.bottom, display.top + display.height);
    if (y0 < y1) addRowSpan(out.spans, y0 - display.top, y1 - display.top);
  }
  if (!out.spans.empty()) {
    out.top = out.spans.front().top;
    out.bottom = out.spans.back().bottom;
  }
  dirty_.clear();
  return out;
}

void FakeDesktop::fill(int x, int y, int w, int h, std::uint32_t bgrx) {
  std::lock_guard lock(mu_);
  markRows(y, h);
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  for (int row = y0; row < y1; row++) {
    std::uint8_t* p = canvas_.data() + (static_cast<size_t>(row) * width_ + x0) * 4;
    for (int col = x0; col < x1; col++, p += 4)
      std::memcpy(p, &bgrx, 4);
  }
}

void FakeDesktop::setPixel(int x, int y, std::uint32_t bgrx) {
  fill(x, y, 1, 1, bgrx);
}

void FakeDesktop::paint(int x, int y, int w, int h, const std::uint8_t* pixels) {
  std::lock_guard lock(mu_);
  markRows(y, h);
  for (int row = 0; row < h; row++) {
    int cy = y + row;
    if (cy < 0 || cy >= height_) continue;
    for (int col = 0; col < w; col++) {
      int cx = x + col;
      if (cx < 0 || cx >= width_) continue;
      std::memcpy(canvas_.data() + (static_cast<size_t>(cy) * width_ + cx) * 4,
                  pixels + (static_cast<size_t>(row) * w + col) * 4, 4);
    }
  }
}

std::vector<std::uint8_t> FakeDesktop::snapshot(const Monitor& area) {
  std::vector<std::uint8_t> out;
  // A refused size gives an empty vector; with an accepted one, pixels off the canvas stay zero.
  if (checkDisplaySize(area.width, area.height)) return out;
  out.assign(static_cast<size_t>(area.width) * area.height * 4, 0);
  std::lock_guard lock(mu_);
  for (int row = 0; row < area.height; row++) {
    int cy = area.top + row;
    if (cy < 0 || cy >= height_) continue;
    for (int col = 0; col < area.width; col++) {
      int cx = area.left + col;
      if (cx < 0 || cx >= width_) continue;
      std::memcpy(out.data() + (static_cast<size_t>(row) * area.width + col) * 4,
                  canvas_.data() + (static_cast<size_t>(cy) * width_ + cx) * 4, 4);
    }
  }
  return out;
}

void FakeDesktop::setGrabError(Error error) {
  std::lock_guard lock(mu_);
  grabError_ = std::move(error);
}

void FakeDesktop::onGrab(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  hook_ = std::move(fn);
}

Error FakeDesktop::grabInto(const Monitor& display, std::vector<std::uint8_t>& frame, int top,
                            int bottom) {
  if (Error e = checkDisplaySize(display.width, display.height)) return e;
  const bool someRows = bottom >= 0;
  if (!someRows) {
    top = 0;
    bottom = display.height;
  }
  // Counted before the error check, so failing grabs use up a number too.
  int n = ++grabs_;
  if (someRows) {
    rowGrabs_++;
    rowsGrabbed_ += bottom - top;
  }
  std::function<void(int)> hook;
  {
    std::lock_guard lock(mu_);
    if (grabError_) return grabError_;
    hook = hook_;
  }
  // Runs without mu_, because a hook that paints locks it, and one thread cannot lock a std::mutex
  // twice.
  if (hook) hook(n);
  size_t rowBytes = static_cast<size_t>(display.width) * 4;
  frame.resize(rowBytes * display.height);
  std::lock_guard lock(mu_);
  lastRows_ = {top, bottom};
  bool inside = display.left >= 0 && display.top >= 0 && display.left + display.width <= width_ &&
                display.top + display.height <= height_;
  if (!inside) std::fill(frame.begin(), frame.end(), 0);
  for (int row = top; row < bottom; row++) {
    int cy = display.top + row;
    if (cy < 0 || cy >= height_) continue;
    int x0 = std::max(display.left, 0), x1 = std::min(display.left + display.width, width_);
    if (x0 >= x1) continue;
    // Only columns on the canvas are copied: a display at left -10 with width 100, on a canvas at
    // least 90 wide, copies canvas columns 0 to 89 to byte 40 of the frame row.
    std::memcpy(frame.data() + row * rowBytes + static_cast<size_t>(x0 - display.left) * 4,
                canvas_.data() + (static_cast<size_t>(cy) * width_ + x0) * 4,
                static_cast<size_t>(x1 - x0) * 4);
  }
  return {};
}

}  // namespace ov
