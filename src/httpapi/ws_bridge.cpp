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

// Runs a viewer's messages in arrival order. Work normally runs at once on
// the reader's thread; work that blocks for long runs on a thread of its own,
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
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        busy_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  bool busy_ = false;
  std::deque<Job> queue_;
  std::thread thread_;
};

class Bridge {
 public:
  Bridge(std::shared_ptr<RuntimeSession> rt, WebSocketConn& conn, bool headless)
      : rt_(std::move(rt)), conn_(conn), headless_(headless) {}

  void Serve() {
    // The first messages go out before the reader starts, so they are written
    // while no other operation is under way.
    if (headless_) {
      auto [cols, rows] = rt_->TerminalSize();
      if (conn_.WriteText(TerminalResizeMessage(cols, rows))) {
        conn_.Close();
        return;
      }
    }
    (void)conn_.WriteBinary(rt_->OutputSnapshot());

    sub_ = rt_->Subscribe(headless_);
    queue_ = sub_->Queue();
    std::thread reader;
    if (!conn_.StartIO()) {
      try {
        reader = std::thread([this] { ReadClient(); });
      } catch (const std::system_error& e) {
        log::Printf("websocket reader failed session={} err={}", rt_->ID(), e.what());
      }
    }
    if (reader.joinable()) {
      Pump();
      conn_.Flush();  // the session's last words ("[terminal closed]") reach the viewer
    }
    // Closing first makes the viewer's reads fail; then the session hands this
    // viewer's pending snapshot requests to another one.
    conn_.Close();
    sub_->Unsubscribe();
    if (reader.joinable()) reader.join();
    worker_.Join();
  }

 private:
  void Pump() {
    while (std::optional<RuntimeEvent> ev = sub_->Next()) {
      Error err;
      if (ev->Type == session::kEventTerminalResize) {
        err = conn_.WriteText(TerminalResizeMessage(ev->Cols, ev->Rows));
      } else if (ev->Type == session::kEventSnapshotRequest) {
        err = conn_.WriteText(SnapshotRequestMessage(*ev));
      } else {
        err = conn_.WriteBinary(std::move(ev->Data));
      }
      if (err) return;
    }
  }

  void ReadClient() {
    while (true) {
      auto msg = conn_.Read();
      if (!msg) {
        // A viewer that is gone must not hold snapshot requests or take
        // events: it leaves the session at once, which also ends the pump.
        sub_->Unsubscribe();
        return;
      }
      if (auto m = DecodeClientMessage(msg->data)) Handle(std::move(*m));
    }
  }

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
      worker_.RunInOrder([this, m] { Input(m); });
    } else if (m.type == "resize") {
      worker_.RunInOrder([this, m] { (void)rt_->ResizeFrom(m.cols, m.rows, queue_); });
    } else if (m.type == "submit") {
      // Over two seconds of pause and baseline snapshot, whose reply this
      // connection's reader has to deliver: never on the reader's thread.
      worker_.RunAside([this, m] { (void)rt_->SubmitStructuredInputFrom(m.data, queue_); });
    }
  }

  void Input(const ClientMessage& m) {
    const std::string text = FilterTerminalResponses(m.data);
    if (text.empty()) return;
    rt_->SetNotificationMentionOpenID("");
    const bool line_end = text.find_first_of("\r\n") != std::string::npos;
    if (line_end && (!m.baseline_snapshot.empty() || !m.baseline_source.empty())) {
      session::InputBaseline baseline{m.baseline_snapshot, BaselineSourceOf(m, headless_), queue_};
      (void)rt_->WriteInputWithSnapshotBaselineFrom(text, baseline, queue_);
      return;
    }
    (void)rt_->WriteInputFrom(text, queue_);
  }

  std::shared_ptr<RuntimeSession> rt_;
  WebSocketConn& conn_;
  const bool headless_;
  std::shared_ptr<Subscription> sub_;
  EventQueuePtr queue_;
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
  Bridge(rt, **conn, r.QueryValue("headless") == "1").Serve();
}

}  // namespace kivo::httpapi
