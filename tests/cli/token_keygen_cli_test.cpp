// Keys on a PKCS#11 token made as a user makes them: keygen --token, and token-key for a key the token's own
// tools made, against a SoftHSM2 token; each writes a handle and a public key, or nothing at all.
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <varq/format.h>
#include <varq/keys.h>
#include <varq/token.h>
#include <varq/token_handle.h>

#include "softhsm.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace varq::cli_test {
namespace {

// The %20 is a percent-encoded space, so this URI names the token that the helpers know by its
// plain label "varq test". Tests narrow it to one key by appending ";object=..." or ";id=...".
const std::string token_uri = "pkcs11:token=varq%20test";

// Gives the tests a fresh temporary folder with three siblings inside: hsm for the token, store
// for VARQ_HOME and work, where the CLI runs. Keeping them apart lets a test compare work and
// store before and after a command.
class TokenKeyCli : public ::testing::Test {
protected:
    fs::path dir, work;

    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "varq-token-cli-XXXXXX").string();
        // mkdtemp fills in the six X's inside templ itself, so it needs a writable buffer, and dir
        // takes the name only once the folder exists.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        // The skip comes after dir is set because TearDown still runs for a skipped test and has
        // the folder to remove.
        if (!test::softhsm_available()) GTEST_SKIP() << "SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)";
        // The token lives outside the working folder, whose whole tree the tests compare.
        ASSERT_TRUE(test::make_softhsm_token((dir / "hsm").string()));
        // This key stands for one made without varq-cli. Its id is given in hex, 0102, and shows
        // up in URIs as id=%01%02. Tests use it both as a key to adopt with token-key and as one
        // whose label or id a new key must not repeat.
        ASSERT_TRUE(test::make_token_key("varq test", "rsa:2048", "outside", "0102"));
        work = dir / "work";
        fs::create_directories(work);
        // The file ends in a newline while the PIN does not. Runs that read it are expected to log
        // in, so the line end must not count as part of the PIN.
        write_file(work / "pin.txt", test::token_pin + "\n");
        ::setenv("VARQ_HOME", (dir / "store").c_str(), 1);
    }
    void TearDown() override {
        test::forget_softhsm_tokens();
        ::unsetenv("VARQ_HOME");
        // With an error_code, remove_all reports trouble through ec instead of throwing, so a
        // cleanup problem does not fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Runs the CLI in work and expects success. It returns a value, which rules out the ASSERT
    // macros, so after a failed run the caller goes on with the result it got and its own checks
    // may fail as well.
    run_result ok(const std::vector<std::string>& args, const run_options& options = {}) {
        run_result r = run_cli(args, work, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }
    // Default file names carry the date and are relative to work. With --name the public key is
    // called NAME.pem instead and the handle goes to the key store.
    std::string pri() const { return "private_key_" + today() + ".pem"; }
    std::string pub() const { return "public_key_" + today() + ".pem"; }

    // Checks the pair of files a token key got: a handle, owner-only, that opens the wrapped key of a file
    // varq-cli encrypted for the public key, as decrypt -k opens it, and the public key the token holds.
    void check_pair(const fs::path& handle, const fs::path& public_key, const std::string& label) {
        EXPECT_EQ(file_mode(handle), 0600u);
        EXPECT_EQ(file_mode(public_key), 0644u);
        // The public key is read from the token by its label, not through the handle or the CLI,
        // so the file is compared with an independent answer. EVP_PKEY_eq gives 1 for equal keys,
        // 0 for different ones and a negative number when they cannot be compared, hence the test
        // for exactly 1.
        const pkey_ptr on_token = test::token_public_key((dir / "hsm").string(), "varq test", label);
        ASSERT_TRUE(on_token);
        EXPECT_EQ(EVP_PKEY_eq(load_public_key_file(public_key.string()).get(), on_token.get()), 1);

        write_file(work / "secret.txt", "for the token only\n");
        // The first test calls check_pair twice in the same folder, so secret.txt.varq already
        // exists the second time; -f lets it be replaced.
        ok({"encrypt", "-q", "-f", "-k", public_key.string(), "secret.txt"});
        // Goes from the handle's text to a URI, from the URI to a session, and logs in before
        // unwrapping, because the private key is used under the PIN.
        token_session token(token_uri_from_handle(read_file(handle), handle.string()), handle.string());
        token.log_in(test::token_pin);
        // The wrapped key is the first wrapped_key_size bytes of the encrypted file, and the token
        // gets just those. The content after them is not decrypted here: a result of the expected
        // length shows that the handle leads to the private half of the public key used.
        const secret_string key =
            token.unwrap(read_file(work / "secret.txt.varq").substr(0, wrapped_key_size), "secret.txt.varq");
        EXPECT_EQ(key.size(), sem_key_text_size);
    }
    // The fingerprint command prints the fingerprint, two spaces and more text; the cut is at the
    // first double space. Without one, find gives npos and the whole output comes back.
    std::string fingerprint_of(const std::string& key) {
        const run_result r = ok({"fingerprint", key});
        return r.out.substr(0, r.out.find("  "));
    }
};

// Serves both as a regular expression and as exact text: the BEGIN and END lines hold no character
// that is special in a regex, so just the URI passed in decides which of the two it is.
std::string handle_text(const std::string& uri_pattern) {
    return "-----BEGIN VARQ TOKEN KEY-----\n" + uri_pattern + "\n-----END VARQ TOKEN KEY-----\n";
}

TEST_F(TokenKeyCli, keygen_token_makes_the_pair_on_the_token_and_writes_its_handle) {
    run_result r = ok({"keygen", "--token", token_uri + ";object=mine", "--passphrase-file", "pin.txt"});
    // Standard output lists the files written, the handle first and then the public key, while the
    // fingerprint goes to standard error. A script can therefore read the names without filtering.
    EXPECT_EQ(r.out, pri() + "\n" + pub() + "\n");
    EXPECT_EQ(r.err, "Fingerprint: " + fingerprint_of(pub()) + "\n");
    const std::string handle = read_file(work / pri());
    // No id was asked for, so a random one is expected: 16 bytes, each written as % and two
    // uppercase hex digits, 48 characters in all. regex_match must match the whole file, so text
    // before or after the block fails too.
    EXPECT_TRUE(std::regex_match(
        handle, std::regex(handle_text("pkcs11:token=varq%20test;id=(%[0-9A-F]{2}){16};object=mine;type=private"))))
        << handle;
    check_pair(work / pri(), work / pub(), "mine");

    // --name keeps the handle as an identity in the key store, and writes NAME.pem where --dir says.
    r = ok({"keygen", "--token", token_uri + ";object=named", "--name", "card", "--dir", "out", "--passphrase-file",
            "pin.txt"});
    const fs::path identity = dir / "store/identities/card.pem";
    // The identity is printed with its full path in the store, but the public key as --dir gave
    // it, relative to work.
    EXPECT_EQ(r.out, identity.string() + "\nout/card.pem\n");
    check_pair(identity, work / "out/card.pem", "named");
}

TEST_F(TokenKeyCli, token_key_writes_the_files_of_a_key_the_tokens_tools_made) {
    // The URI given needs only to find the key; the handle names it by token, id and label.
    run_result r = ok({"token-key", "pkcs11:object=outside", "--passphrase-file", "pin.txt"});
    EXPECT_EQ(r.out, pri() + "\n" + pub() + "\n");
    EXPECT_EQ(r.err, "Fingerprint: " + fingerprint_of(pub()) + "\n");
    // The whole handle can be compared here because SetUp fixed the id: bytes 01 and 02 come out
    // as %01%02. The URI on the command line had neither token, id nor type, so these were filled
    // in from the key that was found.
    EXPECT_EQ(read_file(work / pri()), handle_text("pkcs11:token=varq%20test;id=%01%02;object=outside;type=private"));
    check_pair(work / pri(), work / pub(), "outside");

    // Written again only with --force.
    r = run_cli({"token-key", "-q", "pkcs11:object=outside", "--passphrase-file", "pin.txt"}, work);
    // The first run left both of today's files in place. The -q option silences the normal output
    // but not the reason for a refusal.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "varq-cli: " + pri() +
                         ": already exists; --force replaces today's key pair, after which files encrypted for the "
                         "old public key can no longer be decrypted\n");
    r = ok({"token-key", "-q", "-f", "pkcs11:object=outside", "--passphrase-file", "pin.txt"});
    // Joining both streams checks in one line that a quiet success prints nothing at all.
    EXPECT_EQ(r.out + r.err, "");

    // Finds the same key by its id instead of its label. The handle depends on the key and not on
    // the way it was asked for, so both files must equal the earlier ones byte for byte.
    r = ok({"token-key", "-q", "--name", "card", token_uri + ";id=%01%02", "--passphrase-file", "pin.txt"});
    EXPECT_EQ(read_file(dir / "store/identities/card.pem"), read_file(work / pri()));
    EXPECT_EQ(read_file(work / "card.pem"), read_file(work / pub()));
}

// Every refusal leaves the folder, the key store and the token as they were.
TEST_F(TokenKeyCli, refusals_write_nothing_and_make_nothing_on_the_token) {
    // This and the lines below set up what the refusals run into. It comes before the baselines
    // are taken, so the signer key is part of the expected object count.
    ASSERT_TRUE(test::make_token_key_without_decrypt("varq test", "signer"));
    ok({"keygen", "-q", "--name", "card", "--dir", "cards"});
    fs::create_directories(work / "taken");
    // The folder gets just a public key and no handle, so one existing file of the pair must be
    // enough to refuse.
    write_file(work / "taken" / pub(), "an old public key\n");
    // A folder bears the name of the public key file. Forcing replaces files, not folders, so this
    // row fails even with --force.
    fs::create_directories(work / "blocked" / pub());
    write_file(work / "wrong.txt", "0000\n");
    const std::string pins = "--passphrase-file";
    const std::string already =
        ": already exists; --force replaces today's key pair, after which files encrypted "
        "for the old public key can no longer be decrypted\n";
    // One row for each refusal: the arguments, the exit code and the message. Rows that leave out
    // `part` get false and have the whole of standard error compared.
    const struct {
        const char* what;
        std::vector<std::string> args;
        // 1 when the request itself cannot be carried out, 2 when the options contradict each
        // other, in which case the message also points to --help.
        int exit_code;
        std::string err;  // exactly, or a part of it when `part`
        bool part = false;
    } refusals[] = {
        {"a label on the token",
         {"keygen", "--token", token_uri + ";object=outside", pins, "pin.txt"},
         1,
         "varq-cli: " + token_uri +
             ";object=outside: the token 'varq test' already holds a key labelled 'outside'; "
             "give the new key another label with object= in the URI\n"},
        {"an id on the token",
         {"keygen", "--token", token_uri + ";object=new;id=%01%02", pins, "pin.txt"},
         1,
         "varq-cli: " + token_uri +
             ";object=new;id=%01%02: the token 'varq test' already holds a key with the id %01%02; give the new key "
             "another id= in the URI, or none for a random one\n"},
        // A token named by its serial number alone is named so when it is absent.
        {"an absent token",
         {"keygen", "--token", "pkcs11:serial=0000", pins, "pin.txt"},
         1,
         "varq-cli: pkcs11:serial=0000: the token '0000' is not present: insert it and try again\n"},
        {"an absent token for token-key",
         {"token-key", "pkcs11:token=elsewhere;object=outside", pins, "pin.txt"},
         1,
         "varq-cli: pkcs11:token=elsewhere;object=outside: the token 'elsewhere' is not present: insert it and try "
         "again\n"},
        {"a wrong PIN",
         {"keygen", "--token", token_uri + ";object=new", pins, "wrong.txt"},
         1,
         ";object=new: wrong PIN for the token 'varq test'",
         true},
        {"a wrong PIN for token-key",
         {"token-key", token_uri + ";object=outside", pins, "wrong.txt"},
         1,
         ";object=outside: wrong PIN for the token 'varq test'",
         true},
        {"no PIN and no terminal",
         {"token-key", "pkcs11:object=outside"},
         1,
         "varq-cli: pkcs11:object=outside: needs the PIN of the token 'varq test': there is no terminal to ask on; "
         "give it with --passphrase-file FILE\n"},
        {"today's public key in the folder",
         {"keygen", "--token", token_uri + ";object=new", "--dir", "taken", pins, "pin.txt"},
         1,
         "varq-cli: taken/" + pub() + already},
        {"today's public key in the folder, for token-key",
         {"token-key", "pkcs11:object=outside", "--dir", "taken", pins, "pin.txt"},
         1,
         "varq-cli: taken/" + pub() + already},
        // Found only once the pair is made, which then comes off the token again.
        {"a folder in the way of --force",
         {"keygen", "--token", token_uri + ";object=new", "--force", "--dir", "blocked", pins, "pin.txt"},
         1,
         "varq-cli: " + token_uri + ";object=new: cannot write 'blocked/" + pub() +
             "': a folder of that name is in the way\n"},
        {"an identity of that name",
         {"keygen", "--token", token_uri + ";object=new", "--name", "card", pins, "pin.txt"},
         1,
         "varq-cli: " + token_uri + ";object=new: there is already an identity named 'card'; --force replaces it\n"},
        {"a key that may not decrypt",
         {"token-key", token_uri + ";object=signer", pins, "pin.txt"},
         1,
         "varq-cli: " + token_uri +
             ";object=signer: the key on the token may not decrypt (the token's CKA_DECRYPT for it is false)\n"},
        {"a module in the URI",
         {"keygen", "--token", token_uri + "?module-path=" + test::softhsm_module, pins, "pin.txt"},
         1,
         "names module-path=, which a key handle may not",
         true},
        {"--protect with --token",
         {"keygen", "--token", token_uri, "--protect"},
         2,
         "varq-cli: --protect excludes --token\nRun 'varq-cli keygen --help' for usage and examples.\n"},
    };
    // The three baselines are taken after the setup and not renewed inside the loop, so a file or
    // key left behind by one row fails that row and shows in the later ones too.
    const std::vector<std::string> before = list_tree(work);
    const std::vector<std::string> store_before = list_tree(dir / "store");
    // Counting the objects catches a key pair left on the token even when both folders look
    // untouched, as could happen in the "blocked" row, where the pair is made before the file
    // cannot be written.
    const int objects = test::token_object_count("varq test");
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const run_result got = run_cli(r.args, work);
        EXPECT_EQ(got.exit_code, r.exit_code);
        // File names are printed on success, so a refusal must leave standard output empty.
        EXPECT_EQ(got.out, "");
        if (r.part)
            EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
        else
            EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(list_tree(work), before);
        EXPECT_EQ(list_tree(dir / "store"), store_before);
        EXPECT_EQ(test::token_object_count("varq test"), objects);
    }
}

// On the terminal the PIN is asked naming the token, and asked again after a wrong one.
TEST_F(TokenKeyCli, the_pin_is_asked_on_the_terminal_until_it_is_right) {
    // The script pairs the prompt to wait for with the text to type. The same prompt has to come
    // twice: first answered with a wrong PIN, then with the right one.
    const session_result r = run_session(
        {"keygen", "--token", token_uri + ";object=typed"}, work, true,
        {{"PIN of the token 'varq test': ", "0000\n"}, {"PIN of the token 'varq test': ", test::token_pin + "\n"}});
    EXPECT_EQ(r.exit_code, 0) << r.terminal;
    EXPECT_NE(r.terminal.find("Wrong PIN"), std::string::npos) << r.terminal;
    // Prompts and the "Wrong PIN" text go to the terminal, and standard output is captured apart
    // from it, so the file names still compare exactly.
    EXPECT_EQ(r.out, pri() + "\n" + pub() + "\n");
    check_pair(work / pri(), work / pub(), "typed");
}

}  // namespace
}  // namespace varq::cli_test
