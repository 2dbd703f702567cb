#include "core/secret.h"

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace kvr {

Result<std::shared_ptr<const Secret>> Secret::Copy(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return Fail(Error(ErrorKind::InvalidInput, "secret longer than 4096 bytes"));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (kMaxBytes + page - 1) / page * page;
  void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return Fail(ErrnoError("mmap", "secret", errno));
  // Left out of core dumps; kept out of swap when the memory lock limit allows.
  (void)::madvise(memory, mapped, MADV_DONTDUMP);
  (void)::mlock(memory, mapped);
  auto* data = static_cast<char*>(memory);
  std::memcpy(data, bytes.data(), bytes.size());
  return std::shared_ptr<const Secret>(new Secret(data, bytes.size(), mapped));
}

Secret::~Secret() {
  ::explicit_bzero(data_, mapped_);
  ::munmap(data_, mapped_);
}

bool ConstantTimeEquals(std::string_view secret, std::string_view given) {
  // Every byte of the secret is looked at, whatever `given` holds; volatile
  // keeps the compiler from leaving the loop at the first difference.
  volatile unsigned char diff = secret.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (static_cast<unsigned char>(secret[i]) ^ other);
  }
  return diff == 0;
}

}  // namespace kvr
