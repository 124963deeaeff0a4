#pragma once
// Panic: the one exception type of Velmor's C++ code. It is thrown only when an
// internal invariant breaks or a time computation leaves the date-time range;
// every entry point from Python turns it into a Python exception.

#include <stdexcept>
#include <string>

namespace velmor::core {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace velmor::core
