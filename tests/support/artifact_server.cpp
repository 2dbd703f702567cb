/*
 * Runs nginx as a child process that serves files for download tests. Start checks that /etc is
 * private, makes a temporary directory, picks three ports, has prepare fill the directory, then
 * launches nginx and polls until the ports accept. The configuration texts are templates:
 * substitute puts the directory and the ports in place of their @...@ marks, so both must be known
 * before the files are written. The object then owns the directory and the child, and its
 * destructor ends nginx before it deletes the files.
 */
#include "support/artifact_server.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace kvr::testing {
namespace {

// prepare appends the trusted test CA here, which is how clients that read this bundle come to
// accept the HTTPS port.
constexpr std::string_view kCABundle = "/etc/ssl/certs/ca-certificates.crt";

// ca_ext is for the certificates that sign, server_ext for those nginx presents. Clients match the
// host of a URL against subjectAltName, so a new test host name has to be added there. The CN is
// replaced by the -subj argument in makeCertificate.
constexpr std::string_view kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost,DNS:artifacts.test,DNS:artifacts.korvane.internal
authorityKeyIdentifier = keyid
)";

// With daemon and master_process off, nginx stays one foreground process, so the child that Start
// launches is the server itself and a signal to it ends the serving. The temp paths lie in the
// private directory too.
constexpr std::string_view kNginxConfig = R"(daemon off;
master_process off;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path @DIR@/temp/body;
  proxy_temp_path @DIR@/temp/proxy;
  fastcgi_temp_path @DIR@/temp/fastcgi;
  uwsgi_temp_path @DIR@/temp/uwsgi;
  scgi_temp_path @DIR@/temp/scgi;
  server {
    listen 127.0.0.1:@HTTP@;
    include @DIR@/locations.conf;
  }
  server {
    listen 127.0.0.1:@HTTPS@ ssl;
    ssl_certificate @DIR@/trusted.crt;
    ssl_certificate_key @DIR@/trusted.key;
    include @DIR@/locations.conf;
  }
  server {
    listen 127.0.0.1:@UNTRUSTED@ ssl;
    ssl_certificate @DIR@/untrusted.crt;
    ssl_certificate_key @DIR@/untrusted.key;
    include @DIR@/locations.conf;
  }
}
)";

// Included by the three server blocks, so a path behaves alike on each port. $1 and $2 are
// captures of the location's pattern: /redirect/302/a/b.jar redirects to /a/b.jar. A sub_filter
// makes nginx drop Content-Length, since the body might change length.
constexpr std::string_view kLocations = R"(root @DIR@/files;
location ~ ^/redirect/301/(.*)$ { return 301 /$1; }
location ~ ^/redirect/302/(.*)$ { return 302 /$1; }
location ~ ^/to-https/(.*)$ { return 302 https://127.0.0.1:@HTTPS@/$1; }
location = /loop { return 302 /loop; }
location = /error/500 { return 500; }
location /slow/ { alias @DIR@/files/; limit_rate 1k; }
location = /big { alias @DIR@/big.bin; }
location = /user-agent { default_type text/plain; return 200 $http_user_agent; }
location ~ ^/to-host/([^/]+)/(.*)$ { return 302 https://$1:@HTTPS@/$2; }
location ~ ^/to-http/(.*)$ { return 302 http://$host:@HTTP@/$1; }
location /unsized/ { alias @DIR@/files/; sub_filter_types *; sub_filter_once on; sub_filter "kvr-never-matches" ""; }
)";

// The search goes on behind the inserted value, so a value that contains its own name cannot loop.
// The closing @ of a name keeps @HTTP@ from matching inside @HTTPS@.
std::string substitute(std::string_view text, const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out(text);
  for (const auto& [name, value] : vars) {
    for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size())) {
      out.replace(at, name.size(), value);
    }
  }
  return out;
}

Result<void> writeText(const std::string& path, std::string_view content, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out << content;
  // Closed before the check, because buffered bytes may fail to reach the disk only at this flush.
  out.close();
  if (!out) return Fail(Errorf("write {}: failed", path));
  return {};
}

Result<void> run(const std::string& dir, std::vector<std::string> argv) {
  // Copied before argv is moved into the spec, as the error text below needs it.
  std::string name = argv[0];
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.dir = dir;
  auto out = kvr::Run(spec);
  if (!out) return Fail(out.error());
  if (!out->status.Success()) {
    return Fail(Errorf("{}: {}: {}", name, ExitStatusText(out->status), out->output));
  }
  return {};
}

// A CA named `name` and a server certificate it signed, as <name>.crt and
// <name>.key in dir.
Result<void> makeCertificate(const std::string& dir, const std::string& name) {
  const std::string ec = "ec_paramgen_curve:prime256v1";
  // The self-signed CA. -nodes leaves the key without a passphrase, so openssl does not stop to
  // ask for one.
  if (auto ok = run(dir, {"openssl", "req", "-x509", "-config", "openssl.cnf", "-extensions", "ca_ext", "-newkey",
                          "ec", "-pkeyopt", ec, "-nodes", "-keyout", name + "-ca.key", "-out", name + "-ca.crt",
                          "-days", "2", "-subj", "/CN=kvr " + name + " test CA"});
      !ok) {
    return ok;
  }
  // The server's key and signing request; the host names are added when the CA signs, from
  // server_ext.
  if (auto ok = run(dir, {"openssl", "req", "-new", "-config", "openssl.cnf", "-newkey", "ec", "-pkeyopt", ec,
                          "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=artifacts.test"});
      !ok) {
    return ok;
  }
  return run(dir, {"openssl", "x509", "-req", "-in", name + ".csr", "-CA", name + "-ca.crt", "-CAkey",
                   name + "-ca.key", "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile",
                   "openssl.cnf", "-extensions", "server_ext"});
}

// The sandbox binds a private copy over /etc; on the host /etc lies on the
// root file system, and its CA bundle must not be touched.
Result<void> requirePrivateEtc() {
  struct stat root_st {};
  struct stat etc_st {};
  // Equal device numbers mean that nothing is mounted over /etc. A stat that fails is refused as
  // well.
  if (stat("/", &root_st) != 0 || stat("/etc", &etc_st) != 0 || root_st.st_dev == etc_st.st_dev) {
    return Fail("artifact server: /etc is not a private copy; run the test under tests/sandbox/run");
  }
  return {};
}

// Three distinct free loopback ports; a private network namespace keeps
// others from taking them before nginx binds.
Result<std::array<int, 3>> freePorts() {
  std::array<int, 3> fds{-1, -1, -1};
  std::array<int, 3> ports{};
  int failure = 0;
  // The three sockets stay bound until the loop is over; if each were closed at once, the kernel
  // could hand out the same port again. sin_port is 0, which asks for a free port, and getsockname
  // tells which one it was.
  for (size_t i = 0; i < fds.size() && failure == 0; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Saved at once, since the close calls below may change errno.
      failure = errno;
    }
    ports[i] = ntohs(addr.sin_port);
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (failure != 0) return Fail(ErrnoError("bind", "127.0.0.1:0", failure));
  return ports;
}

// One connection attempt, closed without a request; Start does the repeating.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Writes the configuration, the big file and the certificates into dir,
// makes the sandbox trust the test CA and has nginx check the configuration.
Result<void> prepare(const std::string& dir, const std::array<int, 3>& ports) {
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"@DIR@", dir},
      {"@HTTP@", std::to_string(ports[0])},
      {"@HTTPS@", std::to_string(ports[1])},
      {"@UNTRUSTED@", std::to_string(ports[2])},
  };
  for (const char* sub : {"/files", "/temp"}) {
    if (auto ok = MkdirAll(dir + sub, 0755); !ok) return ok;
  }
  for (const auto& [name, text] : {std::pair{"/openssl.cnf", kOpensslConfig}, std::pair{"/nginx.conf", kNginxConfig},
                                   std::pair{"/locations.conf", kLocations}}) {
    if (auto ok = writeText(dir + name, substitute(text, vars), std::ios::trunc); !ok) return ok;
  }
  if (auto ok = writeText(dir + "/big.bin", "", std::ios::trunc); !ok) return ok;
  std::error_code ec;
  // Grows the empty file to 300 MiB, 314572800 bytes that read as zeros without being written.
  std::filesystem::resize_file(dir + "/big.bin", static_cast<uintmax_t>(ArtifactServer::kBigSize), ec);
  if (ec) return Fail(Errorf("truncate {}/big.bin: {}", dir, ec.message()));

  for (const char* name : {"trusted", "untrusted"}) {
    if (auto ok = makeCertificate(dir, name); !ok) return ok;
  }
  auto ca = ReadFile(dir + "/trusted-ca.crt");
  if (!ca) return Fail(ca.error());
  // Appended, so the CAs already in the bundle stay. The untrusted CA is left out, which is why
  // clients refuse the third port.
  if (auto ok = writeText(std::string(kCABundle), *ca, std::ios::app); !ok) return ok;
  // Parses the configuration and exits, so a mistake shows up here with nginx's message and not as
  // a timeout in Start.
  return run(dir, {"nginx", "-t", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
}

}  // namespace

Result<std::unique_ptr<ArtifactServer>> ArtifactServer::Start() {
  // Comes first, so that a refusal leaves nothing behind.
  if (auto ok = requirePrivateEtc(); !ok) return Fail(ok.error());
  char templ[] = "/tmp/kvr-artifacts-XXXXXX";
  if (mkdtemp(templ) == nullptr) return Fail(ErrnoError("mkdtemp", templ, errno));
  const std::string dir = templ;
  auto ports = freePorts();
  // A failure of freePorts or prepare is handed on into nginx below, so one block removes the
  // directory for these and for a failed launch.
  Result<void> prepared = ports ? prepare(dir, *ports) : Result<void>(Fail(ports.error()));
  ProcessSpec spec;
  spec.argv = {"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
  spec.dir = dir;
  Result<Child> nginx = prepared ? kvr::Start(spec) : Fail(prepared.error());
  if (!nginx) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return Fail(nginx.error());
  }
  const auto [http_port, https_port, untrusted_port] = *ports;
  // From here on the object owns the child and the directory: the timeout return below cleans up
  // through the destructor.
  std::unique_ptr<ArtifactServer> server(
      new ArtifactServer(dir, http_port, https_port, untrusted_port, std::move(*nginx)));
  // Generous: a loaded machine may take long to start nginx.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The launch returns before nginx has bound its ports, and a test that connected too early would
  // be refused.
  while (!(accepts(http_port) && accepts(https_port) && accepts(untrusted_port))) {
    if (std::chrono::steady_clock::now() > give_up) {
      // Read before the return, which destroys server and with it the directory that holds the
      // log.
      auto log = ReadFile(dir + "/error.log");
      return Fail(Errorf("nginx did not start listening: {}", log ? *log : log.error().Text()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server;
}

// root_ is built from the member dir_, as the parameter has been moved from; this needs dir_
// declared before root_.
ArtifactServer::ArtifactServer(std::string dir, int http_port, int https_port, int untrusted_port, Child nginx)
    : dir_(std::move(dir)),
      root_(dir_ + "/files"),
      http_port_(http_port),
      https_port_(https_port),
      untrusted_port_(untrusted_port),
      nginx_(std::move(nginx)) {}

// nginx is waited for before its directory goes, so that it no longer writes there. Errors are
// dropped, as a destructor has nobody to report them to.
ArtifactServer::~ArtifactServer() {
  (void)nginx_.Signal(SIGTERM);
  (void)nginx_.Wait();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Folders come from the joined path's parent: a/b/c.jar creates root()/a/b. An existing file is
// overwritten.
Result<void> ArtifactServer::Put(std::string_view rel_path, std::string_view content) const {
  std::string path = JoinPath(root_, rel_path);
  if (auto ok = MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !ok) return ok;
  return writeText(path, content, std::ios::trunc);
}

std::string ArtifactServer::HttpURL(std::string_view path, std::string_view host) const {
  return fmt::format("http://{}:{}{}", host, http_port_, path);
}

std::string ArtifactServer::HttpsURL(std::string_view path, std::string_view host) const {
  return fmt::format("https://{}:{}{}", host, https_port_, path);
}

std::string ArtifactServer::UntrustedHttpsURL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", untrusted_port_, path);
}

}  // namespace kvr::testing
