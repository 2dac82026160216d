#include "platform/wayland/mutter_clipboard.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/wayland/bus_loop.h"
#include "platform/x11/x11_clipboard.h"

namespace ov {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kUtf8Plain = "text/plain;charset=utf-8";
constexpr const char* kUtf8String = "UTF8_STRING";
constexpr const char* kLatin1String = "STRING";
constexpr const char* kPlain = "text/plain";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeCopied = "x-special/gnome-copied-files";

// What we offer: every format with its bytes.
using Offer = std::map<std::string, std::string>;

// What SelectionOwnerChanged says: the formats of the new owner, and whether it is us.
struct SelectionOwner {
  std::vector<std::string> mimeTypes;
  bool sessionIsOwner = false;
};

Result<SelectionOwner> selectionOwner(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})")))
    return errorf("SelectionOwnerChanged carries %v, not (a{sv})",
                  g_variant_get_type_string(parameters));
  GVariant* options = g_variant_get_child_value(parameters, 0);
  SelectionOwner owner;
  Error error;
  if (GVariant* v = g_variant_lookup_value(options, "session-is-owner", nullptr)) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
      owner.sessionIsOwner = g_variant_get_boolean(v);
    else
      error = errorf("SelectionOwnerChanged's session-is-owner is %v, not b",
                     g_variant_get_type_string(v));
    g_variant_unref(v);
  }
  if (GVariant* v = g_variant_lookup_value(options, "mime-types", nullptr)) {
    // Mutter 43 sends the list inside a tuple.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE("(as)"))) {
      GVariant* inner = g_variant_get_child_value(v, 0);
      g_variant_unref(v);
      v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize n = 0;
      const gchar** types = g_variant_get_strv(v, &n);
      for (gsize i = 0; i < n; i++)
        owner.mimeTypes.emplace_back(types[i]);
      g_free(types);
    } else {
      error =
          errorf("SelectionOwnerChanged's mime-types are %v, not as", g_variant_get_type_string(v));
    }
    g_variant_unref(v);
  }
  g_variant_unref(options);
  if (error) return error;
  return owner;
}

// The file descriptor in a (h) reply with its fd list; owned by the caller.
Result<int> replyFd(GVariant* reply, GUnixFDList* fds, const char* what) {
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)")))
    return errorf("%v: the reply is %v, not (h)", what, g_variant_get_type_string(reply));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds))
    return errorf("%v: the reply names no file descriptor", what);
  GError* error = nullptr;
  const int fd = g_unix_fd_list_get(fds, index, &error);
  if (fd < 0) return gerror(what, error);
  return fd;
}

// Calls a session method whose reply carries a file descriptor. Loop thread.
Result<int> callForFd(BusLoop& loop, const std::string& path, const char* method,
                      GVariant* parameters, const char* what) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      loop.bus, kRemoteDesktop, path.c_str(), kSession, method, parameters, G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (!reply) {
    if (fds) g_object_unref(fds);
    return gerror(what, error);
  }
  Result<int> fd = replyFd(reply, fds, what);
  g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  return fd;
}

Error callPlain(BusLoop& loop, const std::string& path, const char* method, GVariant* parameters,
                const char* what) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      loop.bus, kRemoteDesktop, path.c_str(), kSession, method, parameters, G_VARIANT_TYPE("()"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return gerror(what, error);
  g_variant_unref(reply);
  return {};
}

enum class ReadEnd { kDone, kFailed, kTooLarge };

// Reads `fd` to its end; gives up after `stall` without a byte or past `limit` bytes.
ReadEnd readAll(int fd, std::chrono::milliseconds stall, size_t limit, std::string& out) {
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadEnd::kFailed;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::kFailed;
    if (n == 0) return ReadEnd::kDone;
    if (out.size() + static_cast<size_t>(n) > limit) return ReadEnd::kTooLarge;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Waits for a result a session's thread delivers. The bound only guards against a thread that is
// gone: every call there has its own time limit.
template <class T>
std::optional<T> await(std::future<T>& f) {
  if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

}  // namespace

class Link;

struct MutterClipboard::Impl {
  MutterClipboardLimits limits;
  ClipboardChanges seq;  // raised by mutter's SelectionOwnerChanged and our own writes

  std::mutex readMu;   // one read at a time
  std::mutex writeMu;  // one write at a time

  // Guards current, mimeTypes, sessionOwns and owned. Never held across a D-Bus call; a link
  // takes it to unlink itself, so a link named by `current` lives while it is held.
  std::mutex mu;
  Link* current = nullptr;
  // The other owner's formats; nothing before the first owner we were told of.
  std::optional<std::vector<std::string>> mimeTypes;
  bool sessionOwns = false;
  std::shared_ptr<const Offer> owned;  // what we last put on the clipboard

  // Runs `step` with the current link on its session's thread; false without one.
  bool post(std::function<void(Link&)> step);
  // The bytes of the first format of `order` the clipboard holds; nothing when none delivers.
  std::optional<std::pair<std::string, std::string>> read(const std::vector<std::string>& order);
  Result<std::uint32_t> write(std::shared_ptr<const Offer> offer);
};

// One program that takes our clipboard's data through a pipe mutter gave us.
struct Writer {
  Link* link = nullptr;
  int fd = -1;
  std::uint32_t serial = 0;
  std::shared_ptr<const Offer> offer;  // holds `bytes`
  const std::string* bytes = nullptr;
  size_t pos = 0;
  GSource* ready = nullptr;
  GSource* stall = nullptr;
  bool done = false;
};

class Link final : public MutterClipboardLink {
 public:
  Link(std::shared_ptr<MutterClipboard::Impl> clip, BusLoop& loop, std::string path)
      : clip(std::move(clip)), loop(loop), path(std::move(path)) {}

  ~Link() override {
    for (unsigned id : subscriptions)
      g_dbus_connection_signal_unsubscribe(loop.bus, id);
    for (auto& w : writers)
      drop(*w);
    std::lock_guard lock(clip->mu);
    if (clip->current == this) {
      clip->current = nullptr;
      clip->mimeTypes.reset();
      clip->sessionOwns = false;
    }
  }

  Error begin() {
    subscribe("SelectionOwnerChanged", &onOwnerChanged);
    subscribe("SelectionTransfer", &onTransfer);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    if (Error e = callPlain(loop, path, "EnableClipboard", g_variant_new("(a{sv})", &options),
                            "enabling the clipboard of the remote-desktop session"))
      return e;
    std::lock_guard lock(clip->mu);
    clip->current = this;
    clip->sessionOwns = false;
    clip->mimeTypes.reset();
    return {};
  }

  // Session thread: a new owner took the clipboard.
  void ownerChanged(GVariant* parameters) {
    Result<SelectionOwner> owner = selectionOwner(parameters);
    if (!owner) {
      logf("clipboard: %v", owner.error());
      return;
    }
    {
      std::lock_guard lock(clip->mu);
      if (owner->sessionIsOwner) {
        clip->sessionOwns = true;
        return;
      }
      clip->sessionOwns = false;
      clip->mimeTypes = std::move(owner->mimeTypes);
    }
    // Counted once the new owner's formats are in place, for the watcher it wakes reads them.
    clip->seq.raise();
  }

  // Session thread: a program pastes what we put on the clipboard.
  void transfer(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) {
      logf("clipboard: SelectionTransfer carries %v, not (su)",
           g_variant_get_type_string(parameters));
      return;
    }
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(parameters, "(&su)", &mime, &serial);
    sweep();
    std::shared_ptr<const Offer> offer;
    {
      std::lock_guard lock(clip->mu);
      offer = clip->owned;
    }
    auto it = offer ? offer->find(mime) : Offer::const_iterator{};
    if (!offer || it == offer->end()) {
      writeDone(serial, false);
      return;
    }
    Result<int> fd = callForFd(loop, path, "SelectionWrite", g_variant_new("(u)", serial),
                               "handing our clipboard to a program");
    if (!fd) {
      logf("clipboard: %v", fd.error());
      writeDone(serial, false);
      return;
    }
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    auto w = std::make_unique<Writer>();
    w->link = this;
    w->fd = *fd;
    w->serial = serial;
    w->offer = offer;
    w->bytes = &it->second;
    w->ready = g_unix_fd_source_new(w->fd, G_IO_OUT);
    g_source_set_callback(
        w->ready, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) {
          return static_cast<Writer*>(data)->link->pump(*static_cast<Writer*>(data));
        }),
        w.get(), nullptr);
    g_source_attach(w->ready, loop.context);
    armStall(*w);
    writers.push_back(std::move(w));
  }

  std::shared_ptr<MutterClipboard::Impl> clip;
  BusLoop& loop;
  const std::string path;

 private:
  using Handler = void (Link::*)(GVariant*);

  template <Handler handler>
  static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    (static_cast<Link*>(data)->*handler)(parameters);
  }

  void subscribe(const char* signal, GDBusSignalCallback callback) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        loop.bus, kRemoteDesktop, kSession, signal, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        callback, this, nullptr));
  }

  static void onOwnerChanged(GDBusConnection* c, const gchar* s, const gchar* p, const gchar* i,
                             const gchar* n, GVariant* parameters, gpointer data) {
    dispatch<&Link::ownerChanged>(c, s, p, i, n, parameters, data);
  }
  static void onTransfer(GDBusConnection* c, const gchar* s, const gchar* p, const gchar* i,
                         const gchar* n, GVariant* parameters, gpointer data) {
    dispatch<&Link::transfer>(c, s, p, i, n, parameters, data);
  }

  void writeDone(std::uint32_t serial, bool success) {
    g_dbus_connection_call(loop.bus, kRemoteDesktop, path.c_str(), kSession, "SelectionWriteDone",
                           g_variant_new("(ub)", serial, success ? TRUE : FALSE),
                           G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           nullptr, nullptr);
  }

  void armStall(Writer& w) {
    if (w.stall) {
      g_source_destroy(w.stall);
      g_source_unref(w.stall);
    }
    w.stall = g_timeout_source_new(static_cast<guint>(clip->limits.serveStall.count()));
    g_source_set_callback(w.stall, G_SOURCE_FUNC(+[](gpointer data) {
                            auto* w = static_cast<Writer*>(data);
                            logf("clipboard: a program stopped taking our clipboard; dropped");
                            w->link->finish(*w, false);
                            return G_SOURCE_REMOVE;
                          }),
                          &w, nullptr);
    g_source_attach(w.stall, loop.context);
  }

  gboolean pump(Writer& w) {
    while (w.pos < w.bytes->size()) {
      const ssize_t n = ::write(w.fd, w.bytes->data() + w.pos, w.bytes->size() - w.pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        armStall(w);
        return G_SOURCE_CONTINUE;
      }
      if (n <= 0) {
        finish(w, false);
        return G_SOURCE_REMOVE;
      }
      w.pos += static_cast<size_t>(n);
    }
    finish(w, true);
    return G_SOURCE_REMOVE;
  }

  // Closes the pipe and tells mutter; the writer is removed later by sweep().
  void finish(Writer& w, bool success) {
    if (w.done) return;
    drop(w);
    writeDone(w.serial, success);
  }

  void drop(Writer& w) {
    if (w.done) return;
    w.done = true;
    for (GSource** s : {&w.ready, &w.stall}) {
      if (!*s) continue;
      g_source_destroy(*s);
      g_source_unref(*s);
      *s = nullptr;
    }
    ::close(w.fd);
  }

  void sweep() {
    writers.remove_if([](const std::unique_ptr<Writer>& w) { return w->done; });
  }

  std::vector<unsigned> subscriptions;         // session thread only
  std::list<std::unique_ptr<Writer>> writers;  // session thread only
};

bool MutterClipboard::Impl::post(std::function<void(Link&)> step) {
  std::lock_guard lock(mu);
  if (!current) return false;
  Link* link = current;
  // Steps posted run before the session ends and its link goes.
  return link->loop.post([link, step = std::move(step)] { step(*link); });
}

std::optional<std::pair<std::string, std::string>> MutterClipboard::Impl::read(
    const std::vector<std::string>& order) {
  std::lock_guard readLock(readMu);
  std::optional<std::vector<std::string>> offered;
  {
    std::lock_guard lock(mu);
    if (!current) return std::nullopt;
    if (sessionOwns) {
      if (!owned) return std::nullopt;
      for (const std::string& mime : order) {
        auto it = owned->find(mime);
        if (it != owned->end()) return std::make_pair(mime, it->second);
      }
      return std::nullopt;
    }
    offered = mimeTypes;
  }
  for (const std::string& mime : order) {
    // Before the first new owner the formats are unknown: each one is asked for in turn.
    if (offered && std::find(offered->begin(), offered->end(), mime) == offered->end()) continue;
    auto p = std::make_shared<std::promise<Result<int>>>();
    auto f = p->get_future();
    if (!post([p, mime](Link& link) {
          p->set_value(callForFd(link.loop, link.path, "SelectionRead",
                                 g_variant_new("(s)", mime.c_str()), "reading the clipboard"));
        }))
      return std::nullopt;
    auto fd = await(f);
    if (!fd) return std::nullopt;
    if (!*fd) {
      logf("clipboard: %v", fd->error());
      continue;
    }
    std::string bytes;
    const ReadEnd end = readAll(**fd, limits.readStall, limits.maxReadBytes, bytes);
    ::close(**fd);
    if (end == ReadEnd::kTooLarge) {
      logf("clipboard: the clipboard's %v is larger than %v bytes; not read", mime,
           limits.maxReadBytes);
      return std::nullopt;
    }
    if (end == ReadEnd::kFailed) return std::nullopt;
    if (!offered && bytes.empty()) continue;
    return std::make_pair(mime, std::move(bytes));
  }
  return std::nullopt;
}

Result<std::uint32_t> MutterClipboard::Impl::write(std::shared_ptr<const Offer> offer) {
  std::lock_guard writeLock(writeMu);
  auto p = std::make_shared<std::promise<Result<std::uint32_t>>>();
  auto f = p->get_future();
  Impl* self = this;
  if (!post([self, p, offer](Link& link) {
        GVariantBuilder types;
        g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
        for (const auto& [mime, bytes] : *offer)
          g_variant_builder_add(&types, "s", mime.c_str());
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
        // Set before the call: the first request to paste comes after it on this thread.
        std::shared_ptr<const Offer> previous;
        {
          std::lock_guard lock(self->mu);
          previous = std::exchange(self->owned, offer);
        }
        if (Error e =
                callPlain(link.loop, link.path, "SetSelection", g_variant_new("(a{sv})", &options),
                          "putting data on the clipboard")) {
          std::lock_guard lock(self->mu);
          self->owned = std::move(previous);
          p->set_value(e);
          return;
        }
        {
          std::lock_guard lock(self->mu);
          self->sessionOwns = true;
        }
        p->set_value(self->seq.raise());
      }))
    return Error("no remote-desktop session carries the clipboard");
  auto got = await(f);
  if (!got) return Error("the clipboard did not answer");
  return std::move(*got);
}

MutterClipboard::MutterClipboard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MutterClipboard::~MutterClipboard() = default;

std::shared_ptr<MutterClipboard> MutterClipboard::create(MutterClipboardLimits limits) {
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  return std::make_shared<MutterClipboard>(std::move(impl));
}

Result<std::unique_ptr<MutterClipboardLink>> MutterClipboard::link(BusLoop& loop,
                                                                   const std::string& path) {
  auto link = std::make_unique<Link>(impl_, loop, path);
  if (Error e = link->begin()) return e;
  return std::unique_ptr<MutterClipboardLink>(std::move(link));
}

std::uint32_t MutterClipboard::sequence() {
  return impl_->seq.value();
}

bool MutterClipboard::tellsChanges() {
  return true;
}

bool MutterClipboard::waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) {
  return impl_->seq.waitForChange(seen, limit, stop);
}

std::optional<std::string> MutterClipboard::readText() {
  auto got = impl_->read({kUtf8Plain, kUtf8String, kLatin1String, kPlain});
  if (!got) return std::nullopt;
  if (got->first == kLatin1String) return clipformat::latin1ToUtf8(got->second);
  return utf8Sanitize(got->second);
}

std::optional<std::vector<std::string>> MutterClipboard::readFiles() {
  for (const char* mime : {kUriList, kGnomeCopied}) {
    auto got = impl_->read({mime});
    if (!got) continue;
    std::vector<std::string> paths = got->first == kUriList
                                         ? clipformat::pathsFromUriList(got->second)
                                         : clipformat::pathsFromGnomeCopied(got->second);
    if (!paths.empty()) return paths;
  }
  return std::nullopt;
}

Result<std::uint32_t> MutterClipboard::writeText(std::string_view text) {
  std::string utf8 = utf8Sanitize(text);
  auto offer = std::make_shared<Offer>();
  (*offer)[kLatin1String] = clipformat::utf8ToLatin1(utf8);
  (*offer)[kPlain] = utf8;
  (*offer)[kUtf8String] = utf8;
  (*offer)[kUtf8Plain] = std::move(utf8);
  return impl_->write(std::move(offer));
}

Result<std::uint32_t> MutterClipboard::writeFiles(const std::vector<std::string>& paths) {
  std::string uriList, gnome = "copy", plain;
  for (const std::string& path : paths) {
    const std::string uri = clipformat::fileUri(path);
    uriList += uri + "\r\n";
    gnome += "\n" + uri;
    if (!plain.empty()) plain += "\n";
    plain += path;
  }
  auto offer = std::make_shared<Offer>();
  (*offer)[kGnomeCopied] = std::move(gnome);
  (*offer)[kUriList] = std::move(uriList);
  (*offer)[kUtf8String] = plain;
  (*offer)[kUtf8Plain] = std::move(plain);
  return impl_->write(std::move(offer));
}

}  // namespace ov
