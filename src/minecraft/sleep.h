// The agent's own answer on the game port while the server sleeps: status
// pings get the sleeping server's reply, a login attempt gets a disconnect
// with the wake text and is reported, and nothing else is served.
//
// Thread-safety: one listener thread per instance; counts() from any thread.
// on_login runs on the listener's thread and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace kvr::minecraft {

struct SleepAnswer {
  std::string version_name;
  int64_t protocol = 0;
  int64_t max_players = 0;
  std::string motd;
  std::string wake_text;
};

// Listens on 0.0.0.0:port: answers status pings with `answer` (0 online),
// gives a login attempt a disconnect with wake_text, then calls on_login on
// its own thread (must not block).
class SleepListener {
 public:
  static Result<std::unique_ptr<SleepListener>> Start(int64_t port, SleepAnswer answer, std::function<void()> on_login);
  ~SleepListener();  // closes the port, joins its thread
  void Close();      // the same, early; after it returns the port is free
  struct Counts {
    uint64_t pings = 0, logins = 0, refused = 0;
  };
  Counts counts() const;

  struct Impl;

 private:
  explicit SleepListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::minecraft
