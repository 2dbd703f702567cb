#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "agenthttp/console.h"
#include "agenthttp/reply.h"
#include "core/log.h"
#include "core/text.h"
#include "state/config.h"

namespace kvr::agenthttp {

std::function<Result<system::Terminal>(const state::Config&)> console_pty = system::GetConsolePTY;
std::function<void()> console_stop_dev_shell = system::StopDevShell;
std::function<void()> console_idle_wait = [] { std::this_thread::sleep_for(std::chrono::seconds(60)); };
std::chrono::milliseconds console_retry{500};
std::chrono::milliseconds console_keepalive{5000};

namespace {

constexpr std::size_t kTailBytes = 64 * 1024;    // the most a stream may ask to replay
constexpr std::size_t kStreamQueue = 64;          // chunks a stream holds before the oldest go
constexpr std::size_t kInputQueue = 32;           // client messages waiting to be typed
constexpr std::size_t kMaxMessage = 64 * 1024;    // the largest client message

constexpr std::string_view kWaiting = "[info] waiting for server console...";

std::mutex get_mu;       // serialises getConsoleSession and the idle clean-up
std::mutex registry_mu;  // guards registry
std::map<std::string, std::shared_ptr<consoleSession>> registry;

std::string sessionKey(const state::Config& cfg) { return fmt::format("{}:{}", cfg.vmid, cfg.container_type); }

runtime::Chunk textChunk(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace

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
          if (auto self = weak.lock()) {
            std::thread([self = std::move(self), err, vmid] {
              Logf("[console] vmid={} pty read loop exit err={}", vmid, err);
              self->destroy();
            }).detach();
          }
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
  std::thread([self = shared_from_this(), snapshot] {
    console_idle_wait();
    std::lock_guard serial(get_mu);
    if (registeredConsoleSession(self->key_) != self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->destroyed_ || !self->conns_.empty() || self->lastActive_ != snapshot) return;
    }
    Logf("[console] vmid={} type={} session cleanup", self->cfg_.vmid, self->cfg_.container_type);
    if (self->cfg_.container_type == "dev") console_stop_dev_shell();
    self->destroy();
  }).detach();
}

void consoleSession::destroy() {
  std::call_once(closeOnce_, [this] {
    runtime::Terminal::Subscription reader;
    {
      std::lock_guard lock(mu_);
      destroyed_ = true;
      for (const Conn& conn : conns_) conn->Close();
      conns_.clear();
      ptyFile_.reset();
      recent_.clear();
      recent_bytes_ = 0;
      reader = std::move(reader_);
    }
    reader.reset();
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

// What the io side of one stream reports to its handler thread.
struct StreamEvents {
  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu.
  std::deque<std::string> input;
  bool holding = false;  // the reader waits for room in `input`
  bool read_ended = false;
  bool write_ended = false;
  std::optional<Error> write_error;
};

void runStream(const state::Config& cfg, StreamEvents& events, const std::shared_ptr<httpd::WebSocket>& ws,
               std::size_t tail_bytes) {
  bool notified = false;
  std::shared_ptr<consoleSession> session;
  for (;;) {
    auto lookup = getConsoleSession(cfg);
    if (lookup) {
      session = std::move(lookup->session);
      break;
    }
    if (cfg.container_type == "dev") {
      Logf("[ws] dev console unavailable: vmid={} err={}", cfg.vmid, lookup.error());
      ws->SendText(textChunk(fmt::format("[error] {}", lookup.error())));
      ws->Finish();
      return;
    }
    if (!notified) {
      ws->SendText(textChunk(std::string(kWaiting)));
      Logf("[ws] waiting for server console: vmid={} type={} err={}", cfg.vmid, cfg.container_type, lookup.error());
      notified = true;
    }
    std::unique_lock lock(events.mu);
    if (events.changed.wait_for(lock, console_retry, [&] { return events.read_ended || events.write_ended; })) {
      lock.unlock();
      ws->Finish();
      return;
    }
  }

  Logf("[ws] console attached: vmid={} type={}", cfg.vmid, cfg.container_type);
  session->addConn(ws, tail_bytes);
  for (;;) {
    std::unique_lock lock(events.mu);
    events.changed.wait(lock, [&] { return events.read_ended || events.write_ended || !events.input.empty(); });
    if (events.write_ended) {
      if (events.write_error) Logf("[ws] write error: vmid={} err={}", cfg.vmid, *events.write_error);
      break;
    }
    if (events.read_ended) break;
    std::string bytes = std::move(events.input.front());
    events.input.pop_front();
    bool resume = events.holding;
    events.holding = false;
    lock.unlock();
    if (resume) ws->ResumeReading();
    if (auto typed = session->writeInput(bytes); !typed) {
      ws->SendText(textChunk(fmt::format("[error] {}", typed.error())));
    }
  }
  if (session->removeConn(ws) == 0) session->scheduleCleanupIfIdle();
}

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
  auto cfg = std::make_shared<const state::Config>(std::move(*loaded));
  Logf("[ws] console connect: vmid={} type={} runtime={} game={}", cfg->vmid, cfg->container_type, cfg->runtime, cfg->game);

  auto events = std::make_shared<StreamEvents>();
  auto upgrade = std::make_shared<httpd::WebSocketUpgrade>();
  upgrade->refused = [](const Error& err) { Logf("[ws] upgrade failed: {}", err); };
  upgrade->on_message = [cfg, events](std::string data, bool binary) {
    Logf("[ws] input: vmid={} bytes={} type={}", cfg->vmid, data.size(), binary ? 2 : 1);
    std::lock_guard lock(events->mu);
    events->input.push_back(std::move(data));
    events->changed.notify_all();
    if (events->input.size() < kInputQueue) return true;
    events->holding = true;
    return false;
  };
  upgrade->on_close_frame = [cfg](int code, std::string_view reason) {
    Logf("[ws] close frame: vmid={} code={} text={}", cfg->vmid, code, Quote(reason));
  };
  upgrade->on_read_end = [cfg, events](const Error& err) {
    Logf("[ws] read error: vmid={} err={}", cfg->vmid, err);
    std::lock_guard lock(events->mu);
    events->read_ended = true;
    events->input.clear();
    events->changed.notify_all();
  };
  upgrade->on_write_error = [events](const Error& err) {
    std::lock_guard lock(events->mu);
    events->write_ended = true;
    events->write_error = err;
    events->changed.notify_all();
  };
  upgrade->outbox_messages = kStreamQueue;
  upgrade->max_message_bytes = kMaxMessage;
  upgrade->keepalive = console_keepalive;
  upgrade->run = [cfg, events, tail = *tail](const std::shared_ptr<httpd::WebSocket>& ws) {
    runStream(*cfg, *events, ws, tail);
  };

  httpd::Response response = textError(400, "websocket upgrade failed");
  response.upgrade = std::move(upgrade);
  return response;
}

}  // namespace kvr::agenthttp
