// libFuzzer target for the asleep listener's side of the exchange: any bytes,
// in pieces of 1 to 16 bytes (set by the first byte) so that packets fall
// across every split, must end in a refusal or a state that holds at most one
// packet of input, and replies only ever made of the known packets. Build and
// run: tests/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "minecraft/sleep.h"

namespace {

const kvr::minecraft::SleepReplies& replies() {
  static const kvr::minecraft::SleepReplies r(kvr::minecraft::SleepAnswer{
      .version_name = "Paper 1.21.1", .protocol = 767, .max_players = 20, .motd = "asleep", .wake_text = "starting"});
  return r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  kvr::minecraft::SleepExchange exchange(replies());
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    if (!exchange.Feed(chunk)) return 0;
    check(exchange.buffered() <= kvr::minecraft::SleepExchange::kMaxBuffered);
  }
  // One status reply and a pong (10 bytes) at most, or the disconnect alone.
  const std::string& out = exchange.out();
  if (exchange.login_answered()) {
    check(out == replies().disconnect && !exchange.status_sent());
  } else {
    check(out.size() <= replies().status.size() + 10);
    check(!exchange.status_sent() || out.starts_with(replies().status));
  }
  return 0;
}
