#include "platform/wayland/pipewire_stream.h"

#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "base/log.h"

// One entry a line: the list of PipeWire functions looked up at run time.
// clang-format off
#define OV_PW_FUNCTIONS(X) \
  X(pw_init) \
  X(pw_thread_loop_new) \
  X(pw_thread_loop_get_loop) \
  X(pw_context_new) \
  X(pw_thread_loop_start) \
  X(pw_thread_loop_lock) \
  X(pw_thread_loop_unlock) \
  X(pw_context_connect_fd) \
  X(pw_stream_new) \
  X(pw_properties_new) \
  X(pw_stream_add_listener) \
  X(pw_stream_connect) \
  X(pw_stream_update_params) \
  X(pw_stream_dequeue_buffer) \
  X(pw_stream_queue_buffer) \
  X(pw_stream_destroy) \
  X(pw_core_disconnect) \
  X(pw_thread_loop_stop) \
  X(pw_context_destroy) \
  X(pw_thread_loop_destroy)
// clang-format on

namespace ov {

namespace {

// The PipeWire functions, looked up in the library itself: the WebRTC engine linked into the
// program carries weak stand-ins of the same names that only work after its own loader ran, and
// they would win over the shared library's at link time.
struct PipeWireApi {
#define OV_PW_FUNCTION(name) decltype(&::name) name = nullptr;
  OV_PW_FUNCTIONS(OV_PW_FUNCTION)
#undef OV_PW_FUNCTION
  Error error;
};

const PipeWireApi& pw() {
  static const PipeWireApi api = [] {
    PipeWireApi a;
    void* lib = ::dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      a.error = errorf("libpipewire-0.3 cannot be loaded: %v", ::dlerror());
      return a;
    }
#define OV_PW_FUNCTION(name)                                         \
  a.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (!a.name && !a.error) a.error = Error("libpipewire-0.3 lacks " #name);
    OV_PW_FUNCTIONS(OV_PW_FUNCTION)
#undef OV_PW_FUNCTION
    if (!a.error) a.pw_init(nullptr, nullptr);
    return a;
  }();
  return api;
}

}  // namespace

Error convertToFrame(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                     int width, int height, std::vector<std::uint8_t>& frame) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (width < 1 || height < 1 || stride < 0 || static_cast<std::size_t>(stride) < row ||
      size < static_cast<std::size_t>(stride) * (height - 1) + row)
    return errorf("invalid picture %vx%v stride %v", width, height, stride);
  frame.resize(row * height);
  std::uint8_t* out = frame.data();
  for (int y = 0; y < height; y++) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(stride) * y;
    if (layout == PixelLayout::kBGRx) {
      std::memcpy(out, in, row);
    } else {
      for (int x = 0; x < width; x++) {
        out[x * 4 + 0] = in[x * 4 + 2];
        out[x * 4 + 1] = in[x * 4 + 1];
        out[x * 4 + 2] = in[x * 4 + 0];
        out[x * 4 + 3] = in[x * 4 + 3];
      }
    }
    out += row;
  }
  return {};
}

namespace {

struct Picture {
  int width = 0;
  int height = 0;
  std::uint64_t sequence = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace

struct PipeWireCapture::Impl {
  struct Stream {
    Impl* owner = nullptr;
    std::uint32_t node = 0;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Loop thread only.
    PixelLayout layout = PixelLayout::kBGRx;
    int width = 0;
    int height = 0;
    bool formatKnown = false;
    std::vector<std::uint8_t> scratch;
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  // Tells when a stream's node goes away: a stream whose source is gone only pauses.
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::vector<std::unique_ptr<Stream>> streams;

  mutable std::mutex mu;  // guards pictures, sum and error
  mutable std::condition_variable changed;
  std::map<std::uint32_t, Picture> pictures;
  std::uint64_t sum = 0;
  Error error;
  std::function<void(const Error&)> onFailure;  // set before the loop runs

  // Keeps the first failure and reports it once. Loop thread only.
  void fail(Error e) {
    bool first;
    {
      std::lock_guard lock(mu);
      first = !error;
      if (first) error = e;
    }
    changed.notify_all();
    if (first && onFailure) onFailure(e);
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* message) {
    auto* s = static_cast<Stream*>(data);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    s->owner->fail(errorf("PipeWire stream %v %v: %v", s->node,
                          state == PW_STREAM_STATE_ERROR ? "failed" : "ended",
                          message ? message : "no reason given"));
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* impl = static_cast<Impl*>(data);
    for (const auto& s : impl->streams)
      if (s->node == id) impl->fail(errorf("PipeWire stream %v ended: its source is gone", id));
  }

  static void onParam(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Stream*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) return;
    switch (raw.format) {
      case SPA_VIDEO_FORMAT_BGRx:
      case SPA_VIDEO_FORMAT_BGRA:
        s->layout = PixelLayout::kBGRx;
        break;
      case SPA_VIDEO_FORMAT_RGBx:
      case SPA_VIDEO_FORMAT_RGBA:
        s->layout = PixelLayout::kRGBx;
        break;
      default:
        logf("PipeWire stream %v offers an unknown pixel format %v", s->node,
             static_cast<int>(raw.format));
        return;
    }
    s->width = static_cast<int>(raw.size.width);
    s->height = static_cast<int>(raw.size.height);
    s->formatKnown = true;

    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 1, 32), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    pw().pw_stream_update_params(s->stream, params, 2);
  }

  static void onProcess(void* data) {
    auto* s = static_cast<Stream*>(data);
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw().pw_stream_dequeue_buffer(s->stream)) {
      if (newest) pw().pw_stream_queue_buffer(s->stream, newest);
      newest = b;
    }
    if (!newest) return;
    s->owner->take(*s, newest->buffer);
    pw().pw_stream_queue_buffer(s->stream, newest);
  }

  void take(Stream& s, spa_buffer* buffer) {
    if (!s.formatKnown || buffer->n_datas < 1) return;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
    const spa_data& d = buffer->datas[0];
    // Buffers without pixels carry only pointer updates.
    if (!d.data || !d.chunk || d.chunk->size == 0) return;
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return;
    std::size_t offset = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
    std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
    int stride = d.chunk->stride ? d.chunk->stride : s.width * 4;
    const auto* pixels = static_cast<const std::uint8_t*>(d.data) + offset;
    if (Error e = convertToFrame(s.layout, pixels, size, stride, s.width, s.height, s.scratch)) {
      logf("PipeWire stream %v: %v", s.node, e);
      return;
    }
    {
      std::lock_guard lock(mu);
      Picture& p = pictures[s.node];
      p.pixels.swap(s.scratch);
      p.width = s.width;
      p.height = s.height;
      p.sequence++;
      sum++;
    }
    changed.notify_all();
  }

  ~Impl() {
    if (loop) {
      pw().pw_thread_loop_lock(loop);
      // The registry goes with the core.
      if (registry) spa_hook_remove(&registryListener);
      for (auto& s : streams)
        if (s->stream) {
          spa_hook_remove(&s->listener);
          pw().pw_stream_destroy(s->stream);
        }
      if (core) pw().pw_core_disconnect(core);
      pw().pw_thread_loop_unlock(loop);
      pw().pw_thread_loop_stop(loop);
    }
    if (context) pw().pw_context_destroy(context);
    if (loop) pw().pw_thread_loop_destroy(loop);
  }
};

Result<std::unique_ptr<PipeWireCapture>> PipeWireCapture::open(
    int fd, const std::vector<std::uint32_t>& nodes, std::function<void(const Error&)> onFailure) {
  if (Error e = pw().error) {
    ::close(fd);
    return e;
  }
  auto impl = std::make_unique<Impl>();
  impl->onFailure = std::move(onFailure);
  impl->loop = pw().pw_thread_loop_new("ov-pipewire", nullptr);
  if (!impl->loop) {
    ::close(fd);
    return Error("PipeWire loop cannot be made");
  }
  impl->context = pw().pw_context_new(pw().pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) {
    ::close(fd);
    return Error("PipeWire context cannot be made");
  }
  if (pw().pw_thread_loop_start(impl->loop) < 0) {
    ::close(fd);
    return Error("PipeWire loop does not start");
  }
  pw().pw_thread_loop_lock(impl->loop);
  impl->core = pw().pw_context_connect_fd(impl->context, fd, nullptr, 0);
  if (!impl->core) {
    pw().pw_thread_loop_unlock(impl->loop);
    return Error("cannot connect to the PipeWire remote of the portal");
  }
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::onState;
    e.param_changed = &Impl::onParam;
    e.process = &Impl::onProcess;
    return e;
  }();
  for (std::uint32_t node : nodes) {
    auto s = std::make_unique<Impl::Stream>();
    s->owner = impl.get();
    s->node = node;
    s->stream =
        pw().pw_stream_new(impl->core, "ostrane-velloq",
                           pw().pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s->stream) {
      pw().pw_thread_loop_unlock(impl->loop);
      return errorf("PipeWire stream for node %v cannot be made", node);
    }
    pw().pw_stream_add_listener(s->stream, &s->listener, &events, s.get());

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle defaultSize{1280, 720}, minSize{1, 1}, maxSize{16384, 16384};
    // The screen service takes at most 30 pictures a second; more would only be copied away.
    spa_fraction defaultRate{30, 1}, minRate{0, 1}, maxRate{30, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    int rc = pw().pw_stream_connect(
        s->stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    impl->streams.push_back(std::move(s));
    if (rc < 0) {
      pw().pw_thread_loop_unlock(impl->loop);
      return errorf("PipeWire stream for node %v does not connect (%v)", node, rc);
    }
  }
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = &Impl::onGlobalRemove;
    return e;
  }();
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  if (impl->registry)
    pw_registry_add_listener(impl->registry, &impl->registryListener, &registryEvents, impl.get());
  pw().pw_thread_loop_unlock(impl->loop);
  return std::unique_ptr<PipeWireCapture>(new PipeWireCapture(std::move(impl)));
}

PipeWireCapture::PipeWireCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireCapture::~PipeWireCapture() = default;

PipeWireCapture::Info PipeWireCapture::info(std::uint32_t node) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) return {};
  return {it->second.width, it->second.height, it->second.sequence};
}

PipeWireCapture::Info PipeWireCapture::copyNewest(std::uint32_t node,
                                                  std::vector<std::uint8_t>& frame) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) return {};
  frame.assign(it->second.pixels.begin(), it->second.pixels.end());
  return {it->second.width, it->second.height, it->second.sequence};
}

void PipeWireCapture::waitForNewer(std::uint64_t after, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, limit, [&] { return impl_->sum > after || impl_->error; });
}

std::uint64_t PipeWireCapture::total() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sum;
}

Error PipeWireCapture::failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

}  // namespace ov
