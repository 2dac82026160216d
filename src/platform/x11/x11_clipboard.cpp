#include "platform/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "platform/x11/x11_display_loss.h"

namespace ov {

namespace clipformat {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX escapes back into bytes, so "a%20b" gives "a b". One broken escape rejects the whole
// string: "%2" at the end lacks a digit, and "%zz" has no hex value.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string localHostName() {
  // The buffer starts zeroed and gethostname() is given one byte less, so a name that gets cut off
  // still ends in a NUL.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The local path of one file: URI; nothing for other schemes, other hosts and bad encodings.
std::optional<std::string> pathFromUri(std::string_view uri) {
  // The scheme is compared without regard to case. The comparison loop indexes up to the scheme's
  // length, so the size check has to come first.
  constexpr std::string_view kScheme = "file:";
  if (uri.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); i++)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost" && host != localHostName()) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  // Query and fragment are cut before decoding, so an escaped "%3F" survives as a real question
  // mark in the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percentDecode(rest);
  // A decoded "%00" would end the path early in C file calls and name a different file, so such a
  // URI is refused.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// Splits on LF and drops one CR before it, so "a\r\nb\n" gives "a" and "b" with no empty last
// line; blank lines in the middle are kept. The results are views into `text`, which must outlive
// them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> pathsFromLines(const std::vector<std::string_view>& ls, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < ls.size(); i++) {
    if (ls[i].empty() || ls[i][0] == '#') continue;
    if (auto p = pathFromUri(ls[i])) out.push_back(std::move(*p));
    if (out.size() > kMaxClipboardPaths) break;  // too long already; the rest is not read
  }
  return out;
}

}  // namespace

std::vector<std::string> pathsFromUriList(std::string_view list) {
  return pathsFromLines(lines(list), 0);
}

std::vector<std::string> pathsFromGnomeCopied(std::string_view list) {
  auto ls = lines(list);
  // "cut" is taken as a copy: the files are never moved away from the other program.
  if (ls.empty() || (ls[0] != "copy" && ls[0] != "cut")) return {};
  return pathsFromLines(ls, 1);
}

std::string fileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type matters: a byte such as 0xC3 must index kHex with 12 and 3, giving "%C3",
  // and not with a negative number.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A Latin-1 byte value is also its Unicode code point, so each byte is encoded on its own: 0xE9
// becomes the two bytes C3 A9.
std::string latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1)
    out += utf8Encode(c);
  return out;
}

// Lossy: code points from 0x100 up and invalid sequences become "?", so the euro sign (U+20AC)
// turns into one "?". The loop ends only because each decode step consumes at least one byte.
std::string utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const Utf8Decoded d = utf8DecodeOne(utf8);
    out += d.valid && d.codePoint < 0x100 ? static_cast<char>(d.codePoint) : '?';
    utf8.remove_prefix(d.length);
  }
  return out;
}

}  // namespace clipformat

namespace {

// X errors of our connections are expected (requestors vanish mid-transfer) and ignored;
// everything else goes to the handler that was installed before ours.
std::once_flag gInitOnce;
XErrorHandler gPreviousHandler = nullptr;
std::mutex gDisplaysMu;  // guards gDisplays
std::set<Display*> gDisplays;

// Xlib has one error handler for the whole process, so this sees the errors of other connections
// too and sorts them by display. The lock is released before the earlier handler is called, so
// that handler never runs under gDisplaysMu.
int ignoreOwnErrors(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard lock(gDisplaysMu);
    if (gDisplays.count(dpy)) return 0;
  }
  return gPreviousHandler ? gPreviousHandler(dpy, event) : 0;
}

Display* openDisplay(const std::string& name) {
  // Runs before the first XOpenDisplay here because XInitThreads() has to come before other Xlib
  // use. Installing the handler once also keeps it from recording itself as the previous one,
  // which would recurse without end.
  std::call_once(gInitOnce, [] {
    XInitThreads();
    gPreviousHandler = XSetErrorHandler(ignoreOwnErrors);
  });
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy) {
    std::lock_guard lock(gDisplaysMu);
    gDisplays.insert(dpy);
  }
  return dpy;
}

void closeDisplay(Display* dpy) {
  // The display stays in the set until the close is done, because XCloseDisplay() syncs with the
  // server and can still deliver errors that should be ignored.
  XCloseDisplay(dpy);
  std::lock_guard lock(gDisplaysMu);
  gDisplays.erase(dpy);
}

// One converted selection value: its type and bytes.
struct Converted {
  // None marks a refusal by the owner. An empty optional around the whole struct means instead
  // that the read stalled or failed, and tryInTurn treats the two differently.
  Atom type = None;
  std::string bytes;
};
using ConvertDone = std::function<void(std::optional<Converted>)>;

}  // namespace

struct X11Clipboard::Impl {
  X11ClipboardLimits limits;
  Display* dpy = nullptr;  // closed by the thread when the connection breaks
  std::string displayName;
  Window win = None;
  int fixesEvent = 0;
  int wakeFd = -1;
  size_t incrChunk = 0;
  ClipboardChanges seq;  // raised by XFixes' selection-owner events

  struct Atoms {
    Atom clipboard, targets, timestamp, multiple, incr, utf8, textPlainUtf8, text, uriList,
        gnomeCopied, stamp;
    Atom props[4];
  } a{};
  unsigned nextProp = 0;

  std::mutex qMu;  // guards queue and stopping
  std::deque<std::function<void()>> queue;
  bool stopping = false;

  // The connection broke (set on the thread, inside Xlib); from then on every request is
  // answered at once with the reason.
  std::atomic<bool> lost{false};
  std::mutex lostMu;  // guards lostWhy
  std::string lostWhy;

  // One caller at a time per direction; the thread itself never waits on these.
  std::mutex readMu, writeMu;

  // Everything below belongs to the thread.
  struct Offer {
    std::map<Atom, std::string> data;  // target → bytes
    Time time = CurrentTime;
  };
  std::optional<Offer> owned;

  // The one conversion in flight. With `incr` false it waits for SelectionNotify; with `incr` true
  // it collects pieces in `data` until an empty one arrives.
  struct PendingRead {
    Atom target = None, property = None;
    bool incr = false;
    std::string data;
    Atom type = None;
    Clock::time_point deadline;
    ConvertDone done;
  };
  std::optional<PendingRead> read;

  // A write passes through two waits: first for the server time, with `waitingForEvent` false,
  // then for the owner-change event that confirms it. The deadline is renewed between them.
  struct PendingWrite {
    std::map<Atom, std::string> data;
    Time time = CurrentTime;
    bool waitingForEvent = false;
    Clock::time_point deadline;
    std::function<void(Result<std::uint32_t>)> done;
  };
  std::optional<PendingWrite> write;

  // One piecewise transfer to another program. It holds its own copy of the bytes, so it can go on
  // after the clipboard has changed hands or content.
  struct IncrOut {
    Window requestor = None;
    Atom property = None, type = None;
    std::string data;
    size_t pos = 0;
    Clock::time_point deadline;
  };
  std::vector<IncrOut> outgoing;

  std::jthread thread;

  ~Impl() {
    {
      std::lock_guard lock(qMu);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    if (dpy) {
      if (win != None && !lost.load()) XDestroyWindow(dpy, win);
      forgetSecondaryConnection(dpy);
      closeDisplay(dpy);
    }
    if (wakeFd >= 0) close(wakeFd);
  }

  // Adds one to the eventfd counter, which makes poll() return. Several wakes before the thread
  // reads merge into one, which loses nothing because runCommands takes the whole queue.
  void wake() {
    const std::uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }

  // Runs `fn` on the thread; false when the thread is stopping.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(qMu);
      if (stopping) return false;
      queue.push_back(std::move(fn));
    }
    wake();
    return true;
  }

  Atom intern(const char* name) { return XInternAtom(dpy, name, False); }

  void initAtoms() {
    a.clipboard = intern("CLIPBOARD");
    a.targets = intern("TARGETS");
    a.timestamp = intern("TIMESTAMP");
    a.multiple = intern("MULTIPLE");
    a.incr = intern("INCR");
    a.utf8 = intern("UTF8_STRING");
    a.textPlainUtf8 = intern("text/plain;charset=utf-8");
    a.text = intern("TEXT");
    a.uriList = intern("text/uri-list");
    a.gnomeCopied = intern("x-special/gnome-copied-files");
    a.stamp = intern("OV_CLIPBOARD_STAMP");
    const char* props[] = {"OV_CLIPBOARD_0", "OV_CLIPBOARD_1", "OV_CLIPBOARD_2", "OV_CLIPBOARD_3"};
    for (int i = 0; i < 4; i++)
      a.props[i] = intern(props[i]);
  }

  // ---- the loop ----

  void noteLost(std::string_view why) {
    {
      std::lock_guard lock(lostMu);
      if (lostWhy.empty()) lostWhy = std::string(why);
    }
    lost.store(true);
  }

  std::string lostReason() {
    std::lock_guard lock(lostMu);
    return lostWhy;
  }

  Error closedError() {
    if (lost.load()) return Error("the clipboard stopped: " + lostReason());
    return Error("the clipboard was closed");
  }

  void run(std::stop_token) {
    serve();
    // Callers still waiting learn that nothing more will happen.
    if (read) finishRead(std::nullopt);
    if (write) finishWrite(closedError());
    if (!lost.load()) return;
    endLostConnection();
    answerUntilStopped();
  }

  // Serves the selection until stopping or until the connection breaks.
  void serve() {
    const int xfd = ConnectionNumber(dpy);
    while (!lost.load()) {
      if (!runCommands()) return;
      // Events that came in time are handled before the deadlines are judged: a thread woken
      // late must not time out an answer that is already waiting.
      while (!lost.load() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (lost.load()) return;
      checkDeadlines();
      XFlush(dpy);
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      poll(fds, 2, pollTimeoutMs());
      takeWakeUp(fds[1]);
    }
  }

  void takeWakeUp(const pollfd& fd) {
    if (fd.revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wakeFd, &n, sizeof n);
    }
  }

  // The broken connection is closed here, on the thread Xlib left it locked for. Only our
  // connection ended unless the server itself is gone too (then the process ends).
  void endLostConnection() {
    const std::string why = lostReason();
    logf("clipboard stopped: %s", why);
    owned.reset();
    outgoing.clear();
    forgetSecondaryConnection(dpy);
    closeDisplay(dpy);
    dpy = nullptr;
    if (serverStillThere(displayName))
      logf("clipboard: the X server at %s is still there; only the clipboard's connection ended",
           displayName);
  }

  // Requests after the loss are answered at once (each checks `lost` first).
  void answerUntilStopped() {
    for (;;) {
      if (!runCommands()) return;
      pollfd fd{wakeFd, POLLIN, 0};
      poll(&fd, 1, -1);  // every command and the stop raise the descriptor
      takeWakeUp(fd);
    }
  }

  // Swaps the queue out under the lock and runs the closures without it, so callers can post
  // meanwhile. Once `stopping` is set, whatever is still queued is not run.
  bool runCommands() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(qMu);
      if (stopping) return false;
      batch.swap(queue);
    }
    for (auto& fn : batch)
      fn();
    return true;
  }

  // Until the next deadline; without one the thread sleeps until the server or a command
  // (the wake-up descriptor) has something for it.
  int pollTimeoutMs() const {
    std::optional<Clock::time_point> next;
    const auto earliest = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (read) earliest(read->deadline);
    if (write) earliest(write->deadline);
    for (const IncrOut& o : outgoing)
      earliest(o.deadline);
    if (!next) return -1;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, INT_MAX));
  }

  void checkDeadlines() {
    const auto now = Clock::now();
    if (read && now >= read->deadline) finishRead(std::nullopt);
    if (write && now >= write->deadline) {
      // The owner event did not come back in time; the write itself took effect.
      if (write->waitingForEvent)
        finishWrite(seq.value());
      else
        finishWrite(Error("the clipboard could not be taken"));
    }
    // Split first, then let go: erasing from `outgoing` while walking it (as forgetRequestor
    // does) would move and destroy the very entries the walk still reads.
    std::vector<IncrOut> keep;
    std::vector<Window> stalled;
    for (IncrOut& o : outgoing) {
      if (now >= o.deadline)
        stalled.push_back(o.requestor);
      else
        keep.push_back(std::move(o));
    }
    outgoing.swap(keep);
    for (Window requestor : stalled)
      stopWatching(requestor);
  }

  void handle(XEvent& ev) {
    if (ev.type == fixesEvent + XFixesSelectionNotify) {
      onOwnerChange(reinterpret_cast<XFixesSelectionNotifyEvent&>(ev));
      return;
    }
    switch (ev.type) {
      case SelectionNotify:
        onSelectionNotify(ev.xselection);
        break;
      case SelectionRequest:
        onSelectionRequest(ev.xselectionrequest);
        break;
      case SelectionClear:
        // Once ownership is lost the stored data is dropped, so later reads ask the new owner.
        // Running transfers are unaffected because they hold copies.
        if (ev.xselectionclear.selection == a.clipboard && owned &&
            ev.xselectionclear.window == win)
          owned.reset();
        break;
      case PropertyNotify:
        onPropertyNotify(ev.xproperty);
        break;
      default:
        break;
    }
  }

  void onOwnerChange(const XFixesSelectionNotifyEvent& ev) {
    if (ev.selection != a.clipboard) return;
    const std::uint32_t now = seq.raise();
    if (write && write->waitingForEvent && ev.owner == win &&
        ev.subtype == XFixesSetSelectionOwnerNotify && ev.selection_timestamp == write->time)
      finishWrite(now);
  }

  // ---- reading ----

  void convert(Atom target, ConvertDone done) {
    // Requests rotate through four properties, so a late answer to an abandoned request does not
    // land in the property of the next one. Deleting the property first clears leftovers.
    const Atom prop = a.props[nextProp++ % 4];
    XDeleteProperty(dpy, win, prop);
    XConvertSelection(dpy, a.clipboard, target, prop, win, CurrentTime);
    XFlush(dpy);
    read = PendingRead{target,         prop, false, {}, None, Clock::now() + limits.readStall,
                       std::move(done)};
  }

  void finishRead(std::optional<Converted> result) {
    if (!read) return;
    // The slot is emptied before the callback runs, because the callback may call convert() and
    // fill `read` again; a reset afterwards would wipe out that new request.
    ConvertDone done = std::move(read->done);
    read.reset();
    done(std::move(result));
  }

  // Reads a property of our window whole and deletes it; nothing when it cannot be read.
  std::optional<Converted> takeProperty(Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 4-byte units. With a limit of 100 bytes this asks for 27 units, or
    // 108 bytes, enough to cover the limit despite the rounding.
    const long longs = static_cast<long>(limits.maxReadBytes / 4 + 2);
    if (XGetWindowProperty(dpy, win, prop, 0, longs, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
      return std::nullopt;
    Converted out;
    out.type = type;
    if (data) {
      // Xlib hands out format 32 items as C longs, which take 8 bytes each on 64-bit Linux, not 4.
      // atomsOf relies on the same layout.
      const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      out.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    if (after > 0) return std::nullopt;  // larger than we accept
    return out;
  }

  void onSelectionNotify(const XSelectionEvent& ev) {
    // Drops answers that match no current request, such as one for a target already given up.
    if (!read || read->incr || ev.requestor != win || ev.selection != a.clipboard ||
        ev.target != read->target)
      return;
    if (ev.property == None) return finishRead(Converted{});  // refused
    auto got = takeProperty(read->property);
    if (!got) return finishRead(std::nullopt);
    if (got->type == a.incr) {
      // Deleting the property (done above) asks the owner for the first piece.
      read->incr = true;
      read->deadline = Clock::now() + limits.readStall;
      return;
    }
    finishRead(std::move(got));
  }

  void onPropertyNotify(const XPropertyEvent& ev) {
    if (ev.window == win) {
      if (ev.atom == a.stamp && ev.state == PropertyNewValue) return onStamp(ev.time);
      // The owner also triggers this event when it stores an ordinary value or the INCR
      // announcement. Those come before SelectionNotify, while `incr` is still false, and are left
      // for onSelectionNotify to fetch.
      if (read && read->incr && ev.atom == read->property && ev.state == PropertyNewValue)
        return onIncrPiece();
      return;
    }
    if (ev.state == PropertyDelete) sendNextPiece(ev.window, ev.atom);
  }

  void onIncrPiece() {
    auto piece = takeProperty(read->property);
    if (!piece) return finishRead(std::nullopt);
    // A zero-length piece is the end marker. For other pieces, the delete inside takeProperty is
    // what asks the owner for the next one.
    if (piece->bytes.empty()) {
      Converted whole{read->type, std::move(read->data)};
      return finishRead(std::move(whole));
    }
    // The size is checked across all pieces, since each one alone may be within the limit while
    // the sum is not.
    if (read->data.size() + piece->bytes.size() > limits.maxReadBytes)
      return finishRead(std::nullopt);
    read->type = piece->type;
    read->data += piece->bytes;
    read->deadline = Clock::now() + limits.readStall;
  }

  static std::vector<Atom> atomsOf(const Converted& c) {
    std::vector<Atom> out;
    const size_t n = c.bytes.size() / sizeof(long);
    for (size_t i = 0; i < n; i++) {
      long v;
      std::memcpy(&v, c.bytes.data() + i * sizeof(long), sizeof v);
      out.push_back(static_cast<Atom>(v));
    }
    return out;
  }

  // Asks for TARGETS, then converts the first of `wanted` that the owner offers. An owner that
  // refuses TARGETS is asked for each wanted target in turn.
  void convertFirstOffered(std::vector<Atom> wanted,
                           std::function<void(std::optional<Converted>, Atom)> done) {
    convert(a.targets, [this, wanted, done](std::optional<Converted> targets) {
      // A silent owner is given up at once rather than waited on once per target.
      if (!targets) return done(std::nullopt, None);
      std::vector<Atom> order;
      if (targets->type == XA_ATOM || targets->type == a.targets) {
        const auto offered = atomsOf(*targets);
        // The order of `wanted` decides, not the owner's. If nothing matches, `order` stays empty
        // and tryInTurn reports no result at once.
        for (Atom w : wanted)
          if (std::find(offered.begin(), offered.end(), w) != offered.end()) order.push_back(w);
      } else {
        order = wanted;  // no list of targets: ask for each in turn
      }
      tryInTurn(std::move(order), 0, done);
    });
  }

  // Not a real recursion: convert() returns immediately, and the next step runs from a later
  // event. `order` and `done` are captured by value because this frame is gone by then.
  void tryInTurn(std::vector<Atom> order, size_t i,
                 std::function<void(std::optional<Converted>, Atom)> done) {
    if (i >= order.size()) return done(std::nullopt, None);
    const Atom target = order[i];
    convert(target, [this, order, i, done, target](std::optional<Converted> got) {
      if (!got) return done(std::nullopt, None);  // stalled: give up
      if (got->type != None) return done(std::move(got), target);
      tryInTurn(order, i + 1, done);  // refused: the next one
    });
  }

  std::string textFrom(const Converted& c, Atom target) const {
    std::string bytes = c.bytes;
    // Some owners include a terminating NUL in the value; the text is cut at the first one.
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    if (target == XA_STRING) return clipformat::latin1ToUtf8(bytes);
    return utf8Sanitize(bytes);
  }

  void startReadText(std::function<void(std::optional<std::string>)> done) {
    if (lost.load()) return done(std::nullopt);
    if (owned) {
      auto it = owned->data.find(a.utf8);
      if (it == owned->data.end()) return done(std::nullopt);
      return done(it->second);
    }
    convertFirstOffered({a.utf8, a.textPlainUtf8, XA_STRING},
                        [this, done](std::optional<Converted> got, Atom target) {
                          if (!got) return done(std::nullopt);
                          done(textFrom(*got, target));
                        });
  }

  void startReadFiles(std::function<void(std::optional<std::vector<std::string>>)> done) {
    auto finish = [done](std::vector<std::string> paths) {
      if (paths.empty()) return done(std::nullopt);
      done(std::move(paths));
    };
    if (lost.load()) return done(std::nullopt);
    if (owned) {
      auto it = owned->data.find(a.uriList);
      if (it == owned->data.end()) return done(std::nullopt);
      return finish(clipformat::pathsFromUriList(it->second));
    }
    convertFirstOffered({a.uriList, a.gnomeCopied},
                        [this, finish](std::optional<Converted> got, Atom target) {
                          if (!got) return finish({});
                          if (target == a.uriList)
                            return finish(clipformat::pathsFromUriList(got->bytes));
                          finish(clipformat::pathsFromGnomeCopied(got->bytes));
                        });
  }

  // ---- writing ----

  void startWrite(std::map<Atom, std::string> data,
                  std::function<void(Result<std::uint32_t>)> done) {
    if (lost.load()) return done(closedError());
    // The owner time must be a real server time: a zero-length append to our own property
    // comes back with one.
    write = PendingWrite{std::move(data), CurrentTime, false, Clock::now() + limits.readStall,
                         std::move(done)};
    XChangeProperty(dpy, win, a.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
  }

  void onStamp(Time time) {
    // Ignores a stamp that arrives after its write has timed out or has already claimed the
    // selection.
    if (!write || write->waitingForEvent) return;
    XSetSelectionOwner(dpy, a.clipboard, win, time);
    // XSetSelectionOwner reports no failure, and the server silently ignores a time older than the
    // last change, so ownership has to be asked for.
    if (XGetSelectionOwner(dpy, a.clipboard) != win)
      return finishWrite(Error("the clipboard could not be taken"));
    owned = Offer{std::move(write->data), time};
    write->time = time;
    write->waitingForEvent = true;
    write->deadline = Clock::now() + limits.readStall;
  }

  void finishWrite(Result<std::uint32_t> result) {
    if (!write) return;
    // As with reads, the slot is cleared before the callback is called.
    auto done = std::move(write->done);
    write.reset();
    done(std::move(result));
  }

  // ---- serving ----

  std::vector<Atom> offeredTargets() const {
    std::vector<Atom> out{a.targets, a.timestamp};
    for (const auto& [target, bytes] : owned->data)
      out.push_back(target);
    return out;
  }

  Atom typeFor(Atom target) const {
    // TEXT lets the owner choose the encoding, so the reply has to name the actual type,
    // UTF8_STRING.
    if (target == a.text) return a.utf8;
    return target;
  }

  void onSelectionRequest(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Obsolete clients name no property; they get the value under the target's name.
    const Atom prop = req.property == None ? req.target : req.property;
    // The value must be in place before the notification is sent, as the requestor reads it on
    // receipt. If nothing could be served, the property stays None, which means refused.
    if (owned && req.selection == a.clipboard && serve(req.requestor, req.target, prop))
      reply.property = prop;
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  bool serve(Window requestor, Atom target, Atom prop) {
    if (target == a.targets) {
      // Format 32 data must be passed to Xlib as an array of longs, even where a long has 64 bits.
      std::vector<long> list;
      for (Atom t : offeredTargets())
        list.push_back(static_cast<long>(t));
      XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == a.timestamp) {
      long t = static_cast<long>(owned->time);
      XChangeProperty(dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    auto it = owned->data.find(target);
    if (it == owned->data.end()) return false;
    const std::string& bytes = it->second;
    if (bytes.size() > incrChunk) return startIncr(requestor, prop, typeFor(target), bytes);
    XChangeProperty(dpy, requestor, prop, typeFor(target), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return true;
  }

  bool startIncr(Window requestor, Atom prop, Atom type, const std::string& bytes) {
    forgetRequestor(requestor, prop);  // a new request replaces an unfinished one
    // Watching must begin before the announcement is written; otherwise its deletion, the signal
    // for the first piece, could be missed.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes.size());
    XChangeProperty(dpy, requestor, prop, a.incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    outgoing.push_back(IncrOut{requestor, prop, type, bytes, 0, Clock::now() + limits.serveStall});
    return true;
  }

  // The requestor deleted the property: it wants the next piece (a zero-length one ends).
  void sendNextPiece(Window requestor, Atom prop) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const IncrOut& o) {
      return o.requestor == requestor && o.property == prop;
    });
    if (it == outgoing.end()) return;
    // With 600000 bytes and a chunk of 262144, the deletions bring 262144, 262144, 75712 and then
    // 0 bytes. The empty piece is sent even when the size is an exact multiple, since it marks the
    // end.
    const size_t n = std::min(incrChunk, it->data.size() - it->pos);
    XChangeProperty(dpy, requestor, prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->pos),
                    static_cast<int>(n));
    XFlush(dpy);
    if (n == 0) {
      outgoing.erase(it);
      stopWatching(requestor);
      return;
    }
    it->pos += n;
    it->deadline = Clock::now() + limits.serveStall;
  }

  void forgetRequestor(Window requestor, Atom prop) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const IncrOut& o) {
      return o.requestor == requestor && o.property == prop;
    });
    if (it == outgoing.end()) return;
    outgoing.erase(it);
    stopWatching(requestor);
  }

  // One window may have several transfers under different properties, so events are switched off
  // only when none is left. Callers erase their own entry first, or it would count as still in
  // use.
  void stopWatching(Window requestor) {
    const bool stillUsed = std::any_of(outgoing.begin(), outgoing.end(),
                                       [&](const IncrOut& o) { return o.requestor == requestor; });
    if (!stillUsed) XSelectInput(dpy, requestor, NoEventMask);
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() = default;

Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display,
                                                         X11ClipboardLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->dpy = openDisplay(display);
  if (!impl->dpy) return Error("cannot open the X display for the clipboard");
  impl->displayName = DisplayString(impl->dpy);
  Impl* noted = impl.get();
  // Lives no longer than the connection: forgotten before it is closed.
  watchSecondaryConnection(impl->dpy, [noted](std::string_view why) { noted->noteLost(why); });
  int fixesError = 0;
  if (!XFixesQueryExtension(impl->dpy, &impl->fixesEvent, &fixesError))
    return Error("the X server has no XFixes extension");
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return Error("cannot create the clipboard thread's wake-up");
  impl->initAtoms();
  Display* dpy = impl->dpy;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->win = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWEventMask, &attrs);
  XFixesSelectSelectionInput(dpy, impl->win, impl->a.clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  long maxRequest = XExtendedMaxRequestSize(dpy);
  if (maxRequest == 0) maxRequest = XMaxRequestSize(dpy);
  impl->incrChunk = limits.incrChunk
                        ? limits.incrChunk
                        : std::min<size_t>(static_cast<size_t>(maxRequest) * 4 / 2, 256u << 10);
  XSync(dpy, False);
  // Broken already: closed here, on the thread that met the break (the destructor does it).
  if (impl->lost.load()) return impl->closedError();
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token st) { raw->run(st); });
  return std::make_shared<X11Clipboard>(std::move(impl));
}

std::uint32_t X11Clipboard::sequence() {
  return impl_->seq.value();
}

bool X11Clipboard::tellsChanges() {
  return true;
}

bool X11Clipboard::waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) {
  return impl_->seq.waitForChange(seen, limit, stop);
}

namespace {
// Waits for a result the thread delivers; nothing when the thread stopped first. The bound only
// guards against a thread that is gone: every step on the thread has its own stall limit.
template <class T>
std::optional<T> await(std::future<T>& f) {
  if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return std::nullopt;
  return f.get();
}
}  // namespace

std::optional<std::string> X11Clipboard::readText() {
  // The thread has a single slot for a read, so text and file reads share this lock and wait for
  // each other.
  std::lock_guard lock(impl_->readMu);
  // std::function needs a copyable closure and a promise can only be moved, so it is shared.
  // Sharing also keeps it alive for an answer that comes after the caller has given up waiting.
  auto p = std::make_shared<std::promise<std::optional<std::string>>>();
  auto f = p->get_future();
  Impl* impl = impl_.get();
  if (!impl->post([impl, p] {
        impl->startReadText([p](std::optional<std::string> t) { p->set_value(std::move(t)); });
      }))
    return std::nullopt;
  auto got = await(f);
  // Two levels are folded into one: the outer optional is empty when the wait failed, the inner
  // when there was no text.
  return got ? *got : std::nullopt;
}

std::optional<std::vector<std::string>> X11Clipboard::readFiles() {
  std::lock_guard lock(impl_->readMu);
  using Paths = std::optional<std::vector<std::string>>;
  auto p = std::make_shared<std::promise<Paths>>();
  auto f = p->get_future();
  Impl* impl = impl_.get();
  if (!impl->post(
          [impl, p] { impl->startReadFiles([p](Paths t) { p->set_value(std::move(t)); }); }))
    return std::nullopt;
  auto got = await(f);
  return got ? *got : std::nullopt;
}

namespace {
Result<std::uint32_t> writeOffer(X11Clipboard::Impl* impl, std::map<Atom, std::string> data) {
  std::lock_guard lock(impl->writeMu);
  auto p = std::make_shared<std::promise<Result<std::uint32_t>>>();
  auto f = p->get_future();
  if (!impl->post([impl, p, d = std::move(data)]() mutable {
        impl->startWrite(std::move(d),
                         [p](Result<std::uint32_t> r) { p->set_value(std::move(r)); });
      }))
    return impl->closedError();
  auto got = await(f);
  if (!got) return Error("the clipboard did not answer");
  return std::move(*got);
}
}  // namespace

Result<std::uint32_t> X11Clipboard::writeText(std::string_view text) {
  const auto& a = impl_->a;
  std::string utf8 = utf8Sanitize(text);
  std::map<Atom, std::string> data;
  // STRING is Latin-1 by convention and may lose characters: a euro sign arrives there as "?". The
  // other three targets carry the full UTF-8 text.
  data[XA_STRING] = clipformat::utf8ToLatin1(utf8);
  data[a.textPlainUtf8] = utf8;
  data[a.text] = utf8;
  // Moved last, because the lines above still copy from it.
  data[a.utf8] = std::move(utf8);
  return writeOffer(impl_.get(), std::move(data));
}

Result<std::uint32_t> X11Clipboard::writeFiles(const std::vector<std::string>& paths) {
  const auto& a = impl_->a;
  std::string uriList, gnome = "copy", plain;
  for (const std::string& path : paths) {
    const std::string uri = clipformat::fileUri(path);
    uriList += uri + "\r\n";
    gnome += "\n" + uri;
    if (!plain.empty()) plain += "\n";
    plain += path;
  }
  std::map<Atom, std::string> data;
  data[a.gnomeCopied] = std::move(gnome);
  data[a.uriList] = std::move(uriList);
  data[a.utf8] = std::move(plain);
  return writeOffer(impl_.get(), std::move(data));
}

}  // namespace ov
