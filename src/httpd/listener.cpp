/*
 * Turns a configured address into a listening TCP socket and feeds each accepted connection to an
 * HttpSession. Open splits the address, finds the port and the host, binds, and reports failures
 * as text that starts with "listen tcp". Start then begins a loop on one strand: wait until the
 * socket is readable, accept until the backlog is empty, wait again. When accept4 fails for lack
 * of resources, a timer takes the place of the wait. Close ends the loop from another thread by
 * posting to the same strand, which keeps the acceptor, timer and backoff free of locks.
 */
#include "httpd/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "httpd/http_session.h"

namespace kvr::httpd {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Both views point into the string given to splitHostPort, so that string must outlive them.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Go's net.SplitHostPort, with its messages.
Result<HostPort> splitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hostport, why)); };
  // The last colon separates the port, since an IPv6 host has colons of its own. Finding one also
  // proves the text is not empty, which the index [0] below relies on.
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The colon right after "]" must be the last one. "[::1]:80" has "]" at 4 and the last colon
    // at 5 and passes; "[::1]:80:90" has its last colon at 8 and gets "too many colons".
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // The offsets skip the brackets that enclose the host, so a bracket found from there on is a
  // stray one.
  if (hostport.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{host, hostport.substr(colon + 1)};
}

// A decimal port (empty means any free port) or a service name such as "http".
Result<int> lookupPort(std::string_view service) {
  std::string_view digits = service;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // all_of holds for no digits at all, so an empty port takes this branch and gives 0, which lets
  // the kernel pick one.
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long value = 0;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      // Stopping at the first value above 65535 keeps it at 655359 or less, so a long run of
      // digits can't overflow.
      if (value > 0xFFFF) break;
    }
    if (negative) value = -value;
    if (value < 0 || value > 0xFFFF) return Fail(fmt::format("address {}: invalid port", service));
    return static_cast<int>(value);
  }
  std::string name(service);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
    return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Fail(fmt::format("lookup tcp/{}: unknown port", service));
}

// sockaddr_storage has room for either family; length is the size of the one stored, as bind
// expects it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

SocketAddress wildcard(int family, int port) {
  SocketAddress address;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<uint16_t>(port));
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

// A literal address as it is, a name through the resolver; of several
// addresses the first IPv4 one, as Go's Listen takes.
Result<SocketAddress> resolveHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first attempt accepts numeric addresses alone, so a literal is settled without a name
  // lookup. The second, with the flag cleared, asks the resolver.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Fail(fmt::format("lookup {}: {}", host, why));
  }
  const addrinfo* chosen = nullptr;
  // Stops at the first IPv4 entry and remembers the first IPv6 one in case none follows: for the
  // list IPv6, IPv4 the second is chosen.
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (chosen == nullptr && entry->ai_family == AF_INET6) chosen = entry;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return Fail(fmt::format("lookup {}: no such host", host));
  }
  SocketAddress address;
  // The address belongs to the list, so it is copied before freeaddrinfo. Its port is filled in
  // afterwards, because getaddrinfo was given no service.
  std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
  address.length = chosen->ai_addrlen;
  freeaddrinfo(list);
  if (address.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(static_cast<uint16_t>(port));
  }
  return address;
}

// "1.2.3.4:80" or "[::1]:80"; a v4-mapped IPv6 address as plain IPv4.
std::string addressText(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    int port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, port);
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in4.sin_port));
}

// The system call that failed and its errno, from which Open builds "bind: address already in
// use".
struct BindFailure {
  const char* step;
  int errnum;
};

std::expected<int, BindFailure> bindSocket(const SocketAddress& address, bool dual_stack) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(BindFailure{"socket", errno});
  auto fail = [fd](const char* step) {
    // errno is saved first because close may overwrite it.
    int errnum = errno;
    ::close(fd);
    return std::unexpected(BindFailure{step, errnum});
  };
  int on = 1;
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (dual_stack) {
    int off = 0;
    // Must come before bind. It is set explicitly because the system default can make IPv6 sockets
    // refuse IPv4.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail("setsockopt");
  }
  if (::bind(fd, address.get(), address.length) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(ServerState& state, std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return Fail(Wrap("listen tcp", parts.error()));
  auto port = lookupPort(parts->port);
  if (!port) return Fail(Wrap("listen tcp", port.error()));

  std::string shown;
  std::expected<int, BindFailure> fd;
  int family = 0;
  if (parts->host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where the host has no IPv6.
    shown = fmt::format(":{}", *port);
    family = AF_INET6;
    fd = bindSocket(wildcard(AF_INET6, *port), true);
    // Only a missing IPv6 leads to the IPv4 attempt; a port already in use is reported as it is.
    if (!fd && (fd.error().errnum == EAFNOSUPPORT || fd.error().errnum == EADDRNOTAVAIL)) {
      family = AF_INET;
      fd = bindSocket(wildcard(AF_INET, *port), false);
    }
  } else {
    auto resolved = resolveHost(std::string(parts->host), *port);
    if (!resolved) return Fail(Wrap("listen tcp", resolved.error()));
    shown = addressText(resolved->storage);
    family = resolved->family();
    fd = bindSocket(*resolved, false);
  }
  if (!fd) return Fail(fmt::format("listen tcp {}: {}: {}", shown, fd.error().step, ErrnoText(fd.error().errnum)));

  std::unique_ptr<Listener> listener(new Listener(state, family == AF_INET6 ? tcp::v6() : tcp::v4()));
  error_code ec;
  // On success the acceptor owns the descriptor; on failure it is still ours to close.
  listener->acceptor_.assign(listener->protocol_, *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(fmt::format("listen tcp {}: {}", shown, ec.message()));
  }
  return listener;
}

// The acceptor and the timer are built on the strand, so their handlers run one at a time with
// what Close posts.
Listener::Listener(ServerState& state, tcp protocol)
    : state_(state),
      protocol_(protocol),
      strand_(asio::make_strand(*state.contexts.front())),
      acceptor_(strand_),
      retry_(strand_) {}

void Listener::Start() {
  asio::dispatch(strand_, [this] { waitReadable(); });
}

// Blocks until the strand has closed the acceptor, so an io thread must be running its context.
// Calling it from the strand would deadlock: the posted task could not run while the caller waits
// for it.
void Listener::Close() {
  std::promise<void> closed;
  asio::post(strand_, [this, &closed] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
}

void Listener::waitReadable() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    // Close aborts a pending wait; is_open catches one that had already completed when Close ran.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    acceptAll();
  });
}

// accept4 rather than Asio's accept, which cannot make the socket
// close-on-exec as it is created.
void Listener::acceptAll() {
  // Each way out of the loop arms one continuation, the readability wait or the retry timer, so a
  // single chain of accepts is running.
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff_ = std::chrono::milliseconds(0);
      serve(fd, peer);
      continue;
    }
    // These concern one call or one connection that went away, so the next is tried at once.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // Out of descriptors or memory: try again a little later, as Go's Serve does.
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    // The delay runs 5, 10, 20 and so on to 640 ms, then stays at 1000 until an accept succeeds. A
    // timer is used because the connection still queued keeps the socket readable, and waiting for
    // that would spin.
    retry_.expires_after(backoff_);
    retry_.async_wait([this](const error_code& ec) {
      if (!ec && acceptor_.is_open()) acceptAll();
    });
    return;
  }
  waitReadable();
}

// Owns fd until the socket takes it over. The socket belongs to the context NextContext picks, so
// the session runs there and not on the listener's strand.
void Listener::serve(int fd, const sockaddr_storage& peer) {
  // Sends small writes without Nagle's delay. The result is ignored, since a failure costs latency
  // and not correctness.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  tcp::socket socket(state_.NextContext());
  error_code ec;
  // protocol_ is the listener's family, which accepted sockets share, even for IPv4 clients of a
  // dual-stack socket. A failure drops this connection and the accept loop goes on.
  socket.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  HttpSession::Start(state_, std::move(socket), addressText(peer));
}

}  // namespace kvr::httpd
