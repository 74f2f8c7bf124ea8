#include "signing.h"

#include <openssl/pem.h>
#include <string>

namespace hosttest {

pkey_ptr make_key(const char *type) {
  EVP_PKEY *key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return pkey_ptr(key, EVP_PKEY_free);
}

QByteArray public_pem(EVP_PKEY *key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray sign(EVP_PKEY *key, const QByteArray &data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool raw = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
  EVP_DigestSignInit(context.get(), nullptr, raw ? nullptr : EVP_sha256(), nullptr, key);
  size_t size = 0;
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
  EVP_DigestSign(context.get(), nullptr, &size, bytes, static_cast<size_t>(data.size()));
  QByteArray signature(static_cast<qsizetype>(size), '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size, bytes,
                 static_cast<size_t>(data.size()));
  signature.resize(static_cast<qsizetype>(size));
  return signature;
}

}  // namespace hosttest
