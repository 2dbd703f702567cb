// The stand-in that answers on the game port while the server is stopped:
// the status exchange (handshake, status, ping) with the server's last
// version and 0 players, and a login-phase disconnect for a join attempt.
//
// Bounds, so that a flood costs neither memory nor a start: at most
// kSleepMaxConnections connections (when full, the oldest is dropped for a
// newcomer once it is kSleepEvictAfter old; newcomers wait until then),
// packets of at most kSleepMaxPacket bytes, and sleep_exchange_timeout for
// everything a connection does. Only a well-formed login start after a
// handshake asking for login counts as a join attempt.
//
// Thread-safety: one thread per listener serves every connection; counts()
// and Close() are safe from any other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace kvr::minecraft {

// What the agent answers while the server sleeps.
struct SleepAnswer {
  std::string version_name;  // the server's own last version name
  int64_t protocol = 0;      // and protocol number
  int64_t max_players = 0;
  std::string motd;       // the description while asleep
  std::string wake_text;  // the disconnect reason a join attempt gets
};

inline constexpr std::size_t kSleepMaxConnections = 64;
inline constexpr auto kSleepEvictAfter = std::chrono::seconds(1);
inline constexpr int64_t kSleepMaxPacket = 4096;

// How long one connection may take, from accept to close; read at Start.
// Tests shorten it to see a silent client dropped, or lengthen it to keep
// idle ones open.
extern Duration sleep_exchange_timeout;

// ---- one connection's exchange, without its socket ----
// The listener drives one per connection; apart so that it can be fuzzed.

// The two replies, built once from the answer.
struct SleepReplies {
  explicit SleepReplies(const SleepAnswer& answer);
  std::string status;      // the status reply packet
  std::string disconnect;  // the login-phase disconnect packet
};

class SleepExchange {
 public:
  // Input held never exceeds one packet and its length.
  static constexpr std::size_t kMaxBuffered = kSleepMaxPacket + 5;

  explicit SleepExchange(const SleepReplies& replies) : replies_(&replies) {}
  // Takes the client's next bytes; false means refuse the connection. Once
  // answered(), input is ignored (it is only drained until the client hangs up).
  bool Feed(std::string_view bytes);
  bool answered() const { return phase_ == Phase::Answered; }
  bool status_sent() const { return status_sent_; }
  bool login_answered() const { return login_answered_; }
  std::size_t buffered() const { return in_.size(); }
  // Reply bytes not yet written; the caller removes what it wrote.
  std::string& out() { return out_; }

 private:
  enum class Phase { Handshake, Status, Login, Answered };
  bool handle(std::string_view packet);

  const SleepReplies* replies_;
  Phase phase_ = Phase::Handshake;
  bool status_sent_ = false;
  bool login_answered_ = false;
  std::string in_;
  std::string out_;
};

class SleepListener {
 public:
  // Listens on 0.0.0.0:port with SO_REUSEADDR. `on_login` runs on the
  // listener's thread once per join attempt, once the disconnect is written
  // (or the client is gone before it could be); it must return quickly and
  // must not call Close or destroy the listener.
  // Fails as "listen tcp 0.0.0.0:<port>: bind: address already in use".
  static Result<std::unique_ptr<SleepListener>> Start(int64_t port, SleepAnswer answer,
                                                      std::function<void()> on_login);
  ~SleepListener();
  // Stops the thread and closes the port and every connection (reset, so
  // that none lingers in TIME_WAIT): once it returns the port can be bound
  // again, SO_REUSEADDR or not. Idempotent; on_login is not called for a
  // join attempt cut short by it.
  void Close();

  struct Counts {
    uint64_t pings = 0;    // status replies sent
    uint64_t logins = 0;   // join attempts answered
    uint64_t refused = 0;  // connections dropped: malformed, over a bound, past the deadline
  };
  Counts counts() const;

  SleepListener(const SleepListener&) = delete;
  SleepListener& operator=(const SleepListener&) = delete;

  struct State;

 private:
  explicit SleepListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kvr::minecraft
