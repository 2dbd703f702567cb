// A real artifact server for tests: nginx on loopback with a private
// configuration, serving one file root over HTTP, over HTTPS with a
// certificate of a test CA that the sandbox's CA bundle is made to trust, and
// over HTTPS with a certificate of a CA that nobody trusts. The certificates
// name 127.0.0.1, localhost, artifacts.test and artifacts.korvane.internal
// (the sandbox maps both test names to 127.0.0.1).
//
// Paths served on all three ports:
//   /<file>                  the file root (root())
//   /redirect/301/<path>     301 to /<path>; /redirect/302/<path> likewise with 302
//   /to-https/<path>         302 to the trusted HTTPS port, /<path>
//   /loop                    302 to itself
//   /error/500               status 500
//   /slow/<file>             the file root at 1 KiB/s, for stalls
//   /big                     kBigSize zero bytes (a sparse file) with Content-Length
//   /user-agent              200 with the request's User-Agent as the body
//   /to-host/<host>/<path>   302 to https://<host>:<trusted HTTPS port>/<path>
//   /to-http/<path>          302 to the HTTP port, same host, /<path>
//   /unsized/<file>          the file root without Content-Length (chunked)
//
// Start appends the test CA to /etc/ssl/certs/ca-certificates.crt, so it
// refuses to run unless /etc is the sandbox's private copy
// (tests/sandbox/run). Not thread-safe; one instance per fixture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/spawn.h"

namespace kvr::testing {

class ArtifactServer {
 public:
  static constexpr int64_t kBigSize = int64_t{300} << 20;

  // Makes the certificates, writes the configuration into a fresh directory
  // under /tmp, starts nginx and waits until all three ports accept.
  static Result<std::unique_ptr<ArtifactServer>> Start();
  // Stops nginx and removes the directory.
  ~ArtifactServer();
  ArtifactServer(const ArtifactServer&) = delete;
  ArtifactServer& operator=(const ArtifactServer&) = delete;

  // The directory served at "/".
  const std::string& root() const { return root_; }
  // Writes root()/rel_path, creating its folders.
  Result<void> Put(std::string_view rel_path, std::string_view content) const;

  // "http://<host>:<port><path>"; path starts with "/".
  std::string HttpURL(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::string HttpsURL(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::string UntrustedHttpsURL(std::string_view path) const;

 private:
  ArtifactServer(std::string dir, int http_port, int https_port, int untrusted_port, Child nginx);

  std::string dir_;
  std::string root_;
  int http_port_;
  int https_port_;
  int untrusted_port_;
  Child nginx_;
};

}  // namespace kvr::testing
