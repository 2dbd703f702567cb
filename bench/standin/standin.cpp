// A stand-in game server for the soak and fleet benchmarks, small enough to
// run 200 copies: started by the agent in place of Java (its arguments are
// ignored), it answers the Minecraft status exchange on server-port from
// server.properties (default 25565), types back the console commands a
// backup and a stop send, and prints one numbered line every
// STANDIN_PRINT_MS milliseconds (0 or unset: silent). It sleeps in poll
// between events, so an idle copy costs no CPU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kMaxClients = 32;

int propertiesPort() {
  FILE* f = std::fopen("server.properties", "r");
  if (f == nullptr) return 25565;
  char line[256];
  int port = 25565;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "server-port=", 12) == 0) {
      port = std::atoi(line + 12);
      break;
    }
  }
  std::fclose(f);
  return port > 0 ? port : 25565;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void putVarInt(std::string& out, uint32_t v) {
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v != 0);
}

// Reads a VarInt at `pos`; false when `in` ends first.
bool getVarInt(const std::string& in, std::size_t& pos, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= in.size()) return false;
    uint8_t byte = static_cast<uint8_t>(in[pos++]);
    v |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

std::string packet(const std::string& body) {
  std::string out;
  putVarInt(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

struct Client {
  int fd;
  std::string in;
};

// Answers whole packets in `c.in`: a status request (id 0 after the
// handshake) with the status JSON, a ping (id 1) with its echo. False when
// the client should be dropped.
bool serve(Client& c) {
  for (;;) {
    std::size_t pos = 0;
    uint32_t length = 0;
    if (!getVarInt(c.in, pos, length)) return c.in.size() < 8;
    if (length > 4096) return false;
    if (c.in.size() - pos < length) return true;
    std::string body = c.in.substr(pos, length);
    c.in.erase(0, pos + length);
    std::size_t at = 0;
    uint32_t id = 0;
    if (!getVarInt(body, at, id)) return false;
    if (id == 0 && body.size() == 1) {  // status request (the handshake has more bytes)
      static const std::string json =
          R"({"version":{"name":"1.21.1","protocol":767},"players":{"max":20,"online":0},"description":{"text":"stand-in"}})";
      std::string reply(1, '\0');
      putVarInt(reply, static_cast<uint32_t>(json.size()));
      writeAll(c.fd, packet(reply + json));
    } else if (id == 1) {
      writeAll(c.fd, packet(body));
    }
  }
}

void say(const char* text) {
  std::time_t now = std::time(nullptr);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
  std::string line = std::string("[") + stamp + " INFO]: " + text + "\n";
  writeAll(1, line);
}

}  // namespace

int main() {
  const char* every = std::getenv("STANDIN_PRINT_MS");
  const int print_ms = every != nullptr ? std::atoi(every) : 0;
  const int port = propertiesPort();

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "stand-in: listen on %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  say("Starting minecraft server version 1.21.1");
  say("Done (0.001s)! For help, type \"help\"");

  std::vector<Client> clients;
  std::string input;
  unsigned long printed = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    std::vector<pollfd> fds{{0, POLLIN, 0}, {listener, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    if (print_ms > 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long ms = (next.tv_sec - now.tv_sec) * 1000 + (next.tv_nsec - now.tv_nsec) / 1000000;
      timeout = ms < 0 ? 0 : static_cast<int>(ms);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;

    if (print_ms > 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
        char text[128];
        std::snprintf(text, sizeof text, "tick %08lu: the stand-in keeps printing one line at a steady pace", ++printed);
        say(text);
        next.tv_nsec += static_cast<long>(print_ms) * 1000000;
        next.tv_sec += next.tv_nsec / 1000000000;
        next.tv_nsec %= 1000000000;
        // Behind by more than a second (stopped, or starved): start over from now.
        if (now.tv_sec > next.tv_sec + 1) next = now;
      }
    }
    if (fds[0].revents != 0) {
      char buf[1024];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;  // the terminal went away
      input.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        std::string cmd = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
        if (cmd == "stop") {
          say("Stopping the server");
          return 0;
        }
        if (cmd == "save-off") {
          say("Automatic saving is now disabled");
        } else if (cmd == "save-on") {
          say("Automatic saving is now enabled");
        } else if (cmd.rfind("save-all", 0) == 0) {
          say("Saving the game (this may take a moment!)");
          say("Saved the game");
        } else if (!cmd.empty()) {
          say(("Unknown command: " + cmd).c_str());
        }
      }
    }
    if (fds[1].revents != 0) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && clients.size() < kMaxClients) clients.push_back({fd, {}});
      else if (fd >= 0) ::close(fd);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = clients[i - 2];
      char buf[1024];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      bool keep = n > 0;
      if (keep) {
        c.in.append(buf, static_cast<std::size_t>(n));
        keep = serve(c);
      }
      if (!keep) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
}
