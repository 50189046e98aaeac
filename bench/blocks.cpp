/*
 * Measures how fast single cryptographic and base64 steps, whole in-memory encryption and
 * decryption, and private key loading run, and returns the best figure for each. Every benchmark
 * function prepares its keys, buffers or files before its timed loop, so the setup stays out of
 * the result. Those that set a byte count end up as rates, the two key benchmarks as seconds per
 * pass. run_blocks registers them all under fixed names, then initializes the library with the
 * filter, and runs them with a reporter that collects the maxima and minima it returns.
 */
#include "blocks.h"

#include <varq/fernet.h>
#include <varq/format.h>
#include <varq/keys.h>
#include <varq/ossl.h>
#include "base64url_impl.h"
#include "fernet_engine.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace varq::bench {

namespace {

// Buffers of this size stay in the second-level cache of current processors, like the engine's steps.
constexpr std::size_t block_bytes = 1 << 20;
// The engine in memory works through a content larger than every cache.
constexpr std::size_t engine_bytes = 64 << 20;

// RAND_bytes takes its length as an int, so n must not exceed INT_MAX; the largest request here,
// 64 MiB or 67108864 bytes, fits.
std::vector<unsigned char> random_bytes(std::size_t n) {
    std::vector<unsigned char> v(n);
    if (RAND_bytes(v.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
    return v;
}

// The context is initialized once and each pass feeds it another 1 MiB, so the CBC chain runs on
// from pass to pass and neither key setup nor finalization is timed. Decryption can take random
// input because, without padding, every whole block decrypts to something.
void aes_cbc(benchmark::State& state, bool encrypt) {
    auto key = random_bytes(16), iv = random_bytes(16), in = random_bytes(block_bytes);
    // EVP_CipherUpdate may write up to one 16-byte block more than it is given.
    std::vector<unsigned char> out(block_bytes + 16);
    cipher_ctx_ptr ctx{EVP_CIPHER_CTX_new()};
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), key.data(), iv.data(), encrypt, nullptr) != 1)
        throw std::runtime_error("AES-128-CBC is not available");
    // With padding on, decryption would hold back the last block of each update. Off, and with
    // 1048576 bytes being exactly 65536 blocks, every pass writes out as much as it reads.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    for (auto _ : state) {
        int len = 0;
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_bytes));
}

void hmac_sha256(benchmark::State& state) {
    auto key = random_bytes(16), in = random_bytes(block_bytes);
    mac_ptr mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
    mac_ctx_ptr ctx{EVP_MAC_CTX_new(mac.get())};
    // The parameter constructor wants a non-const char pointer, hence the array; its length
    // argument 0 makes it use strlen.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
        throw std::runtime_error("HMAC-SHA256 is not available");
    // The passes extend one long message and no tag is ever computed, so the rate is that of
    // hashing alone.
    for (auto _ : state) EVP_MAC_update(ctx.get(), in.data(), in.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_bytes));
}

// Base64 throughputs count binary bytes: the encoder's input and the decoder's output.
void varq_encode(benchmark::State& state, base64_isa isa) {
    auto in = random_bytes(block_bytes);
    // Allocated once and overwritten by each pass, which keeps allocation out of the timing.
    std::string out(base64_size(block_bytes), '\0');
    for (auto _ : state) {
        base64url_encode_with(isa, in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_bytes));
}

void varq_decode(benchmark::State& state, base64_isa isa) {
    auto raw = random_bytes(block_bytes);
    std::string text(base64_size(block_bytes), '\0');
    // The scalar encoder prepares the text whichever variant is measured, so a decoder is not fed
    // by the encoder of its own variant.
    base64url_encode_with(base64_isa::scalar, raw.data(), raw.size(), text.data());
    std::vector<std::uint8_t> out(block_bytes);
    for (auto _ : state) {
        auto n = base64url_decode_with(isa, text.data(), text.size(), out.data());
        // Only the length is checked, not the bytes. A run marked with an error is dropped by
        // best_reporter, so it adds nothing to the results.
        if (!n || *n != block_bytes) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_bytes));
}

void openssl_encode(benchmark::State& state) {
    auto in = random_bytes(block_bytes);
    // EVP_EncodeBlock ends its text with a NUL that its return value leaves out; the extra byte
    // holds it.
    std::vector<unsigned char> out(base64_size(block_bytes) + 1);
    for (auto _ : state) {
        EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_bytes));
}

void openssl_decode(benchmark::State& state) {
    auto raw = random_bytes(block_bytes);
    std::vector<unsigned char> text(base64_size(block_bytes) + 1);
    int len = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes. 1048576 bytes make 349526 groups, which decode to 1048578, two more than went in, so
    // the result is tested for failure and not compared with block_bytes.
    std::vector<unsigned char> out(block_bytes + 3);
    for (auto _ : state) {
        if (EVP_DecodeBlock(out.data(), text.data(), len) < 0) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_bytes));
}

// The whole token engine in memory: content copied in from a large buffer, text handed to a sink that
// keeps nothing. Counts content bytes.
void engine_encrypt(benchmark::State& state, bool pipelined) {
    auto content = random_bytes(engine_bytes);
    secret_string key = Sem_generate_key();
    engine_options options;
    options.pipelined = pipelined;
    // A view into content, which must stay alive and unchanged until the loop ends.
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    for (auto _ : state) {
        fernet_encrypt_stream(
            key, {}, 0, memory_source{text}, content.size(),
            [](std::string_view b) { benchmark::DoNotOptimize(b.data()); }, {}, options);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * engine_bytes));
}

void engine_decrypt(benchmark::State& state, bool pipelined) {
    secret_string key = Sem_generate_key();
    auto content = random_bytes(engine_bytes);
    std::string token =
        fernet_encrypt(key, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), {}, 0);
    // The token is all the loop needs. clear() alone would keep the 64 MiB allocated, so
    // shrink_to_fit() asks for their release.
    content.clear();
    content.shrink_to_fit();
    engine_options options;
    options.pipelined = pipelined;
    for (auto _ : state) {
        fernet_decrypt_stream(
            key, memory_source{token}, token.size(), [](std::string_view b) { benchmark::DoNotOptimize(b.data()); }, {},
            options);
    }
    // Counts the decrypted content, not the token, which base64 makes about a third longer; this
    // keeps the rate comparable with engine_encrypt.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * engine_bytes));
}

// A private key file as openssl writes it (PKCS #1), removed when done.
struct private_key_file {
    // The process id keeps concurrent processes apart, but two objects alive in one process would
    // share the path. Here each lives only as long as its benchmark function.
    std::string path =
        (std::filesystem::temp_directory_path() / ("varq-bench-key-" + std::to_string(::getpid()) + ".pem")).string();
    pkey_ptr key{EVP_RSA_gen(rsa_bits)};
    private_key_file() {
        // Leaving the constructor closes the BIO, which flushes the file before anyone reads it by
        // path. No cipher is passed, so the PEM is unencrypted.
        ossl_ptr<BIO, BIO_free_all> bio{BIO_new_file(path.c_str(), "w")};
        if (!bio || !key ||
            PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw std::runtime_error("cannot write a private key to " + path);
    }
    ~private_key_file() { std::remove(path.c_str()); }
};

// The whole load of a private key file, its check included, as each command does once.
void private_key_load(benchmark::State& state) {
    private_key_file file;
    // The loaded key is a temporary, so freeing it is part of each timed pass. No byte count is
    // set, which makes best_reporter record seconds.
    for (auto _ : state) benchmark::DoNotOptimize(load_private_key_file(file.path).get());
}

// OpenSSL's own check that a private key's parts belong together, on the same kind of key.
void openssl_pairwise_check(benchmark::State& state) {
    private_key_file file;
    for (auto _ : state) {
        pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, file.key.get(), nullptr)};
        if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) state.SkipWithError("the check failed");
    }
}

// Keeps the best bytes-per-second of each benchmark over its repetitions; prints nothing unless asked.
struct best_reporter : benchmark::BenchmarkReporter {
    block_results best;
    bool verbose = false;
    benchmark::ConsoleReporter console;

    // Returning false would keep the library from running any benchmark, so the quiet case returns
    // true.
    bool ReportContext(const Context& context) override { return verbose ? console.ReportContext(context) : true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        if (verbose) console.ReportRuns(runs);
        for (const Run& run : runs) {
            // Repetitions also yield aggregate runs such as mean and median; only the measured
            // runs count.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // The registered name alone, without the suffixes the library adds for minimum time,
            // repetitions and real time, so all repetitions share one key.
            const std::string& name = run.run_name.function_name;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) {
                // A new entry starts at 0, which any measured rate beats.
                double& b = best.rates[name];
                b = std::max(b, static_cast<double>(it->second));
            } else if (run.iterations > 0) {
                // The accumulated time covers all iterations: 0.5 s over 1000 iterations gives
                // 0.0005 s.
                const double s = run.real_accumulated_time / static_cast<double>(run.iterations);
                // A minimum cannot start from 0, so the first time is stored as it is and only
                // later ones are compared: 0.004 then 0.003 leaves 0.003.
                auto [at, fresh] = best.seconds.emplace(name, s);
                if (!fresh) at->second = std::min(at->second, s);
            }
        }
    }
    void Finalize() override {
        if (verbose) console.Finalize();
    }
};

}  // namespace

// A benchmark that the filter excludes has no entry in the result. The minimum time in seconds
// applies to each repetition.
block_results run_blocks(const std::string& filter, double seconds, int repetitions, bool verbose) {
    auto add = [&](const std::string& name, auto fn) {
        // Wall-clock time is used because CPU time of the calling thread would miss work done on
        // other threads.
        benchmark::RegisterBenchmark(name.c_str(), fn)->MinTime(seconds)->Repetitions(repetitions)->UseRealTime();
    };
    add("openssl/aes-128-cbc-encrypt", [](benchmark::State& s) { aes_cbc(s, true); });
    add("openssl/aes-128-cbc-decrypt", [](benchmark::State& s) { aes_cbc(s, false); });
    add("openssl/hmac-sha256", hmac_sha256);
    for (base64_isa isa : base64_variants()) {
        if (!base64_supported(isa)) continue;
        // The lambdas run only after this loop has ended, so they must capture isa by value, as
        // those below do with pipelined.
        add(std::string("varq/base64url-encode/") + base64_name(isa),
            [isa](benchmark::State& s) { varq_encode(s, isa); });
        add(std::string("varq/base64url-decode/") + base64_name(isa),
            [isa](benchmark::State& s) { varq_decode(s, isa); });
    }
    add("varq/private-key-load", private_key_load);
    add("openssl/EVP_PKEY_pairwise_check", openssl_pairwise_check);
    add("openssl/EVP_EncodeBlock", openssl_encode);
    add("openssl/EVP_DecodeBlock", openssl_decode);
    for (bool pipelined : {false, true}) {
        std::string how = pipelined ? "pipelined" : "one-thread";
        add("varq/engine-encrypt/" + how, [pipelined](benchmark::State& s) { engine_encrypt(s, pipelined); });
        add("varq/engine-decrypt/" + how, [pipelined](benchmark::State& s) { engine_decrypt(s, pipelined); });
    }

    // The filter is a regular expression; "." matches every name, while "aes" would pick the two
    // AES benchmarks.
    std::string filter_flag = "--benchmark_filter=" + (filter.empty() ? std::string(".") : filter);
    std::string arg0 = "varq-bench";
    // The array points into the two local strings, which therefore have to outlive the run.
    char* argv[] = {arg0.data(), filter_flag.data(), nullptr};
    int argc = 2;
    benchmark::Initialize(&argc, argv);
    best_reporter reporter;
    reporter.verbose = verbose;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.best;
}

}  // namespace varq::bench
