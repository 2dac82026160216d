#include "attended/app.h"

#include <algorithm>
#include <utility>

#include "attended/texts.h"
#include "base/log.h"
#include "base/text.h"

namespace ov {

namespace text = attended;

// A clock given in options is kept by reference, so it must outlive the App.
App::App(UI& ui, DialFn dial, NewSessionFn newSession, AppOptions options)
    : ui_(ui),
      dial_(std::move(dial)),
      newSession_(std::move(newSession)),
      options_(options),
      time_(options.time ? *options.time : systemTime()),
      state_(std::make_shared<State>()),
      asOwner_(lendOwner(*this)) {}

App::App(UI& ui, std::string serverAddress, const HttpClient& http, NewSessionFn newSession,
         AppOptions options)
    : App(ui, hubDialer(std::move(serverAddress), http), std::move(newSession), options) {}

App::~App() {
  shutdown_.request_stop();
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<HubConnection> hub;
  {
    std::lock_guard lock(state_->mu);
    ++state_->gen;
    session = std::move(state_->session);
    hub = std::move(state_->hub);
    state_->pending.reset();
  }
  state_->leaseUntil.store(0);
  if (session) session->Close();
  if (hub) hub->Close();
  tasks_.stopAll();
  asOwner_.reset();
}

void App::spawn(std::function<void(std::stop_token)> fn) {
  if (shutdown_.stop_requested()) return;
  tasks_.spawn(std::move(fn));
}

// The lease is measured on the wall clock, while expires is compared with time_.now(); Admitted
// requires both to hold.
std::int64_t App::wallNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time_.wallNow().time_since_epoch())
      .count();
}

// The value may be old as soon as it is returned; Stop compares it again under the lock.
std::int64_t App::generation() const {
  std::lock_guard lock(state_->mu);
  return state_->gen;
}

// ---- the code ----

void App::Start() {
  std::int64_t gen;
  {
    std::lock_guard lock(state_->mu);
    // No hub is stored while a dial is still running, so a second Start gets through, raises gen,
    // and the first dial then finds itself overtaken.
    if (state_->stopping || state_->hub) return;
    gen = ++state_->gen;
  }
  UI* ui = &ui_;
  ui_.Post([ui] {
    ui->setEnabled(Control::kBtnStart, false);
    ui->Permissions(true);
    ui->setWindowText(Control::kStatus, text::kGettingCode);
  });

  auto dialed = dial_(Clock::now() + options_.dialTimeout, shutdown_.get_token());
  if (!dialed) {
    logf("connect: %v", dialed.error());
    // Nothing has been stored yet, so there is nothing to close and finish is enough; later
    // failures have a hub and go through Stop.
    finish(gen, std::string(text::kCannotReach) + shortError(dialed.error()) + ")");
    return;
  }
  std::shared_ptr<HubConnection> hub = std::move(*dialed);
  {
    std::unique_lock lock(state_->mu);
    if (state_->gen != gen) {
      lock.unlock();
      hub->Close();  // a newer attempt or an ending overtook this dial
      return;
    }
    state_->hub = hub;
  }
  // Done before the code is asked for, so that a request or a lost connection right after the
  // reply finds its handler.
  registerHandlers(gen, hub);

  VelloqCode code;
  if (Error e = hub->InvokeTimeout(options_.createTimeout, &code, "CreateVelloq")) {
    logf("CreateVelloq: %v", e);
    Stop(gen, std::string(text::kCannotStart) + shortError(e));
    return;
  }
  // For example, a record with version 3, or one with a code of 8 bytes, ends the attempt here.
  if ((code.protocolVersion != 1 && code.protocolVersion != 2) || code.code.size() != 9) {
    Stop(gen, text::kUnsupported);
    return;
  }
  Clock::time_point deadline;
  {
    std::lock_guard lock(state_->mu);
    if (state_->gen != gen) return;  // the ending that moved it on has dealt with the hub
    state_->protocol = code.protocolVersion;
    state_->expires = text::localDeadline(code.expiresAt, options_.codeCap, time_);
    deadline = state_->expires;
  }
  std::string status = text::codeStatus(deadline, time_.now());
  // The step runs later on the UI thread, so it checks the generation again; otherwise it could
  // put the code back on a window that Stop has already cleared.
  ui_.Post([ui, st = state_, gen, grouped = text::groupCode(code.code), status,
            protocol = code.protocolVersion] {
    {
      std::lock_guard lock(st->mu);
      if (st->gen != gen) return;
    }
    ui->setWindowText(Control::kCode, grouped);
    ui->setWindowText(Control::kStatus, status);
    ui->setEnabled(Control::kBtnEnd, true);
    if (protocol == 1) ui->Permissions(false);  // cleared by Start: neither clipboard nor files
  });

  // Started after expires is set, because both tasks read it.
  spawn([this, gen, hub](std::stop_token stop) { heartbeat(stop, gen, hub); });
  spawn([this, gen](std::stop_token stop) { countdown(stop, gen); });
}

// The handlers keep the generation they were registered for, so a message from an old hub has no
// effect on a newer attempt. They return an empty Error even for arguments they cannot read, which
// are ignored or replaced by defaults. They hold a plain this, so the hub has to be closed before
// the App goes.
void App::registerHandlers(std::int64_t gen, const std::shared_ptr<HubConnection>& hub) {
  hub->On("VelloqRequested", [this, gen](const std::vector<json::RawJson>& args) {
    if (args.empty()) return Error();
    VelloqRequest request;
    if (json::decode(args[0].text, request)) return Error();
    onRequest(gen, std::move(request));
    return Error();
  });
  hub->On("VelloqEnded", [this, gen](const std::vector<json::RawJson>& args) {
    std::string reason;
    // An unreadable reason becomes empty, for which Stop shows its default text.
    if (!args.empty() && json::decode(args[0].text, reason)) reason.clear();
    Stop(gen, reason);
    return Error();
  });
  hub->On("ReceiveSdp", [this, gen](const std::vector<json::RawJson>& args) {
    std::shared_ptr<RemoteSession> session = currentSession(gen);
    if (!session || args.size() < 2) return Error();
    std::string kind;
    // Any kind other than "answer" is dropped, whereas an SDP that cannot be decoded is still
    // passed on, as empty text.
    if (json::decode(args[1].text, kind) || kind != "answer") return Error();
    std::string sdp;
    if (args.size() > 2 && json::decode(args[2].text, sdp)) sdp.clear();
    session->HandleAnswer(std::move(sdp));
    return Error();
  });
  hub->On("ReceiveIce", [this, gen](const std::vector<json::RawJson>& args) {
    std::shared_ptr<RemoteSession> session = currentSession(gen);
    if (!session) return Error();
    std::string candidate, mid;
    int index = 0;
    // Missing or unreadable parts fall back to empty text and index 0, and the candidate is handed
    // on all the same.
    if (args.size() > 1 && json::decode(args[1].text, candidate)) candidate.clear();
    if (args.size() > 2 && json::decode(args[2].text, mid)) mid.clear();
    if (args.size() > 3 && json::decode(args[3].text, index)) index = 0;
    session->HandleRemoteIce(std::move(candidate), std::move(mid), index);
    return Error();
  });
  hub->OnClose([this, gen](const Error& err) {
    logf("hub closed: %v", err);
    Stop(gen, text::kHubLost);
  });
}

// Null before approval and for an old generation. The shared pointer keeps the session alive for
// the caller even if Stop takes it out of State meanwhile.
std::shared_ptr<RemoteSession> App::currentSession(std::int64_t gen) {
  std::lock_guard lock(state_->mu);
  return state_->gen == gen ? state_->session : nullptr;
}

void App::onRequest(std::int64_t gen, VelloqRequest request) {
  Clock::time_point deadline;
  std::string email = request.technicianEmail;
  bool replaced;
  std::uint64_t serial;
  {
    std::lock_guard lock(state_->mu);
    if (state_->gen != gen || state_->stopping || state_->session) return;
    state_->expires = text::localDeadline(request.expiresAt, options_.requestCap, time_);
    replaced = state_->pending.has_value();
    state_->pending = std::move(request);  // replaces an unanswered one
    serial = state_->pendingSerial = ++state_->requestSerial;
    deadline = state_->expires;
  }
  UI* ui = &ui_;
  ui_.Post([ui, st = state_, gen, serial, replaced,
            line = replaced ? text::replacedRequestText(email) : text::requestText(email),
            status = text::requestStatus(deadline, time_.now())] {
    {
      std::lock_guard lock(st->mu);
      // A newer request's step follows and shows that one.
      if (st->gen != gen || st->pendingSerial != serial) return;
      st->shown = State::Shown{serial, !replaced, Clock::now()};
    }
    ui->setWindowText(Control::kCode, text::kApprovalRequired);
    ui->setWindowText(Control::kRequest, line);
    ui->setWindowText(Control::kStatus, status);
    // A replaced request is read before it can be allowed: a click meant for the one before
    // lands on a disabled button.
    ui->setEnabled(Control::kBtnAllow, !replaced);
    ui->setEnabled(Control::kBtnDecline, true);
    ui->Attention();
  });
  if (replaced) {
    spawn([this, gen, serial](std::stop_token stop) {
      if (sleepFor(stop, options_.replacedPause)) allowShown(gen, serial);
    });
  }
}

void App::allowShown(std::int64_t gen, std::uint64_t serial) {
  UI* ui = &ui_;
  ui_.Post([ui, st = state_, gen, serial] {
    {
      std::lock_guard lock(st->mu);
      if (st->gen != gen || st->pendingSerial != serial || !st->pending || !st->shown ||
          st->shown->serial != serial)
        return;
      st->shown->allowOn = true;
      st->shown->allowOnSince = Clock::now();
    }
    ui->setEnabled(Control::kBtnAllow, true);
  });
}

void App::countdown(std::stop_token stop, std::int64_t gen) {
  // Only displays; the heartbeat ends what has expired.
  const std::shared_ptr<State> st = state_;
  // Reads State without locking, so the caller must hold mu. It turns false once a session exists,
  // which leaves the sharing status in place.
  auto mayGoOn = [st, gen] { return st->gen == gen && !st->stopping && !st->session; };
  Ticker ticker(options_.countdownInterval);
  while (ticker.wait(stop)) {
    bool requested;
    Clock::time_point expires;
    {
      std::lock_guard lock(st->mu);
      if (!mayGoOn()) return;
      // Both values are copied under one lock, so the wording matches the deadline it is shown
      // with.
      requested = st->pending.has_value();
      expires = st->expires;
    }
    Clock::time_point now = time_.now();
    std::string status =
        requested ? text::requestStatus(expires, now) : text::codeStatus(expires, now);
    UI* ui = &ui_;
    ui_.Post([ui, st, mayGoOn, status = std::move(status)] {
      {
        std::lock_guard lock(st->mu);
        // Approve or Stop may have run since this step was posted, and their status must not be
        // overwritten.
        if (!mayGoOn()) return;
      }
      ui->setWindowText(Control::kStatus, status);
    });
  }
}

// Each round waits, checks the local deadline, asks the hub whether permission still holds and
// then extends the lease. There is no retry: one failed or negative beat ends the attempt.
void App::heartbeat(std::stop_token stop, std::int64_t gen, std::shared_ptr<HubConnection> hub) {
  Clock::time_point next = Clock::now();
  for (;;) {
    next += options_.heartbeatInterval;
    Clock::time_point now = Clock::now();
    // Keeps to a fixed schedule. With a 3 s interval, a beat sent at 3 s that returns at 7 s finds
    // 6 s already past and moves on to 9 s. The interval must be above zero or this loop would not
    // end.
    while (next <= now)
      next += options_.heartbeatInterval;  // beats missed while busy
    if (hub->Done().waitFor(stop, next - now) || stop.stop_requested()) return;

    Clock::time_point expires;
    {
      std::lock_guard lock(state_->mu);
      if (state_->gen != gen || state_->stopping) return;
      expires = state_->expires;
    }
    // Taken before the call, so the time spent waiting is not added to the lease: a beat sent at
    // 100 s and answered at 104 s grants until 110 s with the default length.
    std::int64_t started = wallNanos();
    // Depending on the stage, this is the deadline of the code, of the request or of the session.
    if (time_.now() > expires) {
      Stop(gen, text::kExpired);
      return;
    }
    bool valid = false;
    Error e = hub->InvokeTimeout(options_.heartbeatTimeout, &valid, "VelloqHeartbeat");
    if (e || !valid) {
      if (e) logf("heartbeat: %v", e);
      Stop(gen, text::kPermissionEnded);
      return;
    }
    // With the defaults, the next beat starts about 3 s after this one and gives up within 5 s, so
    // it is settled at about 8 s, before this 10 s lease runs out.
    std::int64_t until =
        started +
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.leaseLength).count();
    {
      std::lock_guard lock(state_->mu);
      // A beat that returns after its attempt ended must not revive the lease.
      if (state_->gen == gen && !state_->stopping) state_->leaseUntil.store(until);
    }
  }
}

// ---- the ending ----

void App::Stop(std::int64_t gen, std::string_view message) {
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<HubConnection> hub;
  {
    std::lock_guard lock(state_->mu);
    if (state_->gen != gen || state_->stopping) return;
    state_->stopping = true;
    ++state_->gen;
    session = std::move(state_->session);
    hub = std::move(state_->hub);
    state_->endingHub = hub;
    state_->endingTechnician = std::move(state_->technician);
    state_->technician.clear();
    state_->pending.reset();
    state_->leaseUntil.store(0);
  }
  UI* ui = &ui_;
  ui_.Post([ui, status = message.empty() ? std::string(text::kSessionEndedDefault)
                                         : std::string(message)] {
    ui->setEnabled(Control::kBtnAllow, false);
    ui->setEnabled(Control::kBtnDecline, false);
    ui->setEnabled(Control::kBtnEnd, false);
    ui->setWindowText(Control::kRequest, "");
    ui->setWindowText(Control::kCode, text::kNoCode);
    ui->setWindowText(Control::kStatus, status);
  });
  if (session) {
    session->noteEnding(message.empty() ? text::kSessionEndedDefault : message);
    session->Close();
  }
  if (hub) {
    (void)hub->InvokeTimeout(options_.endTimeout, nullptr, "EndVelloq");
    hub->Close();  // local: the lost-connection function is not called
  }
  bool closing;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = false;
    state_->endingHub.reset();
    state_->endingTechnician.clear();
    closing = state_->closing;
  }
  if (closing) {
    ui_.Destroy();
    return;
  }
  ui_.Post([ui] {
    ui->setEnabled(Control::kBtnStart, true);
    ui->Permissions(true);
  });
}

void App::finish(std::int64_t gen, std::string_view message) {
  bool closing;
  {
    std::lock_guard lock(state_->mu);
    // A newer attempt may have begun during the failed dial; its number must stay as it is.
    if (state_->gen == gen) ++state_->gen;
    closing = state_->closing;
  }
  if (closing) {
    ui_.Destroy();
    return;
  }
  UI* ui = &ui_;
  ui_.Post([ui, status = std::string(message)] {
    ui->setWindowText(Control::kStatus, status);
    ui->setEnabled(Control::kBtnStart, true);
  });
}

// ---- the answer ----

void App::Approve() {
  // The click came before this task began: Allow must have been on for the request shown by
  // then.
  const Clock::time_point clickedBy = Clock::now();
  std::int64_t gen;
  int protocol;
  std::shared_ptr<HubConnection> hub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->pending || !state_->hub || !(time_.now() < state_->expires)) return;
    gen = state_->gen;
    protocol = state_->protocol;
    hub = state_->hub;
  }

  // What the window shows belongs to the UI thread: the request is taken there, only when it
  // is the one on screen, with the check boxes' marks.
  struct Marks {
    bool waiting = false;  // a request was waiting for the answer
    bool shown = false;    // it is the one the person saw and allowed
    std::string requestId;
    std::string account;  // the technician's, as the window showed it
    bool clipboard = false;
    bool files = false;
  };
  auto slot = std::make_shared<BoundedQueue<Marks>>(1);
  UI* ui = &ui_;
  ui_.Post([ui, st = state_, slot, gen, clickedBy] {
    Marks marks;
    {
      std::lock_guard lock(st->mu);
      if (st->gen == gen && st->pending) {
        marks.waiting = true;
        marks.shown = st->shown && st->shown->serial == st->pendingSerial && st->shown->allowOn &&
                      st->shown->allowOnSince <= clickedBy;
        if (marks.shown) {
          marks.requestId = st->pending->requestId;
          marks.account = st->pending->technicianEmail;
          st->pending.reset();
          st->shown.reset();
        }
      }
    }
    if (!marks.shown) {
      slot->tryPush(marks);
      return;
    }
    ui->setEnabled(Control::kBtnAllow, false);
    ui->setEnabled(Control::kBtnDecline, false);
    marks.clipboard = ui->Checked(Control::kChkClipboard);
    marks.files = ui->Checked(Control::kChkFiles);
    slot->tryPush(marks);
    ui->Permissions(false);
  });
  std::optional<Marks> marks = slot->pop(shutdown_.get_token());
  if (!marks) return;  // the program is going away
  if (!marks->shown) {
    if (!marks->waiting) return;  // answered by an earlier click
    logf(
        "allow: the request on screen was replaced before the click reached it; nothing "
        "approved");
    return;
  }
  const std::string& requestId = marks->requestId;
  const bool clipboard = marks->clipboard && protocol == 2;
  const bool files = marks->files && protocol == 2;

  std::optional<std::string> technician;
  Error e;
  if (protocol == 2) {
    json::OrderedJson consent;
    consent["protocolVersion"] = 2;
    consent["clipboard"] = clipboard;
    consent["files"] = files;
    e = hub->InvokeTimeout(options_.approveTimeout, &technician, "ApproveVelloqV2",
                           {requestId, true, consent});
  } else {
    e = hub->InvokeTimeout(options_.approveTimeout, &technician, "ApproveVelloq",
                           {requestId, true});
  }
  if (e || !technician || technician->empty()) {
    logf("approve: %v", e);
    Stop(gen, text::kApproveFailed);
    return;
  }

  // Made before taking the lock: creating a session enumerates displays and must not run under
  // mu. It has no network activity, so one made for an attempt that has meanwhile ended is
  // simply dropped.
  std::shared_ptr<RemoteSession> session = newSession_(
      NewSessionArgs{asOwner_, hub, gen, *technician, files, clipboard, nullptr, marks->account});
  if (!session) {
    logf("session start: %v", Error("no session"));
    Stop(gen, text::kApproveFailed);
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->gen != gen || state_->stopping) return;
    state_->expires = time_.now() + options_.sessionLimit;
    state_->leaseUntil.store(
        wallNanos() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.leaseLength).count());
    state_->session = session;
    state_->technician = *technician;
  }
  ui_.Post([ui, st = state_, gen, status = text::sharingStatus(clipboard, files)] {
    {
      std::lock_guard lock(st->mu);
      if (st->gen != gen) return;
    }
    ui->setWindowText(Control::kCode, text::kSharing);
    ui->setWindowText(Control::kRequest, "");
    ui->setWindowText(Control::kStatus, status);
  });
  if (Error err = session->Start()) {
    logf("session start: %v", err);
    Stop(gen, text::kApproveFailed);
    return;
  }
  // The desktop may have granted no clipboard (the portal's grant, say): the line then says
  // what the viewer is told, not what was ticked.
  if (const bool shared = session->sharesClipboard(); shared != clipboard) {
    ui_.Post([ui, st = state_, gen, status = text::sharingStatus(shared, files)] {
      {
        std::lock_guard lock(st->mu);
        if (st->gen != gen) return;
      }
      ui->setWindowText(Control::kStatus, status);
    });
  }
}

void App::Decline() {
  std::optional<VelloqRequest> pending;
  std::shared_ptr<HubConnection> hub;
  std::int64_t gen;
  {
    std::lock_guard lock(state_->mu);
    pending = std::move(state_->pending);
    // Moving from an optional leaves it engaged, so without the reset the request would still
    // count as pending.
    state_->pending.reset();
    hub = state_->hub;
    gen = state_->gen;
  }
  UI* ui = &ui_;
  ui_.Post([ui] {
    ui->setEnabled(Control::kBtnAllow, false);
    ui->setEnabled(Control::kBtnDecline, false);
  });
  // The refusal is sent only if a request was waiting, but Stop runs either way, so declining also
  // gives up the code.
  if (hub && pending) {
    (void)hub->InvokeTimeout(options_.declineTimeout, nullptr, "ApproveVelloq",
                             {pending->requestId, false});
  }
  Stop(gen, text::kDeclined);
}

void App::End() {
  // If another ending slips in between reading the generation and stopping, Stop sees an old
  // number and does nothing.
  Stop(generation(), text::kUserEnded);
}

void App::Close() {
  bool running;
  std::int64_t gen;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing) return;
    // Set before Stop runs, because Stop reads it at its end to choose between destroying the
    // window and offering Start again. An ending already in progress sees it too.
    state_->closing = true;
    running = state_->hub || state_->session;
    gen = state_->gen;
  }
  if (!running) {
    ui_.Destroy();
    return;
  }
  // Armed first, so the window goes away even when the ending hangs or another one runs.
  UI* ui = &ui_;
  spawn([ui, delay = options_.closeTimer](std::stop_token stop) {
    if (sleepFor(stop, delay)) ui->Destroy();
  });
  Stop(gen, text::kQuitEnded);
}

void App::Abandon(Duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<HubConnection> hub;
  std::string technician;
  {
    std::lock_guard lock(state_->mu);
    // Overtakes a Stop in progress, whose session ending may be stuck: the process ends after
    // this one, so the server is told again from here.
    state_->stopping = true;
    ++state_->gen;
    session = std::move(state_->session);
    hub = state_->hub ? std::move(state_->hub) : state_->endingHub;
    technician =
        !state_->technician.empty() ? std::move(state_->technician) : state_->endingTechnician;
    state_->technician.clear();
    state_->pending.reset();
    state_->leaseUntil.store(0);
  }
  // The session's own ending first lets go of input and stops the screen loop, whose threads may
  // be stuck on the dead display for good: it runs apart, and the server is told from here.
  if (session) {
    session->noteEnding(text::kQuitEnded);
    spawnDetached("session abandon", [session] { session->Close(); });
  }
  if (!hub) return;
  if (!technician.empty()) {
    if (Error e = hub->Send("CloseSession", {technician})) logf("CloseSession: %v", e);
  }
  Duration left = std::max<Duration>(deadline - Clock::now(), Duration::zero());
  if (Error e = hub->InvokeTimeout(left, nullptr, "EndVelloq")) logf("EndVelloq: %v", e);
  hub->Close();
}

// ---- authorization and the session's owner ----

bool App::Admitted(std::int64_t gen) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->gen != gen || state_->stopping || !state_->session ||
        !(time_.now() < state_->expires)) {
      return false;
    }
  }
  // Read after mu is released, yet an ending in between is still noticed because it sets the lease
  // to 0. The lease also runs out by itself when beats stop, even if no ending has run.
  return wallNanos() < state_->leaseUntil.load();
}

bool App::sessionAdmitted(const RemoteSession& session) {
  // Asks about the session's own generation, so an old session is refused even while a newer one
  // is authorised.
  return Admitted(session.generation());
}

void App::sessionEnded(const RemoteSession& session, std::string_view reason) {
  Stop(session.generation(), reason);
}

void App::sessionNotice(std::string_view notice) {
  UI* ui = &ui_;
  ui_.Post([ui, notice = std::string(notice)] { ui->setWindowText(Control::kRequest, notice); });
}

}  // namespace ov
