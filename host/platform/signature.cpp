#include "host/platform/signature.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace platform {

bool verify_signature(const QByteArray &data, const QByteArray &signature, const QByteArray &public_key_pem) {
  if (public_key_pem.isEmpty() || signature.isEmpty()) return false;
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.constData(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) return false;
  const bool signs_bytes = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;
  if (EVP_DigestVerifyInit(context.get(), nullptr, signs_bytes ? nullptr : EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                          static_cast<std::size_t>(signature.size()),
                          reinterpret_cast<const unsigned char *>(data.constData()),
                          static_cast<std::size_t>(data.size())) == 1;
}

}  // namespace platform
