/*
 * Builds a throwaway server identity with GnuTLS for tests that need QUIC credentials. One key and
 * one self-signed certificate are generated, then the same key is exported in two encodings, each
 * paired with the same certificate bytes, and the certificate is hashed. Each call makes a new
 * key, so hashes differ from call to call.
 */
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

#include "platform/net/quic_transport.h"

namespace kv::test {

// Both credentials describe the same key and certificate, so the one hash fits either of them.
struct TestIdentity {
    net::QuicServerCredentials pkcs8;   // key as PKCS#8 DER
    net::QuicServerCredentials scalar;  // key as the bare 32-byte P-256 scalar
    Bytes certificateHash;              // SHA-256 of the certificate
};

// A fresh self-signed P-256 certificate, made the way the server's identity is.
inline TestIdentity makeTestIdentity() {
    TestIdentity out;
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // Clearing the top bit keeps the serial positive as a DER integer, and setting the lowest bit
    // keeps the first byte from being zero: 0x80 becomes 0x01 and 0xfe becomes 0x7f.
    serial[0] = (serial[0] & 0x7f) | 0x01;
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    std::time_t now = std::time(nullptr);
    // Valid from a day ago, so a clock slightly behind still accepts it.
    gnutls_x509_crt_set_activation_time(crt, now - 86400);
    gnutls_x509_crt_set_expiration_time(crt, now + 86400 * 365);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "Korvaline", 9);
    gnutls_x509_crt_set_key(crt, key);
    // The certificate is passed as its own issuer, which makes it self-signed.
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);

    gnutls_datum_t der{};
    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
    // Copied out because GnuTLS allocated the buffer, which is freed on the next line.
    Bytes certificate(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_datum_t pkcs8{};
    gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8);
    out.pkcs8 = {certificate, Bytes(pkcs8.data, pkcs8.data + pkcs8.size)};
    gnutls_free(pkcs8.data);

    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{}, k{};
    gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k);
    Bytes scalar(32, 0);
    std::size_t take = std::min<std::size_t>(k.size, 32);
    // Aligns the number to the right in 32 bytes, as the export may carry a leading zero or be
    // short. With 33 bytes the first is dropped; with 31, take is 31 and scalar[0] stays 0.
    std::copy(k.data + k.size - take, k.data + k.size, scalar.end() - take);
    out.scalar = {certificate, scalar};
    gnutls_free(x.data);
    gnutls_free(y.data);
    gnutls_free(k.data);

    out.certificateHash.resize(32);
    gnutls_hash_fast(GNUTLS_DIG_SHA256, certificate.data(), certificate.size(),
                     out.certificateHash.data());
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

}  // namespace kv::test
