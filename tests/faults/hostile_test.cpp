// Hostile inputs: paths with a NUL byte, outputs that are the input under another name, FIFOs and devices
// where a file is expected, weak or damaged keys, and folders without room for the output. Each is refused
// at once with a one-line reason; nothing is written and an earlier output stays as it was.
#include <varq/varq.h>
#include "envelope_internal.h"
#include "file_io_internal.h"

#include "keys_internal.h"
#include "test_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Every name in the folder with its size, and the bytes of the small files (the large ones are sparse).
std::map<std::string, std::string> take_snapshot() {
    // One level deep: a subfolder, a FIFO and a socket are entered by name with the same mark, and
    // nothing but small regular files is opened, so taking a snapshot can't block on a FIFO.
    std::map<std::string, std::string> s;
    for (const auto& e : fs::directory_iterator(".")) {
        std::string name = e.path().filename().string();
        // Symbolic links have to be tested first, because is_regular_file and file_size follow
        // them. Recording the link's own target shows when a link was replaced by a file, even by
        // one with the same bytes.
        if (e.is_symlink())
            s[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (!e.is_regular_file())
            s[name] = "<not a file>";
        else if (e.file_size() > (1 << 20))
            s[name] = "<" + std::to_string(e.file_size()) + " bytes>";
        else
            s[name] = read_file(e.path().string());
    }
    return s;
}

using bn_ptr = ossl_ptr<BIGNUM, BN_free>;

// Starting from a null pointer makes OpenSSL allocate the number, so the caller owns the result
// and must release it with BN_free.
BIGNUM* param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return bn;
}

// Writes a key made from `key`'s numbers, with `change` applied to them, as a PEM file.
void write_key_from(EVP_PKEY* key, bool private_key, const std::function<void(std::map<std::string, BIGNUM*>&)>& change,
                    const std::string& path) {
    // The same list drives both the reading and the building below, so a number left out here is
    // missing from the new key as well.
    std::vector<const char*> names = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E};
    if (private_key)
        names.insert(names.end(),
                     {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                      OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1});
    // These raw pointers are owned here until the BN_free loop at the end. `change` is expected to
    // edit the numbers in place.
    std::map<std::string, BIGNUM*> numbers;
    for (const char* n : names) numbers[n] = param(key, n);
    // This has to come before the pushes: the builder notes the size of each number when it is
    // pushed, and copies the value only in OSSL_PARAM_BLD_to_param. For the same reason the
    // numbers must stay alive until then.
    change(numbers);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    for (const char* n : names) OSSL_PARAM_BLD_push_BN(bld, n, numbers[n]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    EVP_PKEY* made = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    // The import has to succeed even with damaged numbers, so that refusing the key is left to the
    // code under test and not to this helper.
    ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &made, private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
    pkey_ptr out{made};
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (private_key)
        PEM_write_bio_PrivateKey_traditional(bio, out.get(), nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, out.get());
    // Freeing the BIO flushes and closes the file. Until then a test that loads the key could find
    // it incomplete.
    BIO_free(bio);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (auto& [n, bn] : numbers) BN_free(bn);
}

// Only the exponent changes and the modulus stays genuine, so a refusal can be put down to e
// alone.
void write_public_key_with_e(EVP_PKEY* key, unsigned long e, const std::string& path) {
    write_key_from(
        key, false, [&](auto& numbers) { BN_set_word(numbers[OSSL_PKEY_PARAM_RSA_E], e); }, path);
}

// GoogleTest builds a new fixture for each test, so both keys are loaded afresh from the shared
// key files and a test can't pass a changed key on to the next one.
class Hostile : public test::temp_dir_test {
protected:
    pkey_ptr pub = load_public_key_file(test::shared_keys().public_path);
    pkey_ptr pri = load_private_key_file(test::shared_keys().private_path);

    // The console's last line when encrypting fails, or "encrypted".
    std::string encrypt_reason(const std::string& public_key_file, const std::string& source) {
        // The fixture itself encrypts through `capture` before the cases run. Clearing first makes
        // sure that the last line read below comes from this call.
        lines.clear();
        try {
            // The key is loaded before the source is touched, so the cases with a bad key file can
            // name a source that doesn't exist ("x").
            pkey_ptr key = load_public_key_file(public_key_file);
            // There are two ways to fail: encrypt_file returns false after reporting a line, while
            // loading and checking the key throw. The catch adds the console's prefix so that both
            // read alike. Reading the last line relies on at least one having been reported.
            return encrypt_file(check_public_key(key.get()), source, capture) ? "encrypted" : lines.back();
        } catch (const error& e) {
            return std::string("Encryption failed: ") + e.what();
        }
    }
    // The reason decrypting fails, or "decrypted".
    std::string decrypt_reason(const std::string& private_key_file, const std::string& source) {
        // Decrypting reports failure by throwing, with no prefix, which is why the reasons
        // expected from here lack "Encryption failed: ".
        try {
            pkey_ptr key = load_private_key_file(private_key_file);
            decrypt_to_clear(key.get(), source, capture);
            return "decrypted";
        } catch (const error& e) {
            return e.what();
        }
    }
};

TEST_F(Hostile, HostileInputsAreRefusedAtOnceWithAReasonAndNothingWritten) {
    // A regression here would hang on a FIFO; the alarm ends the run instead.
    ::alarm(120);
    const std::string pub_file = test::shared_keys().public_path;
    const std::string pri_file = test::shared_keys().private_path;
    // One genuine encrypted file is made up front and kept in memory, because the loop empties the
    // folder before each case. The decrypting cases write it back under the name they need.
    write_file("plain", test::pattern_bytes(1000));
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "plain", capture));
    const std::string encrypted = read_file("plain.varq");
    fs::remove("plain.varq");
    fs::remove("plain");

    // Sparse files larger than the room left in this folder: the size is known before a byte is read.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(".", &vfs), 0);
    // Twice the free space leaves a margin if room is freed during the run, and the extra 1 GiB
    // keeps the size large on a full disk. With 1,000,000 free blocks of 4096 bytes it is
    // 8,192,000,000 + 1,073,741,824 = 9,265,741,824 bytes. The cast makes the multiplication 64
    // bits wide.
    const std::uint64_t huge = 2 * static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize + (1ull << 30);
    // Growing the file leaves a hole that reads as zeros and takes up no room where the file
    // system supports sparse files. The bytes in `start` stay at the front, so a file can begin as
    // a genuine encrypted one. At over 1 MiB, the snapshot records its size alone.
    auto sparse = [&](const std::string& name, const std::string& start) {
        write_file(name, start);
        fs::resize_file(name, huge);
    };

    // The functions capture this test's locals by reference, so they must run before it returns,
    // as the loop below does.
    struct hostile_case {
        const char* what;
        std::function<void()> prepare;  // everything it makes must survive unchanged
        std::function<std::string()> work;
        std::string reason;  // the whole line, or its start when it ends in "..."
    };
    // The length is given because a plain string literal would end at the NUL. "report.txt" is 10
    // bytes, the NUL 1 and " (copy)" 7, which makes 18. The other names with a NUL byte are
    // counted the same way.
    const std::string nul_name = std::string("report.txt\0 (copy)", 18);
    const hostile_case cases[] = {
        {"encrypt: a NUL byte cuts the path to the name of another file",
         [] { write_file("report.txt", "the source"); }, [&] { return encrypt_reason(pub_file, nul_name); },
         "Encryption failed: the path 'report.txt'$'\\000'' (copy)' holds a NUL byte, which no file name can hold"},
        {"decrypt: a NUL byte cuts the path to the name of another file",
         [&] { write_file("report.txt.varq", encrypted); },
         [&] { return decrypt_reason(pri_file, std::string("report.txt.varq\0x", 17)); },
         "the path 'report.txt.varq'$'\\000''x' holds a NUL byte, which no file name can hold"},
        {"key file path with a NUL byte", [] { write_file("key.pem", "not a key"); },
         [&] { return decrypt_reason(std::string("key.pem\0.pem", 12), "x"); },
         "the path 'key.pem'$'\\000''.pem' holds a NUL byte, which no file name can hold"},
        {"key generation into a folder with a NUL byte", [] { fs::create_directory("keys"); },
         [] {
             try {
                 // Cut at the NUL, this path would name the "keys" folder that was just made, so
                 // the system calls alone would not object to it. The 7 bytes are "keys", the NUL
                 // and "/x".
                 generate_key_files(std::string("keys\0/x", 7));
                 return std::string("generated");
             } catch (const error& e) {
                 return std::string(e.what());
             }
         },
         "the path 'keys'$'\\000''/x' holds a NUL byte, which no file name can hold"},

        {"encrypt: the output is a hard link to the source",
         [] {
             // Encrypting "src" writes "src.varq", which is here a second name of the same file.
             // Comparing the two names can't show that, and neither name is a link that could be
             // resolved.
             write_file("src", "the source");
             fs::create_hard_link("src", "src.varq");
         },
         [&] { return encrypt_reason(pub_file, "src"); },
         "Encryption failed: cannot write 'src.varq': it is the file being read ('src')"},
        {"encrypt: the output is a symbolic link to the source",
         [] {
             write_file("src", "the source");
             fs::create_symlink("src", "src.varq");
         },
         [&] { return encrypt_reason(pub_file, "src"); },
         "Encryption failed: cannot write 'src.varq': it is the file being read ('src')"},
        {"decrypt: the clear file is a hard link to the encrypted file",
         [&] {
             write_file("src.varq", encrypted);
             fs::create_hard_link("src.varq", "src.varq.clear");
         },
         [&] { return decrypt_reason(pri_file, "src.varq"); },
         "cannot write 'src.varq.clear': it is the file being read ('src.varq')"},
        {"decrypt: the clear file is a symbolic link to the encrypted file, through another folder",
         [&] {
             // A relative link is resolved from the folder that holds it, so "../d/src.varq"
             // inside d leads back to d/src.varq. The source is also given by a roundabout path,
             // and the reason must quote that path as it was typed.
             fs::create_directory("d");
             write_file("d/src.varq", encrypted);
             fs::create_symlink("../d/src.varq", "d/src.varq.clear");
         },
         [&] { return decrypt_reason(pri_file, "./d/../d/src.varq"); },
         "cannot write './d/../d/src.varq.clear': it is the file being read ('./d/../d/src.varq')"},

        {"an output already open (standard output) that is the input", [] { write_file("src", "the source"); },
         [] {
             input_file in = open_input("src");
             // This second descriptor stands for a standard output redirected with >> onto the
             // input. Without O_TRUNC, opening it leaves the source's bytes alone.
             int out = ::open("src", O_WRONLY | O_APPEND | O_CLOEXEC);
             // The reason is kept in a variable, not returned from the try block, so that the
             // descriptor is closed whether or not the call throws.
             std::string reason = "not refused";
             try {
                 refuse_same_file(in.fd(), "src", out, "standard output");
             } catch (const error& e) {
                 reason = e.what();
             }
             ::close(out);
             return reason;
         },
         "cannot write 'standard output': it is the file being read ('src')"},

        {"encrypt: a FIFO as the file to encrypt",
         [] {
             ::mkfifo("fifo", 0600);
             // Opening a FIFO for reading normally waits for a writer, and none comes here. The
             // earlier output must survive the refusal.
             write_file("fifo.varq", "earlier output");
         },
         [&] { return encrypt_reason(pub_file, "fifo"); },
         "Encryption failed: 'fifo' is a pipe (FIFO), not a regular file"},
        {"decrypt: a FIFO as the file to decrypt", [] { ::mkfifo("fifo.varq", 0600); },
         [&] { return decrypt_reason(pri_file, "fifo.varq"); }, "'fifo.varq' is a pipe (FIFO), not a regular file"},
        {"a FIFO as the public key file", [] { ::mkfifo("pub.pem", 0600); },
         [&] { return encrypt_reason("pub.pem", "x"); },
         "Encryption failed: 'pub.pem' is a pipe (FIFO), not a regular file"},
        {"a FIFO as the private key file", [] { ::mkfifo("pri.pem", 0600); },
         [&] { return decrypt_reason("pri.pem", "x"); }, "'pri.pem' is a pipe (FIFO), not a regular file"},
        {"a device as the file to encrypt", [] {}, [&] { return encrypt_reason(pub_file, "/dev/zero"); },
         "Encryption failed: '/dev/zero' is a device, not a regular file"},

        {"a public key with e = 1, which wraps nothing",
         [&] {
             // Raising a number to the power 1 gives the same number back, so anything wrapped
             // with this key could be read without the private key.
             write_file("src", "the source");
             write_file("src.varq", "earlier output");
             write_public_key_with_e(pub.get(), 1, "e1.pem");
         },
         [&] { return encrypt_reason("e1.pem", "src"); },
         "Encryption failed: the public key is weak: its exponent e = 1 must be odd and at least 3"},
        {"a public key with e = 2",
         [&] {
             // The three exponents cover both halves of the rule: 1 is odd but too small, 65536 is
             // large enough but even, and 2 fails on both counts. An even e has no matching
             // private exponent, because p - 1 and q - 1 are even too.
             write_file("src", "the source");
             write_public_key_with_e(pub.get(), 2, "e2.pem");
         },
         [&] { return encrypt_reason("e2.pem", "src"); },
         "Encryption failed: the public key is weak: its exponent e = 2 must be odd and at least 3"},
        {"a public key with an even e",
         [&] {
             write_file("src", "the source");
             write_public_key_with_e(pub.get(), 65536, "even.pem");
         },
         [&] { return encrypt_reason("even.pem", "src"); },
         "Encryption failed: the public key is weak: its exponent e = 65536 must be odd and at least 3"},
        {"a public key whose modulus is even",
         [&] {
             // A genuine modulus is a product of two odd primes and so is odd; adding 1 makes it
             // even. The exponent stays good, so the reason must come from the check of the whole
             // key and not from the one on e.
             write_file("src", "the source");
             write_key_from(
                 pub.get(), false, [](auto& numbers) { BN_add_word(numbers[OSSL_PKEY_PARAM_RSA_N], 1); }, "n.pem");
         },
         [&] { return encrypt_reason("n.pem", "src"); },
         "Encryption failed: the public key is weak or damaged: it fails the RSA public key check"},
        {"a private key whose parts do not belong together",
         [&] {
             // A genuine d is odd, so adding 2 keeps it odd and its parity gives nothing away. It
             // no longer undoes e, though, and only checking the numbers against each other shows
             // that.
             write_file("src.varq", encrypted);
             write_key_from(
                 pri.get(), true, [](auto& numbers) { BN_add_word(numbers[OSSL_PKEY_PARAM_RSA_D], 2); }, "d.pem");
         },
         [&] { return decrypt_reason("d.pem", "src.varq"); }, "'d.pem' holds a damaged key"},

        {"encrypt: a source larger than the room in its folder",
         [&] {
             sparse("huge", "");
             write_file("huge.varq", "earlier output");
         },
         [&] { return encrypt_reason(pub_file, "huge"); },
         "Encryption failed: not enough room for 'huge.varq': it needs ..."},
        {"decrypt: an encrypted file whose content could be larger than the room in its folder",
         [&] {
             // The bytes after the genuine start are zeros. Since the reason expected is the lack
             // of room, the size has to be judged before the content is found to be damaged.
             sparse("huge.varq", encrypted);
             write_file("huge.varq.clear", "earlier output");
         },
         [&] { return decrypt_reason(pri_file, "huge.varq"); },
         "not enough room for 'huge.varq.clear': it needs up to ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        c.prepare();
        // Taken after `prepare`, so the comparison at the end covers the earlier outputs and the
        // links, and also fails if a temporary file is left in the folder.
        const auto before = take_snapshot();
        std::string reason = c.work();
        if (c.reason.ends_with("...")) {
            // The amounts depend on the machine, so the text is compared up to the dots, and the
            // free space is looked for separately.
            EXPECT_TRUE(reason.starts_with(c.reason.substr(0, c.reason.size() - 3))) << reason;
            EXPECT_NE(reason.find(" free"), std::string::npos) << reason;
        } else {
            EXPECT_EQ(reason, c.reason);
        }
        EXPECT_EQ(reason.find('\n'), std::string::npos);
        EXPECT_EQ(take_snapshot(), before);
    }
    ::alarm(0);
}

// An output name that holds a pipe, a device or a socket, or a symbolic link to one, is never replaced by a
// regular file: the work is refused before it starts, and the pipe, device or link is what it was.
TEST_F(Hostile, AnOutputNameThatIsNotARegularFileIsRefusedAndLeftAsItWas) {
    ::alarm(120);  // a regression could open the pipe and wait for a reader
    write_file("plain", "the source");
    ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "plain", capture));
    const std::string encrypted = read_file("plain.varq");
    // With an empty folder name, generate_key_files picks these names by itself. They are needed
    // beforehand, both to put something in the way and to quote in the expected reasons.
    const key_file_names today = todays_key_file_names();
    // Binding is what creates the name in the folder, and closing the descriptor doesn't remove
    // it, so a socket file stays behind with nobody listening.
    auto socket_at = [](const char* name) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // `addr` starts as all zeros and the last byte is left out of the copy, so the name stays
        // terminated. The field is short (108 bytes on Linux), which a bare name in the current
        // folder fits.
        std::strncpy(addr.sun_path, name, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    };
    // Checks the error's kind as well as returning its text. The folder case is worded differently
    // from the others but must still be of kind not_regular.
    auto attempt = [](const std::function<void()>& work) {
        try {
            work();
            return std::string("written");
        } catch (const error& e) {
            EXPECT_EQ(e.kind, error_kind::not_regular) << e.what();
            return std::string(e.what());
        }
    };

    struct output_case {
        const char* what;
        std::function<void()> prepare;  // everything it makes must survive unchanged
        std::function<std::string()> work;
        std::string reason;
    };
    const output_case cases[] = {
        {"encrypt: the output is a FIFO",
         [] {
             // A rename would replace a FIFO without complaint, so the refusal has to come from a
             // check of what the name holds.
             write_file("src", "the source");
             ::mkfifo("src.varq", 0600);
         },
         [&] { return encrypt_reason(test::shared_keys().public_path, "src"); },
         "Encryption failed: 'src.varq' is a pipe (FIFO), not a regular file"},
        {"encrypt: the output is a symbolic link to a device",
         [] {
             write_file("src", "the source");
             // The reason speaks of a device, so the link must be followed to judge it. The
             // snapshot holds the link as "-> /dev/null" and would show a regular file put in its
             // place.
             fs::create_symlink("/dev/null", "src.varq");
         },
         [&] { return encrypt_reason(test::shared_keys().public_path, "src"); },
         "Encryption failed: 'src.varq' is a device, not a regular file"},
        {"decrypt: the clear file is a symbolic link to a FIFO",
         [&] {
             write_file("src.varq", encrypted);
             ::mkfifo("fifo", 0600);
             // Both the link and the FIFO it leads to are in the snapshot, so replacing either of
             // them makes the case fail.
             fs::create_symlink("fifo", "src.varq.clear");
         },
         [&] { return attempt([&] { decrypt_to_clear(pri.get(), "src.varq", capture); }); },
         "'src.varq.clear' is a pipe (FIFO), not a regular file"},
        {"decrypt: the clear file is a socket",
         [&] {
             write_file("src.varq", encrypted);
             socket_at("src.varq.clear");
         },
         [&] { return attempt([&] { decrypt_to_clear(pri.get(), "src.varq", capture); }); },
         "'src.varq.clear' is a socket, not a regular file"},
        {"decrypt: the clear file is a symbolic link to a folder",
         [&] {
             write_file("src.varq", encrypted);
             fs::create_directory("d");
             fs::create_symlink("d", "src.varq.clear");
         },
         [&] { return attempt([&] { decrypt_to_clear(pri.get(), "src.varq", capture); }); },
         "cannot write 'src.varq.clear': a folder of that name is in the way"},
        {"key generation, replacing: the private key is a FIFO",
         [&] {
             ::mkfifo(today.pri_filename.c_str(), 0600);
             // Replacing a pair removes the old public key first, so the private key's name has to
             // be checked before that removal, or this file would be gone by the time of the
             // refusal.
             write_file(today.pub_filename, "earlier public key");
         },
         [&] { return attempt([] { generate_key_files("", true); }); },
         "'" + today.pri_filename + "' is a pipe (FIFO), not a regular file"},
        {"key generation, replacing: the public key is a symbolic link to a device",
         [&] {
             // The reverse of the case before: the private key could be replaced and the obstacle
             // is at the public name. The private key survives only if both names are checked
             // before either is touched.
             write_file(today.pri_filename, "earlier private key");
             fs::create_symlink("/dev/null", today.pub_filename);
         },
         [&] { return attempt([] { generate_key_files("", true); }); },
         "'" + today.pub_filename + "' is a device, not a regular file"},
        {"a private key rewritten over a FIFO", [] { ::mkfifo("key.pem", 0600); },
         [&] { return attempt([&] { write_private_key_file("key.pem", pri.get(), ""); }); },
         "'key.pem' is a pipe (FIFO), not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all doesn't follow symbolic links, so clearing away a link to /dev/null removes
        // the link and leaves the device alone.
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        c.prepare();
        const auto before = take_snapshot();
        // If the work is not refused, `attempt` returns "written", which matches none of the
        // reasons, so a missing refusal fails here even when the folder looks unchanged.
        EXPECT_EQ(c.work(), c.reason);
        EXPECT_EQ(take_snapshot(), before);
    }

    // The error names the output and its kind as data, for callers that act on them.
    ::mkfifo("out", 0600);
    try {
        // The constructor itself must refuse, before a byte is written or the output is published.
        atomic_output out("out", 0644);
        ADD_FAILURE() << "a FIFO accepted as an output";
    } catch (const error& e) {
        EXPECT_EQ(e.kind, error_kind::not_regular);
        EXPECT_EQ(e.path, "out");
        // The text without the quoted path lets a caller show the path in its own way: "'out' is a
        // pipe ..." becomes "is a pipe ...".
        EXPECT_EQ(e.text_after_path(), "is a pipe (FIFO), not a regular file");
    }
    ::alarm(0);
}

// The one check both programs make before writing: which of the files a command reads an output is, by any
// name, the first of them that it is. Nothing there, /dev/null (harmless to read while written) and a name
// with a NUL byte are none.
TEST_F(Hostile, AnOutputThatIsAFileTheCommandReadsNamesThatFile) {
    write_file("data", "the data");
    write_file("key.pem", "a key");
    fs::create_hard_link("key.pem", "key link");
    fs::create_symlink("data", "data link");
    // Each entry pairs the wording shown to the user with the path to compare. The type is written
    // varq::read_file because the plain name is taken here by the test helper that reads a file's
    // bytes.
    const std::vector<varq::read_file> reads{{"'data'", "data"}, {"the key", "key.pem"}, {"null", "/dev/null"}};
    const auto at = [&](const std::string& output) {
        const auto found = read_file_at(output, reads);
        return found ? found->shown : "none";
    };
    EXPECT_EQ(at("data link"), "'data'");
    EXPECT_EQ(at("./data"), "'data'");
    // A hard link has no target to resolve, so this match has to come from the identity of the
    // file and not from its path.
    EXPECT_EQ(at("key link"), "the key");
    // The device is on the list of files read, so "none" shows that it is deliberately exempt and
    // not merely absent.
    EXPECT_EQ(at("/dev/null"), "none");
    EXPECT_EQ(at("missing"), "none");
    // The 6 bytes are "data", the NUL and "x". Cut at the NUL the name would match the first
    // entry, so "none" shows that the whole name is judged.
    EXPECT_EQ(at(std::string("data\0x", 6)), "none");
    try {
        // The throwing form of the same check. Its error carries the output's path and, as the
        // other path, the wording from the list ("the key") in place of "key.pem".
        refuse_output_that_is_read("key link", reads);
        ADD_FAILURE() << "an output that is the key file accepted";
    } catch (const error& e) {
        EXPECT_EQ(e.kind, error_kind::same_file);
        EXPECT_EQ(e.path, "key link");
        EXPECT_EQ(e.other_path, "the key");
    }
    // An output that doesn't exist yet is the usual case and must pass.
    EXPECT_NO_THROW(refuse_output_that_is_read("another", reads));
}

}  // namespace
}  // namespace varq
