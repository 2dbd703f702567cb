/*
 * Takes the listen address, the notification socket and the signs of a systemd unit from
 * environment variables. The three functions share no state and read the environment anew on each
 * call. An empty variable counts as unset in all of them, so it leads to the fallback, to false or
 * to an empty prefix.
 */
#include "core/service.h"

#include <cstdlib>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/unique_fd.h"

namespace kvr {

std::string ListenAddress() {
  const char* listen = std::getenv("KVR_AGENT_LISTEN");
  if (listen != nullptr && *listen != '\0') return listen;
  const char* port = std::getenv("KVR_AGENT_PORT");
  if (port != nullptr && *port != '\0') return std::string(":") + port;
  return ":18888";
}

Result<bool> NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return false;
  const std::string_view name(env);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name is not empty here, so name[0] exists. The strict size bound leaves one byte of
  // sun_path for a path's terminating NUL.
  if (name.size() >= sizeof(address.sun_path) || (name[0] != '/' && name[0] != '@')) {
    return Fail(Error(ErrorKind::InvalidInput, "notify: invalid NOTIFY_SOCKET"));
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';  // the abstract namespace: no terminating NUL counts
  } else {
    // A path's length counts its NUL, which the zeroed address already holds: "/run/x" gives the
    // offset of sun_path plus 7, while "@abc" gives the offset plus 4.
    ++length;
  }

  // Non-blocking, so a full receive queue comes back as a sendto error and does not stall the
  // caller.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(ErrnoError("socket", "notify", errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(ErrnoError("sendto", name, errno));
  return true;
}

std::vector<std::string> OwnScopeCommand(std::string_view description) {
  const char* invocation = std::getenv("INVOCATION_ID");
  struct stat st{};
  if (invocation == nullptr || *invocation == '\0' || ::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return {};
  }
  return {"systemd-run", "--scope", "--quiet", "--collect", fmt::format("--slice={}", kServersSlice),
          fmt::format("--description={}", description)};
}

}  // namespace kvr
