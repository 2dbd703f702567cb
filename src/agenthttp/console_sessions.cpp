#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "agenthttp/console.h"
#include "agenthttp/reply.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "state/config.h"

namespace kvr::agenthttp {

namespace {

constexpr auto kIdleTime = std::chrono::seconds(60);  // quiet time before an idle session goes
constexpr std::size_t kTailBytes = 64 * 1024;    // the most a stream may ask to replay
constexpr std::size_t kStreamQueue = 64;          // messages a stream holds before the oldest go
constexpr std::size_t kJoinBytes = 4096;          // output chunks waiting together fill a message up to this
constexpr std::size_t kInputQueue = 32;           // client messages waiting to be typed
constexpr std::size_t kMaxMessage = 64 * 1024;    // the largest client message
constexpr std::size_t kDefaultStreamLimit = 64;

constexpr std::string_view kWaiting = "[info] waiting for server console...";
constexpr std::string_view kWaitingAsleep = "[info] server asleep: waiting for a join or /start to wake it...";

std::mutex get_mu;       // serialises getConsoleSession and the idle clean-up
std::mutex registry_mu;  // guards registry
std::map<std::string, std::shared_ptr<consoleSession>> registry;

std::string sessionKey(const state::Config& cfg) { return fmt::format("{}:{}", cfg.vmid, cfg.container_type); }

runtime::Chunk textChunk(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The console's delayed tasks, due first at the front, run by one thread
// that starts on first use and then lives as long as the process.
class ConsoleTimer {
 public:
  Result<void> After(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (!started_) {
      auto started = StartDetached("console timer", [this] { loop(); });
      if (!started) return started;
      started_ = true;
    }
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    changed_.notify_one();
    return {};
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (changed_.wait_until(lock, first->first) == std::cv_status::no_timeout) continue;
      std::function<void()> task = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool started_ = false;
};

}  // namespace

Result<void> runOnConsoleTimer(std::chrono::milliseconds delay, std::function<void()> task) {
  // Never destroyed: its thread outlives every static.
  static ConsoleTimer& timer = *new ConsoleTimer;
  return timer.After(delay, std::move(task));
}

std::size_t consoleStreamLimit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv("KVR_CONSOLE_MAX_STREAMS");
    if (text == nullptr || *text == '\0') return kDefaultStreamLimit;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), n);
    if (ec != std::errc() || *end != '\0' || n == 0) {
      Logf("[ws] KVR_CONSOLE_MAX_STREAMS={} is not a positive number, using {}", Quote(text), kDefaultStreamLimit);
      return kDefaultStreamLimit;
    }
    return n;
  }();
  return limit;
}

std::function<Result<system::Terminal>(const state::Config&)> console_pty = system::GetConsolePTY;
std::function<void()> console_stop_dev_shell = system::StopDevShell;
std::function<void(std::function<void()> check)> console_arm_idle_check = [](std::function<void()> check) {
  if (auto armed = runOnConsoleTimer(kIdleTime, std::move(check)); !armed) {
    Logf("[console] idle clean-up not armed: {}", armed.error());
  }
};
std::chrono::milliseconds console_retry{500};
std::chrono::milliseconds console_keepalive{5000};

consoleSession::consoleSession(std::string key, state::Config cfg, system::Terminal pty)
    : key_(std::move(key)), cfg_(std::move(cfg)), createdAt_(Clock::now()), ptyFile_(std::move(pty)), lastActive_(createdAt_) {}

void consoleSession::touch() {
  std::lock_guard lock(mu_);
  lastActive_ = Clock::now();
}

system::Terminal consoleSession::pty() const {
  std::lock_guard lock(mu_);
  return ptyFile_;
}

consoleSession::Clock::time_point consoleSession::lastActive() const {
  std::lock_guard lock(mu_);
  return lastActive_;
}

std::size_t consoleSession::addConn(const Conn& conn, std::size_t tail_bytes) {
  std::size_t count;
  {
    std::lock_guard lock(mu_);
    if (tail_bytes > 0) {
      // The newest chunks that cover tail_bytes, the first one cut to fit.
      std::size_t taken = 0;
      auto first = recent_.end();
      while (first != recent_.begin() && taken < tail_bytes) {
        --first;
        taken += (*first)->size();
      }
      for (auto it = first; it != recent_.end(); ++it) {
        if (it == first && taken > tail_bytes) {
          conn->SendText(textChunk((*it)->substr(taken - tail_bytes)));
        } else {
          conn->SendText(*it);
        }
      }
    }
    conns_.insert(conn);
    lastActive_ = Clock::now();
    count = conns_.size();
  }
  Logf("[console] vmid={} type={} conn add conns={}", cfg_.vmid, cfg_.container_type, count);
  return count;
}

std::size_t consoleSession::removeConn(const Conn& conn) {
  std::size_t count;
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    lastActive_ = Clock::now();
    count = conns_.size();
  }
  Logf("[console] vmid={} type={} conn remove conns={}", cfg_.vmid, cfg_.container_type, count);
  return count;
}

void consoleSession::startReader() {
  std::call_once(readerOnce_, [this] {
    system::Terminal pty = this->pty();
    if (!pty) return;
    std::weak_ptr<consoleSession> weak = weak_from_this();
    subscriber_thread_ = std::this_thread::get_id();
    // The replay fills the tail that `tail=N` serves; it arrives on this
    // thread before any subscriber exists, so nobody is sent it.
    auto subscription = pty->Subscribe(
        [weak, vmid = cfg_.vmid](const runtime::Chunk& chunk) {
          auto self = weak.lock();
          if (!self) return;
          if (std::this_thread::get_id() != self->subscriber_thread_) {
            Logf("[console] vmid={} pty read bytes={}", vmid, chunk->size());
          }
          self->broadcast(chunk);
        },
        [weak, vmid = cfg_.vmid](const Error& err) {
          // Called inside the drain, which a destroy must not wait for.
          auto ended = runOnConsoleTimer(std::chrono::milliseconds(0), [weak, err, vmid] {
            Logf("[console] vmid={} pty read loop exit err={}", vmid, err);
            if (auto self = weak.lock()) self->destroy();
          });
          // Left registered, the session goes at the next lookup, which sees
          // another terminal or none.
          if (!ended) Logf("[console] vmid={} pty read loop exit err={} ({})", vmid, err, ended.error());
        },
        kTailBytes);
    std::lock_guard lock(mu_);
    // A session destroyed meanwhile drops the subscription on the way out.
    if (!destroyed_) reader_ = std::move(subscription);
  });
}

void consoleSession::broadcast(const runtime::Chunk& chunk) {
  std::lock_guard lock(mu_);
  if (destroyed_) return;
  lastActive_ = Clock::now();
  recent_.push_back(chunk);
  recent_bytes_ += chunk->size();
  while (recent_bytes_ - recent_.front()->size() >= kTailBytes) {
    recent_bytes_ -= recent_.front()->size();
    recent_.pop_front();
  }
  for (const Conn& conn : conns_) conn->SendText(chunk);
}

Result<void> consoleSession::writeInput(std::string_view bytes) {
  system::Terminal pty;
  {
    std::lock_guard lock(mu_);
    lastActive_ = Clock::now();
    pty = ptyFile_;
  }
  if (!pty) return Fail("pty unavailable");
  return pty->Write(bytes);
}

void consoleSession::scheduleCleanupIfIdle() {
  Clock::time_point snapshot = lastActive();
  console_arm_idle_check([self = shared_from_this(), snapshot] {
    std::lock_guard serial(get_mu);
    if (registeredConsoleSession(self->key_) != self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->destroyed_ || !self->conns_.empty() || self->lastActive_ != snapshot) return;
    }
    Logf("[console] vmid={} type={} session cleanup", self->cfg_.vmid, self->cfg_.container_type);
    if (self->cfg_.container_type == "dev") console_stop_dev_shell();
    self->destroy();
  });
}

void consoleSession::destroy() {
  std::call_once(closeOnce_, [this] {
    runtime::Terminal::Subscription reader;
    // Both are let go of after unlocking: the last Terminal reference joins
    // the drain, whose delivery takes that lock, and the last reference to a
    // stream may end it.
    system::Terminal pty;
    std::set<Conn> conns;
    {
      std::lock_guard lock(mu_);
      destroyed_ = true;
      for (const Conn& conn : conns_) conn->Close();
      conns = std::move(conns_);
      conns_.clear();
      pty = std::move(ptyFile_);
      ptyFile_.reset();
      recent_.clear();
      recent_bytes_ = 0;
      reader = std::move(reader_);
    }
    conns.clear();
    reader.reset();
    pty.reset();
    {
      std::lock_guard lock(registry_mu);
      auto it = registry.find(key_);
      if (it != registry.end() && it->second.get() == this) registry.erase(it);
    }
    Logf("[console] vmid={} type={} session destroyed", cfg_.vmid, cfg_.container_type);
  });
}

std::shared_ptr<consoleSession> registeredConsoleSession(const std::string& key) {
  std::lock_guard lock(registry_mu);
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second;
}

Result<ConsoleLookup> getConsoleSession(const state::Config& cfg) {
  std::lock_guard serial(get_mu);
  std::string key = sessionKey(cfg);
  if (std::shared_ptr<consoleSession> existing = registeredConsoleSession(key)) {
    auto pty = console_pty(cfg);
    if (!pty) {
      existing->destroy();
      return Fail(pty.error());
    }
    system::Terminal own = existing->pty();
    if (own && *pty && own->generation() == (*pty)->generation()) {
      existing->touch();
      Logf("[console] vmid={} type={} session reuse", cfg.vmid, cfg.container_type);
      return ConsoleLookup{std::move(existing), true};
    }
    Logf("[console] vmid={} type={} pty changed, destroying stale session", cfg.vmid, cfg.container_type);
    existing->destroy();
  }
  auto pty = console_pty(cfg);
  if (!pty) return Fail(pty.error());
  auto session = std::make_shared<consoleSession>(key, cfg, std::move(*pty));
  {
    std::lock_guard lock(registry_mu);
    registry[key] = session;
  }
  // Registered first: a terminal that has already ended destroys the session
  // at once, and that must unregister it.
  session->startReader();
  Logf("[console] vmid={} type={} session created", cfg.vmid, cfg.container_type);
  return ConsoleLookup{std::move(session), false};
}

// ---- the stream ----

namespace {

std::atomic<std::size_t> open_streams{0};

// Holds one of the consoleStreamLimit() places for as long as it lives.
class StreamSlot {
 public:
  static std::optional<StreamSlot> take() {
    std::size_t now = open_streams.load();
    do {
      if (now >= consoleStreamLimit()) return std::nullopt;
    } while (!open_streams.compare_exchange_weak(now, now + 1));
    return StreamSlot();
  }
  StreamSlot(StreamSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (held_) open_streams.fetch_sub(1);
  }

 private:
  StreamSlot() = default;
  bool held_ = true;
};

// One stream: the io strand reports to it, and it hands the console lookup
// and the typing to the handler pool as short tasks, one at a time.
class ConsoleStream : public std::enable_shared_from_this<ConsoleStream> {
 public:
  ConsoleStream(std::shared_ptr<const state::Config> cfg, std::size_t tail_bytes, StreamSlot slot)
      : cfg_(std::move(cfg)), tail_bytes_(tail_bytes), slot_(std::move(slot)) {}

  // On the strand, once the handshake is written.
  void start(const std::shared_ptr<httpd::WebSocket>& ws) {
    {
      std::lock_guard lock(mu_);
      ws_ = ws;
    }
    ws->Run([self = shared_from_this()] { self->attach(); });
  }

  // On the strand; false holds further reads until there is room.
  bool onMessage(std::string data, bool binary) {
    Logf("[ws] input: vmid={} bytes={} type={}", cfg_->vmid, data.size(), binary ? 2 : 1);
    std::lock_guard lock(mu_);
    if (phase_ == Phase::ended) return true;
    input_.push_back(std::move(data));
    startTypingLocked();
    if (input_.size() < kInputQueue) return true;
    holding_ = true;
    return false;
  }

  // On the strand: the client reader or the writer ended.
  void end(const std::optional<Error>& write_error) {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::ended) return;
    const Phase was = phase_;
    phase_ = Phase::ended;
    input_.clear();
    std::shared_ptr<httpd::WebSocket> ws = ws_.lock();
    if (was != Phase::attached) {
      // Waiting: what is queued ("[info]") still reaches the client.
      lock.unlock();
      if (ws) ws->Finish();
      return;
    }
    if (write_error) Logf("[ws] write error: vmid={} err={}", cfg_->vmid, *write_error);
    if (ws && session_->removeConn(ws) == 0) session_->scheduleCleanupIfIdle();
    lock.unlock();
    if (ws) ws->Close();
  }

 private:
  enum class Phase { waiting, attached, ended };

  // On a handler thread: one look for the console, then attached, given up
  // (dev) or tried again after console_retry.
  void attach() {
    std::shared_ptr<httpd::WebSocket> ws = ws_.lock();
    if (!ws) return;
    auto lookup = getConsoleSession(*cfg_);
    std::unique_lock lock(mu_);
    if (lookup) {
      std::shared_ptr<consoleSession> session = std::move(lookup->session);
      if (phase_ == Phase::ended) {
        // Gone while looking: a session made for it must still go when idle.
        lock.unlock();
        session->scheduleCleanupIfIdle();
        return;
      }
      Logf("[ws] console attached: vmid={} type={}", cfg_->vmid, cfg_->container_type);
      session_ = std::move(session);
      session_->addConn(ws, tail_bytes_);
      phase_ = Phase::attached;
      startTypingLocked();
      return;
    }
    if (phase_ == Phase::ended) return;
    if (cfg_->container_type == "dev") {
      phase_ = Phase::ended;
      input_.clear();
      lock.unlock();
      Logf("[ws] dev console unavailable: vmid={} err={}", cfg_->vmid, lookup.error());
      ws->SendText(textChunk(fmt::format("[error] {}", lookup.error())));
      ws->Finish();
      return;
    }
    if (!notified_) {
      notified_ = true;
      ws->SendText(textChunk(std::string(system::IsAsleep() ? kWaitingAsleep : kWaiting)));
      Logf("[ws] waiting for server console: vmid={} type={} err={}", cfg_->vmid, cfg_->container_type, lookup.error());
    }
    ws->RunAfter(console_retry, [self = shared_from_this()] { self->attach(); });
  }

  void startTypingLocked() {
    if (phase_ != Phase::attached || typing_ || input_.empty()) return;
    std::shared_ptr<httpd::WebSocket> ws = ws_.lock();
    if (!ws) return;
    typing_ = true;
    ws->Run([self = shared_from_this()] { self->type(); });
  }

  // On a handler thread: types the queued messages in order.
  void type() {
    for (;;) {
      std::unique_lock lock(mu_);
      std::shared_ptr<httpd::WebSocket> ws = ws_.lock();
      if (phase_ != Phase::attached || input_.empty() || !ws) {
        typing_ = false;
        return;
      }
      std::string bytes = std::move(input_.front());
      input_.pop_front();
      bool resume = std::exchange(holding_, false);
      std::shared_ptr<consoleSession> session = session_;
      lock.unlock();
      if (resume) ws->ResumeReading();
      if (auto typed = session->writeInput(bytes); !typed) {
        ws->SendText(textChunk(fmt::format("[error] {}", typed.error())));
      }
    }
  }

  const std::shared_ptr<const state::Config> cfg_;
  const std::size_t tail_bytes_;
  const StreamSlot slot_;

  std::mutex mu_;
  // Guarded by mu_. The stream itself holds this object, so only weakly back.
  std::weak_ptr<httpd::WebSocket> ws_;
  Phase phase_ = Phase::waiting;
  bool notified_ = false;
  std::shared_ptr<consoleSession> session_;  // once attached
  std::deque<std::string> input_;
  bool holding_ = false;  // the client reader waits for room in input_
  bool typing_ = false;   // a type() task runs
};

// "tail=N": the bytes to replay, at most kTailBytes; nullopt when N is not a number.
std::optional<std::size_t> tailBytes(const httpd::Request& request) {
  std::optional<std::string> value = request.QueryValue("tail");
  if (!value) return 0;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (value->empty() || end != value->data() + value->size()) {
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    n = kTailBytes;
  }
  return std::min(n, kTailBytes);
}

}  // namespace

httpd::Response handleConsoleStream(const httpd::Request& request) {
  auto loaded = state::LoadConfig();
  if (!loaded) return textError(400, "no config loaded");
  std::optional<std::size_t> tail = tailBytes(request);
  if (!tail) return textError(400, "invalid tail");
  std::optional<StreamSlot> slot = StreamSlot::take();
  if (!slot) {
    Logf("[ws] console stream refused: {} streams open", consoleStreamLimit());
    return textError(503, fmt::format("too many console streams (at most {})", consoleStreamLimit()));
  }
  auto cfg = std::make_shared<const state::Config>(std::move(*loaded));
  Logf("[ws] console connect: vmid={} type={} runtime={} game={}", cfg->vmid, cfg->container_type, cfg->runtime, cfg->game);

  // The upgrade (and so the slot) goes with the connection, or at once when
  // the handshake is refused.
  auto stream = std::make_shared<ConsoleStream>(cfg, *tail, std::move(*slot));
  auto upgrade = std::make_shared<httpd::WebSocketUpgrade>();
  upgrade->refused = [](const Error& err) { Logf("[ws] upgrade failed: {}", err); };
  upgrade->start = [stream](const std::shared_ptr<httpd::WebSocket>& ws) { stream->start(ws); };
  upgrade->on_message = [stream](std::string data, bool binary) { return stream->onMessage(std::move(data), binary); };
  upgrade->on_close_frame = [cfg](int code, std::string_view reason) {
    Logf("[ws] close frame: vmid={} code={} text={}", cfg->vmid, code, Quote(reason));
  };
  upgrade->on_read_end = [cfg, stream](const Error& err) {
    Logf("[ws] read error: vmid={} err={}", cfg->vmid, err);
    stream->end(std::nullopt);
  };
  upgrade->on_write_error = [stream](const Error& err) { stream->end(err); };
  upgrade->outbox_messages = kStreamQueue;
  upgrade->join_bytes = kJoinBytes;
  upgrade->max_message_bytes = kMaxMessage;
  upgrade->keepalive = console_keepalive;

  httpd::Response response = textError(400, "websocket upgrade failed");
  response.upgrade = std::move(upgrade);
  return response;
}

}  // namespace kvr::agenthttp
