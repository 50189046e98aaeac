#include <varq/envelope.h>

#include <varq/base64url.h>
#include <varq/fernet.h>
#include <varq/format.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <unistd.h>
#include <cstring>

namespace varq {

namespace {

using bn_ptr = ossl_ptr<BIGNUM, BN_free>;

const std::string key_mismatch = "the private key does not match this file, or the file is damaged";

void require_rsa(EVP_PKEY* key, const char* which) {
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA"))
        throw error(error_kind::not_key_file, "", std::string("the ") + which + " is not an RSA key");
}

void require_modulus(EVP_PKEY* key, const char* which) {
    if (int bits = EVP_PKEY_get_bits(key); bits != rsa_bits)
        throw error(bits < rsa_bits ? error_kind::weak_key : error_kind::not_key_file, "",
                    std::string("the ") + which + " has a " + std::to_string(bits) +
                        "-bit modulus; varq files need a " + std::to_string(rsa_bits) + "-bit RSA key");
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
                    "is too short to be an encrypted file (" + std::to_string(wrapped.size()) + " bytes)");
}

// The first characters of the token of the regular file `in`, read without moving on.
std::string peek_token_start(input_file& in) {
    std::string start(token_start_size, '\0');
    start.resize(read_some(in, start.data(), start.size()));
    if (!start.empty() && ::lseek(in.fd, -static_cast<off_t>(start.size()), SEEK_CUR) < 0)
        throw error(error_kind::cannot_read, in.path, "cannot be read").with_errno(errno);
    return start;
}

// Names the encrypted file a failure of its token or key is about, as data: the sentence stays as it is.
void about_file(error& e, const std::string& path) {
    if (e.path.empty()) e.path = path;
}

pkey_ctx_ptr oaep_context(EVP_PKEY* key, bool encrypt) {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        throw_openssl("cannot set up RSA-OAEP");
    return ctx;
}

// The public key of an encryption: checked already, or to be checked where the work first needs it.
struct key_to_use {
    const checked_public_key* checked = nullptr;
    EVP_PKEY* unchecked = nullptr;
    checked_public_key get() const { return checked != nullptr ? *checked : check_public_key(unchecked); }
};

std::string encrypt_source(key_to_use key, const std::string& source_file_name, const hooks& h) {
    check_path(source_file_name);
    if (!path_exists(source_file_name)) {
        say(h, "File not found");
        throw error(error_kind::not_found, source_file_name, "does not exist");
    }
    // Everything that can be refused is refused before the work: a source that is not a regular file, a
    // weak public key, an output that is the source itself, a folder without room for the exact size.
    varq::input_file source = open_input(source_file_name);
    const checked_public_key public_key = key.get();
    std::string output_file = source_file_name + std::string(encrypted_suffix);
    encrypt_to_path(public_key, source, source.size, output_file, h);
    say(h, encrypted_line(output_file));
    return output_file;
}

bool encrypt_source_reporting(key_to_use key, const std::string& source_file_name, const hooks& h) {
    try {
        encrypt_source(key, source_file_name, h);
        return true;
    } catch (const std::exception& e) {
        say(h, std::string("Encryption failed: ") + e.what());
        return false;
    }
}

void encrypt_stream_to(key_to_use key, input_file& in, std::uint64_t size, const byte_sink& out, const hooks& h) {
    std::string sem_key = Sem_generate_key();
    wipe_on_exit wipe_key{sem_key};
    out(wrap_key(key.get(), sem_key));
    Sem_encrypt_file(sem_key, in, size, out, h);
}

void encrypt_to_output(key_to_use key, input_file& in, std::uint64_t size, const std::string& output_file,
                       const hooks& h, bool replace = true) {
    atomic_output out(output_file, 0666, &in);
    if (size != unknown_size) out.need_room(wrapped_key_size + base64_size(token_raw_size(size)));
    publishing_hooks work(h);
    encrypt_stream_to(
        key, in, size, [&](std::string_view bytes) { out.write(bytes); }, work.h);
    work.confirm();
    out.commit(replace);
}

}  // namespace

checked_public_key check_public_key(EVP_PKEY* public_key) {
    require_rsa(public_key, "public key");
    require_modulus(public_key, "public key");
    require_sound_public_key(public_key);
    return checked_public_key(public_key);
}

std::string wrap_key(const checked_public_key& public_key, std::string_view sem_key) {
    pkey_ctx_ptr ctx = oaep_context(public_key.get(), true);
    auto* in = reinterpret_cast<const unsigned char*>(sem_key.data());
    std::size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, sem_key.size()) <= 0) throw_openssl("RSA-OAEP failed");
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, sem_key.size()) <= 0)
        throw_openssl("RSA-OAEP failed");
    out.resize(len);
    if (out.size() != wrapped_key_size) throw error("RSA-OAEP gave a wrapped key of unexpected size");
    return out;
}

std::string wrap_key(EVP_PKEY* public_key, std::string_view sem_key) {
    return wrap_key(check_public_key(public_key), sem_key);
}

std::string decrypt_file(EVP_PKEY* private_key, std::string_view enc_sem_key) {
    require_rsa(private_key, "private key");
    require_modulus(private_key, "private key");
    if (enc_sem_key.size() != static_cast<std::size_t>(EVP_PKEY_get_size(private_key)))
        throw error(error_kind::key_mismatch, "", key_mismatch);
    pkey_ctx_ptr ctx = oaep_context(private_key, false);
    auto* in = reinterpret_cast<const unsigned char*>(enc_sem_key.data());
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, enc_sem_key.size()) <= 0) throw_openssl("RSA-OAEP failed");
    secret_buffer buf(len);
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, in, enc_sem_key.size()) <= 0) {
        ERR_clear_error();
        throw error(error_kind::key_mismatch, "", key_mismatch);
    }
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

std::string unwrap_file_key(EVP_PKEY* private_key, const input_file& in, std::string_view wrapped) {
    require_whole_wrapped_key(in.path, wrapped);
    try {
        return decrypt_file(private_key, wrapped);
    } catch (error& e) {
        about_file(e, in.path);
        throw;
    }
}

std::string encrypt_to_file(const checked_public_key& public_key, const std::string& source_file_name, const hooks& h) {
    return encrypt_source({&public_key, nullptr}, source_file_name, h);
}

std::string encrypt_to_file(EVP_PKEY* public_key, const std::string& source_file_name, const hooks& h) {
    return encrypt_source({nullptr, public_key}, source_file_name, h);
}

bool encrypt_file(const checked_public_key& public_key, const std::string& source_file_name, const hooks& h) {
    return encrypt_source_reporting({&public_key, nullptr}, source_file_name, h);
}

bool encrypt_file(EVP_PKEY* public_key, const std::string& source_file_name, const hooks& h) {
    return encrypt_source_reporting({nullptr, public_key}, source_file_name, h);
}

encrypted_input open_encrypted_file(const std::string& path) {
    encrypted_input in{{}, open_input(path)};
    in.enc_key_content = read_wrapped_key(in.file);
    return in;
}

void decrypt_to_clear(EVP_PKEY* private_key, encrypted_input& in, const hooks& h) {
    require_whole_wrapped_key(in.file.path, in.enc_key_content);
    require_token_start(in.file.path, peek_token_start(in.file));
    std::string sem_key = unwrap_file_key(private_key, in.file, in.enc_key_content);
    wipe_on_exit wipe_key{sem_key};
    try {
        Sem_decrypt_file(sem_key, in.file, in.file.path, h);
    } catch (error& e) {
        about_file(e, in.file.path);
        throw;
    }
}

void decrypt_to_clear(EVP_PKEY* private_key, const std::string& path, const hooks& h) {
    encrypted_input in = open_encrypted_file(path);
    decrypt_to_clear(private_key, in, h);
}

void encrypt_stream(const checked_public_key& public_key, input_file& in, std::uint64_t size, const byte_sink& out,
                    const hooks& h) {
    encrypt_stream_to({&public_key, nullptr}, in, size, out, h);
}

void encrypt_stream(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const byte_sink& out, const hooks& h) {
    encrypt_stream_to({nullptr, public_key}, in, size, out, h);
}

void decrypt_stream(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const byte_sink& out, const hooks& h) {
    const std::string wrapped = read_wrapped_key(in);
    require_whole_wrapped_key(in.path, wrapped);
    // The token's first characters are read to judge them, and handed on before the rest (in may be a pipe).
    std::string start(token_start_size, '\0');
    start.resize(read_some(in, start.data(), start.size()));
    require_token_start(in.path, start);
    std::string sem_key = unwrap_file_key(private_key, in, wrapped);
    wipe_on_exit wipe_key{sem_key};
    const std::uint64_t token_size = size == unknown_size ? unknown_size : size - wrapped_key_size;
    std::size_t start_given = 0;
    const byte_source rest = file_source(in);
    const byte_source token = [&](std::uint8_t* buf, std::size_t n) {
        const std::size_t take = std::min(n, start.size() - start_given);
        std::memcpy(buf, start.data() + start_given, take);
        start_given += take;
        return take == n ? take : take + rest(buf + take, n - take);
    };
    try {
        fernet_decrypt_stream(sem_key, token, token_size, out, h);
    } catch (error& e) {
        about_file(e, in.path);
        throw;
    }
}

void encrypt_to_path(const checked_public_key& public_key, input_file& in, std::uint64_t size,
                     const std::string& output_file, const hooks& h, bool replace) {
    encrypt_to_output({&public_key, nullptr}, in, size, output_file, h, replace);
}

void encrypt_to_path(EVP_PKEY* public_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h, bool replace) {
    encrypt_to_output({nullptr, public_key}, in, size, output_file, h, replace);
}

void decrypt_to_path(EVP_PKEY* private_key, input_file& in, std::uint64_t size, const std::string& output_file,
                     const hooks& h, bool replace) {
    atomic_output out(output_file, 0600, &in);
    if (size != unknown_size && size > wrapped_key_size)
        out.need_room(clear_size_bound(size - wrapped_key_size), false);
    publishing_hooks work(h);
    decrypt_stream(
        private_key, in, size, [&](std::string_view bytes) { out.write(bytes); }, work.h);
    work.confirm();
    out.commit(replace);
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
    unwrapped_key key;
    try {
        const std::string wrapped = read_wrapped_key(in);
        require_whole_wrapped_key(in.path, wrapped);
        require_token_start(in.path, peek_token_start(in));
        key.sem_key = unwrap_file_key(private_key, in, wrapped);
    } catch (...) {
        key.failure = std::current_exception();
    }
    return key;
}

void decrypt_to_path(input_file& in, std::uint64_t size, const unwrapped_key& key, const std::string& output_file,
                     const hooks& h, bool replace) {
    atomic_output out(output_file, 0600, &in);
    if (size > wrapped_key_size) out.need_room(clear_size_bound(size - wrapped_key_size), false);
    publishing_hooks work(h);
    if (key.failure) std::rethrow_exception(key.failure);
    fernet_decrypt_stream(
        key.sem_key, file_source(in), size - wrapped_key_size, [&](std::string_view bytes) { out.write(bytes); },
        work.h);
    work.confirm();
    out.commit(replace);
}

}  // namespace varq
