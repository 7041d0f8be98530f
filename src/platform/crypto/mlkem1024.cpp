// Kept alone in its file: PQClean's ML-KEM headers reuse the same macro names across sets.
extern "C" {
#include "crypto_kem/ml-kem-1024/clean/kem.h"
}
#include "platform/crypto/internal.h"

namespace kv::crypto::detail {

const MlKemScheme kMlKem1024 = {
    "ML-KEM-1024",
    4,
    PQCLEAN_MLKEM1024_CLEAN_CRYPTO_PUBLICKEYBYTES,
    PQCLEAN_MLKEM1024_CLEAN_CRYPTO_SECRETKEYBYTES,
    PQCLEAN_MLKEM1024_CLEAN_CRYPTO_CIPHERTEXTBYTES,
    PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand,
    PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand,
    PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec,
};

static_assert(PQCLEAN_MLKEM1024_CLEAN_CRYPTO_BYTES == 32);
static_assert(PQCLEAN_MLKEM1024_CLEAN_CRYPTO_PUBLICKEYBYTES == 384 * 4 + 32);

}  // namespace kv::crypto::detail
