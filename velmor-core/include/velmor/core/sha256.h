#pragma once
// ShaHasher: an incremental SHA-256 or SHA-384 digest over OpenSSL's EVP
// digest API, finished into lower-case hexadecimal text. The definition hash
// streams its canonical text through one of these.
//
// Not thread-safe: one thread at a time.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velmor::core {

class ShaHasher {
 public:
  enum class Algorithm { Sha256, Sha384 };

  explicit ShaHasher(Algorithm algorithm = Algorithm::Sha256);
  ~ShaHasher();
  ShaHasher(ShaHasher&&) noexcept;
  ShaHasher& operator=(ShaHasher&&) noexcept;
  ShaHasher(const ShaHasher&) = delete;
  ShaHasher& operator=(const ShaHasher&) = delete;

  static ShaHasher sha256() { return ShaHasher(Algorithm::Sha256); }
  static ShaHasher sha384() { return ShaHasher(Algorithm::Sha384); }

  // Requires: finish() has not been called.
  void update(std::string_view data);
  // The digest as two lower-case hexadecimal digits per byte, in digest order.
  // Requires: called at most once.
  [[nodiscard]] std::string finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  bool finished_ = false;
};

// One-shot digests of `data`, as lower-case hexadecimal text.
std::string sha256_hex(std::string_view data);
std::string sha384_hex(std::string_view data);

}  // namespace velmor::core
