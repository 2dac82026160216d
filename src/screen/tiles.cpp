#include "screen/tiles.h"

#include <pthread.h>
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/format.h"

namespace ov {
namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void putMagic(std::uint8_t* p, std::uint8_t kind) {
  p[0] = 0x52;  // 'R'
  p[1] = 0x43;  // 'C'
  p[2] = 2;     // version
  p[3] = kind;
}

constexpr std::uint8_t kKindFrameStart = 1;
constexpr std::uint8_t kKindImageRect = 4;
constexpr std::uint8_t kKindFrameEnd = 6;
constexpr std::uint8_t kEncodingJpeg = 1;
constexpr int kSmallestSplit = 16;

}  // namespace

void splitRows(ScreenRect area, std::vector<ScreenRect>& out) {
  for (int y = 0; y < area.h; y += kBlockSide)
    out.push_back(ScreenRect{area.x, area.y + y, area.w, std::min(kBlockSide, area.h - y)});
}

void diffBlocks(const std::uint8_t* previous, const std::uint8_t* current, int width, int height,
                std::vector<ScreenRect>& out) {
  out.clear();
  if (width <= 0 || height <= 0) return;
  const size_t stride = static_cast<size_t>(width) * 4;
  const int blocks = (width + kBlockSide - 1) / kBlockSide;
  // Marks of one band; displays up to 16384 wide need no allocation.
  std::array<char, 256> fixed;
  std::vector<char> wide;
  char* changed = fixed.data();
  if (static_cast<size_t>(blocks) > fixed.size()) {
    wide.resize(static_cast<size_t>(blocks));
    changed = wide.data();
  }
  for (int top = 0; top < height; top += kBlockSide) {
    const int bandRows = std::min(kBlockSide, height - top);
    std::fill(changed, changed + blocks, 0);
    int marked = 0;
    // A block is changed when one of its rows differs. A whole row that is equal settles every
    // block at once, so an unchanged band costs one comparison per row; a row that differs is
    // looked at block by block, skipping blocks already known to have changed.
    for (int row = 0; row < bandRows && marked < blocks; row++) {
      const size_t off = static_cast<size_t>(top + row) * stride;
      if (std::memcmp(previous + off, current + off, stride) == 0) continue;
      for (int b = 0; b < blocks; b++) {
        if (changed[b]) continue;
        const int left = b * kBlockSide;
        const size_t bytes = static_cast<size_t>(std::min(kBlockSide, width - left)) * 4;
        const size_t at = off + static_cast<size_t>(left) * 4;
        if (std::memcmp(previous + at, current + at, bytes) != 0) {
          changed[b] = 1;
          marked++;
        }
      }
    }
    if (marked == 0) continue;
    int runStart = -1;
    for (int b = 0; b < blocks; b++) {
      if (changed[b]) {
        if (runStart < 0) runStart = b * kBlockSide;
      } else if (runStart >= 0) {
        out.push_back(ScreenRect{runStart, top, b * kBlockSide - runStart, bandRows});
        runStart = -1;
      }
    }
    if (runStart >= 0) out.push_back(ScreenRect{runStart, top, width - runStart, bandRows});
  }
}

std::array<std::uint8_t, kFrameStartBytes> frameStartMessage(std::uint32_t sequence,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  std::array<std::uint8_t, kFrameStartBytes> m{};
  putMagic(m.data(), kKindFrameStart);
  putU32(m.data() + 4, sequence);
  putU32(m.data() + 8, width);
  putU32(m.data() + 12, height);
  return m;
}

std::array<std::uint8_t, kFrameEndBytes> frameEndMessage(std::uint32_t sequence) {
  std::array<std::uint8_t, kFrameEndBytes> m{};
  putMagic(m.data(), kKindFrameEnd);
  putU32(m.data() + 4, sequence);
  return m;
}

void imageRectHeader(std::uint8_t* out, std::uint32_t sequence, ScreenRect rect) {
  putMagic(out, kKindImageRect);
  putU32(out + 4, sequence);
  putU32(out + 8, static_cast<std::uint32_t>(rect.x));
  putU32(out + 12, static_cast<std::uint32_t>(rect.y));
  putU32(out + 16, static_cast<std::uint32_t>(rect.w));
  putU32(out + 20, static_cast<std::uint32_t>(rect.h));
  out[24] = kEncodingJpeg;
}

void MessageBatch::add(std::string_view message) {
  bytes_.append(message);
  ends_.push_back(bytes_.size());
}

void MessageBatch::clear() {
  bytes_.clear();
  ends_.clear();
  views_.clear();
}

std::span<const std::string_view> MessageBatch::messages() {
  views_.clear();
  size_t begin = 0;
  for (size_t end : ends_) {
    views_.push_back(std::string_view(bytes_).substr(begin, end - begin));
    begin = end;
  }
  return views_;
}

TileEncoder::TileEncoder(int quality) : handle_(tjInitCompress()), quality_(quality) {}

TileEncoder::~TileEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<std::string_view> TileEncoder::imageRect(std::uint32_t sequence, const std::uint8_t* frame,
                                                int stride, ScreenRect rect) {
  if (!handle_) return Error("jpeg encoder unavailable");
  if (rect.w <= 0 || rect.h <= 0) return errorf("empty tile %dx%d", rect.w, rect.h);
  // The worst case of the JPEG for this size, so the encoder writes straight behind the header
  // and never reallocates.
  const unsigned long worst = tjBufSize(rect.w, rect.h, TJSAMP_420);
  if (worst == static_cast<unsigned long>(-1))
    return errorf("tile too large %dx%d", rect.w, rect.h);
  const size_t need = kImageRectHeaderBytes + worst;
  if (need > capacity_) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    capacity_ = need;
  }
  unsigned char* jpeg = buf_.get() + kImageRectHeaderBytes;
  unsigned long size = capacity_ - kImageRectHeaderBytes;
  const std::uint8_t* src =
      frame + (static_cast<size_t>(rect.y) * stride + static_cast<size_t>(rect.x)) * 4;
  if (tjCompress2(static_cast<tjhandle>(handle_), src, rect.w, stride * 4, rect.h, TJPF_BGRX, &jpeg,
                  &size, TJSAMP_420, quality_, TJFLAG_NOREALLOC) != 0)
    return errorf("jpeg encode: %s", tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  imageRectHeader(buf_.get(), sequence, rect);
  noteEncoded(rect, size);
  encodedPixels_ += static_cast<std::uint64_t>(rect.w) * rect.h;
  return std::string_view(reinterpret_cast<const char*>(buf_.get()), kImageRectHeaderBytes + size);
}

namespace {

// The bytes of a baseline JPEG that do not grow with its pixels: markers, quantisation and
// Huffman tables.
constexpr size_t kJpegFixedBytes = 620;

}  // namespace

SizeHistory::Key SizeHistory::keyOf(ScreenRect r) {
  auto pack = [](int a, int b) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32 |
           static_cast<std::uint32_t>(b);
  };
  return Key{pack(r.x, r.y), pack(r.w, r.h)};
}

std::optional<size_t> SizeHistory::find(ScreenRect rect) const {
  std::lock_guard lock(mu_);
  auto it = sizes_.find(keyOf(rect));
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void SizeHistory::note(ScreenRect rect, size_t jpegBytes) {
  std::lock_guard lock(mu_);
  if (sizes_.size() >= kMostEntries) sizes_.clear();
  sizes_[keyOf(rect)] = jpegBytes;
}

void TileEncoder::noteEncoded(ScreenRect rect, size_t jpegBytes) {
  if (history_) history_->note(rect, jpegBytes);
  const double pixels = static_cast<double>(rect.w) * rect.h;
  bytesPerPixel_ =
      static_cast<double>(jpegBytes > kJpegFixedBytes ? jpegBytes - kJpegFixedBytes : 0) / pixels;
}

size_t TileEncoder::predictedJpegBytes(ScreenRect rect) const {
  if (history_)
    if (std::optional<size_t> last = history_->find(rect)) return *last;
  if (bytesPerPixel_ <= 0) return 0;
  return kJpegFixedBytes +
         static_cast<size_t>(bytesPerPixel_ * static_cast<double>(rect.w) * rect.h);
}

namespace {

bool splittable(ScreenRect rect) {
  return rect.w > kSmallestSplit || rect.h > kSmallestSplit;
}

// The two halves of a rectangle: across its longer side at the middle (rows when taller than
// wide), the upper or left half first.
std::pair<ScreenRect, ScreenRect> halves(ScreenRect rect) {
  ScreenRect first = rect, second = rect;
  if (rect.h > rect.w) {
    first.h = rect.h / 2;
    second.y = rect.y + first.h;
    second.h = rect.h - first.h;
  } else {
    first.w = rect.w / 2;
    second.x = rect.x + first.w;
    second.w = rect.w - first.w;
  }
  return {first, second};
}

// What a rectangle cut in two costs in JPEG bytes beyond the whole, at most: each half carries
// its own headers and tables (about 620 bytes), pads its own edge to whole 16-pixel blocks and
// starts its colour prediction afresh at the cut (measured: 400 to 1016 bytes).
constexpr size_t kCutOverhead = 1536;

// Messages kept until it is known whether they are sent.
struct KeptMessages {
  MessageBatch batch;
  Error operator()(std::string_view m) {
    batch.add(m);
    return {};
  }
  size_t jpegBytes() const { return batch.bytes() - batch.size() * kImageRectHeaderBytes; }
  template <typename Emit>
  Error emitAll(Emit& emit) {
    for (std::string_view m : batch.messages())
      if (Error e = emit(m)) return e;
    return {};
  }
};

template <typename Emit>
Error encodeRect(TileEncoder& encoder, size_t maxMessage, std::uint32_t sequence,
                 const std::uint8_t* frame, int stride, ScreenRect rect, Emit& emit);

// A rectangle predicted too large for one message: its halves are made first and kept. Unless
// together they come so close to the limit that the whole might have fitted after all, they are
// what the whole would have split into, and they go; otherwise the whole is tried, and goes
// when it fits. So the messages are those of encoding the whole first, unless the cut costs
// more than kCutOverhead.
template <typename Emit>
Error encodeHalvesFirst(TileEncoder& encoder, size_t maxMessage, std::uint32_t sequence,
                        const std::uint8_t* frame, int stride, ScreenRect rect, Emit& emit) {
  KeptMessages kept;
  const auto [first, second] = halves(rect);
  Error err = encodeRect(encoder, maxMessage, sequence, frame, stride, first, kept);
  if (!err) err = encodeRect(encoder, maxMessage, sequence, frame, stride, second, kept);
  if (kImageRectHeaderBytes + kept.jpegBytes() <= maxMessage + kCutOverhead) {
    Result<std::string_view> whole = encoder.imageRect(sequence, frame, stride, rect);
    if (!whole) return whole.error();
    if (whole->size() <= maxMessage) return emit(*whole);
  }
  if (Error e = kept.emitAll(emit)) return e;
  return err;
}

// The messages of one rectangle, each handed to `emit` as soon as it is made (see sendRect).
template <typename Emit>
Error encodeRect(TileEncoder& encoder, size_t maxMessage, std::uint32_t sequence,
                 const std::uint8_t* frame, int stride, ScreenRect rect, Emit& emit) {
  if (splittable(rect) && kImageRectHeaderBytes + encoder.predictedJpegBytes(rect) > maxMessage)
    return encodeHalvesFirst(encoder, maxMessage, sequence, frame, stride, rect, emit);
  Result<std::string_view> message = encoder.imageRect(sequence, frame, stride, rect);
  if (!message) return message.error();
  if (message->size() <= maxMessage) return emit(*message);
  if (!splittable(rect)) return Error("tile does not fit in a packet");
  const auto [first, second] = halves(rect);
  if (Error e = encodeRect(encoder, maxMessage, sequence, frame, stride, first, emit)) return e;
  return encodeRect(encoder, maxMessage, sequence, frame, stride, second, emit);
}

// The messages of one rectangle, made by a worker and waiting to be sent: `bytes` holds them
// back to back, `ends` where each ends, `err` what stopped the rectangle after them.
struct Encoded {
  std::string bytes;
  std::vector<size_t> ends;
  Error err;
  bool done = false;  // under Pool::mu_
};

}  // namespace

int defaultEncodeWorkers() {
  // More threads than this add little: the frame is sent in order, and the sending thread and
  // the engine's need cores too.
  constexpr unsigned kMostWorkers = 4;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers));
}

// Threads that encode the rectangles of the frame being sent, taking them in order. The writer
// hands out one frame at a time and does not return before every worker has let go of it.
class FrameWriter::Pool {
 public:
  Pool(int workers, int quality, size_t maxMessage, std::atomic<std::uint64_t>& encodedPixels,
       SizeHistory& history)
      : maxMessage_(maxMessage), encodedPixels_(encodedPixels), history_(history) {
    threads_.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; i++)
      threads_.emplace_back([this, quality](std::stop_token stop) { work(stop, quality); });
  }
  ~Pool() {
    for (auto& t : threads_)
      t.request_stop();
    threads_.clear();  // joins
  }

  Error sendFrame(std::uint32_t sequence, const std::uint8_t* frame, int stride,
                  const std::vector<ScreenRect>& rects, const SendMessage& send) {
    {
      std::lock_guard lock(mu_);
      if (slots_.size() < rects.size()) slots_.resize(rects.size());
      for (size_t i = 0; i < rects.size(); i++)
        slots_[i].done = false;
      sequence_ = sequence;
      frame_ = frame;
      stride_ = stride;
      rects_ = &rects;
      next_ = 0;
      count_ = rects.size();
    }
    more_.notify_all();
    Error result;
    for (size_t i = 0; i < rects.size() && !result; i++) {
      {
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return slots_[i].done; });
      }
      // A finished rectangle is no worker's any more: it is read without the lock.
      const Encoded& e = slots_[i];
      size_t begin = 0;
      for (size_t end : e.ends) {
        result = send(std::string_view(e.bytes).substr(begin, end - begin));
        if (result) break;
        begin = end;
      }
      if (!result && e.err) result = e.err;
    }
    // Rectangles not taken yet are dropped; the frame is not returned while one is encoded.
    std::unique_lock lock(mu_);
    count_ = next_;
    done_.wait(lock, [&] { return busy_ == 0; });
    frame_ = nullptr;
    rects_ = nullptr;
    return result;
  }

 private:
  void work(std::stop_token stop, int quality) {
    pthread_setname_np(pthread_self(), "ov-jpeg");
    TileEncoder encoder(quality);
    encoder.useHistory(&history_);
    std::unique_lock lock(mu_);
    for (;;) {
      if (!more_.wait(lock, stop, [&] { return next_ < count_; })) return;
      const size_t i = next_++;
      busy_++;
      Encoded& out = slots_[i];
      const ScreenRect rect = (*rects_)[i];
      const std::uint8_t* frame = frame_;
      const int stride = stride_;
      const std::uint32_t sequence = sequence_;
      lock.unlock();
      out.bytes.clear();
      out.ends.clear();
      auto keep = [&](std::string_view m) {
        out.bytes.append(m);
        out.ends.push_back(out.bytes.size());
        return Error();
      };
      out.err = encodeRect(encoder, maxMessage_, sequence, frame, stride, rect, keep);
      encodedPixels_.fetch_add(encoder.takeEncodedPixels());
      lock.lock();
      out.done = true;
      busy_--;
      done_.notify_all();
    }
  }

  const size_t maxMessage_;
  std::atomic<std::uint64_t>& encodedPixels_;  // the writer's
  SizeHistory& history_;                       // the writer's
  std::mutex mu_;                              // guards every field below but the threads
  std::condition_variable_any more_;
  std::condition_variable done_;
  std::vector<Encoded> slots_;  // resized only while no worker holds a rectangle
  const std::vector<ScreenRect>* rects_ = nullptr;
  const std::uint8_t* frame_ = nullptr;
  int stride_ = 0;
  std::uint32_t sequence_ = 0;
  size_t next_ = 0, count_ = 0;  // the next rectangle to take; how many may be taken
  int busy_ = 0;                 // workers encoding a rectangle now
  std::vector<std::jthread> threads_;
};

FrameWriter::FrameWriter(size_t maxMessage, int quality, int workers)
    : encoder_(quality),
      maxMessage_(maxMessage),
      quality_(quality),
      workers_(std::max(1, workers)) {
  encoder_.useHistory(&history_);
}

FrameWriter::~FrameWriter() = default;

Error FrameWriter::sendFrame(std::uint32_t sequence, const std::uint8_t* frame, int width,
                             int height, const std::vector<ScreenRect>& rects,
                             const SendMessage& send) {
  auto start = frameStartMessage(sequence, static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height));
  if (Error e = send(std::string_view(reinterpret_cast<const char*>(start.data()), start.size())))
    return e;
  if (workers_ > 1 && rects.size() > 1) {
    if (!pool_)
      pool_ = std::make_unique<Pool>(workers_, quality_, maxMessage_, encodedPixels_, history_);
    if (Error e = pool_->sendFrame(sequence, frame, width, rects, send)) return e;
  } else {
    for (const ScreenRect& rect : rects)
      if (Error e = sendRect(sequence, frame, width, rect, send)) return e;
  }
  auto end = frameEndMessage(sequence);
  return send(std::string_view(reinterpret_cast<const char*>(end.data()), end.size()));
}

Error FrameWriter::sendRect(std::uint32_t sequence, const std::uint8_t* frame, int stride,
                            ScreenRect rect, const SendMessage& send) {
  Error e = encodeRect(encoder_, maxMessage_, sequence, frame, stride, rect, send);
  encodedPixels_.fetch_add(encoder_.takeEncodedPixels());
  return e;
}

std::uint64_t FrameWriter::encodedPixels() const {
  return encodedPixels_.load();
}

}  // namespace ov
