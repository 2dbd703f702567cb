// Secrets the agent holds in memory (the API token): kept in a mapping of
// their own that core dumps leave out and that is locked in memory where the
// system allows it, wiped when released. Thread-safety: a Secret is
// immutable once made; ConstantTimeEquals is a pure function.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace kvr {

class Secret {
 public:
  // The most bytes a secret holds.
  static constexpr std::size_t kMaxBytes = 4096;

  // A copy of `bytes` (at most kMaxBytes). Fails when the mapping cannot be
  // made; the caller wipes its own copy.
  static Result<std::shared_ptr<const Secret>> Copy(std::string_view bytes);

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::string_view view() const { return {data_, size_}; }

 private:
  Secret(char* data, std::size_t size, std::size_t mapped) : data_(data), size_(size), mapped_(mapped) {}

  char* data_;
  std::size_t size_;
  std::size_t mapped_;
};

// True when `given` equals `secret`. The time taken depends on the lengths
// alone, never on where the first difference is.
bool ConstantTimeEquals(std::string_view secret, std::string_view given);

}  // namespace kvr
