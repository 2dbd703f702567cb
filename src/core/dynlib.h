// Shared libraries opened while they are used. Some libraries (libcurl with
// its TLS, LDAP and Kerberos dependencies, libarchive with ICU and XML) cost
// the agent megabytes of resident memory through their constructors,
// relocations and the pages their work touches; opening them only while a
// download or an extraction runs, and closing them after, keeps the agent
// small between provisioning runs. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace kvr {

class DynamicLibrary {
 public:
  // Opens `soname` (RTLD_NOW | RTLD_LOCAL); it stays loaded until Close.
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

  // Drops this opening; the library leaves memory when nothing else holds it
  // (libraries marked NODELETE, such as OpenSSL's, stay). Nothing bound from
  // it may be called afterwards.
  void Close();

 private:
  DynamicLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  Result<void*> lookup(const char* name) const;

  std::string soname_;
  void* handle_;
};

// Gives memory the agent no longer uses back to the system: freed heap, and
// the file pages of its mappings (library code and data read from disk),
// which are read in again when next touched. For the end of a burst of
// work such as a provisioning run.
void ReleaseIdleMemory();

// A library opened by its first user and closed when the last one lets go.
// `bind` fills the function table Api (and may run the library's own set-up);
// `finish`, when given, runs the library's own clean-up before it closes.
template <typename Api>
class OnDemandLibrary {
 public:
  using Binder = Result<Api> (*)(const DynamicLibrary&);
  using Finisher = void (*)(const Api&);

  OnDemandLibrary(const char* soname, Binder bind, Finisher finish = nullptr)
      : soname_(soname), bind_(bind), finish_(finish) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // Keeps the library open while it lives. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->release();
    }
    const Api& operator*() const { return owner_->api_; }
    const Api* operator->() const { return &owner_->api_; }

   private:
    friend class OnDemandLibrary;
    explicit Lease(OnDemandLibrary* owner) : owner_(owner) {}
    OnDemandLibrary* owner_;
  };

  // Opens and binds the library unless another lease holds it already;
  // fails with the error of the opening or of `bind`.
  Result<Lease> Acquire() {
    std::lock_guard lock(mu_);
    if (users_ == 0) {
      auto lib = DynamicLibrary::Open(soname_);
      if (!lib) return Fail(lib.error());
      auto api = bind_(*lib);
      if (!api) {
        lib->Close();
        return Fail(api.error());
      }
      api_ = *api;
      lib_ = std::move(*lib);
    }
    ++users_;
    return Lease(this);
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    if (--users_ > 0) return;
    if (finish_ != nullptr) finish_(api_);
    lib_->Close();
    lib_.reset();
    ReleaseIdleMemory();
  }

  const char* soname_;
  Binder bind_;
  Finisher finish_;
  std::mutex mu_;
  int users_ = 0;                      // guarded by mu_
  std::optional<DynamicLibrary> lib_;  // guarded by mu_; open while users_ > 0
  Api api_{};                          // guarded by mu_; valid while users_ > 0
};

}  // namespace kvr
