#pragma once
// A mangled name that is small in the file and huge once demangled.
#include <string>

namespace mpc555 {

// f(A, A<A, A>, A<A<A, A>, A<A, A>>, ...): each parameter names the one
// before it twice through a back-reference, so the text doubles with every
// level: 10 bytes more in the file, twice the demangled text.
inline std::string doubling_name(int levels) {
  auto ref = [](int n) {  // substitution n-1: S_, S0_, S1_, ...
    if (n < 0) return std::string("S_");
    const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s;
    do {
      s.insert(s.begin(), digits[n % 36]);
      n /= 36;
    } while (n);
    return "S" + s + "_";
  };
  std::string s = "_Z1f1A";
  for (int k = 0; k < levels; ++k) s += "S_I" + ref(k - 1) + ref(k - 1) + "E";
  return s;
}

}  // namespace mpc555
