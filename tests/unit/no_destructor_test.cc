// util/no_destructor.h: the object is built in place with the arguments
// given, and its destructor never runs.

#include "util/no_destructor.h"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

namespace {

int destroyed = 0;

// Neither copyable nor movable, so it can only have been built in place;
// counts its destructions.
struct Pinned {
  Pinned(int& counter, std::string_view text) : counter(&counter), text(text) { ++*this->counter; }
  ~Pinned() { ++destroyed; }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  Pinned(Pinned&&) = delete;
  Pinned& operator=(Pinned&&) = delete;

  int* counter;
  std::string_view text;  // owns nothing: it is never destroyed
};

TEST(NoDestructor, BuiltInPlaceWithTheArgumentsAndNeverDestroyed) {
  destroyed = 0;
  int constructions = 0;
  const void* storage = nullptr;
  {
    unicorn::NoDestructor<Pinned> pinned(constructions, "short");
    storage = &pinned;
    EXPECT_EQ(constructions, 1);
    EXPECT_EQ(pinned->counter, &constructions) << "the lvalue argument was not passed by reference";
    EXPECT_EQ(pinned->text, "short");
    EXPECT_EQ(static_cast<const void*>(pinned.get()), storage) << "not built inside the holder";
    EXPECT_EQ(&*pinned, pinned.get());
    const auto& read_only = pinned;
    EXPECT_EQ(read_only->text, "short");
  }
  EXPECT_EQ(destroyed, 0) << "the destructor ran when the holder's scope ended";
  // A static one registers nothing to run at exit.
  static_assert(std::is_trivially_destructible_v<unicorn::NoDestructor<Pinned>>);
  static_assert(!std::is_copy_constructible_v<unicorn::NoDestructor<Pinned>>);
  static_assert(!std::is_move_constructible_v<unicorn::NoDestructor<Pinned>>);
}

}  // namespace
