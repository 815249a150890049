// The bounded demangler: ordinary names as the source spells them, and
// names whose back-references would blow up to gigabytes given up at once.
#include <gtest/gtest.h>

#include <string>

#include "hostile_name.hpp"
#include "loader/demangle.hpp"

namespace mpc555 {
namespace {

TEST(Demangle, OrdinaryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"_ZN6serial7GetAddrEv", "serial::GetAddr()"},
      {"_ZN6serial7putcharEh", "serial::putchar(unsigned char)"},
      {"_ZZN6serial5delayEvE5count", "serial::delay()::count"},
      {"_ZNK1A1fERKS_", "A::f(A const&) const"},
      {"_Z1f1AS_IS_S_E", "f(A, A<A, A>)"},
  };
  for (const auto& [mangled, source] : cases) EXPECT_EQ(demangle(mangled, 1000), source) << mangled;
}

TEST(Demangle, NotAMangledName) {
  for (const char* name : {"main", "_start", "__SP_INIT", "_Z", "_Zgarbage", "_ZN6serial"}) {
    EXPECT_EQ(demangle(name, 1000), std::nullopt) << name;
  }
}

TEST(Demangle, LimitIsExact) {
  const std::string full = "serial::putchar(unsigned char)";
  EXPECT_EQ(demangle("_ZN6serial7putcharEh", full.size()), full);
  EXPECT_EQ(demangle("_ZN6serial7putcharEh", full.size() - 1), std::nullopt);
}

// 40 levels would be 2^40 times the text of one: nothing of it is made.
TEST(Demangle, ExplodingNameGivesUpAtTheLimit) {
  EXPECT_EQ(demangle(doubling_name(3), 1000), "f(A, A<A, A>, A<A<A, A>, A<A, A> >, "
                                              "A<A<A<A, A>, A<A, A> >, A<A<A, A>, A<A, A> > >)");
  const std::string hostile = doubling_name(40);
  ASSERT_LT(hostile.size(), 500u);
  EXPECT_EQ(demangle(hostile, 16384), std::nullopt);
}

}  // namespace
}  // namespace mpc555
