// Publisher keys and signatures for the upgrade tests (OpenSSL).
#pragma once

#include <QByteArray>
#include <memory>
#include <openssl/evp.h>

namespace hosttest {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh key pair of the given OpenSSL type ("ED25519" or "RSA").
pkey_ptr make_key(const char *type);
QByteArray public_pem(EVP_PKEY *key);
// Ed25519 signs the bytes themselves, other keys their SHA-256 digest.
QByteArray sign(EVP_PKEY *key, const QByteArray &data);

}  // namespace hosttest
