/*
 * Feeds a descriptor through OpenSSL in 256 KiB pieces, so memory use does not grow with the file.
 * Reading starts at the current offset and ends at end of file, so a caller that wants the whole
 * file must rewind first; the descriptor stays open.
 */
#include <cerrno>
#include <memory>

#include <openssl/evp.h>
#include <unistd.h>

#include "core/fs.h"
#include "provcommon/provcommon.h"

namespace kvr::provcommon {

Result<std::string> FileDigestHex(int fd, const std::string& path, std::string_view algorithm) {
  // Names match exactly, so "SHA256" is refused before anything is read.
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256()
                     : algorithm == "sha512" ? EVP_sha512()
                     : algorithm == "sha1"   ? EVP_sha1()
                                             : nullptr;
  if (md == nullptr) return Fail("unsupported hash algorithm");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail(Errorf("{}: digest init failed", algorithm));
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return Fail(Errorf("{}: digest failed", algorithm));
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return Fail(Errorf("{}: digest failed", algorithm));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa5 becomes "a5", and a 32-byte SHA-256 gives 64 digits.
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 0xf];
  }
  return hex;
}

}  // namespace kvr::provcommon
