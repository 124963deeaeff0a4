/*
 * Computes SHA-256 or SHA-384 digests through OpenSSL's EVP interface and returns them as
 * lowercase hex. A ShaHasher owns one digest context, which the constructor creates and
 * initialises; update feeds bytes in any number of calls, and finish closes the digest once. Every
 * failure, including an update or finish after finish, panics instead of returning an error.
 */
#include "velmor/core/sha256.h"

#include <openssl/evp.h>

#include "velmor/core/panic.h"

namespace velmor::core {

void ShaHasher::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

ShaHasher::ShaHasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) panic("SHA digest: cannot allocate a digest context");
  // Any algorithm other than Sha384 selects SHA-256.
  const EVP_MD* md = algorithm == Algorithm::Sha384 ? EVP_sha384() : EVP_sha256();
  if (EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) panic("SHA digest: initialisation failed");
}

ShaHasher::~ShaHasher() = default;
ShaHasher::ShaHasher(ShaHasher&&) noexcept = default;
ShaHasher& ShaHasher::operator=(ShaHasher&&) noexcept = default;

void ShaHasher::update(std::string_view data) {
  // An empty context panics here, as does use after finish.
  if (!ctx_ || finished_) panic("SHA digest: update after finish");
  // Empty input skips the OpenSSL call and leaves the digest unchanged.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    panic("SHA digest: update failed");
  }
}

std::string ShaHasher::finish() {
  if (!ctx_ || finished_) panic("SHA digest: finished twice");
  finished_ = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) panic("SHA digest: finish failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  // Each byte gives two hex characters, high nibble first: 0xa5 becomes "a5", so SHA-256's 32
  // bytes make 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

std::string sha256_hex(std::string_view data) {
  ShaHasher hasher(ShaHasher::Algorithm::Sha256);
  hasher.update(data);
  return hasher.finish();
}

std::string sha384_hex(std::string_view data) {
  ShaHasher hasher(ShaHasher::Algorithm::Sha384);
  hasher.update(data);
  return hasher.finish();
}

}  // namespace velmor::core
