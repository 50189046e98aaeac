// varq-cli as its users meet it: each case starts the built binary in a fresh folder and checks the exit
// status, both output streams and every file left in the folder afterwards.
#include <varq/format.h>
#include "cli_harness.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varq::cli_test {
namespace {

// What one file must look like after the run; an empty expectation only asks that it exists.
struct expect_file {
    std::optional<std::string> content;  // exact bytes
    std::string begins;                  // a prefix of the content
    std::optional<unsigned> mode;        // permission bits
    std::optional<std::size_t> size;
};
expect_file bytes(std::string content) { return {std::move(content), {}, {}, {}}; }
expect_file exists() { return {}; }
expect_file sized(std::size_t size, std::optional<unsigned> mode = {}) { return {{}, {}, mode, size}; }
expect_file with_mode(unsigned mode) { return {{}, {}, mode, {}}; }
expect_file pem(const std::string& label, std::optional<unsigned> mode = {}) {
    return {{}, "-----BEGIN " + label + "-----\n", mode, {}};
}
constexpr const char* folder = "/";  // as content in `before`: make a folder of that name

struct cli_case {
    std::string name;
    std::map<std::string, std::string> before;  // files made before the run (a name ending in "/" is a folder)
    std::vector<std::string> args;
    int exit_code = 0;
    std::string out;  // regular expression for all of standard output
    std::string err;  // regular expression for all of standard error
    // Files created or changed by the run; the whole folder must hold exactly these and `before`.
    std::map<std::string, expect_file> after{};
    // Symbolic links made before the run (name to target), which must still be those links afterwards.
    std::map<std::string, std::string> links{};
};

std::string regex_escape(const std::string& text) {
    static const std::regex special{R"([.^$|()\[\]{}*+?\\])"};
    return std::regex_replace(text, special, R"(\$&)");
}

// What a new file's mode becomes under this process's umask (the tests start varq-cli with it).
unsigned umasked(unsigned mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~static_cast<unsigned>(mask);
}

// The usage error text: one line naming the problem, then where to look.
std::string usage(const std::string& message, const std::string& command = "") {
    return "varq-cli: " + message + "\nRun 'varq-cli" + (command.empty() ? "" : " " + command) +
           " --help' for usage and examples\\.\n";
}

// "12.5 MiB/s  0:05 left" on a progress line, in the units sizes are shown in; dashes at first.
const std::string speed_and_time_left = "(--|[0-9.]+ (B|KiB|MiB|GiB)/s)  ([0-9:]+|--:--) left";

// One drawing of a batch's progress line, of `files` files: "[==>  ]  42%  412/3000 files  850 files/s  0:05 left";
// while fewer than a file a second are done, the bytes a second instead.
std::string batch_line(int files) {
    return "(\\r\\[[=> ]+\\] +[0-9]+%  [0-9]+/" + std::to_string(files) +
           " files  (--|[0-9.]+ files/s|[0-9.]+ (B|KiB|MiB)/s)  ([0-9:]+|--:--) left\x1b\\[K)";
}

class cli_fixture : public ::testing::Test {
protected:
    static inline fs::path root;

    static void SetUpTestSuite() {
        std::string templ = (fs::temp_directory_path() / "varq-cli-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Placeholders like {pub} in arguments, expected output and file names.
    std::map<std::string, std::string> vars{{"date", today()}};

    std::string expand(std::string text, bool for_regex) const {
        for (const auto& [name, value] : vars) {
            const std::string token = "{" + name + "}";
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
                const std::string with = for_regex ? regex_escape(value) : value;
                text.replace(at, token.size(), with);
                at += with.size();
            }
        }
        return text;
    }

    // A new folder for one case, in `under` or else in the test program's own folder.
    fs::path fresh_dir(const fs::path& under = {}) {
        static int count = 0;
        fs::path dir = (under.empty() ? root : under) / ("case-" + std::to_string(++count));
        fs::create_directories(dir);
        return dir;
    }

    // Runs the case in a fresh folder (in `under`, see fresh_dir) and checks all it printed and left behind.
    void check(const cli_case& c, const fs::path& under = {}, const run_options& options = {}) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir(under);
        std::map<std::string, expect_file> want;
        for (const auto& [raw_name, content] : c.before) {
            const std::string name = expand(raw_name, false);
            if (content == folder) {
                fs::create_directories(dir / name);
                want[name + "/"] = exists();
            } else {
                fs::create_directories((dir / name).parent_path());
                write_file(dir / name, content);
                want[name] = bytes(content);
            }
        }
        for (const auto& [name, target] : c.links) {
            fs::create_symlink(expand(target, false), dir / expand(name, false));
            want[expand(name, false)] = exists();
        }
        for (const auto& [name, expectation] : c.after) want[expand(name, false)] = expectation;

        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(expand(a, false));
        const run_result r = run_cli(args, dir, options);

        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, c.exit_code) << "standard error:\n" << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(expand(c.out, true)))) << "standard output:\n" << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(expand(c.err, true)))) << "standard error:\n" << r.err;

        // Exactly the expected entries: no output of a failed file, no temporary file left over.
        std::set<std::string> names;
        for (const auto& [name, expectation] : want) {
            names.insert(name);
            for (auto slash = name.find('/'); slash != std::string::npos && slash + 1 < name.size();
                 slash = name.find('/', slash + 1))
                names.insert(name.substr(0, slash + 1));
        }
        EXPECT_EQ(list_tree(dir), std::vector<std::string>(names.begin(), names.end()));
        for (const auto& [name, target] : c.links) {
            EXPECT_TRUE(fs::is_symlink(dir / expand(name, false))) << name;
            if (fs::is_symlink(dir / expand(name, false))) {
                EXPECT_EQ(fs::read_symlink(dir / expand(name, false)).string(), expand(target, false));
            }
        }
        for (const auto& [name, expectation] : want) {
            if (expectation.mode && fs::exists(dir / name)) {
                EXPECT_EQ(file_mode(dir / name), *expectation.mode) << name;
            }
            if (name.ends_with('/') || !fs::exists(dir / name)) continue;
            const std::string content = read_file(dir / name);
            if (expectation.content) {
                EXPECT_EQ(content, *expectation.content) << name;
            }
            EXPECT_TRUE(content.starts_with(expectation.begins)) << name << " begins " << content.substr(0, 40);
            if (expectation.size) {
                EXPECT_EQ(content.size(), *expectation.size) << name;
            }
        }
    }
};

// Tests that need a key pair. It is made once per test program by `varq-cli keygen` itself.
class CliWithKeys : public cli_fixture {
protected:
    static inline std::string pub, priv;

    static void SetUpTestSuite() {
        cli_fixture::SetUpTestSuite();
        if (root.empty()) return;
        const key_paths k = make_pair("keys");
        pub = k.pub;
        priv = k.priv;
    }

    struct key_paths {
        std::string priv, pub;
    };
    static key_paths make_pair(const std::string& name) {
        const fs::path dir = root / name;
        fs::create_directories(dir);
        const run_result r = run_cli({"keygen", "--dir", dir.string()}, root);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto newline = r.out.find('\n');
        if (r.exit_code != 0 || newline == std::string::npos) return {};
        return {r.out.substr(0, newline), r.out.substr(newline + 1, r.out.size() - newline - 2)};
    }

    // A second pair, for the wrong-key case; made only by the test that needs it.
    static const std::string& other_private_key() {
        static const std::string path = make_pair("other-keys").priv;
        return path;
    }

    // The key pair's private key again, protected by a pass phrase: PKCS #8 or the traditional form.
    static std::string locked_private_key(bool traditional) {
        const std::string pem_text = read_file(priv);
        using bio_holder = std::unique_ptr<BIO, decltype(&BIO_free)>;
        bio_holder in{BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), BIO_free};
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
            PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
        bio_holder out{BIO_new(BIO_s_mem()), BIO_free};
        static char pass[] = "pass phrase";
        const int ok = traditional ? PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_256_cbc(),
                                                                          reinterpret_cast<unsigned char*>(pass),
                                                                          sizeof pass - 1, nullptr, nullptr)
                                   : PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                                                              reinterpret_cast<unsigned char*>(pass), sizeof pass - 1,
                                                              nullptr, nullptr);
        EXPECT_EQ(ok, 1);
        char* data = nullptr;
        const long len = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    }

    // "hello\n" encrypted by varq-cli for the key pair.
    static const std::string& sealed_hello() {
        static const std::string sealed = [] {
            const fs::path dir = root / "sealed";
            fs::create_directories(dir);
            write_file(dir / "hello.txt", "hello\n");
            const run_result r = run_cli({"encrypt", "-k", pub, "hello.txt"}, dir);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            return read_file(dir / "hello.txt.varq");
        }();
        return sealed;
    }

    void SetUp() override {
        ASSERT_FALSE(pub.empty()) << "no key pair";
        vars["pub"] = pub;
        vars["priv"] = priv;
    }
};

class Cli : public cli_fixture {};

TEST_F(Cli, usage_errors_exit_2_before_touching_anything) {
    const std::map<std::string, std::string> a_file{{"a.txt", "hello\n"}};
    const std::vector<cli_case> cases = {
        {"no command", a_file, {}, 2, "", usage("A subcommand is required")},
        {"unknown command",
         a_file,
         {"frobnicate", "a.txt"},
         2,
         "",
         usage("'frobnicate' is not a command; use keygen, encrypt, decrypt, fingerprint, passwd, identity, "
               "recipient or token-key")},
        {"unknown option alone", a_file, {"--bogus"}, 2, "", usage("unknown option '--bogus'")},
        {"unknown option before the command",
         a_file,
         {"--bogus", "encrypt", "-k", "k.pem", "a.txt"},
         2,
         "",
         usage("unknown option '--bogus'", "encrypt")},
        {"unknown option after the command",
         a_file,
         {"encrypt", "--bogus", "-k", "k.pem", "a.txt"},
         2,
         "",
         usage("unknown option '--bogus'", "encrypt")},
        {"--force and --skip-existing",
         a_file,
         {"encrypt", "-f", "--skip-existing", "-k", "k.pem", "a.txt"},
         2,
         "",
         usage("--force excludes --skip-existing", "encrypt")},
        {"encrypt without --key",
         a_file,
         {"encrypt", "a.txt"},
         2,
         "",
         usage("encrypt needs the recipient's key: --key PUBLIC\\.pem or -r NAME", "encrypt")},
        {"encrypt without a file", a_file, {"encrypt", "-k", "k.pem"}, 2, "", usage("FILE is required", "encrypt")},
        {"decrypt without a file", a_file, {"decrypt", "--key", "k.pem"}, 2, "", usage("FILE is required", "decrypt")},
        {"--key without its value",
         a_file,
         {"encrypt", "a.txt", "-k"},
         2,
         "",
         usage("--key: 1 required PUBLIC\\.pem missing", "encrypt")},
        {"--dir without its value",
         a_file,
         {"keygen", "--dir"},
         2,
         "",
         usage("--dir: 1 required DIR missing", "keygen")},
        {"keygen takes no files",
         a_file,
         {"keygen", "a.txt"},
         2,
         "",
         usage("The following argument was not expected: a\\.txt", "keygen")},
        {"two commands",
         a_file,
         {"keygen", "encrypt"},
         2,
         "",
         usage("The following argument was not expected: encrypt", "keygen")},
        {"--output with two files",
         a_file,
         {"encrypt", "-k", "k.pem", "-o", "x", "a.txt", "a.txt"},
         2,
         "",
         usage("--output takes exactly one FILE; 2 were given", "encrypt")},
        {"standard input among other files",
         a_file,
         {"decrypt", "-k", "k.pem", "a.txt", "-"},
         2,
         "",
         usage("'-' \\(standard input\\) must be the only FILE", "decrypt")},
    };
    for (const auto& c : cases) check(c);
}

// A mistyped option is named, with the option that was probably meant; it once gave "--key is required"
// for `encrypt --kye K f`, naming an option that was typed, if wrongly.
TEST_F(Cli, a_typo_is_named_with_what_was_meant) {
    const std::map<std::string, std::string> a_file{{"a.txt", "hello\n"}};
    struct typo_case {
        std::vector<std::string> args;
        std::string message;
        std::string command;  // whose help the hint names
    };
    const std::vector<typo_case> cases = {
        {{"encrypt", "--kye", "k.pem", "a.txt"}, "unknown option '--kye'; did you mean --key\\?", "encrypt"},
        {{"encrypt", "-k", "k.pem", "--froce", "a.txt"},
         "unknown option '--froce'; did you mean --force\\?",
         "encrypt"},
        {{"decrypt", "--key=k.pem", "--skip-exisitng", "a.txt"},
         "unknown option '--skip-exisitng'; did you mean --skip-existing\\?",
         "decrypt"},
        {{"decrypt", "--passphrase-fil", "p", "-k", "k.pem", "a.txt"},
         "unknown option '--passphrase-fil'; did you mean --passphrase-file\\?",
         "decrypt"},
        {{"keygen", "--dri", "keys"}, "unknown option '--dri'; did you mean --dir\\?", "keygen"},
        {{"--quite", "encrypt", "-k", "k.pem", "a.txt"},
         "unknown option '--quite'; did you mean --quiet\\?",
         "encrypt"},
        // Nothing is close: a one-letter option is one edit from every other.
        {{"encrypt", "-x", "k.pem", "a.txt"}, "unknown option '-x'", "encrypt"},
        {{"encrypt", "-qx", "k.pem", "a.txt"}, "unknown option '-x'", "encrypt"},
        {{"encrypt", "-k", "k.pem", "--armor", "a.txt"}, "unknown option '--armor'", "encrypt"},
        // The value of an option is not an option, nor is anything after "--".
        {{"encrypt", "-k", "--kye", "-o", "-", "--bogus", "a.txt"}, "unknown option '--bogus'", "encrypt"},
        {{"encrpyt", "-k", "k.pem", "a.txt"}, "'encrpyt' is not a command; did you mean encrypt\\?", ""},
        {{"fingreprint", "k.pem"}, "'fingreprint' is not a command; did you mean fingerprint\\?", ""},
        {{"sign", "k.pem"},
         "'sign' is not a command; use keygen, encrypt, decrypt, fingerprint, passwd, identity, recipient or "
         "token-key",
         ""},
    };
    for (const auto& t : cases) {
        std::string name;
        for (const auto& a : t.args) name += a + " ";
        check({name, a_file, t.args, 2, "", usage(t.message, t.command)});
    }
    // "--" ends the options: what follows is a FILE, however it is spelt.
    check(
        {"after --", a_file, {"encrypt", "-k", "k.pem", "--", "--kye"}, 1, "", "varq-cli: k\\.pem: does not exist\n"});
}

TEST_F(Cli, help_and_version_go_to_standard_output) {
    const std::string any = "[\\s\\S]*";
    const std::vector<cli_case> cases = {
        {"--version",
         {},
         {"--version"},
         0,
         "varq-cli " + regex_escape(VARQ_RELEASE_VERSION " (" + std::string(varq::version) + ")") + "\n",
         ""},
        {"--help lists the commands, examples and exit statuses",
         {},
         {"--help"},
         0,
         "[^\\n]*\nUsage: varq-cli " + any + "keygen" + any + "encrypt" + any + "decrypt" + any + "Examples:\n" + any +
             "  varq-cli encrypt --key " + any + "Exit status: 0 " + any + "1 " + any + "2 for a usage error\\.\n",
         ""},
        {"encrypt --help",
         {},
         {"encrypt", "--help"},
         0,
         any + "Usage: varq-cli encrypt " + any + "-k,--key PUBLIC\\.pem" + any + "--force" + any + "-q,--quiet" + any +
             "Examples:\n" + any,
         ""},
        {"decrypt -h",
         {},
         {"decrypt", "-h"},
         0,
         any + "Usage: varq-cli decrypt " + any + "-k,--key PRIVATE\\.pem" + any + "--force" + any + "Examples:\n" +
             any,
         ""},
        {"keygen --help",
         {},
         {"keygen", "--help"},
         0,
         any + "Usage: varq-cli keygen " + any + "--dir DIR" + any + "--force" + any + "Examples:\n" + any,
         ""},
    };
    for (const auto& c : cases) check(c);
}

// Results that cannot be written must not pass for success.
TEST_F(Cli, a_full_standard_output_is_a_failure) {
    run_options options;
    options.stdout_file = "/dev/full";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--help"}}) {
        SCOPED_TRACE(args.front());
        const run_result r = run_cli(args, root, options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "varq-cli: standard output: cannot write\n");
    }
}

TEST_F(Cli, keygen_writes_todays_pair_and_never_replaces_one_by_accident) {
    const std::string priv_name = "private_key_{date}.pem";
    const std::string pub_name = "public_key_{date}.pem";
    const std::string refused =
        ": already exists; --force replaces today's key pair, after which files encrypted "
        "for the old public key can no longer be decrypted\n";
    const std::string fingerprint_line = "Fingerprint: [0-9a-f]{4}( [0-9a-f]{4}){15}\n";
    const std::vector<cli_case> cases = {
        {"in the current folder",
         {},
         {"keygen"},
         0,
         priv_name + "\n" + pub_name + "\n",
         fingerprint_line,
         {{priv_name, pem("RSA PRIVATE KEY", 0600)}, {pub_name, pem("PUBLIC KEY")}}},
        {"into --dir, quietly",
         {{"keys", folder}},
         {"keygen", "-q", "--dir", "keys"},
         0,
         "",
         "",
         {{"keys/" + priv_name, pem("RSA PRIVATE KEY", 0600)}, {"keys/" + pub_name, pem("PUBLIC KEY")}}},
        {"refuses over today's private key",
         {{priv_name, "old private"}},
         {"keygen"},
         1,
         "",
         "varq-cli: " + priv_name + refused},
        {"refuses over today's public key alone",
         {{"keys/" + pub_name, "old public"}},
         {"keygen", "--dir", "keys"},
         1,
         "",
         "varq-cli: keys/" + pub_name + refused},
        // The old private key file was readable by others; the new one must not be.
        {"-f (--force) replaces both",
         {{priv_name, "old private"}, {pub_name, "old public"}},
         {"keygen", "-f"},
         0,
         priv_name + "\n" + pub_name + "\n",
         fingerprint_line,
         {{priv_name, pem("RSA PRIVATE KEY", 0600)}, {pub_name, pem("PUBLIC KEY")}}},
        // Folders it makes are private; one that exists keeps its mode.
        {"--dir that does not exist is made, parents too",
         {{"keys", folder}},
         {"keygen", "--dir", "keys/new/deeper"},
         0,
         "keys/new/deeper/" + priv_name + "\nkeys/new/deeper/" + pub_name + "\n",
         fingerprint_line,
         {{"keys/", with_mode(umasked(0777))},
          {"keys/new/", with_mode(0700)},
          {"keys/new/deeper/", with_mode(0700)},
          {"keys/new/deeper/" + priv_name, pem("RSA PRIVATE KEY", 0600)},
          {"keys/new/deeper/" + pub_name, pem("PUBLIC KEY")}}},
        {"--dir below a file", {{"f", "x"}}, {"keygen", "--dir", "f/keys"}, 1, "", "varq-cli: f/keys: [^\\n]+\n"},
    };
    for (const auto& c : cases) check(c);

    // A current folder nothing can be written into (even by root) is named by its absolute path, not ".".
    const run_result r = run_cli({"keygen"}, "/proc");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("varq-cli: /proc: [^\\n]*'/proc[^\\n]*\n"))) << r.err;
    EXPECT_EQ(r.err.find("'.'"), std::string::npos) << r.err;
}

TEST_F(CliWithKeys, files_succeed_or_fail_one_by_one) {
    vars["other"] = other_private_key();
    const std::string& sealed = sealed_hello();
    std::string bad_token = sealed;
    bad_token[wrapped_key_size + 60] = bad_token[wrapped_key_size + 60] == 'A' ? 'B' : 'A';
    std::string bad_wrapped_key = sealed;
    bad_wrapped_key[10] = static_cast<char>(bad_wrapped_key[10] ^ 1);
    const std::string cut_short = sealed.substr(0, sealed.size() - 4);
    const std::string plain_text = pattern_bytes(400, 3);
    const std::string locked_pkcs8 = locked_private_key(false);
    const std::string locked_traditional = locked_private_key(true);
    const std::string one_line = "[^\\n]+\n";
    const std::string encrypted_a = "File encrypted and saved as a\\.txt\\.varq\n";

    const std::vector<cli_case> cases = {
        // Success.
        {"encrypt one file",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "{pub}", "a.txt"},
         0,
         encrypted_a,
         "",
         {{"a.txt.varq", sized(sealed.size())}}},
        {"encrypt several, quietly",
         {{"a.txt", "1"}, {"sub/b.txt", "2"}},
         {"encrypt", "--quiet", "--key", "{pub}", "a.txt", "sub/b.txt"},
         0,
         "",
         "",
         {{"a.txt.varq", exists()}, {"sub/b.txt.varq", exists()}}},
        {"--quiet before the command",
         {{"a.txt", "1"}},
         {"-q", "encrypt", "-k", "{pub}", "a.txt"},
         0,
         "",
         "",
         {{"a.txt.varq", exists()}}},
        {"encrypt --force replaces an old .varq",
         {{"a.txt", "hello\n"}, {"a.txt.varq", "old"}},
         {"encrypt", "--force", "-k", "{pub}", "a.txt"},
         0,
         encrypted_a,
         "",
         {{"a.txt.varq", sized(sealed.size())}}},
        {"a file named like an option, after --",
         {{"-x", "hello\n"}},
         {"encrypt", "-k", "{pub}", "--", "-x"},
         0,
         "File encrypted and saved as -x\\.varq\n",
         "",
         {{"-x.varq", exists()}}},
        {"decrypt one file",
         {{"m.varq", sealed}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         0,
         "File decrypted and saved as m\\.varq\\.clear\n",
         "",
         {{"m.varq.clear", bytes("hello\n")}}},
        {"decrypt --force replaces an old .clear, needs no .varq suffix",
         {{"m", sealed}, {"m.clear", "old"}},
         {"decrypt", "-q", "--force", "-k", "{priv}", "m"},
         0,
         "",
         "",
         {{"m.clear", bytes("hello\n")}}},

        // A failed file is reported and the others are still done.
        {"encrypt a missing file among good ones",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "{pub}", "missing.txt", "a.txt"},
         1,
         encrypted_a,
         "varq-cli: missing\\.txt: does not exist\n",
         {{"a.txt.varq", exists()}}},
        {"encrypt a folder", {{"d", folder}}, {"encrypt", "-k", "{pub}", "d"}, 1, "", "varq-cli: d: " + one_line},
        {"encrypt where a folder blocks the output",
         {{"a.txt", "hello\n"}, {"a.txt.varq", folder}},
         {"encrypt", "-k", "{pub}", "a.txt"},
         1,
         "",
         "varq-cli: a\\.txt: " + one_line},
        {"decrypt a damaged token among good ones",
         {{"bad.varq", bad_token}, {"m.varq", sealed}},
         {"decrypt", "-k", "{priv}", "bad.varq", "m.varq"},
         1,
         "File decrypted and saved as m\\.varq\\.clear\n",
         "varq-cli: bad\\.varq: " + one_line,
         {{"m.varq.clear", bytes("hello\n")}}},
        {"decrypt a damaged wrapped key",
         {{"m.varq", bad_wrapped_key}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: " + one_line},
        {"decrypt a file cut short",
         {{"m.varq", cut_short}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: " + one_line},
        {"decrypt a file shorter than a wrapped key",
         {{"m.varq", sealed.substr(0, 100)}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: " + one_line},
        {"decrypt an empty file",
         {{"m.varq", ""}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: " + one_line},
        {"decrypt a file that was never encrypted",
         {{"m.varq", plain_text}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: " + one_line},
        {"decrypt with another pair's private key",
         {{"m.varq", sealed}},
         {"decrypt", "-k", "{other}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: " + one_line},
        {"decrypt a missing file",
         {},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq: does not exist\n"},

        // -o PATH: the one FILE goes there, with the mode of the output it stands for; with --force it replaces
        // what was there.
        {"encrypt -o, the mode follows the umask",
         {{"a.txt", "hello\n"}, {"out", folder}},
         {"encrypt", "-k", "{pub}", "-o", "out/x.bin", "a.txt"},
         0,
         "File encrypted and saved as out/x\\.bin\n",
         "",
         {{"out/x.bin", sized(sealed.size(), umasked(0666))}}},
        {"decrypt -o --force replaces a file by a private one",
         {{"m.varq", sealed}, {"plain.txt", "old"}},
         {"decrypt", "-k", "{priv}", "--force", "--output", "plain.txt", "m.varq"},
         0,
         "File decrypted and saved as plain\\.txt\n",
         "",
         {{"plain.txt", {"hello\n", {}, 0600, {}}}}},
        {"decrypt -o a damaged token leaves PATH as it was",
         {{"bad.varq", bad_token}, {"plain.txt", "old"}},
         {"decrypt", "-k", "{priv}", "--force", "-o", "plain.txt", "bad.varq"},
         1,
         "",
         "varq-cli: bad\\.varq: " + one_line},
        {"-o naming the input itself",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "{pub}", "-o", "./a.txt", "a.txt"},
         1,
         "",
         "varq-cli: a\\.txt: is the output as well; -o must name another file\n"},

        // A key file that cannot be used fails every file, named once.
        {"missing public key",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "nokey.pem", "a.txt", "a.txt"},
         1,
         "",
         "varq-cli: nokey\\.pem: does not exist\n"},
        {"private key given to encrypt",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "{priv}", "a.txt"},
         1,
         "",
         "varq-cli: {priv}: " + one_line},
        {"public key given to decrypt",
         {{"m.varq", sealed}},
         {"decrypt", "-k", "{pub}", "m.varq"},
         1,
         "",
         "varq-cli: {pub}: " + one_line},
        {"a key file that is no key",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "a.txt", "a.txt"},
         1,
         "",
         "varq-cli: a\\.txt: " + one_line},
        // With no terminal to ask on and no passphrase file, a protected key is refused at once, in one line.
        {"pass-phrase-protected private key (PKCS #8)",
         {{"m.varq", sealed}, {"locked.pem", locked_pkcs8}},
         {"decrypt", "-k", "locked.pem", "m.varq"},
         1,
         "",
         "varq-cli: locked\\.pem: " + one_line},
        {"pass-phrase-protected private key (traditional)",
         {{"m.varq", sealed}, {"locked.pem", locked_traditional}},
         {"decrypt", "-k", "locked.pem", "m.varq"},
         1,
         "",
         "varq-cli: locked\\.pem: " + one_line},
    };
    for (const auto& c : cases) check(c);
}

// An output may not be any file the command reads: `-o priv.pem` once replaced the private key by the
// plaintext. Refused before any work, whatever the spelling or link, and --force does not change that.
TEST_F(CliWithKeys, an_output_is_never_a_file_the_command_reads) {
    const std::string& sealed = sealed_hello();
    const std::string priv_text = read_file(priv);
    const std::string pub_text = read_file(pub);
    const std::map<std::string, std::string> keys{
        {"k.pem", priv_text}, {"p.pem", pub_text}, {"m.varq", sealed}, {"a.txt", "hello\n"}};
    const auto with = [&keys](std::map<std::string, std::string> more) {
        more.insert(keys.begin(), keys.end());
        return more;
    };
    const std::string refused = ": is the output as well; -o must name another file\n";
    const std::vector<cli_case> cases = {
        {"decrypt -o the private key",
         keys,
         {"decrypt", "-k", "k.pem", "-o", "k.pem", "m.varq"},
         1,
         "",
         "varq-cli: k\\.pem" + refused},
        {"encrypt -o the public key",
         keys,
         {"encrypt", "-k", "p.pem", "-o", "p.pem", "a.txt"},
         1,
         "",
         "varq-cli: p\\.pem" + refused},
        {"-o the private key by another spelling, with --force",
         with({{"sub", folder}}),
         {"decrypt", "--force", "-k", "k.pem", "-o", "./sub/../k.pem", "m.varq"},
         1,
         "",
         "varq-cli: k\\.pem" + refused},
        {"-o a link to the public key",
         keys,
         {"encrypt", "--force", "-k", "p.pem", "-o", "out.varq", "a.txt"},
         1,
         "",
         "varq-cli: p\\.pem" + refused,
         {},
         {{"out.varq", "p.pem"}}},
        {"-o the passphrase file",
         with({{"locked.pem", locked_private_key(false)}, {"pass.txt", "pass phrase\n"}}),
         {"decrypt", "-k", "locked.pem", "--passphrase-file", "pass.txt", "-o", "pass.txt", "m.varq"},
         1,
         "",
         "varq-cli: pass\\.txt" + refused},
        // Without -o: the output beside FILE happens to be the key file.
        {"FILE.clear is the private key",
         {{"m.varq", sealed}, {"m.varq.clear", priv_text}},
         {"decrypt", "--force", "-k", "m.varq.clear", "m.varq"},
         1,
         "",
         // The key, written with the usual mode 0644, is one that others may read.
         "varq-cli: m\\.varq\\.clear: warning: other users may read this private key; [^\n]+\n"
         "varq-cli: m\\.varq\\.clear: is also the output of 'm\\.varq'; nothing written\n"},
    };
    for (const auto& c : cases) check(c);
}

// Outputs whose names differ from a file the command reads only in case. Where names ignore case (FAT,
// exFAT; through FUSE each spelling may even report an inode of its own) `-o KEY.PEM` is the key file
// key.pem: `decrypt --force -k key.pem -o KEY.PEM` once replaced the private key by the plaintext. Such an
// output is refused before any work and every file stays as it was; where case tells names apart, it is a
// file of its own and is written.
// What the cases read: the key pair, "hello\n" encrypted for it, and its private key protected by the
// passphrase that pass.txt holds.
// The key files these cases write are as readable as the folder makes them (FAT shows every file so), which
// decrypting may warn of first.
const std::string may_warn_of_a_readable_key =
    "(varq-cli: [^\n]*: warning: other users may read this private key; [^\n]*\n)?";

struct spelling_inputs {
    std::string priv, pub, sealed, locked;
};

std::vector<cli_case> case_spelling_cases(bool names_ignore_case, const spelling_inputs& in) {
    const std::map<std::string, std::string> files{{"k.pem", in.priv},
                                                   {"p.pem", in.pub},
                                                   {"m.varq", in.sealed},
                                                   {"a.txt", "hello\n"},
                                                   {"pass.txt", "pass phrase\n"},
                                                   {"locked.pem", in.locked}};
    const std::string& sealed = in.sealed;
    struct spelling {
        std::string what;
        std::vector<std::string> args;
        std::string read, output;  // the file read, and the output that names it in another case
    };
    const std::vector<spelling> spellings = {
        {"decrypt -o the private key in capitals",
         {"decrypt", "--force", "-k", "k.pem", "-o", "K.PEM", "m.varq"},
         "k.pem",
         "K.PEM"},
        {"decrypt -o the encrypted file, one letter in capitals",
         {"decrypt", "--force", "-k", "k.pem", "-o", "M.varq", "m.varq"},
         "m.varq",
         "M.varq"},
        {"decrypt -o the passphrase file in capitals",
         {"decrypt", "--force", "-k", "locked.pem", "--passphrase-file", "pass.txt", "-o", "PASS.TXT", "m.varq"},
         "pass.txt",
         "PASS.TXT"},
        {"encrypt -o the file in capitals",
         {"encrypt", "--force", "-k", "p.pem", "-o", "A.TXT", "a.txt"},
         "a.txt",
         "A.TXT"},
        {"encrypt -o the public key, one letter in capitals",
         {"encrypt", "--force", "-k", "p.pem", "-o", "P.pem", "a.txt"},
         "p.pem",
         "P.pem"},
    };
    std::vector<cli_case> all;
    for (const auto& s : spellings) {
        const bool encrypting = s.args.front() == "encrypt";
        cli_case c{s.what, files, s.args, 0, "", may_warn_of_a_readable_key};
        if (names_ignore_case) {
            c.exit_code = 1;
            c.err += "varq-cli: " + regex_escape(s.read) + ": is the output as well; -o must name another file\n";
        } else {
            c.out = encrypting ? "File encrypted and saved as " + regex_escape(s.output) + "\n"
                               : "File decrypted and saved as " + regex_escape(s.output) + "\n";
            c.after[s.output] = encrypting ? sized(sealed.size()) : bytes("hello\n");
        }
        all.push_back(c);
    }
    return all;
}

TEST_F(CliWithKeys, an_output_named_like_a_file_read_in_another_case) {
    const spelling_inputs in{read_file(priv), read_file(pub), sealed_hello(), locked_private_key(false)};
    const auto cases = [&in](bool names_ignore_case) { return case_spelling_cases(names_ignore_case, in); };
    // Here names keep their case: each output is a file of its own.
    for (const auto& c : cases(false)) check(c);
    // The same folder taken for one that ignores case (VARQ_TEST_CASE_FOLDING), as FAT and exFAT do.
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    run_options folding;
    folding.env = {"VARQ_TEST_CASE_FOLDING=1"};
    for (const auto& c : cases(true)) check(c, {}, folding);
}

// The same on real exFAT and FAT images, mounted through a loop device and FUSE (as root), where `K.PEM`
// reports another inode than `k.pem`. There the key may also be named in another case than the output
// beside FILE. A machine that cannot mount them says so by skipping, with the reason.
TEST_F(CliWithKeys, an_output_named_like_a_file_read_in_another_case_on_exfat_and_fat) {
    const spelling_inputs in{read_file(priv), read_file(pub), sealed_hello(), locked_private_key(false)};
    std::string skipped;
    for (const auto k : {test::scratch_mount::kind::exfat, test::scratch_mount::kind::fat}) {
        const test::scratch_mount m(k);
        if (m.path.empty()) {
            skipped += m.why_not + "; ";
            continue;
        }
        SCOPED_TRACE(m.path);
        for (const auto& c : case_spelling_cases(true, in)) check(c, m.path);
        check({"the key named in capitals is the output beside FILE",
               {{"m.varq", sealed_hello()}, {"m.varq.clear", read_file(priv)}},
               {"decrypt", "--force", "-k", "M.VARQ.CLEAR", "m.varq"},
               1,
               "",
               may_warn_of_a_readable_key +
                   "varq-cli: M\\.VARQ\\.CLEAR: is also the output of 'm\\.varq'; nothing written\n"},
              m.path);
        check({"another name is written",
               {{"k.pem", read_file(priv)}, {"m.varq", sealed_hello()}},
               {"decrypt", "--force", "-k", "k.pem", "-o", "Out.txt", "m.varq"},
               0,
               "File decrypted and saved as Out\\.txt\n",
               may_warn_of_a_readable_key,
               {{"Out.txt", bytes("hello\n")}}},
              m.path);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// varq-cli replaces no existing output unless --force is given (an edited FILE.clear was once lost to a
// second decryption). The refusal names the file and the option; the rest of a batch goes on.
TEST_F(CliWithKeys, an_existing_output_is_replaced_only_with_force) {
    const std::string& sealed = sealed_hello();
    const std::string refused = ": already exists; --force replaces it, --skip-existing passes over it\n";
    const std::vector<cli_case> cases = {
        {"encrypt beside an old .varq",
         {{"a.txt", "hello\n"}, {"a.txt.varq", "old"}},
         {"encrypt", "-k", "{pub}", "a.txt"},
         1,
         "",
         "varq-cli: a\\.txt\\.varq" + refused},
        {"the rest of the batch goes on",
         {{"a.txt", "hello\n"}, {"b.txt", "hello\n"}, {"a.txt.varq", "old"}},
         {"encrypt", "-k", "{pub}", "a.txt", "b.txt"},
         1,
         "File encrypted and saved as b\\.txt\\.varq\n",
         "varq-cli: a\\.txt\\.varq" + refused,
         {{"b.txt.varq", sized(sealed.size())}}},
        {"decrypt beside an edited .clear",
         {{"m.varq", sealed}, {"m.varq.clear", "my edits"}},
         {"decrypt", "-k", "{priv}", "m.varq"},
         1,
         "",
         "varq-cli: m\\.varq\\.clear" + refused},
        // Checked before the key is even loaded.
        {"-o an existing file",
         {{"m.varq", sealed}, {"plain.txt", "old"}},
         {"decrypt", "-k", "nokey.pem", "-o", "plain.txt", "m.varq"},
         1,
         "",
         "varq-cli: plain\\.txt" + refused},
        {"-o from standard input",
         {{"out.varq", "old"}},
         {"encrypt", "-k", "{pub}", "-o", "out.varq", "-"},
         1,
         "",
         "varq-cli: out\\.varq" + refused},
        {"-o a dangling link",
         {{"a.txt", "hello\n"}},
         {"encrypt", "-k", "{pub}", "-o", "out.varq", "a.txt"},
         1,
         "",
         "varq-cli: out\\.varq" + refused,
         {},
         {{"out.varq", "nowhere"}}},
        {"--force replaces each",
         {{"a.txt", "hello\n"}, {"b.txt", "hello\n"}, {"a.txt.varq", "old"}, {"b.txt.varq", "old"}},
         {"encrypt", "-q", "--force", "-k", "{pub}", "a.txt", "b.txt"},
         0,
         "",
         "",
         {{"a.txt.varq", sized(sealed.size())}, {"b.txt.varq", sized(sealed.size())}}},
        // -f, as gzip and xz spell it.
        {"-f replaces",
         {{"m.varq", sealed}, {"m.varq.clear", "old"}},
         {"decrypt", "-f", "-k", "{priv}", "m.varq"},
         0,
         "File decrypted and saved as m\\.varq\\.clear\n",
         "",
         {{"m.varq.clear", bytes("hello\n")}}},
    };
    for (const auto& c : cases) check(c);
}

// --skip-existing passes over a FILE whose output is there, quietly and as done, so that the command run
// again after an interrupt finishes the rest (it once refused each of them, and failed). Whatever would be
// refused without an existing output is still refused.
TEST_F(CliWithKeys, skip_existing_passes_over_outputs_that_are_there) {
    const std::string& sealed = sealed_hello();
    const std::vector<cli_case> cases = {
        {"the rest of an interrupted batch",
         {{"a.txt", "hello\n"}, {"b.txt", "hello\n"}, {"c.txt", "hello\n"}, {"a.txt.varq", "done before"}},
         {"encrypt", "--skip-existing", "-k", "{pub}", "a.txt", "b.txt", "c.txt"},
         0,
         "File encrypted and saved as b\\.txt\\.varq\nFile encrypted and saved as c\\.txt\\.varq\n",
         "",
         {{"b.txt.varq", sized(sealed.size())}, {"c.txt.varq", sized(sealed.size())}}},
        {"an edited .clear stays",
         {{"m.varq", sealed}, {"m.varq.clear", "my edits"}},
         {"decrypt", "--skip-existing", "-k", "{priv}", "m.varq"},
         0,
         "",
         ""},
        {"a dangling link is there too",
         {{"a.txt", "hello\n"}},
         {"encrypt", "--skip-existing", "-k", "{pub}", "a.txt"},
         0,
         "",
         "",
         {},
         {{"a.txt.varq", "nowhere"}}},
        // Passed over before the key is loaded, or standard input read.
        {"-o an existing file",
         {{"m.varq", sealed}, {"plain.txt", "old"}},
         {"decrypt", "--skip-existing", "-k", "nokey.pem", "-o", "plain.txt", "m.varq"},
         0,
         "",
         ""},
        {"-o from standard input",
         {{"out.varq", "old"}},
         {"encrypt", "--skip-existing", "-k", "nokey.pem", "-o", "out.varq", "-"},
         0,
         "",
         ""},
        // A device is written through, not replaced: there is nothing to pass over.
        {"-o /dev/null is written",
         {{"m.varq", sealed}},
         {"decrypt", "--skip-existing", "-k", "{priv}", "-o", "/dev/null", "m.varq"},
         0,
         "File decrypted and saved as /dev/null\n",
         ""},
        {"an output that is the input is still refused",
         {{"a.txt", "hello\n"}},
         {"encrypt", "--skip-existing", "-k", "{pub}", "-o", "a.txt", "a.txt"},
         1,
         "",
         "varq-cli: a\\.txt: is the output as well; -o must name another file\n"},
        {"a folder in the way still fails",
         {{"a.txt", "hello\n"}, {"a.txt.varq", folder}},
         {"encrypt", "--skip-existing", "-k", "{pub}", "a.txt"},
         1,
         "",
         "varq-cli: a\\.txt: [^\\n]+\n"},
    };
    for (const auto& c : cases) check(c);
}

// A batch ends with one line that says what became of every FILE: on a terminal, and after an interrupt
// anywhere (see a_signal_stops_the_run_and_leaves_nothing_behind); never for one FILE, nor with -q unless
// interrupted.
TEST_F(CliWithKeys, a_batch_on_a_terminal_ends_with_a_summary) {
    const std::map<std::string, std::string> files{{"a.txt", "1"}, {"b.txt", "2"}, {"b.txt.varq", "done before"}};
    const std::string missing = "varq-cli: missing\\.txt: does not exist\n";
    const std::string erase = "\\r\x1b\\[K";
    const std::string summary = "varq-cli: 1 written, 1 skipped, 1 failed, 0 not started\n";
    const std::map<std::string, expect_file> written{{"a.txt.varq", exists()}};
    const std::vector<std::string> batch{"encrypt", "--skip-existing", "-k", "{pub}", "a.txt", "b.txt", "missing.txt"};
    std::vector<std::string> quiet = batch;
    quiet.insert(quiet.begin() + 1, "-q");
    run_options terminal;
    terminal.stderr_on_terminal = true;
    struct summary_case {
        cli_case c;
        run_options options;
    };
    const std::vector<summary_case> cases = {
        {{"on a terminal", files, batch, 1, "File encrypted and saved as a\\.txt\\.varq\n",
          batch_line(3) + "+" + erase + missing + batch_line(3) + "+" + erase + summary, written},
         terminal},
        {{"not into a pipe", files, batch, 1, "File encrypted and saved as a\\.txt\\.varq\n", missing, written}, {}},
        {{"not with -q", files, quiet, 1, "", missing, written}, terminal},
        {{"not for one FILE",
          files,
          {"encrypt", "-k", "{pub}", "a.txt"},
          0,
          "File encrypted and saved as a\\.txt\\.varq\n",
          "(\\ra\\.txt [^\\r]+)+" + erase,
          written},
         terminal},
    };
    for (const auto& c : cases) check(c.c, {}, c.options);
}

// -o naming a pipe or a character device writes through to it, as to standard output: decrypted bytes only
// once the whole file verified, so that `-o /dev/null` checks a file. The pipe, device or link is what it
// was afterwards; it is never renamed over.
TEST_F(CliWithKeys, pipes_and_devices_named_by_o_are_written_through) {
    const std::string& sealed = sealed_hello();
    std::string damaged = sealed;
    damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == 'A' ? 'B' : 'A';
    struct through_case {
        std::string name;
        std::vector<std::string> args;
        bool fifo_read;  // the FIFO "p" has a reader
        int exit_code;
        std::string out;   // regular expression
        std::string err;   // regular expression
        std::string fifo;  // what the FIFO's reader gets
    };
    const std::vector<through_case> cases = {
        {"decrypt -o a link to /dev/null checks the file",
         {"decrypt", "-k", priv, "-o", "null", "m.varq"},
         true,
         0,
         "File decrypted and saved as null\n",
         "",
         ""},
        {"and fails for a damaged one",
         {"decrypt", "-k", priv, "-o", "null", "bad.varq"},
         true,
         1,
         "",
         "varq-cli: bad\\.varq: [^\\n]+\n",
         ""},
        {"decrypt -o a FIFO that is read",
         {"decrypt", "-k", priv, "-o", "p", "m.varq"},
         true,
         0,
         "File decrypted and saved as p\n",
         "",
         "hello\n"},
        {"a damaged file gives the FIFO nothing",
         {"decrypt", "-k", priv, "-o", "p", "bad.varq"},
         true,
         1,
         "",
         "varq-cli: bad\\.varq: [^\\n]+\n",
         ""},
        {"encrypt -o a FIFO that is read",
         {"encrypt", "-k", pub, "-o", "p", "a.txt"},
         true,
         0,
         "File encrypted and saved as p\n",
         "",
         "(encrypted)"},
        {"a FIFO nobody reads",
         {"encrypt", "-k", pub, "-o", "p", "a.txt"},
         false,
         1,
         "",
         "varq-cli: a\\.txt: 'p' is a pipe \\(FIFO\\) that nobody reads; start its reader first\n",
         ""},
        {"a socket is refused, even with --force",
         {"encrypt", "--force", "-k", pub, "-o", "s", "a.txt"},
         false,
         1,
         "",
         "varq-cli: s: is a block device or a socket, which -o does not write to; use -o - and a redirection\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir();
        write_file(dir / "m.varq", sealed);
        write_file(dir / "bad.varq", damaged);
        write_file(dir / "a.txt", "hello\n");
        fs::create_symlink("/dev/null", dir / "null");
        ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
        fd_holder socket_fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket_path = (dir / "s").string();
        ASSERT_LT(socket_path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(::bind(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::vector<std::string> before = list_tree(dir);
        fd_holder reader;
        if (c.fifo_read) reader.fd = ::open((dir / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const run_result r = run_cli(c.args, dir);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << "standard output:\n" << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << "standard error:\n" << r.err;
        std::string got;
        char buf[4096];
        for (ssize_t n; reader.fd >= 0 && (n = ::read(reader.fd, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        if (c.fifo == "(encrypted)") {
            EXPECT_EQ(got.size(), sealed.size());
        } else {
            EXPECT_EQ(got, c.fifo);
        }
        EXPECT_EQ(list_tree(dir), before);
        EXPECT_TRUE(fs::is_fifo(dir / "p"));
        EXPECT_TRUE(fs::is_socket(dir / "s"));
        EXPECT_TRUE(fs::is_symlink(dir / "null"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
}

// -o through a link to one of varq-cli's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) names a
// descriptor, not a file: standard output is written as by -o -, whatever it is (here a file), and any
// other descriptor is refused. With --force or without, the links stay the links they were.
TEST_F(CliWithKeys, o_through_a_link_to_an_own_descriptor) {
    const std::string& sealed = sealed_hello();
    std::string damaged = sealed;
    damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == 'A' ? 'B' : 'A';
    const std::map<std::string, std::string> links = {{"stdout", "/proc/self/fd/1"},
                                                      {"again", "stdout"},
                                                      {"stderr", "/proc/self/fd/2"},
                                                      {"fd", "/proc/self/fd"},
                                                      {"closed", "/proc/self/fd/999"}};
    // Data on standard output is a pipeline's, which says nothing of a success.
    const std::string decrypted = "";
    const auto refused = [](const std::string& path, const std::string& which) {
        return "varq-cli: " + regex_escape(path) + ": leads to varq-cli's own " + which +
               ", which -o does not write to; use -o - and a redirection\n";
    };
    struct own_case {
        std::string name;
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // what standard output, a file, holds afterwards
        std::string err;  // regular expression
    };
    const std::vector<own_case> cases = {
        {"decrypt", {"decrypt", "-k", priv, "-o", "stdout", "m.varq"}, 0, "hello\n", decrypted},
        {"decrypt --force", {"decrypt", "--force", "-k", priv, "-o", "stdout", "m.varq"}, 0, "hello\n", decrypted},
        {"through two links", {"decrypt", "-k", priv, "-o", "again", "m.varq"}, 0, "hello\n", decrypted},
        {"through a link to the folder", {"decrypt", "-k", priv, "-o", "fd/1", "m.varq"}, 0, "hello\n", decrypted},
        {"a damaged file gives nothing",
         {"decrypt", "--force", "-k", priv, "-o", "stdout", "bad.varq"},
         1,
         "",
         "varq-cli: bad\\.varq: [^\\n]+\n"},
        {"encrypt", {"encrypt", "-k", pub, "-o", "stdout", "a.txt"}, 0, "(encrypted)", ""},
        {"standard error",
         {"decrypt", "-k", priv, "-o", "stderr", "m.varq"},
         1,
         "",
         refused("stderr", "standard error")},
        {"standard error, --force",
         {"decrypt", "--force", "-k", priv, "-o", "stderr", "m.varq"},
         1,
         "",
         refused("stderr", "standard error")},
        {"standard input",
         {"encrypt", "--force", "-k", pub, "-o", "fd/0", "a.txt"},
         1,
         "",
         refused("fd/0", "standard input")},
        {"a closed descriptor: a dangling link, not a name to make a file at",
         {"encrypt", "--force", "-k", pub, "-o", "closed", "a.txt"},
         1,
         "",
         refused("closed", "descriptor 999")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir();
        write_file(dir / "m.varq", sealed);
        write_file(dir / "bad.varq", damaged);
        write_file(dir / "a.txt", "hello\n");
        for (const auto& [name, target] : links) fs::create_symlink(target, dir / name);
        const std::vector<std::string> before = list_tree(dir);
        run_options options;
        options.stdout_file = (fresh_dir() / "standard-output").string();
        write_file(options.stdout_file, "");
        const run_result r = run_cli(c.args, dir, options);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << "standard error:\n" << r.err;
        const std::string out = read_file(options.stdout_file);
        if (c.out == "(encrypted)") {
            EXPECT_EQ(out.size(), sealed.size());
        } else {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(list_tree(dir), before);
        for (const auto& [name, target] : links) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(dir / name, ec).string(), target) << name << ": not that link now";
        }
    }
}

TEST_F(CliWithKeys, round_trip_keeps_every_byte) {
    struct sample {
        std::string name;
        std::string content;
    };
    const std::vector<sample> samples = {
        {"empty", ""},
        {"one-byte", "x"},
        {"one-block-less-one", pattern_bytes(15, 1)},
        {"one-block", pattern_bytes(16, 2)},
        {"all-byte-values",
         [] {
             std::string s;
             for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
             return s;
         }()},
        {"several-chunks", pattern_bytes((3 << 20) + 7, 4)},
    };
    const fs::path dir = fresh_dir();
    std::vector<std::string> encrypt_args{"encrypt", "-k", pub};
    std::vector<std::string> decrypt_args{"decrypt", "-k", priv};
    std::string encrypt_out, decrypt_out;
    for (const auto& s : samples) {
        write_file(dir / s.name, s.content);
        encrypt_args.push_back(s.name);
        decrypt_args.push_back(s.name + ".varq");
        encrypt_out += "File encrypted and saved as " + s.name + ".varq\n";
        decrypt_out += "File decrypted and saved as " + s.name + ".varq.clear\n";
    }

    const run_result enc = run_cli(encrypt_args, dir);
    EXPECT_EQ(enc.exit_code, 0) << enc.err;
    EXPECT_EQ(enc.out, encrypt_out);
    EXPECT_EQ(enc.err, "");
    const run_result dec = run_cli(decrypt_args, dir);
    EXPECT_EQ(dec.exit_code, 0) << dec.err;
    EXPECT_EQ(dec.out, decrypt_out);
    EXPECT_EQ(dec.err, "");

    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        const std::string sealed = read_file(dir / (s.name + ".varq"));
        // The window's format: a 256-byte wrapped key, then the Fernet token as printable text.
        EXPECT_EQ(sealed.size(), wrapped_key_size + base64_size(token_raw_size(s.content.size())));
        EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=",
                                           wrapped_key_size),
                  std::string::npos);
        EXPECT_TRUE(read_file(dir / (s.name + ".varq.clear")) == s.content);
    }
}

TEST_F(CliWithKeys, progress_bar_only_on_a_terminal) {
    // A large file, and a copy of its encryption damaged near the end: decrypting that fails only after
    // the whole token has been read, with the bar drawn.
    const std::string big = pattern_bytes(2 << 20, 5);
    const fs::path source = fresh_dir();
    write_file(source / "big.bin", big);
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "big.bin"}, source).exit_code, 0);
    std::string damaged = read_file(source / "big.bin.varq");
    damaged[damaged.size() - 50] = damaged[damaged.size() - 50] == 'A' ? 'B' : 'A';

    // Redrawn in place with "\r", each drawing cleared to the end of the line; erased at the end. Beside
    // the percentage, the speed and the time left, or dashes while there is too little to go on.
    const auto bar = [](const std::string& label) {
        return "(\\r" + regex_escape(label) + " \\[[=> ]+\\] +[0-9]+%  " + speed_and_time_left +
               "\x1b\\[K)+\\r\x1b\\[K";
    };
    struct bar_case {
        std::string name;
        std::vector<std::string> args;
        bool terminal;
        int exit_code;
        std::string out;
        std::string err;  // what standard error received
    };
    const std::vector<bar_case> cases = {
        {"drawn and erased on a terminal",
         {"encrypt", "-k", pub, "big.bin"},
         true,
         0,
         "File encrypted and saved as big.bin.varq\n",
         bar("big.bin")},
        {"never into a pipe",
         {"encrypt", "-k", pub, "big.bin"},
         false,
         0,
         "File encrypted and saved as big.bin.varq\n",
         ""},
        {"not with --quiet", {"encrypt", "-q", "-k", pub, "big.bin"}, true, 0, "", ""},
        // The label is a name like any other: a line break in it would wreck the bar.
        {"a label with a control character",
         {"encrypt", "-k", pub, "big\n.bin"},
         true,
         0,
         "File encrypted and saved as 'big'$'\\n''.bin.varq'\n",
         bar("'big'$'\\n''.bin'")},
        // The bar is erased before the error, so the error line starts at the left margin.
        {"erased before an error",
         {"decrypt", "-k", priv, "damaged.varq"},
         true,
         1,
         "",
         bar("damaged.varq") + "varq-cli: damaged\\.varq: [^\\n]+\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir();
        write_file(dir / c.args.back(), big);
        write_file(dir / "damaged.varq", damaged);
        run_options options;
        options.stderr_on_terminal = c.terminal;
        const run_result r = run_cli(c.args, dir, options);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << "standard error:\n" << r.err;
    }
}

TEST_F(CliWithKeys, a_batch_on_a_terminal_shows_one_line_for_the_whole_batch) {
    // Files larger than two steps of the token engine, so that they share its second thread; the one in the
    // middle fails, and the others still succeed, their results in the order given.
    const std::string content = pattern_bytes(300 << 10, 9);
    const fs::path dir = fresh_dir();
    for (const char* name : {"a.bin", "c.bin"}) write_file(dir / name, content);
    run_options options;
    options.stderr_on_terminal = true;
    const run_result r = run_cli({"encrypt", "-k", pub, "a.bin", "b.bin", "c.bin"}, dir, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "File encrypted and saved as a.bin.varq\nFile encrypted and saved as c.bin.varq\n");
    // The share and the files done of the whole, the files (or bytes) a second and the time left, redrawn in
    // place; erased only before the error line, drawn again at once after it, and erased at the end for the
    // summary.
    const std::string drawing = batch_line(3);
    const std::string erase = "\\r\x1b\\[K";
    const auto above_the_bar = [&](const std::string& error) {
        return drawing + "+" + erase + error + drawing + "+" + erase +
               "varq-cli: 2 written, 0 skipped, 1 failed, 0 not started\n";
    };
    EXPECT_TRUE(std::regex_match(r.err, std::regex(above_the_bar("varq-cli: b\\.bin: [^\\n]+\n"))))
        << "standard error:\n"
        << r.err;
    EXPECT_NE(r.err.find("  0/3 files  --  --:-- left"), std::string::npos) << r.err;

    // Decrypting, with the next files read ahead, counts the same way.
    const run_result back = run_cli({"decrypt", "-k", priv, "a.bin.varq", "b.bin.varq", "c.bin.varq"}, dir, options);
    EXPECT_EQ(back.exit_code, 1);
    EXPECT_EQ(back.out,
              "File decrypted and saved as a.bin.varq.clear\n"
              "File decrypted and saved as c.bin.varq.clear\n");
    EXPECT_TRUE(std::regex_match(back.err, std::regex(above_the_bar("varq-cli: b\\.bin\\.varq: [^\\n]+\n"))))
        << "standard error:\n"
        << back.err;
    EXPECT_TRUE(read_file(dir / "a.bin.varq.clear") == content);
    EXPECT_TRUE(read_file(dir / "c.bin.varq.clear") == content);
}

// The batch's line stays drawn while it works (it was once erased before every file, and seen in 1 of 40
// looks): it is erased only for a line printed above it, on the same screen, and drawn again at once.
TEST_F(CliWithKeys, a_batch_bar_is_erased_only_for_a_line_above_it) {
    const fs::path dir = fresh_dir();
    std::vector<std::string> args{"encrypt", "-k", pub};
    for (int i = 0; i < 12; ++i) {
        args.push_back("f" + std::to_string(i));
        write_file(dir / args.back(), "file " + std::to_string(i) + "\n");
    }
    const std::string erase = "\r\x1b[K";
    const std::string summary = "varq-cli: 12 written, 0 skipped, 0 failed, 0 not started\n";
    const std::regex drawings(batch_line(12) + "+");
    // What the screen received between two erasures: a line printed above the bar, then the bar again.
    const auto pieces = [&erase](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(erase, from)) != std::string::npos; from = at + erase.size())
            parts.push_back(text.substr(from, at - from));
        parts.push_back(text.substr(from));
        return parts;
    };

    // The results go to a pipe: the bar is never erased until the summary.
    run_options terminal;
    terminal.stderr_on_terminal = true;
    const run_result r = run_cli(args, dir, terminal);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(batch_line(12) + "+" + "\\r\x1b\\[K" + regex_escape(summary))))
        << "standard error:\n"
        << r.err;

    // The results share the screen: each is printed above the bar, which comes back right after it.
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().extension() == ".varq") fs::remove(f.path());
    run_options one_screen;
    one_screen.one_terminal = true;
    const run_result shared = run_cli(args, dir, one_screen);
    EXPECT_EQ(shared.exit_code, 0);
    const std::vector<std::string> parts = pieces(shared.err);
    ASSERT_EQ(parts.size(), 14u) << shared.err;  // what came before the first line, 12 results, the summary
    EXPECT_TRUE(parts.front().empty() || std::regex_match(parts.front(), drawings)) << parts.front();
    for (std::size_t i = 1; i <= 12; ++i) {
        const std::string line = "File encrypted and saved as f" + std::to_string(i - 1) + ".varq\n";
        EXPECT_TRUE(parts[i].starts_with(line)) << parts[i];
        EXPECT_TRUE(std::regex_match(parts[i].substr(std::min(line.size(), parts[i].size())), drawings)) << parts[i];
    }
    EXPECT_EQ(parts.back(), summary);
}

// Runs varq-cli stopped before each output is renamed over an older one (VARQ_TEST_STOP_BEFORE_RENAME),
// held there as long as `holds` says for each file in turn, so that its progress line has time behind it.
run_result run_cli_held_before_renames(const std::vector<std::string>& args, const fs::path& dir,
                                       const std::vector<std::chrono::milliseconds>& holds) {
    run_options options;
    options.stderr_on_terminal = true;
    options.env = {"VARQ_TEST_STOP_BEFORE_RENAME=1"};
    options.while_running = [&holds](pid_t pid) {
        for (const auto hold : holds) {
            int status = 0;
            while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {}
            if (!WIFSTOPPED(status)) return;
            std::this_thread::sleep_for(hold);
            ::kill(pid, SIGCONT);
        }
    };
    return run_cli(args, dir, options);
}

// A batch counts its files a second, which say more than bytes for many small files; while fewer than one
// file a second is done (large files), the bytes a second. The holds only ever slow the program down, so
// each figure is bounded on the side the test relies on however loaded the machine is: the first file
// takes at least 1.2 s (under one file a second), and the files after it are held only 0.1 s each, far
// below the second a file would need to bring the rate under one.
TEST_F(CliWithKeys, a_batch_shows_files_a_second) {
    if (!test::test_switches) GTEST_SKIP() << "built without VARQ_TEST_SWITCHES";
    const fs::path dir = fresh_dir();
    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "h"};
    for (const std::string& name : names) {
        write_file(dir / name, "hello\n");
        write_file(dir / (name + ".varq"), "old");
    }
    using std::chrono::milliseconds;
    std::vector<std::string> args{"encrypt", "--force", "-k", pub};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<milliseconds> holds(names.size(), milliseconds(100));
    holds.front() = milliseconds(1200);
    const run_result r = run_cli_held_before_renames(args, dir, holds);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("%  1/8 files  [0-9.]+ B/s  [0-9]+:[0-9]{2} left")))
        << "standard error:\n"
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("%  [5-7]/8 files  [0-9.]+ files/s  [0-9]+:[0-9]{2} left")))
        << "standard error:\n"
        << r.err;
}

// One large file shows its speed and the time left beside its percentage, as the window's dialog does.
// Its output is a pipe that the test stops reading for a while, so that the file takes time.
TEST_F(CliWithKeys, one_file_shows_its_speed_and_time_left) {
    const fs::path dir = fresh_dir();
    write_file(dir / "big.bin", pattern_bytes(8 << 20, 3));
    ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
    // Open for reading before the program opens it for writing, which it refuses without a reader.
    const fd_holder reader{::open((dir / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(reader.fd, 0);
    std::size_t received = 0;
    run_options options;
    options.stderr_on_terminal = true;
    options.while_running = [&](pid_t) {
        bool held = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{reader.fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(reader.fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the program closed it
            if (n > 0) received += static_cast<std::size_t>(n);
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(800));
            held = true;
        }
    };
    const run_result r = run_cli({"encrypt", "-k", pub, "-o", "p", "big.bin"}, dir, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "File encrypted and saved as p\n");
    EXPECT_GT(received, std::size_t{8 << 20});
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("(\\rbig\\.bin \\[[=> ]+\\] +[0-9]+%  " + speed_and_time_left + "\x1b\\[K)+\\r\x1b\\[K")))
        << "standard error:\n"
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("%  [0-9.]+ (KiB|MiB|GiB)/s  [0-9]+:[0-9]{2} left")))
        << "standard error:\n"
        << r.err;
}

// Every regular file under `dir` with its content, by relative path.
std::map<std::string, std::string> tree_contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& name : list_tree(dir))
        if (!name.ends_with('/') && fs::is_regular_file(dir / name)) files[name] = read_file(dir / name);
    return files;
}

// A batch works on its files one after the other, whatever it does ahead: its results, its errors, their
// order and the files it leaves are exactly those of the same files given to one command each, in turn.
// Failures of every kind sit among good files, more of them than are read ahead.
TEST_F(CliWithKeys, a_batch_prints_what_its_files_print_one_by_one) {
    const std::string& sealed = sealed_hello();
    std::string bad_token = sealed;
    bad_token[wrapped_key_size + 60] = bad_token[wrapped_key_size + 60] == 'A' ? 'B' : 'A';
    std::string bad_wrapped_key = sealed;
    bad_wrapped_key[10] = static_cast<char>(bad_wrapped_key[10] ^ 1);
    std::string other_pub = other_private_key();
    other_pub.replace(other_pub.rfind("private_key_"), 12, "public_key_");

    // The good files each hold their own content, so that a key or a stream of one file used for another
    // shows; one is large enough to stream for a while.
    const fs::path made = fresh_dir();
    std::vector<std::string> good;
    for (int i = 0; i < 7; ++i) {
        good.push_back("g" + std::to_string(i));
        write_file(made / good.back(), i == 2 ? pattern_bytes(1 << 20, 2) : "file " + std::to_string(i) + "\n");
    }
    write_file(made / "w", "for another key\n");
    ASSERT_EQ(
        run_cli(std::vector<std::string>{"encrypt", "-q", "-k", pub, "g0", "g1", "g2", "g3", "g4", "g5", "g6"}, made)
            .exit_code,
        0);
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", other_pub, "w"}, made).exit_code, 0);

    const std::map<std::string, std::string> before{
        {"g0.varq", read_file(made / "g0.varq")},
        {"g1.varq", read_file(made / "g1.varq")},
        {"g2.varq", read_file(made / "g2.varq")},
        {"g3.varq", read_file(made / "g3.varq")},
        {"g4.varq", read_file(made / "g4.varq")},
        {"g5.varq", read_file(made / "g5.varq")},
        {"g6.varq", read_file(made / "g6.varq")},
        {"wrong-key.varq", read_file(made / "w.varq")},
        {"bad-token.varq", bad_token},
        {"bad-key.varq", bad_wrapped_key},
        {"short.varq", sealed.substr(0, 100)},
        {"plain.varq", pattern_bytes(400, 3)},
        {"kept.varq", sealed},
        {"kept.varq.clear", "edited\n"},
    };
    const std::vector<std::string> files{"g0.varq",        "bad-token.varq", "g1.varq",    "missing.varq", "g2.varq",
                                         "wrong-key.varq", "g3.varq",        "short.varq", "kept.varq",    "g4.varq",
                                         "bad-key.varq",   "plain.varq",     "g5.varq",    "g0.varq",      "d",
                                         "g6.varq"};
    const auto lay_out = [&](const fs::path& dir) {
        for (const auto& [name, content] : before) write_file(dir / name, content);
        fs::create_directories(dir / "d");
    };

    const fs::path batch_dir = fresh_dir();
    lay_out(batch_dir);
    std::vector<std::string> args{"decrypt", "-k", priv};
    args.insert(args.end(), files.begin(), files.end());
    const run_result batch = run_cli(args, batch_dir);

    const fs::path one_dir = fresh_dir();
    lay_out(one_dir);
    std::string out, err;
    int status = 0;
    for (const auto& file : files) {
        const run_result one = run_cli({"decrypt", "-k", priv, file}, one_dir);
        out += one.out;
        err += one.err;
        status = std::max(status, one.exit_code);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(batch.term_signal, 0);
    EXPECT_EQ(batch.exit_code, status);
    EXPECT_EQ(batch.out, out);
    EXPECT_EQ(batch.err, err);
    EXPECT_EQ(std::count(batch.err.begin(), batch.err.end(), '\n'), 9) << batch.err;
    EXPECT_EQ(list_tree(batch_dir), list_tree(one_dir));
    EXPECT_TRUE(tree_contents(batch_dir) == tree_contents(one_dir));
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(read_file(batch_dir / (good[static_cast<std::size_t>(i)] + ".varq.clear")) ==
                    read_file(made / good[static_cast<std::size_t>(i)]))
            << i;
    }
}

// Under a low limit on open files (`ulimit -n 9`) a batch writes every file, as one command per file does:
// what is read ahead never takes the descriptors the file in turn needs for its output. (It once wrote 15
// to 24 of 30 files there, each other one failing with "Too many open files".)
TEST_F(CliWithKeys, a_batch_under_a_low_limit_on_open_files_writes_every_file) {
    const fs::path made = fresh_dir();
    std::vector<std::string> args{"decrypt", "-q", "-k", priv}, names;
    for (int i = 0; i < 30; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file(made / names.back(), "file " + std::to_string(i) + "\n");
        args.push_back(names.back() + ".varq");
    }
    std::vector<std::string> encrypt{"encrypt", "-q", "-k", pub};
    encrypt.insert(encrypt.end(), names.begin(), names.end());
    ASSERT_EQ(run_cli(encrypt, made).exit_code, 0);
    run_options few_files;
    for (const rlim_t limit : {9, 12}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        few_files.open_files = limit;
        const fs::path one_dir = fresh_dir(), batch_dir = fresh_dir();
        for (const auto& name : names) {
            fs::copy_file(made / (name + ".varq"), one_dir / (name + ".varq"));
            fs::copy_file(made / (name + ".varq"), batch_dir / (name + ".varq"));
            EXPECT_EQ(run_cli({"decrypt", "-q", "-k", priv, name + ".varq"}, one_dir, few_files).err, "");
        }
        const run_result batch = run_cli(args, batch_dir, few_files);
        EXPECT_EQ(batch.exit_code, 0);
        EXPECT_EQ(batch.err, "");
        EXPECT_TRUE(tree_contents(batch_dir) == tree_contents(one_dir));
        for (const auto& name : names) EXPECT_EQ(read_file(batch_dir / (name + ".varq.clear")), read_file(made / name));
    }
}

// A folder without room for what a file could decrypt to fails that file before any work, naming both
// amounts, whether it is alone, written with -o or read ahead in a batch; the other files are written.
TEST_F(CliWithKeys, decrypting_into_a_folder_without_room_fails_before_any_work) {
    const fs::path dir = fresh_dir();
    write_file(dir / "a.varq", sealed_hello());
    write_file(dir / "b.varq", sealed_hello());
    // A sparse file larger than the room left: its size is known before a byte is read.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    write_file(dir / "huge.varq", sealed_hello());
    fs::resize_file(dir / "huge.varq", 2 * static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize + (1ull << 30));
    const std::vector<std::string> before = list_tree(dir);
    const auto no_room = [](const std::string& output) {
        return std::regex("varq-cli: huge\\.varq: not enough room for '" + regex_escape(output) +
                          "': it needs up to [^\n]+ and the folder '\\.' has [^\n]+ free\n");
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"alone", {"decrypt", "-q", "-k", priv, "huge.varq"}, "huge.varq.clear"},
        {"with -o", {"decrypt", "-q", "-k", priv, "-o", "out.txt", "huge.varq"}, "out.txt"},
        {"read ahead in a batch", {"decrypt", "-q", "-k", priv, "a.varq", "b.varq", "huge.varq"}, "huge.varq.clear"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_cli(c.args, dir);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(std::regex_match(r.err, no_room(c.output))) << r.err;
    }
    std::vector<std::string> after = before;
    after.insert(after.begin() + 1, "a.varq.clear");
    after.insert(after.begin() + 3, "b.varq.clear");
    EXPECT_EQ(list_tree(dir), after);
    EXPECT_EQ(read_file(dir / "b.varq.clear"), "hello\n");
}

// A later FILE may be what an earlier FILE of the same command writes: it is read as it is when its turn
// comes, not as it was when the command started, whatever was read ahead.
TEST_F(CliWithKeys, a_file_an_earlier_file_replaces_is_read_as_replaced) {
    // `inner` is an encrypted file, and `outer` that file encrypted again: decrypting `outer` writes
    // `outer.clear`, which the next FILE decrypts in turn. Before the run, `outer.clear` holds another
    // encrypted file, of "stale\n".
    // Large enough that decrypting `outer` takes a while, during which the next FILE is read ahead.
    const std::string secret = pattern_bytes(300 << 10, 4);
    const fs::path made = fresh_dir();
    write_file(made / "secret", secret);
    write_file(made / "stale", "stale\n");
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "secret", "stale"}, made).exit_code, 0);
    write_file(made / "inner", read_file(made / "secret.varq"));
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "inner"}, made).exit_code, 0);
    const std::string outer = read_file(made / "inner.varq");
    const std::string inner = read_file(made / "secret.varq");
    const std::string stale = read_file(made / "stale.varq");

    struct chain_case {
        std::string name;
        std::vector<std::string> files;            // after "decrypt --force -k PRIV"
        std::map<std::string, std::string> links;  // symbolic links made first, name to target
        bool hard_link;                            // "h" is a hard link to the old outer.clear
        std::map<std::string, std::string> after;  // the outputs it must leave
    };
    const std::vector<chain_case> cases = {
        {"by name", {"outer", "outer.clear"}, {}, false, {{"outer.clear", inner}, {"outer.clear.clear", secret}}},
        {"through a symbolic link",
         {"outer", "l"},
         {{"l", "outer.clear"}},
         false,
         {{"outer.clear", inner}, {"l.clear", secret}}},
        // A hard link keeps the file it named, which the new outer.clear does not replace.
        {"a hard link keeps the old file", {"outer", "h"}, {}, true, {{"outer.clear", inner}, {"h.clear", "stale\n"}}},
        {"the same FILE twice", {"outer", "outer"}, {}, false, {{"outer.clear", inner}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir();
        write_file(dir / "outer", outer);
        write_file(dir / "outer.clear", stale);
        for (const auto& [name, target] : c.links) fs::create_symlink(target, dir / name);
        if (c.hard_link) fs::create_hard_link(dir / "outer.clear", dir / "h");
        std::vector<std::string> args{"decrypt", "--force", "-k", priv};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const run_result r = run_cli(args, dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string out;
        for (const auto& file : c.files) out += "File decrypted and saved as " + file + ".clear\n";
        EXPECT_EQ(r.out, out);
        for (const auto& [name, content] : c.after) EXPECT_TRUE(read_file(dir / name) == content) << name;
    }
}

// Reads a child's standard output and error into `r` until both end. False, with the child killed, when
// `deadline` comes first.
bool read_until_both_end(pid_t pid, int out_fd, int err_fd, run_result& r,
                         std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// Runs varq-cli as run_cli does, stopped right before it first renames an output into place (over an older
// file), where `sig` is sent before it goes on. Returns nothing when it never stopped there.
std::optional<run_result> run_cli_signalled_before_rename(const std::vector<std::string>& args, const fs::path& dir,
                                                          int sig) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    fd_holder out_read{out[0]}, out_write{out[1]}, err_read{err[0]}, err_write{err[1]};
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) return std::nullopt;
    const fd_holder in_read{null_in};
    test::child_options child = usual_child(dir, in_read.fd, out_write.fd, err_write.fd);
    child.env = {"VARQ_TEST_STOP_BEFORE_RENAME=1"};
    const pid_t pid = start_cli(args, child);
    if (pid < 0) return std::nullopt;
    out_write.reset();
    err_write.reset();
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {}
    const bool stopped = WIFSTOPPED(status);
    if (stopped) {
        ::kill(pid, sig);
        ::kill(pid, SIGCONT);
    }
    run_result r;
    if (!read_until_both_end(pid, out_read.fd, err_read.fd, r,
                             std::chrono::steady_clock::now() + std::chrono::minutes(1)))
        ADD_FAILURE() << "varq-cli still ran a minute after the signal and was killed";
    if (stopped) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    if (!stopped) return std::nullopt;
    return r;
}

TEST_F(CliWithKeys, a_signal_stops_the_run_and_leaves_nothing_behind) {
    const std::string& sealed = sealed_hello();
    const std::vector<std::string> batch{"a.varq", "b.varq", "c.varq", "d.varq", "e.varq", "f.varq"};
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::string decrypted_a = "File decrypted and saved as a.varq.clear\n";
    struct signal_case {
        std::string name;
        std::vector<std::string> args;
        int sig;
        std::string interrupted_file;  // the file the error line names
        // Without: the signal waits for the program before it starts on the first file. With: it comes as
        // the first file's output is about to replace an older one (--force), so that this output is
        // published, its lines are printed, and the run stops at the next file.
        // The summary line that ends an interrupted batch: what became of every FILE.
        std::string summary;
        bool at_first_rename = false;
        std::string out = "";
    };
    const std::string first_of_two = "0 written, 0 skipped, 1 failed, 1 not started";
    const std::string first_of_six = "0 written, 0 skipped, 1 failed, 5 not started";
    const std::string second_of_six = "1 written, 0 skipped, 1 failed, 4 not started";
    const std::vector<signal_case> cases = {
        {"encrypt, SIGINT", {"encrypt", "-k", pub, "a.txt", "b.txt"}, SIGINT, "a.txt", first_of_two},
        {"encrypt, SIGTERM", {"encrypt", "-k", pub, "a.txt", "b.txt"}, SIGTERM, "a.txt", first_of_two},
        {"decrypt, SIGTERM", {"decrypt", "-k", priv, "a.varq", "b.varq"}, SIGTERM, "a.varq", first_of_two},
        {"decrypt, a batch read ahead, SIGINT", with({"decrypt", "-k", priv}, batch), SIGINT, "a.varq", first_of_six},
        // The next files are read ahead, their keys unwrapped, by then.
        {"decrypt, a batch read ahead, SIGINT after the first file", with({"decrypt", "--force", "-k", priv}, batch),
         SIGINT, "b.varq", second_of_six, true, decrypted_a},
        {"decrypt, a batch read ahead, SIGHUP after the first file", with({"decrypt", "--force", "-k", priv}, batch),
         SIGHUP, "b.varq", second_of_six, true, decrypted_a},
        {"encrypt, SIGTERM after the first file",
         {"encrypt", "--force", "-k", pub, "a.txt", "b.txt"},
         SIGTERM,
         "b.txt",
         "1 written, 0 skipped, 1 failed, 0 not started",
         true,
         "File encrypted and saved as a.txt.varq\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef VARQ_TEST_SWITCHES
        if (c.at_first_rename) continue;
#endif
        const fs::path dir = fresh_dir();
        for (const char* name : {"a.txt", "b.txt"}) write_file(dir / name, "hello\n");
        for (const auto& name : batch) write_file(dir / name, sealed);
        // Older outputs, for --force to replace.
        if (c.at_first_rename) {
            for (const char* name : {"a.txt.varq", "b.txt.varq"}) write_file(dir / name, "old\n");
            for (const auto& name : batch) write_file(dir / (name + ".clear"), "old\n");
        }
        const std::vector<std::string> before = list_tree(dir);
        std::optional<run_result> r;
        if (c.at_first_rename) {
            r = run_cli_signalled_before_rename(c.args, dir, c.sig);
        } else {
            run_options options;
            options.pending_signal = c.sig;  // waiting for the program before it starts on the first file
            r = run_cli(c.args, dir, options);
        }
        ASSERT_TRUE(r) << "it never stopped before renaming an output";
        // It ends by the signal itself, as an uncaught one would, so a shell sees the usual status.
        EXPECT_EQ(r->term_signal, c.sig);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err,
                  "varq-cli: " + c.interrupted_file + ": interrupted; nothing written\nvarq-cli: " + c.summary + "\n");
        EXPECT_EQ(list_tree(dir), before);
        if (c.at_first_rename) {
            const bool encrypting = c.args.front() == "encrypt";
            EXPECT_NE(read_file(dir / (encrypting ? "a.txt.varq" : "a.varq.clear")), "old\n");
            EXPECT_EQ(read_file(dir / (encrypting ? "b.txt.varq" : "b.varq.clear")), "old\n");
            for (const auto& name : batch) {
                if (!encrypting && name != "a.varq") {
                    EXPECT_EQ(read_file(dir / (name + ".clear")), "old\n") << name;
                }
            }
        }
    }
}

// varq-cli with standard input on a pipe that the test holds: it writes `fed`, waits until the program has
// read all of it and stalls, calls `while_stalled` with the program's process and the end of its standard
// output that the test reads (not read meanwhile), then sends `sig` and, with `close_after`, ends the input
// at once.
struct interrupted_run {
    run_result result;
    std::chrono::milliseconds took{};  // from the signal to the program's end
};
interrupted_run interrupt_stalled_pipe(const std::vector<std::string>& args, const fs::path& dir,
                                       const std::string& fed, int sig, bool close_after,
                                       const std::function<void(pid_t, int)>& while_stalled = {}) {
    interrupted_run run;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    fd_holder in_read{in[0]}, in_write{in[1]}, out_read{out[0]}, out_write{out[1]}, err_read{err[0]}, err_write{err[1]};
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = start_cli(args, usual_child(dir, in_read.fd, out_write.fd, err_write.fd));
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    in_read.reset();
    out_write.reset();
    err_write.reset();

    // Everything written, and everything read by the program: it now waits for more.
    for (std::size_t done = 0; done < fed.size();) {
        const ssize_t n = ::write(in_write.fd, fed.data() + done, fed.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int left = 1; left > 0 && std::chrono::steady_clock::now() < give_up;) {
        if (::ioctl(in_write.fd, FIONREAD, &left) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (while_stalled) while_stalled(pid, out_read.fd);

    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, sig);
    if (close_after) in_write.reset();
    if (!read_until_both_end(pid, out_read.fd, err_read.fd, run.result, sent + std::chrono::seconds(20)))
        ADD_FAILURE() << "varq-cli still ran 20 s after the signal and was killed";
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    if (WIFEXITED(status)) run.result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.result.term_signal = WTERMSIG(status);
    return run;
}

// Ctrl-C, SIGTERM or SIGHUP while varq-cli waits on a stalled pipe: the work stops at once, nothing is
// published (an earlier output stays byte for byte), nothing is written to standard output, and the process
// ends by the signal. An end of input that comes right after the signal does not turn the interrupt into a
// success: that once replaced a good backup by a valid but truncated one.
TEST_F(CliWithKeys, an_interrupted_pipeline_publishes_nothing) {
    // More than a pipe holds and several steps of the engine, so that a worker thread is running too.
    const std::string plain = pattern_bytes(1179360, 9);
    const fs::path source = fresh_dir();
    write_file(source / "big", plain);
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "big"}, source).exit_code, 0);
    const std::string sealed = read_file(source / "big.varq");
    const std::string sealed_start = sealed.substr(0, sealed.size() / 2);

    // Where the input ends right after the signal, it was whole: without the signal the work would succeed.
    struct interrupt_case {
        std::string name;
        std::vector<std::string> args;
        std::string fed;
        int sig;
        bool close_after;
    };
    const std::vector<interrupt_case> cases = {
        {"encrypt -o, SIGINT", {"encrypt", "--force", "-k", pub, "-o", "backup.varq", "-"}, plain, SIGINT, false},
        {"encrypt -o, SIGTERM, then the input ends",
         {"encrypt", "--force", "-k", pub, "-o", "backup.varq", "-"},
         plain,
         SIGTERM,
         true},
        {"encrypt -o, SIGHUP, then the input ends",
         {"encrypt", "--force", "-k", pub, "-o", "backup.varq", "-"},
         plain,
         SIGHUP,
         true},
        {"decrypt -o, SIGTERM", {"decrypt", "--force", "-k", priv, "-o", "plain", "-"}, sealed_start, SIGTERM, false},
        {"decrypt -o, SIGINT, then the input ends",
         {"decrypt", "--force", "-k", priv, "-o", "plain", "-"},
         sealed,
         SIGINT,
         true},
        {"decrypt to standard output, SIGHUP", {"decrypt", "-k", priv, "-"}, sealed_start, SIGHUP, false},
        {"decrypt to standard output, SIGTERM, then the input ends",
         {"decrypt", "-k", priv, "-"},
         sealed,
         SIGTERM,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir();
        write_file(dir / "backup.varq", sealed);
        write_file(dir / "plain", "the good old copy\n");
        const std::vector<std::string> before = list_tree(dir);
        const interrupted_run r = interrupt_stalled_pipe(c.args, dir, c.fed, c.sig, c.close_after);
        EXPECT_EQ(r.result.term_signal, c.sig) << "exit status " << r.result.exit_code << "\n" << r.result.err;
        EXPECT_LT(r.took, std::chrono::seconds(5));
        EXPECT_EQ(r.result.out.size(), 0u);
        EXPECT_EQ(r.result.err, "varq-cli: standard input: interrupted; nothing written\n");
        EXPECT_EQ(list_tree(dir), before);
        EXPECT_TRUE(read_file(dir / "backup.varq") == sealed);
        EXPECT_EQ(read_file(dir / "plain"), "the good old copy\n");
    }
}

// The pipeline form: standard input to standard output, both ways. Nothing decrypted is released before
// the whole token has verified, and no data ever goes to a terminal.
TEST_F(CliWithKeys, pipelines_release_only_verified_data) {
    // Larger than a step of the token engine, so that a pipe is read in several pieces.
    const std::string content = pattern_bytes((1 << 20) + 7, 6);
    const fs::path source = fresh_dir();
    write_file(source / "c.bin", content);
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "c.bin"}, source).exit_code, 0);
    const std::string sealed_path = (source / "c.bin.varq").string();
    const std::string sealed = read_file(sealed_path);
    std::string tampered = sealed;
    tampered[sealed.size() / 2] = tampered[sealed.size() / 2] == 'A' ? 'B' : 'A';

    const std::string one_line = "[^\\n]+\n";
    struct pipe_case {
        std::string name;
        std::vector<std::string> args;
        run_options options;
        int exit_code;
        std::string out;  // exact bytes
        std::string err;  // regular expression
    };
    const auto fed = [](std::string data) {
        run_options o;
        o.stdin_data = std::move(data);
        return o;
    };
    run_options redirected;
    redirected.stdin_file = sealed_path;
    run_options on_terminal = fed("hello\n");
    on_terminal.stdout_on_terminal = true;
    run_options no_spool = fed(sealed);
    no_spool.env = {"TMPDIR=" + (source / "missing").string()};
    const std::string to_terminal = "varq-cli: standard output: is a terminal[^\\n]*-o FILE[^\\n]*\n";

    const std::vector<pipe_case> cases = {
        {"decrypt a pipe", {"decrypt", "-k", priv, "-"}, fed(sealed), 0, content, ""},
        {"decrypt a redirected file", {"decrypt", "-q", "-k", priv, "-"}, redirected, 0, content, ""},
        {"decrypt a file to -o -", {"decrypt", "-k", priv, "-o", "-", sealed_path}, {}, 0, content, ""},
        {"a tampered pipe releases nothing",
         {"decrypt", "-k", priv, "-"},
         fed(tampered),
         1,
         "",
         "varq-cli: standard input: " + one_line},
        {"a truncated pipe releases nothing",
         {"decrypt", "-k", priv, "-"},
         fed(sealed.substr(0, sealed.size() - 9)),
         1,
         "",
         "varq-cli: standard input: " + one_line},
        {"a pipe cut at a base64 group releases nothing",
         {"decrypt", "-k", priv, "-"},
         fed(sealed.substr(0, sealed.size() - 400)),
         1,
         "",
         "varq-cli: standard input: " + one_line},
        {"a pipe shorter than a wrapped key",
         {"decrypt", "-k", priv, "-"},
         fed(sealed.substr(0, 100)),
         1,
         "",
         "varq-cli: standard input: " + one_line},
        {"no folder for the spool releases nothing",
         {"decrypt", "-k", priv, "-"},
         no_spool,
         1,
         "",
         "varq-cli: standard input: [^\\n]*TMPDIR[^\\n]*\n"},
        {"encrypted data never to a terminal", {"encrypt", "-k", pub, "-"}, on_terminal, 1, "", to_terminal},
        {"decrypted data never to a terminal",
         {"decrypt", "-k", priv, "-o", "-", sealed_path},
         on_terminal,
         1,
         "",
         to_terminal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_dir();
        const run_result r = run_cli(c.args, dir, c.options);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out.size(), c.out.size());
        EXPECT_TRUE(r.out == c.out);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << "standard error:\n" << r.err;
        EXPECT_EQ(list_tree(dir), std::vector<std::string>{});  // nothing left behind
    }

    // An encrypted file larger than the spool's folder has room for is refused before any work: room for its
    // token is set aside first. (Sparse: no block of it is written.)
    const fs::path huge = source / "huge.varq";
    write_file(huge, sealed);
    std::error_code ec;
    fs::resize_file(huge, std::uintmax_t{8} << 40, ec);
    if (!ec) {
        const run_result r = run_cli({"decrypt", "-k", priv, "-o", "-", huge.string()}, fresh_dir());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(
            std::regex_match(r.err, std::regex("varq-cli: [^\\n]*huge\\.varq: no room in [^\\n]* to hold "
                                               "the encrypted data until it has verified \\(set TMPDIR[^\\n]*\n")))
            << r.err;
    }
    fs::remove(huge);

    // Encrypting from a pipe to standard output and back the same way keeps every byte, in the window's
    // format, whatever the length: the engine reads a pipe in full steps, the last one short or empty.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{5}, std::size_t{48 * 2730}, std::size_t{(3 << 20) + 7}}) {
        SCOPED_TRACE(size);
        const std::string plain = pattern_bytes(size, 7);
        const run_result enc = run_cli({"encrypt", "-k", pub, "-"}, source, fed(plain));
        EXPECT_EQ(enc.exit_code, 0) << enc.err;
        EXPECT_EQ(enc.err, "");  // a pipeline that succeeded says nothing
        EXPECT_EQ(enc.out.size(), wrapped_key_size + base64_size(token_raw_size(size)));
        const run_result dec = run_cli({"decrypt", "-q", "-k", priv, "-"}, source, fed(enc.out));
        EXPECT_EQ(dec.exit_code, 0) << dec.err;
        EXPECT_EQ(dec.err, "");
        EXPECT_TRUE(dec.out == plain);
    }
}

// While decrypting to a stream waits for the rest of its input, the only file it has made is the spool,
// unnamed and 0600, and that holds the start of the token: encrypted data, never what it decrypts to.
TEST_F(CliWithKeys, only_encrypted_data_waits_on_the_disk_for_a_stream) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may look into varq-cli's descriptors (it is not dumpable)";
    const std::string plain = pattern_bytes(1179360, 13);
    const fs::path source = fresh_dir();
    write_file(source / "big", plain);
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "big"}, source).exit_code, 0);
    const std::string sealed = read_file(source / "big.varq");
    const std::string token = sealed.substr(wrapped_key_size);

    for (const bool to_fifo : {false, true}) {
        SCOPED_TRACE(to_fifo ? "-o FIFO" : "standard output");
        const fs::path dir = fresh_dir();
        ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
        fd_holder reader{::open((dir / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        std::vector<std::string> args{"decrypt", "-k", priv, "-"};
        if (to_fifo) args.insert(args.end() - 1, {"-o", "p"});
        std::vector<std::string> held;  // what each unnamed file of varq-cli holds
        const auto look = [&held](pid_t pid, int) {
            const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(fds, ec)) {
                const std::string target = fs::read_symlink(entry.path(), ec).string();
                if (!target.ends_with(" (deleted)") || !fs::is_regular_file(entry.path(), ec)) continue;
                EXPECT_EQ(file_mode(entry.path()), 0600u) << target;
                held.push_back(read_file(entry.path()));
            }
        };
        const interrupted_run r =
            interrupt_stalled_pipe(args, dir, sealed.substr(0, sealed.size() * 2 / 3), SIGINT, false, look);
        EXPECT_EQ(r.result.term_signal, SIGINT);
        EXPECT_EQ(r.result.out, "");
        ASSERT_EQ(held.size(), 1u);
        EXPECT_GT(held.front().size(), token.size() / 3);
        EXPECT_TRUE(token.starts_with(held.front()));
        char got[1];
        EXPECT_LE(::read(reader.fd, got, 1), 0);  // the FIFO was given nothing
    }
}

// An interrupt while verified content is being written to a stream stops it there, and says that the
// stream is incomplete: what it holds is the start of the content, nothing else.
TEST_F(CliWithKeys, an_interrupted_release_says_the_stream_is_incomplete) {
    const std::string plain = pattern_bytes(1179360, 16);
    const fs::path dir = fresh_dir();
    write_file(dir / "big", plain);
    ASSERT_EQ(run_cli({"encrypt", "-q", "-k", pub, "big"}, dir).exit_code, 0);
    // Standard output is not read until the signal: the release stalls once the pipe is full.
    const auto until_full = [](pid_t, int out) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int held = 0; held < 65536 && std::chrono::steady_clock::now() < give_up;) {
            if (::ioctl(out, FIONREAD, &held) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const interrupted_run r =
        interrupt_stalled_pipe({"decrypt", "-k", priv, "-o", "-", "big.varq"}, dir, "", SIGINT, false, until_full);
    EXPECT_EQ(r.result.term_signal, SIGINT);
    EXPECT_EQ(r.result.err, "varq-cli: big.varq: interrupted; what was written is incomplete\n");
    EXPECT_GE(r.result.out.size(), 65536u);
    EXPECT_LT(r.result.out.size(), plain.size());
    EXPECT_TRUE(plain.starts_with(r.result.out));
}

// A reader that stops once it has every byte (tar at the end of its archive, head -c SIZE) may leave before
// varq-cli ends: that is no failure, run after run. (One run in three failed when a further write followed
// the last byte.) A reader that leaves before the end still fails the run.
TEST_F(CliWithKeys, a_reader_that_has_every_byte_may_leave) {
    if (test::on_fallback()) GTEST_SKIP() << "streams publish no file: the first run covers them";
    const fs::path dir = fresh_dir();
    const std::size_t large = (1 << 20) + 5;
    write_file(dir / "small", pattern_bytes(10 << 10, 14));
    write_file(dir / "large", pattern_bytes(large, 15));
    fs::create_directories(dir / "out");
    // Run by bash in `dir`, with $V the program, $K the private key and $P the public key.
    const auto sh = [&dir](const std::string& script) {
        write_file(dir / "script", script);
        const std::string command = "cd '" + dir.string() + "' && V='" + VARQ_CLI + "' K='" + priv + "' P='" + pub +
                                    "' bash -c 'set -o pipefail; . ./script'";
        return std::system(command.c_str());
    };
    ASSERT_EQ(sh(R"(tar cf docs.tar small && "$V" encrypt -q -k "$P" docs.tar small large)"), 0);

    // Each pipeline's failures in 15 runs, and what the last run left.
    ASSERT_EQ(sh(R"(t=0; h=0; l=0
for i in $(seq 15); do
  (cd out && "$V" decrypt -q -k "$K" - < ../docs.tar.varq | tar xf -) 2>>err || t=$((t+1))
  "$V" decrypt -q -k "$K" -o - small.varq 2>>err | head -c 10240 > small.got || h=$((h+1))
  "$V" decrypt -q -k "$K" -o - large.varq 2>>err | head -c )" +
                 std::to_string(large) + R"( > large.got || l=$((l+1))
done
echo $t $h $l > fails)"),
              0);
    EXPECT_EQ(read_file(dir / "fails"), "0 0 0\n");
    EXPECT_EQ(read_file(dir / "err"), "");
    EXPECT_TRUE(read_file(dir / "out" / "small") == read_file(dir / "small"));
    EXPECT_TRUE(read_file(dir / "small.got") == read_file(dir / "small"));
    EXPECT_TRUE(read_file(dir / "large.got") == read_file(dir / "large"));

    EXPECT_NE(sh(R"("$V" decrypt -q -k "$K" -o - large.varq 2>err | head -c 1000 > /dev/null)"), 0);
    EXPECT_EQ(read_file(dir / "err"), "varq-cli: large.varq: cannot write to standard output: Broken pipe\n");
}

// The pipeline of the README, through the shell and tar: a folder goes in, the same folder comes out, and
// an altered stream gives tar nothing at all.
TEST_F(CliWithKeys, a_folder_round_trips_through_tar) {
    const fs::path dir = fresh_dir();
    const std::string big = pattern_bytes(300000, 8);
    fs::create_directories(dir / "docs" / "sub");
    write_file(dir / "docs" / "a.txt", "hello\n");
    write_file(dir / "docs" / "sub" / "b.bin", big);
    fs::create_directories(dir / "restored");
    const std::string cd = "cd '" + dir.string() + "' && ";
    const std::string cli = std::string("'") + VARQ_CLI + "'";
    const auto sh = [](const std::string& script) { return std::system(("bash -c \"" + script + "\"").c_str()); };

    ASSERT_EQ(sh(cd + "tar cf - docs | " + cli + " encrypt -q -k '" + pub + "' - > docs.tar.varq"), 0);
    ASSERT_EQ(sh(cd + "cd restored && " + cli + " decrypt -q -k '" + priv + "' - < ../docs.tar.varq | tar xf -"), 0);
    EXPECT_EQ(read_file(dir / "restored" / "docs" / "a.txt"), "hello\n");
    EXPECT_TRUE(read_file(dir / "restored" / "docs" / "sub" / "b.bin") == big);

    std::string altered = read_file(dir / "docs.tar.varq");
    altered[altered.size() - 60] = altered[altered.size() - 60] == 'A' ? 'B' : 'A';
    write_file(dir / "altered.varq", altered);
    EXPECT_NE(sh(cd + "set -o pipefail; " + cli + " decrypt -q -k '" + priv +
                 "' - < altered.varq 2>/dev/null | wc -c > count"),
              0);
    EXPECT_EQ(read_file(dir / "count"), "0\n");
}

// `varq-cli encrypt -k K a b c | true`: the reader is gone before the first result, yet every file is
// encrypted, the lost results are reported once, and the status says that something failed.
TEST_F(CliWithKeys, a_closed_standard_output_does_not_end_the_batch) {
    const fs::path dir = fresh_dir();
    for (const char* name : {"a", "b", "c"}) write_file(dir / name, name);
    run_options options;
    options.stdout_closed = true;
    const run_result r = run_cli({"encrypt", "-k", pub, "a", "b", "c"}, dir, options);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: standard output: cannot write\n");
    EXPECT_EQ(list_tree(dir), (std::vector<std::string>{"a", "a.varq", "b", "b.varq", "c", "c.varq"}));

    // Decrypting them back, with the next files read ahead, as many as that reads ahead and more.
    for (const char* name : {"a", "b", "c"})
        fs::rename(dir / (std::string(name) + ".varq"), dir / (std::string(name) + "1"));
    std::vector<std::string> args{"decrypt", "-k", priv};
    for (int i = 1; i <= 6; ++i)
        for (const char* name : {"a", "b", "c"}) {
            const std::string file = name + std::to_string(i);
            if (i > 1) fs::copy_file(dir / (std::string(name) + "1"), dir / file);
            args.push_back(file);
        }
    const run_result back = run_cli(args, dir, options);
    EXPECT_EQ(back.term_signal, 0);
    EXPECT_EQ(back.exit_code, 1);
    EXPECT_EQ(back.err, "varq-cli: standard output: cannot write\n");
    for (std::size_t i = 3; i < args.size(); ++i)
        EXPECT_EQ(read_file(dir / (args[i] + ".clear")), args[i].substr(0, 1));
}

// Names with a line break or an escape sequence are shown in the shell's quoting, on both streams; the
// files themselves keep their names.
TEST_F(CliWithKeys, names_with_control_characters_are_shown_escaped) {
    const std::string& sealed = sealed_hello();
    const std::string no_controls = "[^\\x00-\\x1f\\x7f]*\n";
    const std::vector<cli_case> cases = {
        {"encrypt",
         {{"a\nb", "hello\n"}},
         {"encrypt", "-k", "{pub}", "a\nb"},
         0,
         "File encrypted and saved as " + regex_escape("'a'$'\\n''b.varq'") + "\n",
         "",
         {{"a\nb.varq", exists()}}},
        {"decrypt",
         {{"t\tm.varq", sealed}},
         {"decrypt", "-k", "{priv}", "t\tm.varq"},
         0,
         regex_escape("File decrypted and saved as 't'$'\\t''m.varq.clear'") + "\n",
         "",
         {{"t\tm.varq.clear", bytes("hello\n")}}},
        {"an error names the file escaped",
         {},
         {"encrypt", "-k", "{pub}", "x\x1b[31m'"},
         1,
         "",
         regex_escape("varq-cli: 'x'$'\\033''[31m'\\'''") + ": does not exist\n"},
        {"and the output it could not write",
         {{"a\nb", "hello\n"}, {"a\nb.varq", folder}},
         {"encrypt", "-k", "{pub}", "a\nb"},
         1,
         "",
         regex_escape("varq-cli: 'a'$'\\n''b': ") + no_controls},
        {"a C1 control character, in UTF-8 and as a lone byte",
         {{"c\xc2\x9b"
           "1",
           "hello\n"},
          {"r\x9b"
           "1",
           "hello\n"}},
         {"encrypt", "-k", "{pub}",
          "c\xc2\x9b"
          "1",
          "r\x9b"
          "1"},
         0,
         "File encrypted and saved as " + regex_escape("'c'$'\\302\\233''1.varq'") + "\n" +
             "File encrypted and saved as " + regex_escape("'r'$'\\233''1.varq'") + "\n",
         "",
         {{"c\xc2\x9b"
           "1.varq",
           exists()},
          {"r\x9b"
           "1.varq",
           exists()}}},
        {"a name in valid UTF-8 is shown as it is",
         {{"caf\xc3\xa9 \xe2\x82\xac", "hello\n"}},
         {"encrypt", "-k", "{pub}", "caf\xc3\xa9 \xe2\x82\xac"},
         0,
         "File encrypted and saved as caf\xc3\xa9 \xe2\x82\xac.varq\n",
         "",
         {{"caf\xc3\xa9 \xe2\x82\xac.varq", exists()}}},
        {"an unknown command is echoed escaped",
         {},
         {"x\x1b[31mRED"},
         2,
         "",
         regex_escape("varq-cli: 'x'$'\\033''[31mRED' is not a command") + "[^\n]*\n" + no_controls},
        {"keygen prints its paths escaped",
         {},
         {"keygen", "--dir", "k\x7f"},
         0,
         regex_escape("'k'$'\\177''/private_key_") + "{date}" + regex_escape(".pem'") + "\n" +
             regex_escape("'k'$'\\177''/public_key_") + "{date}" + regex_escape(".pem'") + "\n",
         "Fingerprint: [0-9a-f ]{79}\n",
         {{"k\x7f/private_key_{date}.pem", exists()}, {"k\x7f/public_key_{date}.pem", exists()}}},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace varq::cli_test
