// Three-way comparison of byte sequences, for records whose defaulted <=>
// would need std::array's or std::vector's own (which libc++ before 17,
// Apple's included, does not have).
//
//     friend std::strong_ordering operator<=>(const Id& a, const Id& b) {
//       return compare_bytes(a.bytes, b.bytes);
//     }
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>

namespace tervik {

// Lexicographic, the shorter first where one is a prefix of the other: the
// order the containers' own <=> gives.
template <class A, class B>
constexpr std::strong_ordering compare_bytes(const A& a, const B& b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return a.size() <=> b.size();
}

}  // namespace tervik
