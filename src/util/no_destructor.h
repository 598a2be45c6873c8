#pragma once
// NoDestructor<T>: a T built in place, in storage of its own, whose
// destructor never runs. For a process-wide object that threads nobody
// joins may still use while the process exits: it stays valid until the
// very end, and nothing is freed or torn down at exit. A function-local
// `static NoDestructor<T>` is built the first time control passes it, like
// any static, and is never destroyed. Neither copyable nor movable: the
// object has one address for its whole life.
//
//   static const NoDestructor<Store> store(config, logger);
//   store->write(name);

#include <new>
#include <utility>

namespace unicorn {

template <class T>
class NoDestructor {
 public:
  // Builds the T with these arguments; a throw leaves nothing built.
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Trivial: the T is left as it is.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  NoDestructor(NoDestructor&&) = delete;
  NoDestructor& operator=(NoDestructor&&) = delete;

  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace unicorn
