#pragma once
// Bytes: an immutable, cheaply shared byte string. Task inputs and outputs,
// signal payloads, initial inputs and stored snapshot documents are Bytes.
//
// Immutable: share freely across threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmor::core {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : data_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}
  static Bytes copy_of(std::string_view data) { return Bytes(std::string(data)); }
  static Bytes copy_of(std::span<const std::uint8_t> data) {
    return Bytes(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  std::span<const std::uint8_t> span() const {
    auto v = view();
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
  }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

}  // namespace velmor::core
