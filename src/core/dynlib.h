// Shared libraries opened on first use. Some libraries (libcurl with its
// TLS, LDAP and Kerberos dependencies, libarchive with ICU and XML) cost the
// agent megabytes of resident memory at load time through their constructors
// and relocations; loading them only when provisioning needs them keeps the
// idle agent small. Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace kvr {

class DynamicLibrary {
 public:
  // Opens `soname` (RTLD_NOW | RTLD_LOCAL); it stays loaded until exit.
  // Fails with "load <soname>: <dlerror text>".
  static Result<DynamicLibrary> Open(const char* soname);

  // Binds a function by name; fails with "load <soname>: missing symbol <name>".
  template <typename F>
  Result<void> Bind(const char* name, F*& out) const {
    auto symbol = lookup(name);
    if (!symbol) return Fail(symbol.error());
    out = reinterpret_cast<F*>(*symbol);
    return {};
  }

 private:
  DynamicLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  Result<void*> lookup(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace kvr
