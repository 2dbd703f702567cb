#include "core/dynlib.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <mutex>
#include <string_view>

namespace kvr {

namespace {

// Shared libraries are opened and closed only here, under this lock: while
// ReleaseIdleMemory holds it, no library mapping can go and another take its
// addresses.
std::mutex library_mu;

bool isSharedLibrary(std::string_view path) {
  return path.ends_with(".so") || path.find(".so.") != std::string_view::npos;
}

}  // namespace


Result<DynamicLibrary> DynamicLibrary::Open(const char* soname) {
  std::lock_guard lock(library_mu);
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(Errorf("load {}: {}", soname, why != nullptr ? why : "unknown error"));
  }
  return DynamicLibrary(soname, handle);
}

void DynamicLibrary::Close() {
  std::lock_guard lock(library_mu);
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void ReleaseIdleMemory() {
  // Heap pages freed by the work go back to the system.
  ::malloc_trim(0);
  // Library pages that are still exactly the file's (read-only mappings
  // without a single copied page) are dropped: a later access reads them
  // again from the page cache. Writable and copied pages are never touched.
  std::lock_guard lock(library_mu);
  FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return;
  char line[4096];
  unsigned long start = 0;
  unsigned long end = 0;
  bool candidate = false;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long from = 0;
    unsigned long to = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &path_at) == 3) {
      std::string_view path(line + path_at);
      if (path.ends_with('\n')) path.remove_suffix(1);
      start = from;
      end = to;
      candidate = perms[1] != 'w' && isSharedLibrary(path);
      continue;
    }
    unsigned long anonymous = 0;
    if (candidate && std::sscanf(line, "Anonymous: %lu kB", &anonymous) == 1) {
      if (anonymous == 0) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
      candidate = false;
    }
  }
  std::fclose(smaps);
}

Result<void*> DynamicLibrary::lookup(const char* name) const {
  ::dlerror();
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) return Fail(Errorf("load {}: missing symbol {}", soname_, name));
  return symbol;
}

}  // namespace kvr
