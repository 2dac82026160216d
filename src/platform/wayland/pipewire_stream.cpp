#include "platform/wayland/pipewire_stream.h"

#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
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
  X(pw_context_connect) \
  X(pw_context_connect_fd) \
  X(pw_stream_new) \
  X(pw_properties_new) \
  X(pw_stream_add_listener) \
  X(pw_stream_connect) \
  X(pw_stream_update_params) \
  X(pw_stream_dequeue_buffer) \
  X(pw_stream_queue_buffer) \
  X(pw_stream_destroy) \
  X(pw_proxy_destroy) \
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
// Takes each pointer's type from the PipeWire header, so a call through the table is checked like
// a direct one.
#define OV_PW_FUNCTION(name) decltype(&::name) name = nullptr;
  OV_PW_FUNCTIONS(OV_PW_FUNCTION)
#undef OV_PW_FUNCTION
  Error error;
};

// The lookup runs once, on first use, even when several threads arrive together. The library is
// not unloaded, so the pointers stay valid. When `error` is set, pointers may be null; open()
// checks it before calling through them.
const PipeWireApi& pw() {
  static const PipeWireApi api = [] {
    PipeWireApi a;
    void* lib = ::dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      a.error = errorf("libpipewire-0.3 cannot be loaded: %v", ::dlerror());
      return a;
    }
// Lookup goes on after a missing function, but the first missing name is the one reported.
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

namespace {

// The size checks every copy of a raw picture shares.
Error checkPicture(const std::uint8_t* pixels, std::size_t size, int stride, int width,
                   int height) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (!pixels || width < 1 || height < 1 || stride < 0 || static_cast<std::size_t>(stride) < row ||
      size < static_cast<std::size_t>(stride) * (height - 1) + row)
    return errorf("invalid picture %vx%v stride %v", width, height, stride);
  return {};
}

// One row of `width` pixels from the raw layout into the frame layout.
void convertRow(PixelLayout layout, const std::uint8_t* in, int width, std::uint8_t* out) {
  if (layout == PixelLayout::kBGRx) {
    std::memcpy(out, in, static_cast<std::size_t>(width) * 4);
    return;
  }
  for (int x = 0; x < width; x++) {
    out[x * 4 + 0] = in[x * 4 + 2];
    out[x * 4 + 1] = in[x * 4 + 1];
    out[x * 4 + 2] = in[x * 4 + 0];
    out[x * 4 + 3] = in[x * 4 + 3];
  }
}

}  // namespace

Error convertToFrame(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                     int width, int height, std::vector<std::uint8_t>& frame) {
  if (Error e = checkPicture(pixels, size, stride, width, height)) return e;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  frame.resize(row * height);
  for (int y = 0; y < height; y++)
    convertRow(layout, pixels + static_cast<std::size_t>(stride) * y, width,
               frame.data() + row * y);
  return {};
}

Error updateFrame(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                  int width, int height, std::vector<std::uint8_t>& frame,
                  std::vector<RowSpan>& changed) {
  changed.clear();
  if (Error e = checkPicture(pixels, size, stride, width, height)) return e;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (frame.size() != row * height)
    return errorf("a frame of %v bytes is not a %vx%v picture", frame.size(), width, height);
  // The red-blue swap needs the converted row before it can be compared.
  std::vector<std::uint8_t> converted(layout == PixelLayout::kBGRx ? 0 : row);
  int start = -1;
  for (int y = 0; y < height; y++) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(stride) * y;
    std::uint8_t* out = frame.data() + row * y;
    if (!converted.empty()) {
      convertRow(layout, in, width, converted.data());
      in = converted.data();
    }
    const bool differs = std::memcmp(out, in, row) != 0;
    if (differs) std::memcpy(out, in, row);
    if (differs && start < 0) start = y;
    if (!differs && start >= 0) {
      changed.push_back(RowSpan{start, y});
      start = -1;
    }
  }
  if (start >= 0) changed.push_back(RowSpan{start, height});
  return {};
}

Error copyFrameRows(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                    int width, int height, const std::vector<RowSpan>& rows,
                    std::vector<std::uint8_t>& frame) {
  if (Error e = checkPicture(pixels, size, stride, width, height)) return e;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (frame.size() != row * height)
    return errorf("a frame of %v bytes is not a %vx%v picture", frame.size(), width, height);
  for (const RowSpan& r : rows)
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, height); y++)
      convertRow(layout, pixels + static_cast<std::size_t>(stride) * y, width,
                 frame.data() + row * y);
  return {};
}

// Clips the rectangles to the picture and keeps just their vertical extent. In a picture of 100
// rows, y = -10 with height 30 gives rows 0 to 20, and y = 90 with height 30 gives 90 to 100, the
// bottom not included.
std::vector<RowSpan> rowsOfDamage(const std::vector<DamageRect>& rects, int height) {
  std::vector<RowSpan> spans;
  for (const DamageRect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    long top = std::max<long>(r.y, 0);
    long bottom = std::min<long>(static_cast<long>(r.y) + r.height, height);
    if (top < bottom) addRowSpan(spans, static_cast<int>(top), static_cast<int>(bottom));
  }
  return spans;
}

// Both pictures must hold rowBytes × height bytes. Neighbouring changed rows form one span whose
// bottom is excluded: if rows 2, 3 and 5 of 6 differ, the result is 2–4 and 5–6.
std::vector<RowSpan> differingRows(const std::uint8_t* before, const std::uint8_t* after,
                                   std::size_t rowBytes, int height) {
  std::vector<RowSpan> spans;
  int start = -1;
  for (int y = 0; y < height; y++) {
    const std::size_t at = rowBytes * static_cast<std::size_t>(y);
    const bool differs = std::memcmp(before + at, after + at, rowBytes) != 0;
    if (differs && start < 0) start = y;
    if (!differs && start >= 0) {
      spans.push_back(RowSpan{start, y});
      start = -1;
    }
  }
  // A run that reaches the last row has no equal row after it to close it.
  if (start >= 0) spans.push_back(RowSpan{start, height});
  return spans;
}

// Reorders the bytes to red, green, blue, alpha without changing their values. An unknown format
// leaves `bitmap` untouched; an invalid size or stride leaves it empty.
Error convertCursorBitmap(std::uint32_t format, const std::uint8_t* pixels, std::size_t size,
                          int stride, int width, int height, CursorBitmap& bitmap) {
  // Where red, green, blue and alpha sit in a pixel of each format.
  int r, g, b, a;
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      r = 0, g = 1, b = 2, a = 3;
      break;
    case SPA_VIDEO_FORMAT_BGRA:
      b = 0, g = 1, r = 2, a = 3;
      break;
    case SPA_VIDEO_FORMAT_ARGB:
      a = 0, r = 1, g = 2, b = 3;
      break;
    case SPA_VIDEO_FORMAT_ABGR:
      a = 0, b = 1, g = 2, r = 3;
      break;
    default:
      return errorf("unknown pointer picture format %v", format);
  }
  bitmap.width = 0;
  bitmap.height = 0;
  bitmap.rgba.clear();
  if (width == 0 || height == 0) return {};  // nothing to show: the pointer is hidden
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // A side of at most 1024 keeps the copy within 4 MiB. As with frames, the last row may lack its
  // padding.
  if (width < 0 || height < 0 || width > 1024 || height > 1024 || stride < 0 ||
      static_cast<std::size_t>(stride) < row ||
      size < static_cast<std::size_t>(stride) * (height - 1) + row)
    return errorf("invalid pointer picture %vx%v stride %v", width, height, stride);
  bitmap.width = width;
  bitmap.height = height;
  bitmap.rgba.resize(row * height);
  std::uint8_t* out = bitmap.rgba.data();
  for (int y = 0; y < height; y++) {
    const std::uint8_t* in = pixels + static_cast<std::size_t>(stride) * y;
    for (int x = 0; x < width; x++, in += 4, out += 4) {
      out[0] = in[r];
      out[1] = in[g];
      out[2] = in[b];
      out[3] = in[a];
    }
  }
  return {};
}

// Sequences must come in rising order without gaps, since since() judges by the first and last
// entry whether the history is complete. Missing `rows` mean that it is unknown what changed.
void ChangedRowsHistory::add(std::uint64_t sequence, std::optional<std::vector<RowSpan>> rows) {
  // Too many spans become one that covers them: spans from 10–12 up to 90–95 turn into 10–95.
  // Unchanged rows get copied too, but no changed one is lost. This relies on the spans being
  // sorted from top to bottom.
  if (rows && rows->size() > kMaxSpans)
    rows = std::vector<RowSpan>{RowSpan{rows->front().top, rows->back().bottom}};
  entries_.emplace_back(sequence, std::move(rows));
  while (entries_.size() > depth_)
    entries_.pop_front();
}

// The rows to copy for a reader that holds picture `since`. An empty list means it is up to date;
// nullopt means it must take the whole picture. With entries 5 to 20 kept, a reader at 4 still
// gets rows, as it lacks 5 onwards, while a reader at 3 also lacks the dropped 4 and gets nullopt.
std::optional<std::vector<RowSpan>> ChangedRowsHistory::since(std::uint64_t since,
                                                              std::uint64_t newest) const {
  // 0 stands for a reader without a picture, because the first one stored gets sequence 1.
  if (since == 0 || since > newest) return std::nullopt;
  std::vector<RowSpan> spans;
  if (since == newest) return spans;
  // Every picture after `since` must still be here.
  if (entries_.empty() || entries_.front().first > since + 1 || entries_.back().first < newest)
    return std::nullopt;
  for (const auto& [sequence, rows] : entries_) {
    if (sequence <= since || sequence > newest) continue;
    // One picture with unknown changes makes the whole sum unknown.
    if (!rows) return std::nullopt;
    for (const RowSpan& r : *rows)
      addRowSpan(spans, r.top, r.bottom);
  }
  return spans;
}

namespace {

// How many pictures back the changed rows are kept.
constexpr std::size_t kRowHistory = 16;
// The largest pointer picture asked for, a side in pixels: smaller offers got no pointer
// metadata at all from mutter.
constexpr int kMaxPointerSide = 384;
// The pixels take 384 × 384 × 4 = 589,824 bytes, and the two headers in front of them are added.
constexpr int kPointerMetaSize = static_cast<int>(
    sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kMaxPointerSide * kMaxPointerSide * 4);
constexpr int kMaxDamageRects = 16;

// How a stream's changed rows are found.
enum class RowsSource : unsigned { damage, compared, comparedOverWholeDamage };

// What the other threads see of a stream, under Impl::mu.
struct Picture {
  // The newest picture that arrived: its size and number (1, 2, … in order; 0: none yet).
  int arrivedWidth = 0;
  int arrivedHeight = 0;
  std::uint64_t arrived = 0;
  // The picture in the frame layout as the last refresh left it, and its number.
  int width = 0;
  int height = 0;
  std::uint64_t sequence = 0;
  std::vector<std::uint8_t> pixels;
  ChangedRowsHistory rows{kRowHistory};
  PipeWireCapture::Pointer pointer;
  CursorBitmap pointerBitmap;
};

// The newest buffer with pixels of a stream, kept from PipeWire until a newer one arrives or the
// stream takes its buffers back, so that it is converted only when someone asks for it.
struct HeldPicture {
  pw_buffer* buffer = nullptr;
  const std::uint8_t* pixels = nullptr;
  std::size_t size = 0;
  int stride = 0;
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::kBGRx;
  std::uint64_t number = 0;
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
    std::vector<DamageRect> damage;
    bool pointerLogged = false;
    bool pointerSeen = false;
    unsigned rowsSourcesLogged = 0;  // a bit per RowsSource already logged
    // Under the loop's lock (the loop thread holds it while it runs callbacks).
    HeldPicture held;
    // The rows the compositor's damage marked since the last refresh; nothing when a picture
    // came without damage, and the held picture must be compared.
    std::optional<std::vector<RowSpan>> damagedSinceRefresh = std::vector<RowSpan>{};
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  // Tells when a stream's node goes away: a stream whose source is gone only pauses.
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::vector<std::unique_ptr<Stream>> streams;

  // Taken inside the loop's lock where both are held. Guards pictures, sum, interruptions,
  // pointerNode and error.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::uint32_t, Picture> pictures;
  std::uint64_t sum = 0;
  std::uint64_t interruptions = 0;
  std::atomic<std::uint32_t> shown{0};  // the stream whose pictures wake waiters; 0: all
  std::optional<std::uint32_t> pointerNode;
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
    // Called without the mutex, so the callback may ask failure() or copy a picture without a
    // deadlock. It must not destroy the capture from the loop thread, which the destructor stops
    // and waits for.
    if (first && onFailure) onFailure(e);
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* message) {
    auto* s = static_cast<Stream*>(data);
    // Pausing, connecting and streaming are normal; just these two states mean that no more
    // pictures will come.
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
    // A null format means the old one was cleared; the last known one is kept until another
    // arrives.
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) return;
    // Alpha variants are handled like those with a filler byte, which is copied along unchanged.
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

    // The pods are built inside this stack buffer and `params` points into it, so they must be
    // handed over before the function returns.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[4];
    // Asks for 8 buffers but accepts 1 to 32. One block puts the whole picture into datas[0], the
    // one take() reads. Shared or plain memory is requested because the processor reads the
    // pixels.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 1, 32), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    // Damage and the pointer beside the picture, where the compositor gives them.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region)) * kMaxDamageRects,
                                 static_cast<int>(sizeof(spa_meta_region)),
                                 static_cast<int>(sizeof(spa_meta_region)) * kMaxDamageRects)));
    // The lower bound is the bare cursor header, so a producer that gives positions without
    // pictures can still agree.
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(kPointerMetaSize, static_cast<int>(sizeof(spa_meta_cursor)),
                                 kPointerMetaSize)));
    pw().pw_stream_update_params(s->stream, params, 4);
  }

  static void onProcess(void* data) {
    auto* s = static_cast<Stream*>(data);
    // Every buffer may carry a pointer update; the newest with pixels is kept, the others go
    // straight back.
    while (pw_buffer* b = pw().pw_stream_dequeue_buffer(s->stream))
      if (!s->owner->take(*s, b)) pw().pw_stream_queue_buffer(s->stream, b);
  }

  // A buffer the stream takes back (new buffers after a change of format, or the end): a held
  // picture no one has seen yet is converted first, so that a display chosen later still shows
  // its screen at once.
  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* s = static_cast<Stream*>(data);
    if (s->held.buffer != buffer) return;
    s->owner->refreshLocked(*s);
    s->held = {};
  }

  // The pointer metadata of a buffer, if any: under the lock into the stream's picture.
  void takePointer(Stream& s, spa_buffer* buffer) {
    spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor)) return;
    const auto* c = static_cast<const spa_meta_cursor*>(meta->data);
    if (!spa_meta_cursor_is_valid(c)) return;  // nothing new
    if (!s.pointerSeen) {
      s.pointerSeen = true;
      logf("PipeWire stream %v carries the pointer beside the pictures", s.node);
    }
    bool newBitmap = false;
    CursorBitmap bitmap;
    // The offset is compared with the size minus the header, not added to it, so a huge offset
    // cannot wrap around; the size test before it keeps that subtraction from wrapping too. An
    // offset of 0 means that just the position was sent.
    if (c->bitmap_offset >= sizeof(spa_meta_cursor) && meta->size >= sizeof(spa_meta_bitmap) &&
        c->bitmap_offset <= meta->size - sizeof(spa_meta_bitmap)) {
      const auto* bm = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
      if (spa_meta_bitmap_is_valid(bm)) {
        newBitmap = true;
        // Bytes from the bitmap header to the end of the metadata. With 1000 bytes, the header at
        // 28 and the pixels 20 behind it, room is 972 and the pixels may use 952.
        const std::size_t room = meta->size - c->bitmap_offset;
        if (bm->offset >= sizeof(spa_meta_bitmap) && bm->offset < room) {
          const auto* pixels = SPA_PTROFF(bm, bm->offset, const std::uint8_t);
          if (Error e = convertCursorBitmap(bm->format, pixels, room - bm->offset, bm->stride,
                                            static_cast<int>(bm->size.width),
                                            static_cast<int>(bm->size.height), bitmap)) {
            if (!s.pointerLogged) logf("PipeWire stream %v: %v", s.node, e);
            s.pointerLogged = true;
            // A picture that cannot be read is stored as an empty one and still counts as new, so
            // the old shape does not linger. The log line appears once per stream.
            bitmap = {};
          }
        }
        // No pixels: the pointer is hidden.
      }
    }
    // The right and bottom edges lie outside: at width 1920, x = 1919 is on the stream and 1920 is
    // not. Before the size is known, just the lower bounds count.
    const bool onStream = c->position.x >= 0 && c->position.y >= 0 &&
                          (s.width <= 0 || c->position.x < s.width) &&
                          (s.height <= 0 || c->position.y < s.height);
    {
      std::lock_guard lock(mu);
      Picture& p = pictures[s.node];
      p.pointer.known = true;
      p.pointer.onStream = onStream;
      p.pointer.x = c->position.x;
      p.pointer.y = c->position.y;
      p.pointer.seen = std::chrono::steady_clock::now();
      // Leaving a stream does not clear this, so the last node that held the pointer stays named
      // until another one reports it.
      if (onStream) pointerNode = s.node;
      // A mere move wakes nobody and leaves the counter alone; readers see it when they next call
      // pointer(). A new picture raises both `shape` and the shared counter.
      if (newBitmap) {
        p.pointerBitmap = std::move(bitmap);
        p.pointer.shape++;
        sum++;
      }
    }
    if (newBitmap) changed.notify_all();
  }

  // Says once per stream for each way how its changed rows are found.
  void logRowsSource(Stream& s, RowsSource source) {
    const unsigned bit = 1u << static_cast<unsigned>(source);
    if (s.rowsSourcesLogged & bit) return;
    s.rowsSourcesLogged |= bit;
    static constexpr const char* kWays[] = {
        "from the compositor's damage", "by comparing the pictures",
        "by comparing the pictures (the compositor's damage covers every row)"};
    logf("PipeWire stream %v: changed rows %v", s.node, kWays[static_cast<unsigned>(source)]);
  }

  // The compositor's damage rectangles of a buffer; false when it sent none.
  bool takeDamage(Stream& s, spa_buffer* buffer) {
    s.damage.clear();
    spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta || !meta->data) return false;
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
      // The first invalid region ends the list; the space behind it is unused.
      if (!spa_meta_region_is_valid(region)) break;
      s.damage.push_back(DamageRect{region->region.position.x, region->region.position.y,
                                    static_cast<int>(region->region.size.width),
                                    static_cast<int>(region->region.size.height)});
    }
    return !s.damage.empty();
  }

  // Looks at a buffer the stream handed over; true when it is kept as the newest picture (the
  // one held before goes back).
  bool take(Stream& s, pw_buffer* pwBuffer) {
    spa_buffer* buffer = pwBuffer->buffer;
    if (!s.formatKnown || buffer->n_datas < 1) return false;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    const spa_data& d = buffer->datas[0];
    // Buffers without pixels carry only pointer updates.
    const bool picture = d.data && d.chunk && d.chunk->size != 0 && d.maxsize != 0;
    // A picture left out took its damage with it: the next refresh compares every row.
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      if (picture) s.damagedSinceRefresh.reset();
      return false;
    }
    takePointer(s, buffer);
    if (!picture) return false;
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) {
      s.damagedSinceRefresh.reset();
      return false;
    }
    HeldPicture held;
    held.buffer = pwBuffer;
    const std::size_t offset = d.chunk->offset % d.maxsize;
    held.pixels = static_cast<const std::uint8_t*>(d.data) + offset;
    held.size = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
    held.stride = d.chunk->stride ? d.chunk->stride : s.width * 4;
    held.width = s.width;
    held.height = s.height;
    held.layout = s.layout;
    if (Error e = checkPicture(held.pixels, held.size, held.stride, held.width, held.height)) {
      logf("PipeWire stream %v: %v", s.node, e);
      s.damagedSinceRefresh.reset();
      return false;
    }
    // The rows that changed: the compositor's damage where it sends it, else the rows that
    // differ from the previous picture, found by the refresh that asks for it.
    // Damage over every row tells nothing (some compositors mark the whole picture for each
    // one): the pictures are compared instead.
    std::vector<RowSpan> damaged;
    if (takeDamage(s, buffer)) damaged = rowsOfDamage(s.damage, s.height);
    const bool everyRow =
        damaged.size() == 1 && damaged[0].top == 0 && damaged[0].bottom == s.height;
    const bool damage = !damaged.empty() && !everyRow;
    logRowsSource(s, damage     ? RowsSource::damage
                     : everyRow ? RowsSource::comparedOverWholeDamage
                                : RowsSource::compared);
    if (!damage) {
      s.damagedSinceRefresh.reset();
    } else if (s.damagedSinceRefresh) {
      for (const RowSpan& r : damaged)
        addRowSpan(*s.damagedSinceRefresh, r.top, r.bottom);
    }
    if (s.held.buffer) pw().pw_stream_queue_buffer(s.stream, s.held.buffer);
    bool wake;
    {
      std::lock_guard lock(mu);
      Picture& p = pictures[s.node];
      const std::uint32_t waker = shown.load(std::memory_order_relaxed);
      // A display not shown wakes no one, unless its size changed: the list of displays follows.
      wake =
          waker == 0 || waker == s.node || p.arrivedWidth != s.width || p.arrivedHeight != s.height;
      p.arrivedWidth = s.width;
      p.arrivedHeight = s.height;
      held.number = ++p.arrived;
      if (wake) sum++;
    }
    s.held = held;
    if (wake) changed.notify_all();
    return true;
  }

  Stream* streamOf(std::uint32_t node) const {
    for (const auto& s : streams)
      if (s->node == node) return s.get();
    return nullptr;
  }

  // Brings the stream's picture in the frame layout up to the held one: only the damaged rows
  // are copied, or every row is compared and the ones that differ copied. Under the loop's lock.
  void refreshLocked(Stream& s) {
    const HeldPicture& h = s.held;
    if (!h.buffer) return;
    std::lock_guard lock(mu);
    Picture& p = pictures[s.node];
    if (h.number <= p.sequence) return;
    std::optional<std::vector<RowSpan>> rows;
    Error e;
    if (p.sequence == 0 || p.width != h.width || p.height != h.height) {
      e = convertToFrame(h.layout, h.pixels, h.size, h.stride, h.width, h.height, p.pixels);
    } else if (s.damagedSinceRefresh) {
      rows = *s.damagedSinceRefresh;
      e = copyFrameRows(h.layout, h.pixels, h.size, h.stride, h.width, h.height, *rows, p.pixels);
    } else {
      rows.emplace();
      e = updateFrame(h.layout, h.pixels, h.size, h.stride, h.width, h.height, p.pixels, *rows);
    }
    s.damagedSinceRefresh.emplace();
    if (e) {
      // Checked when it arrived: not expected. The picture counts as changed everywhere.
      logf("PipeWire stream %v: %v", s.node, e);
      p.pixels.assign(static_cast<std::size_t>(h.width) * h.height * 4, 0);
      rows.reset();
    }
    p.width = h.width;
    p.height = h.height;
    p.sequence = h.number;
    p.rows.add(p.sequence, std::move(rows));
  }

  // The refresh from another thread.
  void refresh(std::uint32_t node) {
    Stream* s = streamOf(node);
    if (!s) return;
    pw().pw_thread_loop_lock(loop);
    refreshLocked(*s);
    pw().pw_thread_loop_unlock(loop);
  }

  ~Impl() {
    if (loop) {
      pw().pw_thread_loop_lock(loop);
      if (registry) {
        spa_hook_remove(&registryListener);
        pw().pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      }
      for (auto& s : streams)
        if (s->stream) {
          if (s->held.buffer) pw().pw_stream_queue_buffer(s->stream, s->held.buffer);
          s->held = {};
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
    if (fd >= 0) ::close(fd);
    return e;
  }
  auto impl = std::make_unique<Impl>();
  impl->onFailure = std::move(onFailure);
  impl->loop = pw().pw_thread_loop_new("ov-pipewire", nullptr);
  if (!impl->loop) {
    if (fd >= 0) ::close(fd);
    return Error("PipeWire loop cannot be made");
  }
  impl->context = pw().pw_context_new(pw().pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) {
    if (fd >= 0) ::close(fd);
    return Error("PipeWire context cannot be made");
  }
  if (pw().pw_thread_loop_start(impl->loop) < 0) {
    if (fd >= 0) ::close(fd);
    return Error("PipeWire loop does not start");
  }
  pw().pw_thread_loop_lock(impl->loop);
  impl->core = fd >= 0 ? pw().pw_context_connect_fd(impl->context, fd, nullptr, 0)
                       : pw().pw_context_connect(impl->context, nullptr, 0);
  if (!impl->core) {
    pw().pw_thread_loop_unlock(impl->loop);
    return Error(fd >= 0 ? "cannot connect to the PipeWire remote of the portal"
                         : "cannot connect to the PipeWire daemon");
  }
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::onState;
    e.param_changed = &Impl::onParam;
    e.process = &Impl::onProcess;
    e.remove_buffer = &Impl::onRemoveBuffer;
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

// Defined here because destroying the unique_ptr needs the complete Impl.
PipeWireCapture::~PipeWireCapture() = default;

PipeWireCapture::Info PipeWireCapture::info(std::uint32_t node) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) return {};
  return {it->second.arrivedWidth, it->second.arrivedHeight, it->second.arrived};
}

PipeWireCapture::Info PipeWireCapture::refresh(std::uint32_t node) {
  impl_->refresh(node);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) return {};
  return {it->second.width, it->second.height, it->second.sequence};
}

PipeWireCapture::Info PipeWireCapture::copyNewest(std::uint32_t node,
                                                  std::vector<std::uint8_t>& frame) {
  impl_->refresh(node);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end() || it->second.sequence == 0) return {};
  frame.assign(it->second.pixels.begin(), it->second.pixels.end());
  return {it->second.width, it->second.height, it->second.sequence};
}

PipeWireCapture::Info PipeWireCapture::copyRows(std::uint32_t node, int top, int bottom,
                                                std::vector<std::uint8_t>& frame) {
  bool refreshed;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->pictures.find(node);
    if (it == impl_->pictures.end() || it->second.arrived == 0) return {};
    refreshed = it->second.sequence != 0;
  }
  if (!refreshed) impl_->refresh(node);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end() || it->second.sequence == 0) return {};
  const Picture& p = it->second;
  if (frame.size() != p.pixels.size()) {
    frame.assign(p.pixels.begin(), p.pixels.end());
  } else {
    top = std::clamp(top, 0, p.height);
    bottom = std::clamp(bottom, top, p.height);
    const std::size_t row = static_cast<std::size_t>(p.width) * 4;
    std::memcpy(frame.data() + row * top, p.pixels.data() + row * top, row * (bottom - top));
  }
  return {p.width, p.height, p.sequence};
}

// Pass the sequence of the copy held. nullopt, also given for an unknown node, means the whole
// picture is needed.
std::optional<std::vector<RowSpan>> PipeWireCapture::changedRows(std::uint32_t node,
                                                                 std::uint64_t since) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) return std::nullopt;
  return it->second.rows.since(since, it->second.sequence);
}

PipeWireCapture::Pointer PipeWireCapture::pointer(std::uint32_t node) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) return {};
  return it->second.pointer;
}

std::optional<std::uint32_t> PipeWireCapture::pointerNode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pointerNode;
}

// Returns the shape counter, so a reader can compare it with pointer().shape and copy the picture
// just when it changed. 0 means that none has come yet.
std::uint64_t PipeWireCapture::pointerBitmap(std::uint32_t node, CursorBitmap& bitmap) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pictures.find(node);
  if (it == impl_->pictures.end()) {
    bitmap = {};
    return 0;
  }
  bitmap = it->second.pointerBitmap;
  return it->second.pointer.shape;
}

void PipeWireCapture::waitForNewer(std::uint64_t after, std::chrono::milliseconds limit) const {
  waitForNewer(after, limit, interruptions());
}

void PipeWireCapture::waitForNewer(std::uint64_t after, std::chrono::milliseconds limit,
                                   std::uint64_t interruptionsSeen) const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, limit, [&] {
    return impl_->sum > after || impl_->error || impl_->interruptions != interruptionsSeen;
  });
}

void PipeWireCapture::interrupt() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->interruptions++;
  }
  impl_->changed.notify_all();
}

std::uint64_t PipeWireCapture::interruptions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->interruptions;
}

std::uint64_t PipeWireCapture::total() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sum;
}

void PipeWireCapture::show(std::uint32_t node) {
  impl_->shown.store(node, std::memory_order_relaxed);
}

Error PipeWireCapture::failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

}  // namespace ov
