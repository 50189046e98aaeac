#include <varq/envelope.h>
#include <varq/token.h>

#include <varq/fernet.h>
#include <varq/format.h>
#include "base64url.h"
#include "envelope_internal.h"
#include "fernet_engine.h"
#include "fernet_internal.h"
#include "oaep_internal.h"
#include "ossl_internal.h"
#include "published_output.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <unistd.h>
#include <cstring>
#include <functional>
#include <utility>

namespace varq {

namespace {

using bn_ptr = ossl_ptr<BIGNUM, BN_free>;

// In the checks below, `about` names the encrypted file a key is used for, which a failure is about; or none.
void require_rsa(EVP_PKEY* key, const char* which, const std::string& about) {
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA"))
        throw error::worded(error_kind::not_key_file, std::string("the ") + which + " is not an RSA key", about);
}

void require_modulus(EVP_PKEY* key, const char* which, const std::string& about) {
    if (int bits = EVP_PKEY_get_bits(key); bits != rsa_bits)
        throw error::worded(bits < rsa_bits ? error_kind::weak_key : error_kind::not_key_file,
                            std::string("the ") + which + " has a " + std::to_string(bits) +
                                "-bit modulus; varq files need a " + std::to_string(rsa_bits) + "-bit RSA key",
                            about);
}

// A public key that wraps nothing away: with e = 1 the "wrapped" key is the symmetric key in the clear, and
// an even e is no RSA key at all. OpenSSL's check covers the modulus (odd, no small factors) and e.
void require_sound_public_key(EVP_PKEY* key) {
    bn_ptr e;
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
        ERR_clear_error();
        throw error(error_kind::weak_key, "", "the public key is damaged: it has no public exponent");
    }
    e.reset(raw);
    if (!BN_is_odd(e.get()) || BN_cmp(e.get(), BN_value_one()) <= 0) {
        char* dec = BN_bn2dec(e.get());
        std::string shown = dec != nullptr && std::strlen(dec) <= 20 ? dec : "a value";
        OPENSSL_free(dec);
        throw error(error_kind::weak_key, "",
                    "the public key is weak: its exponent e = " + shown + " must be odd and at least 3");
    }
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
        ERR_clear_error();
        throw error(error_kind::weak_key, "", "the public key is weak or damaged: it fails the RSA public key check");
    }
}

// The wrapped key at the start of an encrypted file: as much of it as `in` holds.
std::string read_wrapped_key(input_file& in) {
    std::string wrapped(wrapped_key_size, '\0');
    wrapped.resize(read_some(in, wrapped.data(), wrapped_key_size));
    return wrapped;
}

// The characters of a token that say it is one: the version byte and the timestamp's first two bytes.
constexpr std::size_t token_start_size = 4;
static_assert(base64_size(3) == token_start_size);

// Refuses a file whose text after the wrapped key cannot begin a token, before any key is unwrapped: every
// token's first four characters decode to the version byte and the timestamp's top bytes. Those bytes may
// be anything, as the token reader judges no timestamp. `start` holds up to four characters; fewer, when
// the file ends sooner, are judged as far as they go.
void require_token_start(const std::string& path, std::string_view start) {
    char chars[token_start_size] = {'g', 'A', 'A', 'A'};  // the beginning of a token, where `start` ends
    std::copy_n(start.begin(), std::min(start.size(), token_start_size), chars);
    std::uint8_t bytes[3];
    const auto n = base64url_decode(chars, token_start_size, bytes, false);
    if (!n || bytes[0] != token_version)
        throw error(error_kind::not_encrypted_file, path, "is not an encrypted varq file");
}

void require_whole_wrapped_key(const std::string& path, std::string_view wrapped) {
    if (wrapped.size() < wrapped_key_size)
        throw error(error_kind::not_encrypted_file, path,
                    "is not an encrypted varq file: it is too short (" + std::to_string(wrapped.size()) + " bytes)");
}

pkey_ctx_ptr oaep_context(EVP_PKEY* key, bool encrypt, const std::string& about) {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        throw_openssl("cannot set up RSA-OAEP", error_kind::crypto_library, about);
    return ctx;
}

// Encrypting, the one way: the encrypted file of the content read from `in` (its wrapped key, then its
// token), passed to `out` as it is made.
void encrypt_into(const checked_public_key& key, input_file& in, const byte_sink& out, const hooks& h) {
    secret_string sem_key = Sem_generate_key();
    wipe_secret_on_exit wipe_key{sem_key};
    out(wrap_key(key, sem_key));
    Sem_encrypt_file(sem_key, in, out, h);
}

// The same into a new file at `output_file`, with room asked for the exact size when it is known.
void encrypt_into_file(const checked_public_key& key, input_file& in, const std::string& output_file, const hooks& h,
                       bool replace) {
    published_output out(output_file, 0666, in, h);
    if (in.size != unknown_size) out.file.need_room(wrapped_key_size + base64_size(token_raw_size(in.size)));
    encrypt_into(key, in, out.sink(), out.work.h);
    out.publish(replace);
}

// The same for the file at `source_file_name`, into that name + ".varq", with its console lines; returns
// the output path.
std::string encrypt_beside(const checked_public_key& key, const std::string& source_file_name, const hooks& h) {
    check_path(source_file_name);
    if (!path_exists(source_file_name)) {
        say(h, "File not found");
        throw error(error_kind::not_found, source_file_name, "does not exist");
    }
    // Everything that can be refused is refused before the work: a source that is not a regular file, an
    // output that is the source itself, a folder without room for the exact size.
    varq::input_file source = open_input(source_file_name);
    std::string output_file = source_file_name + std::string(encrypted_suffix);
    encrypt_into_file(key, source, output_file, h, true);
    say(h, encrypted_line(output_file));
    return output_file;
}

// encrypt_beside behind the guard of encrypt_file: a failure becomes the console line "Encryption failed: ...".
bool encrypt_beside_guarded(const checked_public_key& key, const std::string& source_file_name, const hooks& h) {
    try {
        encrypt_beside(key, source_file_name, h);
        return true;
    } catch (const std::exception& e) {
        say(h, std::string("Encryption failed: ") + e.what());
        return false;
    }
}

// The length of the token in an encrypted file of `size` bytes.
std::uint64_t token_size_of(std::uint64_t size) {
    if (size == unknown_size) return unknown_size;
    return size > wrapped_key_size ? size - wrapped_key_size : 0;
}

// decrypt_file's work; its failures are about the encrypted file `about` (or none). With `contexts`, the
// calling thread's context for the key is used, else one of its own.
secret_string unwrap_key(EVP_PKEY* private_key, std::string_view enc_sem_key, const std::string& about,
                         unwrap_contexts* contexts = nullptr) {
    require_rsa(private_key, "private key", about);
    require_modulus(private_key, "private key", about);
    if (enc_sem_key.size() != static_cast<std::size_t>(EVP_PKEY_get_size(private_key))) throw_key_mismatch(about);
    pkey_ctx_ptr own;
    if (contexts == nullptr) own = oaep_context(private_key, false, about);
    EVP_PKEY_CTX* ctx = contexts != nullptr ? contexts->for_key(private_key, about) : own.get();
    auto* in = reinterpret_cast<const unsigned char*>(enc_sem_key.data());
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx, nullptr, &len, in, enc_sem_key.size()) <= 0)
        throw_openssl("RSA-OAEP failed", error_kind::crypto_library, about);
    secret_string key(len, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(key.data()), &len, in, enc_sem_key.size()) <= 0) {
        ERR_clear_error();
        throw_key_mismatch(about);
    }
    key.resize(len);
    return key;
}

// The key of an encrypted file, unwrapped with the first of `keys` that matches; a failure other than a
// mismatch ends the search at once.
secret_string unwrap_with_any(const next_private_key& keys, std::string_view wrapped, const std::string& about,
                              unwrap_contexts* contexts) {
    std::exception_ptr mismatch;
    while (const private_key_ref key = keys()) {
        try {
            return key.token != nullptr ? key.token->unwrap(wrapped, about)
                                        : unwrap_key(key.key, wrapped, about, contexts);
        } catch (const error& e) {
            if (e.kind != error_kind::key_mismatch) throw;
            mismatch = std::current_exception();
        }
    }
    if (mismatch) std::rethrow_exception(mismatch);
    throw_key_mismatch(about);
}

// How open_envelope leaves the token's first characters once it has judged them.
enum class token_start {
    served,   // kept, to be given again as the token's first bytes
    put_back  // put back into the file, a regular one, which then stands at the token
};

// The one front half of every way back: an encrypted file opened for its content. The wrapped key (read
// already, or read here from `in`) is judged whole, the token's first characters are read and judged, and the
// key is unwrapped, in this order, so that every way fails alike and at the same point. As a byte source it
// gives the token from its start: the characters read (unless put back), then the rest of `in`, which may be
// a pipe.
struct open_envelope {
    input_file& in;
    secret_string sem_key;
    std::string start;
    std::size_t start_given = 0;

    open_envelope(const next_private_key& keys, input_file& file, std::string_view wrapped, token_start keep,
                  unwrap_contexts* contexts = nullptr)
        : in(file), start(token_start_size, '\0') {
        require_whole_wrapped_key(in.path, wrapped);
        start.resize(read_some(in, start.data(), start.size()));
        if (keep == token_start::put_back && !start.empty() &&
            ::lseek(in.fd(), -static_cast<off_t>(start.size()), SEEK_CUR) < 0) {
            const int err = errno;
            throw error(error_kind::cannot_read, in.path, "cannot be read").with_errno(err);
        }
        require_token_start(in.path, start);
        if (keep == token_start::put_back) start.clear();
        sem_key = unwrap_with_any(keys, wrapped, in.path, contexts);
    }
    open_envelope(const next_private_key& keys, input_file& file, token_start keep, unwrap_contexts* contexts = nullptr)
        : open_envelope(keys, file, read_wrapped_key(file), keep, contexts) {}
    open_envelope(const open_envelope&) = delete;
    open_envelope& operator=(const open_envelope&) = delete;
    ~open_envelope() { wipe_on_exit::wipe(sem_key); }

    std::size_t operator()(std::uint8_t* buf, std::size_t n) {
        const std::size_t take = std::min(n, start.size() - start_given);
        std::memcpy(buf, start.data() + start_given, take);
        start_given += take;
        return take == n ? take : take + read_some(in, buf + take, n - take);
    }
};

// The hooks of one of the two passes over a held token: its progress counts on from `before`, out of `total`
// for both passes.
hooks pass_hooks(const hooks& h, std::uint64_t before, std::uint64_t total) {
    hooks pass = h;
    if (h.progress)
        pass.progress = [&h, before, total](std::uint64_t done, std::uint64_t) {
            return h.progress(before + done, total);
        };
    return pass;
}

}  // namespace

next_private_key one_private_key(private_key_ref key) {
    return [key, given = false]() mutable { return std::exchange(given, true) ? private_key_ref() : key; };
}

checked_public_key check_public_key(EVP_PKEY* public_key) {
    require_rsa(public_key, "public key", {});
    require_modulus(public_key, "public key", {});
    require_sound_public_key(public_key);
    return checked_public_key(public_key);
}

std::string wrap_key(const checked_public_key& public_key, std::string_view sem_key) {
    pkey_ctx_ptr ctx = oaep_context(public_key.get(), true, {});
    auto* in = reinterpret_cast<const unsigned char*>(sem_key.data());
    std::size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, sem_key.size()) <= 0) throw_openssl("RSA-OAEP failed");
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, sem_key.size()) <= 0)
        throw_openssl("RSA-OAEP failed");
    out.resize(len);
    if (out.size() != wrapped_key_size)
        throw error("RSA-OAEP gave a wrapped key of unexpected size", error_kind::crypto_library);
    return out;
}

secret_string decrypt_file(EVP_PKEY* private_key, std::string_view enc_sem_key) {
    return unwrap_key(private_key, enc_sem_key, {});
}

std::string encrypt_to_file(const checked_public_key& public_key, const std::string& source_file_name, const hooks& h) {
    return encrypt_beside(public_key, source_file_name, h);
}

bool encrypt_file(const checked_public_key& public_key, const std::string& source_file_name, const hooks& h) {
    return encrypt_beside_guarded(public_key, source_file_name, h);
}

encrypted_input open_encrypted_file(const std::string& path) {
    encrypted_input in{{}, open_input(path)};
    in.enc_key_content = read_wrapped_key(in.file);
    return in;
}

void decrypt_to_clear(private_key_ref private_key, encrypted_input& in, const hooks& h) {
    const open_envelope envelope(one_private_key(private_key), in.file, in.enc_key_content, token_start::put_back);
    Sem_decrypt_file(envelope.sem_key, in.file, in.file.path, h);
}

void decrypt_to_clear(EVP_PKEY* private_key, const std::string& path, const hooks& h) {
    encrypted_input in = open_encrypted_file(path);
    decrypt_to_clear(private_key, in, h);
}

void encrypt_stream(const checked_public_key& public_key, input_file& in, const byte_sink& out, const hooks& h) {
    encrypt_into(public_key, in, out, h);
}

void decrypt_stream(EVP_PKEY* private_key, input_file& in, const token_hold& hold, const byte_sink& out,
                    const hooks& h) {
    decrypt_stream(one_private_key(private_key), in, hold, out, h);
}

void decrypt_stream(const next_private_key& keys, input_file& in, const token_hold& hold, const byte_sink& out,
                    const hooks& h) {
    open_envelope token(keys, in, token_start::served);
    const std::uint64_t size = token_size_of(in.size);
    // First pass: the token goes into the hold as it is read, and is verified without being decrypted.
    const std::uint64_t held =
        fernet_verify_stream(token.sem_key, std::ref(token), size, hold.write,
                             pass_hooks(h, 0, size == unknown_size ? unknown_size : 2 * size), in.path);
    // Second pass: the held copy, and only it, is decrypted.
    fernet_decrypt_stream(token.sem_key, hold.read_back, held, out, pass_hooks(h, held, 2 * held),
                          default_engine_options(held), in.path);
}

void encrypt_to_path(const checked_public_key& public_key, input_file& in, const std::string& output_file,
                     const hooks& h, bool replace) {
    encrypt_into_file(public_key, in, output_file, h, replace);
}

void decrypt_to_path(EVP_PKEY* private_key, input_file& in, const std::string& output_file, const hooks& h,
                     bool replace) {
    decrypt_to_path(one_private_key(private_key), in, output_file, h, replace);
}

void decrypt_to_path(const next_private_key& keys, input_file& in, const std::string& output_file, const hooks& h,
                     bool replace) {
    const std::uint64_t size = token_size_of(in.size);
    decrypt_into_file(in, size, output_file, h, replace, [&](const byte_sink& sink, const hooks& work) {
        open_envelope token(keys, in, token_start::served);
        fernet_decrypt_stream(token.sem_key, std::ref(token), size, sink, work, default_engine_options(size), in.path);
    });
}

unwrapped_key::unwrapped_key(unwrapped_key&& o) noexcept
    : sem_key(std::move(o.sem_key)), failure(std::move(o.failure)) {
    wipe_on_exit::wipe(o.sem_key);
}

unwrapped_key& unwrapped_key::operator=(unwrapped_key&& o) noexcept {
    if (this != &o) {
        wipe_on_exit::wipe(sem_key);
        sem_key = std::move(o.sem_key);
        failure = std::move(o.failure);
        wipe_on_exit::wipe(o.sem_key);
    }
    return *this;
}

unwrapped_key::~unwrapped_key() { wipe_on_exit::wipe(sem_key); }

unwrapped_key unwrap_ahead(EVP_PKEY* private_key, input_file& in) {
    return unwrap_ahead(one_private_key(private_key), in);
}

unwrapped_key unwrap_ahead(const next_private_key& keys, input_file& in) {
    unwrap_contexts contexts;
    return unwrap_ahead(keys, in, contexts);
}

unwrap_contexts::~unwrap_contexts() {
    for (auto& [key, ctx] : held_) EVP_PKEY_CTX_free(ctx);
}

EVP_PKEY_CTX* unwrap_contexts::for_key(EVP_PKEY* key, const std::string& about) {
    for (const auto& [k, ctx] : held_)
        if (k == key) return ctx;
    held_.reserve(held_.size() + 1);
    EVP_PKEY_CTX* ctx = oaep_context(key, false, about).release();
    held_.emplace_back(key, ctx);
    return ctx;
}

unwrapped_key unwrap_ahead(const next_private_key& keys, input_file& in, unwrap_contexts& contexts) {
    unwrapped_key key;
    try {
        open_envelope envelope(keys, in, token_start::put_back, &contexts);
        key.sem_key = std::move(envelope.sem_key);
    } catch (...) {
        key.failure = std::current_exception();
    }
    return key;
}

void decrypt_to_path(input_file& in, const unwrapped_key& key, const std::string& output_file, const hooks& h,
                     bool replace) {
    const std::uint64_t size = token_size_of(in.size);
    decrypt_into_file(in, size, output_file, h, replace, [&](const byte_sink& sink, const hooks& work) {
        if (key.failure) std::rethrow_exception(key.failure);
        fernet_decrypt_stream(key.sem_key, file_source(in), size, sink, work, default_engine_options(size), in.path);
    });
}

}  // namespace varq
