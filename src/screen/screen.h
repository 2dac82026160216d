#pragma once
// The screen streaming service of one session: one loop captures the shown display at most every
// 50 ms (as soon as the desktop reports a change, where it can), finds the 64 × 64 blocks that
// changed since the last frame sent and sends them as JPEG tiles on "input". At most two frames are
// unacknowledged at a time (two credits); the viewer returns a credit with each acknowledgement.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "platform/desktop.h"
#include "screen/tiles.h"
#include "session/services.h"

namespace ov {

// Timings and limits; tests shorten the durations.
struct ScreenOptions {
  Duration frameInterval = 50ms;  // shortest time from one round's start to the next
  // Where the grabber cannot tell what changed: the same once more than `busyRounds` rounds
  // were idle.
  Duration idleInterval = 120ms;
  int busyRounds = 5;  // unchanged rounds polled at `frameInterval`
  // Where it can: the longest wait for a change (a repair, another display or Stop end it).
  Duration quietWait = 5s;
  Duration notAdmittedPause = 200ms;  // while the session is not admitted
  Duration failedFramePause = 200ms;  // after a frame failed to send
  Duration grabRetryPause = 250ms;    // after a failed grab
  Duration ackTimeout = 15s;          // without any credit coming back
  Duration drainTimeout = 15s;        // for the channel's buffer to make room
  Duration drainPoll = 4ms;
  size_t maxMessage = kMaxMessageBytes;
  int jpegQuality = kJpegQuality;
  // Sends the changed blocks shrunk to the pixels that differ, neighbouring pieces joined
  // (screen/regions.h), instead of whole 64 × 64 blocks.
  bool refineChanges = false;
  // Logs when each frame's round woke, started, had grabbed and compared, and had sent everything
  // (wall clock, microseconds), for finding where a change's time to the viewer goes.
  bool trace = false;
};

class Screen final : public ScreenService {
 public:
  // Lists the displays and shows the primary one (the last so flagged), else the first. When the
  // desktop's displays change the loop lists them again, keeps showing the same display when it
  // is still there (by the backend's key, else its name), else the primary one, and sends the
  // viewer the new list and a whole picture. Both `desktop` and the session's channels must
  // outlive the service.
  Screen(SessionLink link, Desktop& desktop, ScreenOptions options = {});
  ~Screen() override;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Starts the loop once; nothing after Stop.
  void Start() override;
  void Stop() override;
  void SendMonitorList() override;
  void Select(int index) override;
  void Repair() override;
  void Ack(std::int32_t sequence) override;
  Monitor ActiveBounds() const override;

  // Gives up every unacknowledged frame and restores both credits.
  void resetCredits();
  // Credits that are free now (for tests).
  size_t freeCredits() const { return credits_.size(); }

 private:
  struct LoopState;
  static constexpr size_t kCredits = 2;

  void loop(std::stop_token stop);
  void runLoop(std::stop_token stop, LoopState& st);
  bool admitted() const;
  // True (and logged) when the frames' channel has closed: the loop then ends.
  bool channelClosed() const;
  void giveBack();
  // The display a round shows and whether it repaints it whole (a request taken here).
  Monitor boundsForRound(bool& repaint);
  // Waits at most the acknowledgement timeout for a credit; false without one.
  bool takeCredit(std::stop_token stop);
  // Ends the loop's wait for a change, so that it sees a request or a stop at once.
  void wakeLoop();
  // Lists the displays again when the desktop counted a change since the last listing, or
  // `told` so; sends the new list and repaints when it differs. True when it did.
  bool followDisplays(bool told);
  bool sleep(std::stop_token stop, Duration d) const;
  // Adds `message` to the batch once the channel has room for it (the batch counted as
  // buffered), handing the batch over first where that makes room.
  Error send(std::stop_token stop, MessageBatch& batch, std::string_view message);
  // Hands the batch to the channel in one call and empties it.
  Error flush(MessageBatch& batch);
  Error sendFrame(std::stop_token stop, FrameWriter& writer, MessageBatch& batch,
                  const std::uint8_t* frame, int width, int height,
                  const std::vector<ScreenRect>& rects);
  // Sends the pointer shape when it differs from the last one sent; false when that failed.
  bool sendCursor();

  const SessionLink link_;
  Desktop& desktop_;
  const ScreenOptions opt_;

  mutable std::mutex mu_;  // guards monitors_, listedVersion_, active_, inflight_ and waker_
  std::vector<Monitor> monitors_;
  std::uint64_t listedVersion_ = 0;  // the desktop's display count read before monitors_
  std::shared_ptr<Capturer> waker_;  // the loop's grabber, for waking it
  int active_ = 0;
  std::unordered_set<std::int32_t> inflight_;

  BoundedQueue<int> credits_{kCredits};
  std::atomic<std::int32_t> seq_{0};
  std::atomic<bool> repair_{false};  // set with mu_ held where it goes with a new display
  std::atomic<bool> stopped_{false};
  std::atomic<bool> started_{false};
  std::stop_source stop_;
  int lastCursor_ = -1;  // loop thread only

  std::mutex threadMu_;  // guards thread_
  std::jthread thread_;
};

std::unique_ptr<Screen> NewScreen(SessionLink link, Desktop& desktop, ScreenOptions options = {});

}  // namespace ov
