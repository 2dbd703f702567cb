// The status exchange: handshake (next state 1), status request, one reply
// packet carrying JSON. Sockets are non-blocking and every wait is a poll
// bounded by the exchange's deadlines, so a silent peer costs at most the
// connect timeout plus the I/O deadline.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "minecraft/minecraft.h"

namespace kvr::minecraft {

Duration status_connect_timeout = std::chrono::seconds(3);
Duration status_io_timeout = std::chrono::seconds(5);

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kMaxVarIntBytes = 6;
constexpr int64_t kMaxPacketLength = 1 << 20;
constexpr int64_t kMaxStringLength = 1 << 20;

Error invalid(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// Truncated input: "EOF" when nothing of the item was there, "unexpected EOF"
// when only part of it was.
Error eofError(bool partial) { return invalid(partial ? "unexpected EOF" : "EOF"); }

// Reads a VarInt from `next`, which yields one byte and is told whether part
// of the VarInt has already been read.
template <typename NextByte>
Result<int64_t> readVarInt(NextByte&& next) {
  int64_t value = 0;
  for (int i = 0; i < kMaxVarIntBytes; ++i) {
    Result<uint8_t> byte = next(i > 0);
    if (!byte) return Fail(byte.error());
    value |= static_cast<int64_t>(*byte & 0x7F) << (7 * i);
    if ((*byte & 0x80) == 0) return value;
  }
  return Fail(invalid("varint too long"));
}

Result<void> checkPacketLength(int64_t length) {
  if (length < 1 || length > kMaxPacketLength) return Fail(invalid(fmt::format("invalid packet length: {}", length)));
  return {};
}

// Calls `apply` on the value of every member whose key matches `key` ignoring
// case, in document order, so the last one wins as in record decoding.
template <typename Apply>
Result<void> eachMember(const Json& object, std::string_view key, Apply&& apply) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!EqualFold(it.key(), key)) continue;
    if (auto r = apply(it.value()); !r) return r;
  }
  return {};
}

Result<void> decodeSample(const Json& value, std::vector<StatusPlayer>& sample) {
  if (value.is_null()) {
    sample.clear();
    return {};
  }
  if (!value.is_array()) {
    return Fail(invalid(fmt::format("json: cannot decode {} into field {} of type list of objects",
                                    value.type_name(), Quote("sample"))));
  }
  std::vector<StatusPlayer> decoded;
  decoded.reserve(value.size());
  for (const Json& item : value) {
    StatusPlayer& player = decoded.emplace_back();
    if (auto r = JsonFields().Bind("name", player.name).Bind("id", player.id).Decode(item); !r) return r;
  }
  sample = std::move(decoded);
  return {};
}

Result<StatusResponse> parseStatusJson(std::string_view text) {
  auto document = ParseJson(text);
  if (!document) return Fail(document.error());
  // No bindings: this only rejects a document that is not an object (or null).
  if (auto r = JsonFields().Decode(*document); !r) return Fail(r.error());
  StatusResponse status;
  if (document->is_null()) return status;

  auto version = eachMember(*document, "version", [&](const Json& value) {
    return JsonFields().Bind("name", status.version.name).Bind("protocol", status.version.protocol).Decode(value);
  });
  if (!version) return Fail(version.error());

  auto players = eachMember(*document, "players", [&](const Json& value) -> Result<void> {
    StatusPlayers& p = status.players;
    if (auto r = JsonFields().Bind("max", p.max).Bind("online", p.online).Decode(value); !r) return r;
    if (value.is_null()) return {};
    return eachMember(value, "sample", [&](const Json& sample) { return decodeSample(sample, p.sample); });
  });
  if (!players) return Fail(players.error());
  return status;
}

// The packet after its length: packet id 0, then the JSON text as a String.
Result<StatusResponse> decodeStatusPacket(std::string_view packet) {
  auto id = ReadVarInt(packet);
  if (!id) return Fail(id.error());
  if (*id != 0) return Fail(invalid(fmt::format("unexpected packet id: {}", *id)));
  auto text = ReadString(packet);
  if (!text) return Fail(text.error());
  return parseStatusJson(*text);
}

// ---- the connection ----

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string formatAddress(const sockaddr* addr) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
  inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(in4->sin_port));
}

// Milliseconds left until `deadline`, rounded up so that poll never returns
// early; 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits for `events` on `fd` until `deadline`: true when ready, false on
// timeout, an error when poll itself fails.
Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(Error(ErrnoText(errno)));
  }
}

struct Connection {
  Socket socket;
  std::string local;
  std::string remote;
  Clock::time_point deadline;

  // "read tcp 127.0.0.1:40000->127.0.0.1:25565: <what>"
  Error opError(std::string_view op, std::string_view what, ErrorKind kind = ErrorKind::Other) const {
    return Error(kind, fmt::format("{} tcp {}->{}: {}", op, local, remote, what));
  }
  Error timeout(std::string_view op) const { return opError(op, "i/o timeout", ErrorKind::Timeout); }

  Result<void> writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(opError("write", ErrnoText(errno)));
      auto ready = waitFor(socket.fd(), POLLOUT, deadline);
      if (!ready) return Fail(opError("write", ready.error().message()));
      if (!*ready) return Fail(timeout("write"));
    }
    return {};
  }

  // Fills `buf` exactly. `partial` says whether the item it belongs to has
  // already begun, for the EOF wording.
  Result<void> readFull(char* buf, std::size_t size, bool partial) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(socket.fd(), buf + got, size - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return Fail(eofError(partial || got > 0));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(opError("read", ErrnoText(errno)));
      auto ready = waitFor(socket.fd(), POLLIN, deadline);
      if (!ready) return Fail(opError("read", ready.error().message()));
      if (!*ready) return Fail(timeout("read"));
    }
    return {};
  }
};

// Connects to one resolved address within `deadline`.
Result<Socket> connectOne(const addrinfo& ai, Clock::time_point deadline) {
  const std::string address = formatAddress(ai.ai_addr);
  auto dialError = [&](std::string what, ErrorKind kind = ErrorKind::Other) {
    return Error(kind, fmt::format("dial tcp {}: {}", address, what));
  };
  Socket socket(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return Fail(dialError("socket: " + ErrnoText(errno)));
  if (::connect(socket.fd(), ai.ai_addr, ai.ai_addrlen) == 0) return socket;
  if (errno != EINPROGRESS && errno != EINTR) return Fail(dialError("connect: " + ErrnoText(errno)));
  auto ready = waitFor(socket.fd(), POLLOUT, deadline);
  if (!ready) return Fail(dialError("connect: " + ready.error().message()));
  if (!*ready) return Fail(dialError("i/o timeout", ErrorKind::Timeout));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(dialError("connect: " + ErrnoText(err)));
  return socket;
}

Result<Connection> dial(const std::string& host, int64_t port) {
  if (port < 0 || port > 65535) return Fail(Errorf("dial tcp: address {}:{}: invalid port", host, port));
  const auto connect_deadline = Clock::now() + status_connect_timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      why = ErrnoText(errno);
    } else {
      why = ToLower(gai_strerror(rc));
    }
    return Fail(Errorf("dial tcp: lookup {}: {}", host, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  // Addresses are tried in resolver order; when none connects, the first
  // failure is the one reported.
  std::optional<Error> first_error;
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto socket = connectOne(*ai, connect_deadline);
    if (!socket) {
      if (!first_error) first_error = socket.error();
      continue;
    }
    Connection conn;
    conn.socket = std::move(*socket);
    conn.remote = formatAddress(ai->ai_addr);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(conn.socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      conn.local = formatAddress(reinterpret_cast<const sockaddr*>(&local));
    }
    conn.deadline = Clock::now() + status_io_timeout;
    return conn;
  }
  if (first_error) return Fail(*first_error);
  return Fail(Errorf("dial tcp: lookup {}: no suitable address", host));
}

std::string handshakePacket(const std::string& host, int64_t port, int64_t protocol) {
  std::string body;
  AppendVarInt(body, 0);  // packet id: handshake
  // The field is a 32-bit VarInt on the wire, so negative numbers travel as
  // their two's complement.
  AppendVarInt(body, static_cast<uint32_t>(protocol));
  AppendString(body, host);
  body += static_cast<char>((port >> 8) & 0xFF);
  body += static_cast<char>(port & 0xFF);
  AppendVarInt(body, 1);  // next state: status
  std::string packet;
  AppendVarInt(packet, body.size());
  return packet + body;
}

}  // namespace

void AppendVarInt(std::string& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
}

void AppendString(std::string& out, std::string_view text) {
  AppendVarInt(out, text.size());
  out += text;
}

Result<int64_t> ReadVarInt(std::string_view& in) {
  return readVarInt([&in](bool partial) -> Result<uint8_t> {
    if (in.empty()) return Fail(eofError(partial));
    const auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    return byte;
  });
}

Result<std::string_view> ReadString(std::string_view& in) {
  auto length = ReadVarInt(in);
  if (!length) return Fail(length.error());
  if (*length > kMaxStringLength) {
    return Fail(invalid(fmt::format("invalid string length: {}", *length)));
  }
  const auto size = static_cast<std::size_t>(*length);
  if (in.size() < size) return Fail(eofError(!in.empty()));
  std::string_view text = in.substr(0, size);
  in.remove_prefix(size);
  return text;
}

Result<StatusResponse> DecodeStatusReply(std::string_view reply) {
  auto length = ReadVarInt(reply);
  if (!length) return Fail(length.error());
  if (auto r = checkPacketLength(*length); !r) return Fail(r.error());
  const auto size = static_cast<std::size_t>(*length);
  if (reply.size() < size) return Fail(eofError(!reply.empty()));
  return decodeStatusPacket(reply.substr(0, size));
}

Result<StatusResponse> QueryStatus(const std::string& host, int64_t port, int64_t protocol) {
  auto conn = dial(host, port);
  if (!conn) return Fail(conn.error());

  // The handshake goes out whole in one write, then the status request.
  if (auto r = conn->writeAll(handshakePacket(host, port, protocol)); !r) return Fail(r.error());
  if (auto r = conn->writeAll(std::string_view("\x01\x00", 2)); !r) return Fail(r.error());

  // The length is read byte by byte: nothing past the reply is consumed.
  auto length = readVarInt([&](bool partial) -> Result<uint8_t> {
    char byte = 0;
    if (auto r = conn->readFull(&byte, 1, partial); !r) return Fail(r.error());
    return static_cast<uint8_t>(byte);
  });
  if (!length) return Fail(length.error());
  if (auto r = checkPacketLength(*length); !r) return Fail(r.error());
  std::string packet(static_cast<std::size_t>(*length), '\0');
  if (auto r = conn->readFull(packet.data(), packet.size(), false); !r) return Fail(r.error());
  return decodeStatusPacket(packet);
}

int64_t ProtocolForVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  version = Trim(version);
  if (version == "1.21" || version == "1.21.1") return 767;
  if (version == "1.20.4") return 765;
  if (version == "1.20.1") return 763;
  if (version == "1.19.4") return 762;
  return 754;
}

}  // namespace kvr::minecraft
