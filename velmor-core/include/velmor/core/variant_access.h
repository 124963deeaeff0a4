#pragma once
// VariantAccess: the `is<T>()` / `get_if<T>()` accessors shared by the model's
// tagged unions (ExecutionPosition, WorkflowSnapshotState, WorkflowStatus),
// each of which keeps its alternatives in a public `value` member.

#include <variant>

namespace velmor::core {

template <class Derived>
class VariantAccess {
 public:
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&self().value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&static_cast<Derived&>(*this).value);
  }

  // Lets the derived types default their own comparison.
  friend constexpr bool operator==(const VariantAccess&, const VariantAccess&) { return true; }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace velmor::core
