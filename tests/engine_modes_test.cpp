// Every way the token engine can run (one thread or pipelined, any step size) must give the same bytes, and
// the pipelined way must keep the caller's hooks on the caller's thread and stop cleanly.
#include "fernet_engine.h"

#include "base64url.h"
#include "base64url_impl.h"
#include "test_util.h"

#include <openssl/evp.h>

#include <sched.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace varq {
namespace {

const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// A fixed IV and time, with the fixed key, make a token depend on its content alone, so tokens can
// be compared byte for byte.
const iv_bytes iv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::uint64_t when = 499162800;

// The token built the plain way, whole buffers and one-shot OpenSSL calls, with nothing shared with the engine
// but the scalar base64url encoder.
std::string reference_token(const std::string& content) {
    // The decoded key is used in two halves: the first 16 bytes key the HMAC and the 16 after them
    // are the AES-128 key.
    std::string raw_key = *base64url_decode(key);
    // The raw token is a version byte, 8 bytes of time, 16 of IV, the cipher text and a 32-byte
    // HMAC. Empty content gives 1 + 8 + 16 + 16 + 32 = 73 bytes, which is 100 characters of padded
    // base64.
    std::string raw(1, '\x80');
    // Writes the time with its highest byte first: the shifts run from 56 down to 0.
    for (int i = 7; i >= 0; --i) raw += static_cast<char>(when >> (8 * i));
    raw.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    // The padding adds 1 to 16 bytes, so 15 bytes of content become 16 and 16 become 32. Sixteen
    // spare bytes are thus enough.
    std::string cipher_text(content.size() + 16, '\0');
    int len = 0, final_len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(raw_key.data()) + 16, iv.data(),
                        nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher_text.data()), &len,
                      reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(content.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher_text.data()) + len, &final_len);
    EVP_CIPHER_CTX_free(ctx);
    raw.append(cipher_text.data(), static_cast<std::size_t>(len + final_len));
    unsigned char tag[32];
    std::size_t tag_len = 0;
    // The HMAC covers everything gathered so far, from the version byte to the end of the cipher
    // text, so it has to be computed last and appended after.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, raw_key.data(), 16,
              reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), tag, sizeof tag, &tag_len);
    raw.append(reinterpret_cast<const char*>(tag), tag_len);
    std::string text(base64_size(raw.size()), '\0');
    base64url_encode_with(base64_isa::scalar, reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(),
                          text.data());
    return text;
}

// A byte source over a string that records which thread calls it.
struct watched_source {
    memory_source memory;
    // Taken when the object is built, so the source must be created on the same thread that then
    // calls the engine.
    std::thread::id caller = std::this_thread::get_id();
    bool foreign_thread = false;
    std::size_t operator()(std::uint8_t* buf, std::size_t n) {
        // The |= keeps the flag set once a call came from elsewhere, even if later calls are on
        // the right thread.
        foreign_thread |= std::this_thread::get_id() != caller;
        return memory(buf, n);
    }
};

// `length_known` false reads the source as a pipe is read: to its end, without being told its size.
std::string encrypt_with(const std::string& content, const engine_options& options, bool length_known = true) {
    std::string token;
    // The source is passed with std::ref below, so the engine reads from this object and not from
    // a copy of it.
    watched_source source{{content}};
    fernet_encrypt_stream(
        key, iv, when, std::ref(source), length_known ? content.size() : unknown_size,
        [&](std::string_view b) { token.append(b); }, {}, options);
    return token;
}

std::string decrypt_with(const std::string& token, const engine_options& options, bool length_known = true) {
    std::string content;
    watched_source source{{token}};
    fernet_decrypt_stream(
        key, std::ref(source), length_known ? token.size() : unknown_size,
        [&](std::string_view b) { content.append(b); }, {}, options);
    return content;
}

// Sizes at and around the AES block, the base64 group, a small step, the engine's own step and the
// pipeline's ring of steps.
std::vector<std::size_t> sizes_around_boundaries() {
    std::vector<std::size_t> sizes = {0,  1,  2,  3,  15, 16, 17,   31,   32,   33,
                                      47, 48, 49, 95, 96, 97, 4095, 4096, 4097, 5 * 4096 + 7};
    // With d = 0, 1, 2 and 17 this gives sizes one below, exactly at, one above and 16 above k
    // steps. As k is at least 1, the subtraction cannot wrap below zero.
    for (std::size_t k : {1u, 2u, 5u})
        for (std::size_t d : {0u, 1u, 2u, 17u}) sizes.push_back(k * default_content_chunk + d - 1);
    return sizes;
}

// Two ways of running times seven steps make 14 modes. Step 0 stands for the default step. Steps
// 1, 7 and 4097 are multiples of neither 16 nor 3, so their ends fall inside AES blocks and base64
// groups, while 48 is a multiple of both.
std::vector<engine_options> every_mode() {
    std::vector<engine_options> modes;
    for (bool pipelined : {false, true})
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{48},
                                  std::size_t{4096}, std::size_t{4097}})
            modes.push_back({pipelined, chunk});
    return modes;
}

std::string describe(const engine_options& o) {
    return std::string(o.pipelined ? "pipelined" : "one thread") + ", step " + std::to_string(o.chunk);
}

TEST(EngineModes, EveryModeGivesTheReferenceTokenAndReadsItBack) {
    for (std::size_t n : sizes_around_boundaries()) {
        const std::string content = test::pattern_bytes(n, static_cast<unsigned>(n) + 5);
        const std::string expected = reference_token(content);
        for (const engine_options& mode : every_mode()) {
            std::size_t step = mode.chunk == 0 ? default_content_chunk : mode.chunk;
            // For 4096 bytes, step 1 would take 4096 rounds and is skipped, while step 7 takes 585
            // and runs.
            if (n / step > 2000) continue;  // tiny steps only on small content; they test the same joins
            SCOPED_TRACE(std::to_string(n) + " bytes, " + describe(mode));
            ASSERT_EQ(encrypt_with(content, mode), expected);
            // Decrypts the reference token and not the engine's own output, so a mistake made
            // alike in both directions cannot cancel itself out.
            ASSERT_EQ(decrypt_with(expected, mode), content);
            ASSERT_EQ(encrypt_with(content, mode, false), expected);
            ASSERT_EQ(decrypt_with(expected, mode, false), content);
        }
    }
}

TEST(EngineModes, DamageIsFoundTheSameWayInEveryMode) {
    // A little over three default steps, so that damage can fall in the first step, in the middle
    // or near the end.
    const std::string content = test::pattern_bytes(3 * default_content_chunk + 100, 3);
    const std::string token = reference_token(content);
    struct damage {
        const char* what;
        std::string token;
        const char* reason;
    };
    // Replaces a character with a different one that is still valid base64url, so decoding
    // succeeds and the HMAC is left to notice.
    auto flip = [&](std::size_t pos) {
        std::string t = token;
        t[pos] = t[pos] == 'A' ? 'B' : 'A';
        return t;
    };
    auto put = [&](std::size_t pos, char c) {
        std::string t = token;
        t[pos] = c;
        return t;
    };
    // Position 40 is byte 30 of the raw token, past the 25 bytes of version, time and IV, so it
    // hits cipher text. Six characters from the end lies in the last group but one, where every
    // bit of a character counts. '+' belongs to standard base64 but not to base64url. 'A' at the
    // start clears the top six bits, turning version 0x80 into 0. Cutting four characters leaves
    // whole groups, cutting one does not.
    const damage cases[] = {
        {"a character in the first step", flip(40), "HMAC does not match"},
        {"a character deep inside", flip(token.size() / 2), "HMAC does not match"},
        {"a character of the HMAC", flip(token.size() - 6), "HMAC does not match"},
        {"a bad character late in the text", put(token.size() - 300, '+'), "outside base64url"},
        {"the version", put(0, 'A'), "unknown version"},
        {"one group short", token.substr(0, token.size() - 4), "damaged"},
        {"one character short", token.substr(0, token.size() - 1), "damaged"},
        {"a whole step short", token.substr(0, token.size() - 4096), "damaged"},
    };
    // Eight kinds of damage, two ways of running, three steps and two ways of giving the length:
    // 96 runs that must name the same reason for the same damage.
    for (const damage& d : cases)
        for (bool pipelined : {false, true})
            for (std::size_t chunk : {std::size_t{0}, std::size_t{64}, std::size_t{4096}})
                for (bool length_known : {true, false}) {
                    SCOPED_TRACE(std::string(d.what) + ", " + describe({pipelined, chunk}) +
                                 (length_known ? "" : ", length unknown"));
                    try {
                        // Content already handed to the sink is dropped here; what counts is that
                        // the run ends in an error with the right reason. An exception of a type
                        // other than `error` would fail the test.
                        decrypt_with(d.token, {pipelined, chunk}, length_known);
                        ADD_FAILURE() << "decrypted";
                    } catch (const error& e) {
                        EXPECT_NE(std::string(e.what()).find(d.reason), std::string::npos) << e.what();
                    }
                }
}

// The window's progress dialog runs inside the progress hook, so hooks must stay on the caller's thread.
TEST(EngineModes, PipelinedRunsKeepHooksAndSourceOnTheCallersThread) {
    const std::string content = test::pattern_bytes(6 * default_content_chunk + 5, 8);
    const std::thread::id me = std::this_thread::get_id();
    bool hook_elsewhere = false;
    std::uint64_t last_done = 0;
    // Returning true lets the run go on. The same hooks serve both runs below, so hook_elsewhere
    // gathers from both, while last_done is overwritten by the second.
    hooks h{{}, [&](std::uint64_t done, std::uint64_t) {
                hook_elsewhere |= std::this_thread::get_id() != me;
                last_done = done;
                return true;
            }};
    // The encrypting sink may run on the second thread, but one call at a time.
    std::atomic<int> in_sink{0};
    bool overlapped = false;
    watched_source source{{content}};
    std::string token;
    fernet_encrypt_stream(key, iv, when, std::ref(source), content.size(),
                          [&](std::string_view b) {
                              // fetch_add returns the count before adding, so anything but 0 means
                              // another call was still inside the sink. Appending to token without
                              // a lock relies on this not happening.
                              overlapped |= in_sink.fetch_add(1) != 0;
                              token.append(b);
                              in_sink.fetch_sub(1);
                          },
                          h, {true, 0});
    EXPECT_FALSE(source.foreign_thread);
    EXPECT_FALSE(overlapped);
    // The last report must be the full size, so that a progress display ends at its end.
    EXPECT_EQ(last_done, content.size());
    EXPECT_EQ(token, reference_token(content));

    watched_source token_source{{token}};
    bool sink_elsewhere = false;
    std::string back;
    fernet_decrypt_stream(key, std::ref(token_source), token.size(),
                          [&](std::string_view b) {
                              // Unlike the encrypting sink, the decrypting one is held to the
                              // caller's thread.
                              sink_elsewhere |= std::this_thread::get_id() != me;
                              back.append(b);
                          },
                          h, {true, 0});
    EXPECT_FALSE(token_source.foreign_thread);
    EXPECT_FALSE(sink_elsewhere);
    EXPECT_FALSE(hook_elsewhere);
    // When decrypting, progress counts characters of the token read, not bytes of content written.
    EXPECT_EQ(last_done, token.size());
    EXPECT_EQ(back, content);
}

TEST(EngineModes, PipelinedRunsStopCleanlyOnCancelAndOnAFailingSink) {
    const std::string content = test::pattern_bytes(20 * default_content_chunk, 2);  // past two progress reports
    const std::string token = reference_token(content);
    for (bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encrypting" : "decrypting");
        watched_source source{{encrypting ? std::string_view(content) : std::string_view(token)}};
        std::uint64_t size = source.memory.bytes.size();
        // Puts the source back to its start, because a run that was stopped leaves pos somewhere
        // in the middle.
        auto run = [&](const byte_sink& sink, const hooks& h) {
            source.memory.pos = 0;
            if (encrypting)
                fernet_encrypt_stream(key, iv, when, std::ref(source), size, sink, h, {true, 0});
            else
                fernet_decrypt_stream(key, std::ref(source), size, sink, h, {true, 0});
        };
        // Cancelled after the first report past the start: the engine stops well before the end.
        hooks cancel{{}, [](std::uint64_t done, std::uint64_t) { return done == 0; }};
        try {
            run([](std::string_view) {}, cancel);
            ADD_FAILURE() << "not cancelled";
        } catch (const work_stopped&) {}
        // The pipeline may have read some steps ahead when the cancel arrives, so the test asks
        // just that the source was not read to its end.
        EXPECT_LT(source.memory.pos, size);
        // A sink that fails part of the way (a full disk): its own error comes out, and nothing hangs.
        std::size_t taken = 0;
        try {
            run(
                [&](std::string_view b) {
                    // The limit counts bytes reaching the sink. Encrypting turns 3 bytes into 4
                    // characters, so two steps of text are passed after about one and a half steps
                    // of content; decrypting needs two steps of content. Both lie well inside the
                    // 20.
                    taken += b.size();
                    if (taken > 2 * default_content_chunk) throw std::runtime_error("disk full");
                },
                {});
            ADD_FAILURE() << "the sink's failure was lost";
        } catch (const std::runtime_error& e) {
            // Compares the message as well as the type, to show that the sink's own exception
            // crossed from wherever the sink ran to the caller.
            EXPECT_STREQ(e.what(), "disk full");
        }
    }
}

TEST(EngineModes, OneBorrowedThreadServesRunAfterRunAndOutlivesFailures) {
    const std::string content = test::pattern_bytes(6 * default_content_chunk + 5, 4);
    const std::string expected = reference_token(content);
    // Declared outside the loop so that the rounds share it. The hooks hold a plain pointer to it,
    // so it must outlive the runs that use them.
    engine_thread thread;
    std::set<std::thread::id> sink_threads;
    auto encrypt = [&](const byte_sink& sink, const hooks& h) {
        fernet_encrypt_stream(key, iv, when, memory_source{content}, content.size(), sink, h, {true, 0});
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        hooks h;
        h.thread = &thread;
        std::string token;
        encrypt(
            [&](std::string_view b) {
                sink_threads.insert(std::this_thread::get_id());
                token.append(b);
            },
            h);
        // From the second round on, this also shows that the thread still works after the failed
        // and the cancelled run of the round before.
        EXPECT_EQ(token, expected);
        std::string back;
        fernet_decrypt_stream(key, memory_source{token}, token.size(), [&](std::string_view b) { back.append(b); }, h,
                              {true, 0});
        EXPECT_EQ(back, content);

        // A failing sink and a cancel end their runs; the thread serves the next run all the same.
        std::size_t taken = 0;
        EXPECT_THROW(encrypt(
                         [&](std::string_view b) {
                             taken += b.size();
                             if (taken > default_content_chunk) throw std::runtime_error("disk full");
                         },
                         h),
                     std::runtime_error);
        // Copying h keeps the thread pointer, so the cancelled run borrows the same thread as the
        // others.
        hooks cancel = h;
        cancel.progress = [](std::uint64_t done, std::uint64_t) { return done == 0; };
        EXPECT_THROW(encrypt([](std::string_view) {}, cancel), work_stopped);
    }
    // The header's text comes from the caller; every step's from the one borrowed thread.
    sink_threads.erase(std::this_thread::get_id());
    // One id must be left after three rounds; a second one would mean that some run encrypted on a
    // thread other than the borrowed one.
    EXPECT_EQ(sink_threads.size(), 1u);
}

TEST(EngineModes, OnlyLargeWorkOnTwoProcessorsIsPipelined) {
    EXPECT_FALSE(default_engine_options(0).pipelined);
    EXPECT_FALSE(default_engine_options(default_content_chunk).pipelined);
    // Kept to one processor (taskset, a container's limit), the engine starts no second thread.
    cpu_set_t saved;
    // Process id 0 means the calling thread. Its set of allowed processors is saved here so it can
    // be put back below.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor that is already allowed. Assuming processor 0 could fail in a
    // container that is not given it.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The answer is stored and checked after the old set is back, so the narrowed one lasts for
    // just this call. 1ull << 30 bytes is 1 GiB, large enough that size is not the reason for
    // saying no.
    bool pipelined_on_one = default_engine_options(1ull << 30).pipelined;
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_FALSE(pipelined_on_one);
    // On a machine or container with a single allowed processor the engine has no reason to
    // pipeline, so the opposite case is checked just where two are allowed.
    if (CPU_COUNT(&saved) >= 2) {
        EXPECT_TRUE(default_engine_options(1ull << 30).pipelined);
    }
}

}  // namespace
}  // namespace varq
