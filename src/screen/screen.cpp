#include "screen/screen.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "screen/regions.h"
#include "session/protocol.h"

namespace ov {

// What the loop keeps from round to round; only the loop thread touches it.
struct Screen::LoopState {
  std::shared_ptr<Capturer> capturer;
  FrameWriter writer;
  MessageBatch batch;                  // the messages of the frame being sent
  Monitor bounds;                      // the display grabbed last round
  std::vector<std::uint8_t> previous;  // the frame last sent: the reference for the next diff
  bool havePrevious = false;
  // The reference is the grabber's own picture itself (`previous` is then empty): after a frame
  // sent from it, it holds exactly what the viewer shows. Each grab then keeps aside only the
  // old pixels of the rows it is about to overwrite, a few bands at a time, in `oldRows`.
  bool inPicture = false;
  const std::uint8_t* picture = nullptr;  // the own picture the last grab returned
  std::vector<std::uint8_t> oldRows;
  std::vector<std::uint8_t> spare;  // the buffer the next grab fills, without an own picture
  bool own = false;  // the grabber keeps its own picture, which the diff and encoder read
  std::vector<ScreenRect> rects;
  std::vector<ScreenRect> spanRects;  // the changed blocks of one span
  std::vector<RowSpan> spans;         // the rows grabbed and compared this round
  int idle = 0;                       // unchanged rounds in a row
  Clock::time_point lastFrame{};      // when the last round that sent a frame started
  std::int64_t wokeAt = 0;            // traced: when the last wait for a change ended
  bool cursorPending = true;          // the pointer shape may differ from the one last sent
  bool grabAll = false;               // changes were taken but not grabbed: the next grab takes all

  LoopState(size_t maxMessage, int quality) : writer(maxMessage, quality) {}
};

namespace {

bool sameMonitor(const Monitor& a, const Monitor& b) {
  return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height &&
         a.name == b.name && a.primary == b.primary && a.key == b.key;
}

bool sameList(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameMonitor);
}

// The primary display (the last so flagged), else the first.
int primaryIndex(const std::vector<Monitor>& monitors) {
  int active = 0;
  for (size_t i = 0; i < monitors.size(); i++)
    if (monitors[i].primary) active = static_cast<int>(i);
  return active;
}

// Where `shown` is in `fresh`: by the backend's key where it has one (names follow the order,
// which an added display shifts), else by name; the primary display when it is gone.
int indexToShow(const Monitor& shown, const std::vector<Monitor>& fresh) {
  for (size_t i = 0; i < fresh.size(); i++) {
    const bool same = shown.key.empty() ? fresh[i].name == shown.name : fresh[i].key == shown.key;
    if (same) return static_cast<int>(i);
  }
  return primaryIndex(fresh);
}

// Wall-clock microseconds, for the trace.
std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view bytesOf(const auto& array) {
  return std::string_view(reinterpret_cast<const char*>(array.data()), array.size());
}

}  // namespace

Screen::Screen(SessionLink link, Desktop& desktop, ScreenOptions options)
    : link_(std::move(link)), desktop_(desktop), opt_(options) {
  for (size_t i = 0; i < kCredits; i++)
    credits_.tryPush(1);
  const std::uint64_t version = desktop_.displaysVersion();
  std::vector<Monitor> monitors = desktop_.monitors();
  const int active = primaryIndex(monitors);
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  listedVersion_ = version;
  active_ = active;
}

Screen::~Screen() {
  Stop();
}

std::unique_ptr<Screen> NewScreen(SessionLink link, Desktop& desktop, ScreenOptions options) {
  return std::make_unique<Screen>(std::move(link), desktop, options);
}

void Screen::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(threadMu_);
  // Stop sets the flag before it takes the lock: a loop started here is one Stop still joins.
  if (stopped_.load()) return;
  thread_ = std::jthread([this] { loop(stop_.get_token()); });
}

void Screen::Stop() {
  bool expected = false;
  if (stopped_.compare_exchange_strong(expected, true)) stop_.request_stop();
  wakeLoop();
  std::jthread thread;
  {
    std::lock_guard lock(threadMu_);
    thread = std::move(thread_);
  }
  if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) thread.detach();
  // Leaving the scope joins the loop.
}

Monitor Screen::boundsForRound(bool& repaint) {
  {
    std::lock_guard lock(mu_);
    // Together with the display: a request to repaint another one is never taken for this one.
    repaint = repair_.exchange(false);
    if (active_ >= 0 && static_cast<size_t>(active_) < monitors_.size()) return monitors_[active_];
  }
  Monitor whole = desktop_.screenBounds();
  return Monitor{0, 0, whole.width, whole.height, "", false};
}

Monitor Screen::ActiveBounds() const {
  {
    std::lock_guard lock(mu_);
    if (active_ >= 0 && static_cast<size_t>(active_) < monitors_.size()) return monitors_[active_];
  }
  Monitor whole = desktop_.screenBounds();
  return Monitor{0, 0, whole.width, whole.height, "", false};
}

void Screen::SendMonitorList() {
  json::OrderedJson list = json::OrderedJson::array();
  int active;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < monitors_.size(); i++) {
      json::OrderedJson info;
      info["Index"] = static_cast<int>(i);
      info["Name"] = monitors_[i].name;
      info["Width"] = monitors_[i].width;
      info["Height"] = monitors_[i].height;
      list.push_back(std::move(info));
    }
    active = active_;
  }
  json::OrderedJson payload;
  payload["Monitors"] = std::move(list);
  payload["ActiveIndex"] = active;
  if (link_.ack) (void)link_.ack->send(wrap(msg::kMonitorList, payload));
}

void Screen::Select(int index) {
  const std::uint64_t version = desktop_.displaysVersion();
  std::vector<Monitor> fresh = desktop_.monitors();
  {
    std::lock_guard lock(mu_);
    monitors_ = std::move(fresh);
    listedVersion_ = version;
    if (index >= 0 && static_cast<size_t>(index) < monitors_.size()) active_ = index;
    repair_.store(true);
  }
  wakeLoop();
  SendMonitorList();
}

void Screen::Repair() {
  repair_.store(true);
  wakeLoop();
}

bool Screen::followDisplays(bool told) {
  const std::uint64_t version = desktop_.displaysVersion();
  {
    std::lock_guard lock(mu_);
    if (!told && version == listedVersion_) return false;
  }
  std::vector<Monitor> fresh = desktop_.monitors();
  Monitor shown;
  {
    std::lock_guard lock(mu_);
    listedVersion_ = version;
    if (sameList(fresh, monitors_)) return false;
    const bool had = active_ >= 0 && static_cast<size_t>(active_) < monitors_.size();
    active_ = had ? indexToShow(monitors_[active_], fresh) : primaryIndex(fresh);
    monitors_ = std::move(fresh);
    if (static_cast<size_t>(active_) < monitors_.size()) shown = monitors_[active_];
    repair_.store(true);
  }
  logf("screen: the displays changed; showing %q at %dx%d", shown.name, shown.width, shown.height);
  SendMonitorList();
  return true;
}

void Screen::wakeLoop() {
  std::shared_ptr<Capturer> capturer;
  {
    std::lock_guard lock(mu_);
    capturer = waker_;
  }
  if (capturer) capturer->wake();
}

void Screen::Ack(std::int32_t sequence) {
  bool outstanding;
  {
    std::lock_guard lock(mu_);
    outstanding = inflight_.erase(sequence) > 0;
  }
  if (outstanding) giveBack();
}

void Screen::resetCredits() {
  {
    std::lock_guard lock(mu_);
    inflight_.clear();
  }
  while (credits_.tryPush(1)) {
  }
}

bool Screen::admitted() const {
  return link_.admitted && link_.admitted();
}

bool Screen::takeCredit(std::stop_token stop) {
  // In slices, so that a viewer slow to acknowledge still hears of changed displays at once.
  constexpr Duration kSlice = 200ms;
  const auto deadline = Clock::now() + opt_.ackTimeout;
  for (;;) {
    const Duration left = deadline - Clock::now();
    if (credits_.popFor(std::min(left, kSlice), stop)) return true;
    if (stop.stop_requested() || left <= kSlice) return false;
    (void)followDisplays(false);
  }
}

void Screen::giveBack() {
  (void)credits_.tryPush(1);
}

bool Screen::sleep(std::stop_token stop, Duration d) const {
  if (d <= Duration::zero()) return !stop.stop_requested();
  return sleepFor(stop, d);
}

Error Screen::send(std::stop_token stop, MessageBatch& batch, std::string_view message) {
  const auto deadline = Clock::now() + opt_.drainTimeout;
  for (;;) {
    // The batch is on its way to the channel: its bytes count as buffered already.
    const size_t buffered = (link_.input ? link_.input->buffered() : 0) + batch.bytes();
    if (message.size() + buffered <= kBufferedHighMark) {
      if (!admitted()) return Error("not admitted");
      if (!link_.input) return Error("data channel not open");
      batch.add(message);
      return {};
    }
    if (!batch.empty()) {
      if (Error e = flush(batch)) return e;
      continue;
    }
    if (Clock::now() > deadline) return Error("screen channel did not drain");
    if (!sleep(stop, opt_.drainPoll)) return Error("stopped");
  }
}

Error Screen::flush(MessageBatch& batch) {
  if (batch.empty()) return {};
  Error e = link_.input ? link_.input->sendBatch(batch.messages()) : Error("data channel not open");
  batch.clear();
  return e;
}

Error Screen::sendFrame(std::stop_token stop, FrameWriter& writer, MessageBatch& batch,
                        const std::uint8_t* frame, int width, int height,
                        const std::vector<ScreenRect>& rects) {
  const std::int32_t sequence = seq_.fetch_add(1) + 1;
  {
    std::lock_guard lock(mu_);
    inflight_.insert(sequence);
  }
  // The frame's messages go to the channel in one step, or in as few as its buffer allows.
  batch.clear();
  Error err = writer.sendFrame(static_cast<std::uint32_t>(sequence), frame, width, height, rects,
                               [&](std::string_view m) { return send(stop, batch, m); });
  // Messages taken before a failure still go, as each went on its own before it.
  Error flushed = flush(batch);
  if (!err) err = std::move(flushed);
  if (err) Ack(sequence);
  return err;
}

bool Screen::sendCursor() {
  const int code = desktop_.cursorShape();
  if (code == lastCursor_) return true;
  json::OrderedJson payload;
  payload["Cursor"] = code;
  if (!link_.ack) return true;
  if (link_.ack->send(wrap(msg::kCursorChange, payload))) return false;
  lastCursor_ = code;
  return true;
}

bool Screen::channelClosed() const {
  // The loop starts once "input" has opened: a channel that is not open now has closed, and
  // frames have nowhere to go any more.
  if (link_.input && link_.input->isOpen()) return false;
  logf("screen: the %s channel closed; capture stops",
       link_.input ? link_.input->label() : "input");
  return true;
}

void Screen::loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "ov-screen");
  LoopState st(opt_.maxMessage, opt_.jpegQuality);
  try {
    st.capturer = desktop_.newCapturer();
    {
      std::lock_guard lock(mu_);
      waker_ = st.capturer;
    }
    runLoop(stop, st);
  } catch (const std::exception& e) {
    logf("screen loop panic: %v", e.what());
  } catch (...) {
    logf("screen loop panic: %v", "unknown failure");
  }
  if (st.capturer) st.capturer->release();
  std::lock_guard lock(mu_);
  waker_.reset();
}

namespace {

// More separate spans than this are grabbed as the rows around them all: each costs a request
// to the server.
constexpr size_t kMaxSpans = 8;

// Rows [top, bottom) widened to whole comparison bands, so a partial diff sees the same blocks
// as a whole one.
void widenToBands(int height, int& top, int& bottom) {
  top = top / kBlockSide * kBlockSide;
  bottom = std::min(height, (bottom + kBlockSide - 1) / kBlockSide * kBlockSide);
}

// The rows one step of a grab over the reference takes: about 2 MiB of old pixels at most, in
// whole comparison bands, and no more than 16 steps for a whole display.
int referenceChunkRows(int width, int height) {
  constexpr size_t kChunkBytes = 2u << 20;
  constexpr int kMaxChunks = 16;
  const size_t stride = static_cast<size_t>(width) * 4;
  const int bySize = static_cast<int>(kChunkBytes / stride) / kBlockSide * kBlockSide;
  const int byCount =
      ((height + kMaxChunks - 1) / kMaxChunks + kBlockSide - 1) / kBlockSide * kBlockSide;
  return std::max({kBlockSide, bySize, byCount});
}

// Grabs `spans` into the grabber's own picture, `picture`, which holds the frame last sent, and
// compares them with it. Step by step, the old pixels of the rows about to be grabbed are kept
// aside in `oldRows` just before the server overwrites them, so only those are ever held twice.
// Returns the picture (null when the grabber keeps none any more); `rects` gets the changes,
// exactly as a comparison of each whole span with a full copy of the last frame gives them.
Result<const std::uint8_t*> grabOverReference(Capturer& capturer, const Monitor& bounds,
                                              const std::uint8_t* picture,
                                              const std::vector<RowSpan>& spans, bool refine,
                                              std::vector<std::uint8_t>& oldRows,
                                              std::vector<ScreenRect>& spanRects,
                                              std::vector<ScreenRect>& rects) {
  const int width = bounds.width;
  const size_t stride = static_cast<size_t>(width) * 4;
  const int step = referenceChunkRows(width, bounds.height);
  rects.clear();
  std::vector<ScreenRect> chunkRects;
  for (const RowSpan& s : spans) {
    spanRects.clear();
    for (int top = s.top; top < s.bottom; top += step) {
      const int bottom = std::min(s.bottom, top + step);
      const size_t offset = static_cast<size_t>(top) * stride;
      const size_t bytes = static_cast<size_t>(bottom - top) * stride;
      oldRows.resize(std::max(oldRows.size(), bytes));
      std::memcpy(oldRows.data(), picture + offset, bytes);
      Result<const std::uint8_t*> grabbed = capturer.grabOwn(bounds, top, bottom);
      if (!grabbed || !*grabbed) return grabbed;
      picture = *grabbed;
      diffBlocks(oldRows.data(), picture + offset, width, bottom - top, chunkRects);
      // Shrinking a rectangle reads the pixels of its own band only; joining, below, reads none.
      if (refine) trimToChanges(oldRows.data(), picture + offset, width, chunkRects);
      for (ScreenRect r : chunkRects) {
        r.y += top - s.top;
        spanRects.push_back(r);
      }
    }
    if (refine) joinNeighbours(spanRects);
    for (ScreenRect r : spanRects) {
      r.y += s.top;
      rects.push_back(r);
    }
  }
  return picture;
}

// The rows of `changes` to grab and compare: each changed span widened to whole bands, the
// spans that then touch joined.
void bandsToGrab(const ScreenChanges& changes, int height, std::vector<RowSpan>& out) {
  out.clear();
  auto add = [&](int top, int bottom) {
    widenToBands(height, top, bottom);
    addRowSpan(out, top, bottom);
  };
  if (changes.spans.empty()) {
    add(changes.top, changes.bottom);
  } else {
    for (const RowSpan& s : changes.spans)
      add(s.top, s.bottom);
  }
  if (out.size() > kMaxSpans) out = {RowSpan{out.front().top, out.back().bottom}};
}

}  // namespace

void Screen::runLoop(std::stop_token stop, LoopState& st) {
  while (!stop.stop_requested()) {
    const auto t0 = Clock::now();
    const auto since = [&] { return Clock::now() - t0; };
    const std::int64_t tracedStart = opt_.trace ? wallMicros() : 0;

    if (!takeCredit(stop)) {
      if (stop.stop_requested()) return;
      logf("frame ACK timeout; repairing");
      resetCredits();
      repair_.store(true);
      continue;
    }
    if (!admitted()) {
      giveBack();
      if (!sleep(stop, opt_.notAdmittedPause)) return;
      continue;
    }
    if (channelClosed()) return;

    // A counted change of the displays is seen before anything is grabbed of them.
    (void)followDisplays(false);
    bool full = false;
    const Monitor bounds = boundsForRound(full);
    // What the server says changed decides whether, and which rows, to grab; the comparison
    // below still decides what is sent.
    const ScreenChanges changes = st.capturer->changes(bounds);
    st.cursorPending = st.cursorPending || changes.cursor;
    if (changes.displays) {
      // The rows reported were of the old layout: the next round grabs the new one whole.
      (void)followDisplays(true);
      repair_.store(true);
      giveBack();
      continue;
    }
    if (!sameMonitor(bounds, st.bounds)) {
      st.bounds = bounds;
      st.havePrevious = false;
      st.inPicture = false;
    }
    if (st.inPicture && !changes.known) {
      // The grabber that cannot tell its changes may have lost its picture (with its
      // connection): the old pixels are not read from it, and the round starts over whole.
      st.havePrevious = false;
      st.inPicture = false;
    }
    const int width = bounds.width, height = bounds.height;
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    const bool compare =
        !full && st.havePrevious && (st.inPicture || st.previous.size() == frameBytes);
    const bool overReference = compare && st.inPicture;

    if (compare && !st.grabAll && !changes.screenChanged()) {
      if (st.cursorPending) st.cursorPending = !sendCursor();
      giveBack();
      // Nothing to do until the desktop reports a change (or a request or Stop wakes the
      // wait). A change after a pause starts a round as soon as it is reported, but never
      // sooner than one frame interval after the last round that sent a frame.
      st.capturer->waitForChange(
          std::chrono::duration_cast<std::chrono::milliseconds>(opt_.quietWait));
      if (opt_.trace) st.wokeAt = wallMicros();
      if (!sleep(stop, st.lastFrame + opt_.frameInterval - Clock::now())) return;
      continue;
    }
    // Row grabs fill a buffer that holds an earlier picture; the first one starts from a copy.
    if (!st.own && compare && changes.known && st.spare.size() != frameBytes)
      st.spare = st.previous;
    const bool partial =
        compare && !st.grabAll && changes.known && (st.own || st.spare.size() == frameBytes);
    if (partial) {
      // Each changed span on its own: a line typed at the bottom and a clock at the top do
      // not grab everything between them.
      bandsToGrab(changes, height, st.spans);
    } else {
      st.spans.assign(1, RowSpan{0, height});
    }
    // Where the grabber keeps its own picture, the server writes the rows straight into the
    // memory that the diff and the encoder read; otherwise they are copied into `spare`.
    Error grabbed;
    const std::uint8_t* current = nullptr;
    if (overReference) {
      Result<const std::uint8_t*> own =
          grabOverReference(*st.capturer, bounds, st.picture, st.spans, opt_.refineChanges,
                            st.oldRows, st.spanRects, st.rects);
      if (own)
        current = *own;
      else
        grabbed = own.error();
    } else {
      for (const RowSpan& s : st.spans) {
        Result<const std::uint8_t*> own = st.capturer->grabOwn(bounds, s.top, s.bottom);
        if (!own) {
          grabbed = own.error();
          break;
        }
        current = *own;
        if (!current) break;
      }
    }
    if (!grabbed && !current && st.own) {
      // The grabber no longer keeps a picture: this round starts over from a whole grab.
      st.own = false;
      repair_.store(true);
      grabbed = Error("grabber picture gone");
    } else if (!grabbed && current) {
      st.own = true;
      st.picture = current;
      std::vector<std::uint8_t>().swap(st.spare);
    } else if (!grabbed) {
      if (partial) {
        for (const RowSpan& s : st.spans)
          if ((grabbed = st.capturer->grabRows(bounds, s.top, s.bottom, st.spare))) break;
      } else {
        grabbed = st.capturer->grab(bounds, st.spare);
      }
      current = st.spare.data();
    }
    if (grabbed) {
      if (full) repair_.store(true);
      if (st.inPicture) {
        // Rows grabbed before the failure replaced their old pixels: there is no reference.
        st.inPicture = false;
        st.havePrevious = false;
      }
      st.grabAll = true;  // the changes taken above would otherwise be lost
      giveBack();
      if (!sleep(stop, opt_.grabRetryPause)) return;
      continue;
    }
    st.grabAll = false;
    if (st.cursorPending || !changes.known) st.cursorPending = !sendCursor();

    // A grab over the reference compared its rows as it went.
    if (!overReference) st.rects.clear();
    if (partial && !overReference) {
      for (const RowSpan& s : st.spans) {
        const size_t offset = static_cast<size_t>(s.top) * width * 4;
        diffBlocks(st.previous.data() + offset, current + offset, width, s.bottom - s.top,
                   st.spanRects);
        if (opt_.refineChanges)
          refineChanges(st.previous.data() + offset, current + offset, width, st.spanRects);
        for (ScreenRect r : st.spanRects) {
          r.y += s.top;
          st.rects.push_back(r);
        }
      }
    } else if (compare && !overReference) {
      diffBlocks(st.previous.data(), current, width, height, st.rects);
      if (opt_.refineChanges) refineChanges(st.previous.data(), current, width, st.rects);
    } else if (!compare) {
      splitRows(ScreenRect{0, 0, width, height}, st.rects);
    }

    if (st.rects.empty()) {
      giveBack();
      st.idle++;
      const Duration period =
          st.idle > opt_.busyRounds && !changes.known ? opt_.idleInterval : opt_.frameInterval;
      if (!sleep(stop, period - since())) return;
      continue;
    }

    st.lastFrame = t0;
    const std::int64_t tracedCompared = opt_.trace ? wallMicros() : 0;
    Error sent = sendFrame(stop, st.writer, st.batch, current, width, height, st.rects);
    if (opt_.trace) {
      logf("screen trace: frame %d rects %d woke %d start %d compared %d sent %d", seq_.load(),
           st.rects.size(), std::exchange(st.wokeAt, 0), tracedStart, tracedCompared, wallMicros());
    }
    if (Error e = std::move(sent)) {
      if (channelClosed()) return;
      logf("send frame: %v", e);
      repair_.store(true);
      if (!sleep(stop, opt_.failedFramePause)) return;
      st.idle = 0;
      continue;
    }
    if (st.own && changes.known) {
      // What the viewer now shows is the grabber's picture: no copy of it is kept.
      st.inPicture = true;
      std::vector<std::uint8_t>().swap(st.previous);
    } else if (st.own && compare) {
      // Only the blocks sent differ from the reference: they join it in place.
      for (const ScreenRect& r : st.rects)
        for (int y = r.y; y < r.y + r.h; y++) {
          const size_t at = (static_cast<size_t>(y) * width + r.x) * 4;
          std::memcpy(st.previous.data() + at, current + at, static_cast<size_t>(r.w) * 4);
        }
    } else if (st.own) {
      st.previous.assign(current, current + frameBytes);
    } else if (partial) {
      // Only the grabbed rows are new; they join the reference in place.
      for (const RowSpan& s : st.spans) {
        const size_t offset = static_cast<size_t>(s.top) * width * 4;
        const size_t bytes = static_cast<size_t>(s.bottom - s.top) * width * 4;
        std::memcpy(st.previous.data() + offset, st.spare.data() + offset, bytes);
      }
    } else {
      // The frame just sent is the new reference; the old one's memory takes the next grab.
      std::swap(st.previous, st.spare);
    }
    st.havePrevious = true;
    st.idle = 0;
    if (!sleep(stop, opt_.frameInterval - since())) return;
  }
}

}  // namespace ov
