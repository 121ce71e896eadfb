#include "httpapi/ws_bridge.h"

#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "httpapi/websocket_conn.h"
#include "httpapi/websocket_upgrade.h"
#include "httpapi/ws_bridge_filter.h"
#include "httpapi/ws_bridge_messages.h"
#include "session/runtime_session.h"

namespace kivo::httpapi {
namespace {

using session::EventQueuePtr;
using session::RuntimeEvent;
using session::RuntimeSession;
using session::Subscription;
using Next = WebSocketConn::Next;

// The most output bytes one message carries when several events are queued.
constexpr size_t kOutputMessageBytes = 256 << 10;

// Runs a viewer's messages in arrival order. Work normally runs at once on
// the reading thread; work that blocks for long runs on a thread of its own,
// and whatever arrives while it runs queues behind it there.
class OrderedWork {
 public:
  using Job = std::function<void()>;

  void RunInOrder(Job job) {
    {
      std::lock_guard lk(mu_);
      if (busy_) {
        queue_.push_back(std::move(job));
        return;
      }
    }
    job();
  }

  void RunAside(Job job) {
    std::lock_guard lk(mu_);
    if (busy_) {
      queue_.push_back(std::move(job));
      return;
    }
    if (thread_.joinable()) thread_.join();  // the last one is done: busy_ was cleared
    busy_ = true;
    try {
      thread_ = std::thread([this, first = std::move(job)]() mutable { Drain(std::move(first)); });
    } catch (const std::system_error& e) {
      busy_ = false;
      log::Printf("websocket worker failed err={}", e.what());
    }
  }

  // Runs done at once when nothing runs aside, else on the aside thread once
  // its work is through (then Join returns at once).
  void WhenIdle(Job done) {
    {
      std::lock_guard lk(mu_);
      if (busy_) {
        idle_ = std::move(done);
        return;
      }
    }
    done();
  }

  void Join() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  void Drain(Job job) {
    while (true) {
      job();
      Job idle;
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          continue;
        }
        busy_ = false;
        idle = std::move(idle_);
      }
      if (idle) idle();
      return;
    }
  }

  std::mutex mu_;
  bool busy_ = false;
  std::deque<Job> queue_;
  Job idle_;
  std::thread thread_;
};

class Bridge final : public WebSocketConn::Handler, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(std::shared_ptr<RuntimeSession> rt, std::shared_ptr<WebSocketConn> conn, bool headless,
         std::shared_ptr<Subscription> sub, session::ByteTail::Snapshot output)
      : rt_(std::move(rt)),
        conn_(std::move(conn)),
        headless_(headless),
        sub_(std::move(sub)),
        queue_(sub_->Queue()),
        output_(std::move(output)) {}

  ~Bridge() override { worker_.Join(); }

  // The output so far first, then the session's events as they come.
  Next NextToSend() override {
    if (!sentOutput_) {
      sentOutput_ = true;
      // The session's own segments go out: however many viewers attach, the
      // output so far is held once.
      auto held = std::make_shared<const session::ByteTail::Snapshot>(std::move(output_));
      output_ = {};
      Next first{Next::Kind::Send, true, {}, 0};
      first.pieces = held->Views();
      first.owner = std::move(held);
      return first;
    }
    if (queue_->Overflowed()) {
      if (!overflowed_) {
        overflowed_ = true;
        log::Printf("websocket viewer closed session={} reason=\"{}\" dropped={}", rt_->ID(),
                    kBacklogOverflowReason, queue_->Dropped());
      }
      return Next{Next::Kind::Close, false, kBacklogOverflowReason, kBacklogOverflowCloseCode};
    }
    std::optional<RuntimeEvent> ev = queue_->TryPopOrArm();
    if (!ev) return Next{queue_->Closed() ? Next::Kind::End : Next::Kind::Wait, false, {}, 0};
    if (ev->Type == session::kEventTerminalResize) {
      return Next{Next::Kind::Send, false, TerminalResizeMessage(ev->Cols, ev->Rows)};
    }
    if (ev->Type == session::kEventSnapshotRequest) {
      return Next{Next::Kind::Send, false, SnapshotRequestMessage(*ev)};
    }
    // Output already queued behind this one goes out in the same message: a
    // flood then costs a write per batch rather than per pseudo-terminal read.
    Next out{Next::Kind::Send, true, {}, 0};
    out.data.swap(ev->Data);
    while (out.data.size() < kOutputMessageBytes) {
      auto more = queue_->TryPopOutput(kOutputMessageBytes - out.data.size());
      if (!more) break;
      out.data += more->Data;
    }
    return out;
  }

  bool Overdue() override { return queue_->Overflowed(); }

  void OnMessage(WebSocketConn::Message msg) override {
    if (auto m = DecodeClientMessage(msg.data)) Handle(std::move(*m));
  }

  // A viewer that is gone must not hold snapshot requests or take events: it
  // leaves the session at once, which also lets the writer finish.
  void OnReadFailed() override { sub_->Unsubscribe(); }

  void OnClosed() override {
    queue_->SetWaker(nullptr);
    // Hands this viewer's pending snapshot requests to another one.
    sub_->Unsubscribe();
    // A submission running aside finishes before the bridge is let go.
    worker_.WhenIdle([self = shared_from_this()] {
      self->conn_->Post([self] { self->worker_.Join(); });
    });
  }

 private:
  // A snapshot reply is handed over at once: a submission in progress may be
  // waiting for exactly this reply. Everything else keeps its order.
  void Handle(ClientMessage m) {
    if (m.type == "snapshot") {
      rt_->SetVisibleSnapshotResponseFrom(m.data, SnapshotSourceOf(m, headless_), m.request_id,
                                          queue_);
      return;
    }
    if (headless_) return;
    if (m.type == "input") {
      // Straight from the read to the terminal, unless a submission runs.
      worker_.RunInOrder([this, m] { Input(m); });
    } else if (m.type == "resize") {
      // A session that is gone tells the browser so by its end.
      worker_.RunInOrder([this, m] { (void)rt_->ResizeFrom(m.cols, m.rows, queue_); });
    } else if (m.type == "submit") {
      // Over two seconds of pause and baseline snapshot, whose reply this
      // connection's reader has to deliver: never in the reader's turns.
      // The session answers the browser through the queue.
      worker_.RunAside([this, m] { (void)rt_->SubmitAndWait({.Text = m.data, .Responder = queue_}); });
    }
  }

  void Input(const ClientMessage& m) {
    const std::string text = FilterTerminalResponses(m.data);
    if (text.empty()) return;
    rt_->SetNotificationMentionOpenID("");
    const bool line_end = text.find_first_of("\r\n") != std::string::npos;
    if (line_end && (!m.baseline_snapshot.empty() || !m.baseline_source.empty())) {
      session::InputBaseline baseline{m.baseline_snapshot, BaselineSourceOf(m, headless_), queue_};
      // A session that is gone tells the browser so by its end.
      (void)rt_->WriteInputWithSnapshotBaselineFrom(text, baseline, queue_);
      return;
    }
    (void)rt_->WriteInputFrom(text, queue_);  // a session that is gone tells the browser so by its end
  }

  std::shared_ptr<RuntimeSession> rt_;
  std::shared_ptr<WebSocketConn> conn_;
  const bool headless_;
  std::shared_ptr<Subscription> sub_;
  EventQueuePtr queue_;
  session::ByteTail::Snapshot output_;
  bool sentOutput_ = false;
  bool overflowed_ = false;
  OrderedWork worker_;
};

}  // namespace

void ServeTerminalWebSocket(const Request& r, ResponseWriter& w,
                            const std::shared_ptr<RuntimeSession>& rt) {
  UpgradeRefusal refusal = CheckWebSocketUpgrade(r);
  if (refusal.status != 0) return RefuseWebSocketUpgrade(w, refusal);
  if (r.connection == nullptr) return RefuseWebSocketUpgrade(w, {400, "no connection"});
  auto conn = WebSocketConn::Accept(*r.connection);
  if (!conn) return;
  const bool headless = r.QueryValue("headless") == "1";
  // The size goes out before the viewer subscribes; a viewer that cannot
  // take it is never subscribed.
  if (headless) {
    auto [cols, rows] = rt->TerminalSize();
    if ((*conn)->WriteText(TerminalResizeMessage(cols, rows))) {
      (*conn)->Close();
      return;
    }
  }
  // The output so far and the subscription in one step: the events continue
  // the output exactly.
  session::ByteTail::Snapshot output;
  std::shared_ptr<Subscription> sub = rt->Subscribe(headless, &output);
  sub->Queue()->SetWaker((*conn)->Waker());
  auto bridge = std::make_shared<Bridge>(rt, *conn, headless, sub, std::move(output));
  (*conn)->Start(std::move(bridge));
}

}  // namespace kivo::httpapi
