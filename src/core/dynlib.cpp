#include "core/dynlib.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace kvr {

Result<DynamicLibrary> DynamicLibrary::Open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(Errorf("load {}: {}", soname, why != nullptr ? why : "unknown error"));
  }
  return DynamicLibrary(soname, handle);
}

void DynamicLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

Result<void*> DynamicLibrary::lookup(const char* name) const {
  ::dlerror();
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) return Fail(Errorf("load {}: missing symbol {}", soname_, name));
  return symbol;
}

}  // namespace kvr
