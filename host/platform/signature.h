// Detached signatures checked with a publisher's public key (OpenSSL).
#pragma once

#include <QByteArray>

namespace platform {

// Whether "signature" signs "data" under the PEM public key: Ed25519 keys
// sign the bytes themselves, other keys (RSA, EC) their SHA-256 digest.
// False for a key that cannot be read.
bool verify_signature(const QByteArray &data, const QByteArray &signature, const QByteArray &public_key_pem);

}  // namespace platform
