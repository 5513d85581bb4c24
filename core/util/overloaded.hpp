// overloaded: a visitor built from lambdas, for std::visit over variants.
//
//     std::visit(overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
#pragma once

namespace tervik {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace tervik
