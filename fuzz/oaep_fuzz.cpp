// Fuzz target: the OAEP decoding of a token's raw RSA result.
//
// The input describes the encoded block before masking: a flags byte, the first byte (Y), the seed (32
// bytes), with flag 1 the label hash (32 bytes; otherwise the right one), then the end of DB, right-aligned
// behind zeros so that a short input ends the block. The target masks it as an encoder would. Properties:
//  - the constant-time decoder accepts exactly what a plain decoder (branching freely, on the unmasked block)
//    accepts, with the same message;
//  - every refusal is the one key mismatch failure, naming the file;
//  - a raw result of another length than 256 bytes is refused the same way.
#include <varq/error.h>
#include <varq/format.h>
#include "fuzz_util.h"
#include "oaep_internal.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace varq;

constexpr std::size_t hash_size = 32;
constexpr std::size_t db_size = wrapped_key_size - 1 - hash_size;
const std::string path = "f.varq";

std::optional<std::string> decode(std::string_view em) {
    try {
        secret_string m = oaep_sha256_decode(em, path);
        return std::string(m.begin(), m.end());
    } catch (const error& e) {
        FUZZ_CHECK(e.kind == error_kind::key_mismatch && e.path == path);
        FUZZ_CHECK(std::string_view(e.what()) == "the private key does not match this file, or the file is damaged");
        return std::nullopt;
    }
}

// RFC 8017's steps, on the block before masking.
std::optional<std::string> plain_decode(unsigned char y, const std::string& db, const std::string& label_hash) {
    if (y != 0 || db.compare(0, hash_size, label_hash) != 0) return std::nullopt;
    std::size_t i = hash_size;
    while (i < db.size() && db[i] == 0) ++i;
    if (i == db.size() || db[i] != 1) return std::nullopt;
    return db.substr(i + 1);
}

std::string take(std::string_view& in, std::size_t n) {
    std::string out(in.substr(0, n));
    in.remove_prefix(out.size());
    out.resize(n, '\0');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.size() < 2) return 0;
    const auto flags = static_cast<unsigned char>(in[0]);
    const auto y = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    std::string seed = take(in, hash_size);

    std::string right_hash(hash_size, '\0');
    FUZZ_CHECK(EVP_Digest("", 0, reinterpret_cast<unsigned char*>(right_hash.data()), nullptr, EVP_sha256(), nullptr) ==
               1);
    std::string db = (flags & 1) ? take(in, hash_size) : right_hash;
    std::string_view end = in.substr(0, db_size - hash_size);
    db += std::string(db_size - hash_size - end.size(), '\0') + std::string(end);

    const std::optional<std::string> expected = plain_decode(y, db, right_hash);
    mgf1_sha256_xor(reinterpret_cast<unsigned char*>(db.data()), db.size(),
                    reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    mgf1_sha256_xor(reinterpret_cast<unsigned char*>(seed.data()), seed.size(),
                    reinterpret_cast<const unsigned char*>(db.data()), db.size());
    const std::string em = std::string(1, static_cast<char>(y)) + seed + db;
    FUZZ_CHECK(decode(em) == expected);

    // One byte more or less is never a raw result of a 2048-bit key.
    FUZZ_CHECK(!decode(em.substr(1)) && !decode(em + '\0'));
    return 0;
}
