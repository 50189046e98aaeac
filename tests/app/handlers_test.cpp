// The window's handlers without the window: what each click prints, shows and ends, on real files.
#include "handlers.h"
#include <varq/token_handle.h>
#include "crafted_keys.h"
#include "softhsm.h"
#include "test_util.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

namespace varq::test {
namespace {

namespace fs = std::filesystem;

// Each handler test runs in its own working directory and records the console lines.
struct handler_test : temp_dir_test {
    // A key file the core's loader must refuse: the shared private key under a pass phrase.
    static std::string protected_key(const std::string& path, bool pkcs8) {
        pkey_ptr key = load_private_key_file(shared_keys().private_path);
        using bio_ptr = ossl_ptr<BIO, BIO_free_all>;
        bio_ptr bio{BIO_new(BIO_s_mem())};
        char pass[] = "secret";
        int ok = pkcs8 ? PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, pass)
                       : PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0,
                                                              nullptr, pass);
        if (ok != 1) throw std::runtime_error("test cannot write a protected key");
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        write_file(path, std::string_view(data, static_cast<std::size_t>(len)));
        return path;
    }

    // An encrypted file made by the core for the shared public key.
    std::string encrypted(const std::string& source, std::string_view content) {
        write_file(source, content);
        pkey_ptr pub = load_public_key_file(shared_keys().public_path);
        hooks quiet{[](std::string_view) {}, {}};
        if (!encrypt_file(check_public_key(pub.get()), source, quiet))
            throw std::runtime_error("test cannot encrypt " + source);
        return source + ".varq";
    }

    // The files the failure cases act on: plain.txt and its encrypted file (whose name this returns),
    // copies of that damaged in the wrapped key (dk.varq) and the token (dt.varq) or cut short
    // (short.varq), a folder, a file that is no key (garbage.pem), keys under a passphrase (locked1.pem,
    // locked8.pem), and key files standing where an output would go (src.txt.varq, and the decrypted name).
    std::string failure_files() {
        const std::string content = pattern_bytes(5000, 3);
        const std::string good = encrypted("plain.txt", content);
        const std::string enc = read_file(good);
        // One bit of the wrapped key; one letter of the token for another (the text stays base64url, so
        // that what fails is the MAC).
        std::string bytes = enc;
        bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
        write_file("dk.varq", bytes);
        bytes = enc;
        bytes[2000] = bytes[2000] == 'A' ? 'B' : 'A';
        write_file("dt.varq", bytes);
        write_file("short.varq", enc.substr(0, 100));
        fs::create_directory("folder");
        write_file("garbage.pem", "-----BEGIN NOTHING-----\nnot a key\n");
        protected_key("locked1.pem", false);
        protected_key("locked8.pem", true);
        write_file("src.txt", content);
        fs::copy_file(shared_keys().public_path, "src.txt.varq");
        fs::copy_file(shared_keys().private_path, good + std::string(decrypted_suffix));
        return good;
    }

    // A failure the core reports by throwing: the one console line `line`, an error box with the same text,
    // the window goes on, and nothing new on disk. The window encrypts when a file to encrypt is given.
    void expect_failure(const inputs& in, const std::string& line) {
        lines.clear();
        const auto before = list_dir(".");
        const outcome o = in.file_to_encrypt.empty() ? on_decrypt(in, capture) : on_encrypt(in, capture);
        EXPECT_EQ(lines, std::vector<std::string>{line});
        ASSERT_TRUE(o.box.has_value());
        EXPECT_EQ(o.box->icon, box_icon::critical);
        EXPECT_EQ(o.box->text, line);
        EXPECT_FALSE(o.end);
        EXPECT_FALSE(o.stopped);
        EXPECT_EQ(list_dir("."), before);
    }

    static void expect_no_box(const outcome& o) {
        EXPECT_FALSE(o.box.has_value()) << o.box->text;
        EXPECT_FALSE(o.end);
        EXPECT_FALSE(o.keys.has_value());
    }
};

TEST(help, title_and_eleven_lines_with_their_trailing_blanks) {
    EXPECT_EQ(window_title(), "VARQ Asymetrical Encryptor v.06-06-2023");
    EXPECT_EQ(publisher_url(), VARQ_EXPECTED_PUBLISHER_URL);

    // Every line but the last ends in twelve blanks, the fifth of the instructions in fourteen.
    const std::string expected =
        "VARQ ASYMETRIC ENCRYPTOR v.06-06-2023            \n"
        "*    HELP and Instructions:            \n"
        "*---------------------------------------------------*            \n"
        "*Generate a KEYPAIR if you dont already have one            \n"
        "*Use your Private KEY to Decrypt a file sent to you            \n"
        "*Use their Public KEY to encrypt and send to them              \n"
        "*Share ONLY your PUBLIC KEY, they encrypt with this            \n"
        "*---------------------------------------------------*            \n"
        "*Keep your PRIVATE KEY safe, never send it to anyone            \n"
        "*SUPPORT US - BUY A BOOK https://books.example            \n"
        "*****************************************************";
    EXPECT_EQ(help_text(version, "https://books.example"), expected);

    outcome help = printinstructions(version, "https://books.example");
    ASSERT_TRUE(help.box.has_value());
    EXPECT_EQ(help.box->text, expected);
    EXPECT_FALSE(help.end);
}

TEST(console, lines_go_to_standard_output_exactly) {
    testing::internal::CaptureStdout();
    print_line("File '{x}/%s' does not exist");
    print_line("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File '{x}/%s' does not exist\n\n");
}

// Generate, encrypt and decrypt with relative paths, as a user types them; braces and percent signs
// in a path are shown as they stand.
struct round_trip : handler_test, testing::WithParamInterface<std::string> {};

TEST_P(round_trip, generate_encrypt_decrypt_with_the_exact_texts) {
    const std::string source = GetParam();
    fs::create_directories(fs::path(source).parent_path().empty() ? "." : fs::path(source).parent_path());
    const std::string content = pattern_bytes(70000, 7);
    write_file(source, content);

    outcome gen = on_generate_keys(capture, [](const std::string&) -> bool {
        ADD_FAILURE() << "asked although no key files existed";
        return false;
    });
    key_file_names today = todays_key_file_names();
    ASSERT_TRUE(gen.keys.has_value());
    EXPECT_EQ(gen.keys->pub_filename, today.pub_filename);
    EXPECT_EQ(gen.keys->pri_filename, today.pri_filename);
    ASSERT_TRUE(gen.box.has_value());
    EXPECT_EQ(gen.box->text, "Keys generated and saved successfully!");
    EXPECT_FALSE(gen.end);
    EXPECT_EQ(gen.status, "Key pair saved in the folder " + fs::current_path().string() +
                              ". To protect the private key with a passphrase, right-click its field.");
    EXPECT_TRUE(lines.empty());

    inputs in{gen.keys->pub_filename, gen.keys->pri_filename, source, source + ".varq"};
    outcome enc = on_encrypt(in, capture);
    ASSERT_TRUE(enc.box.has_value()) << testing::PrintToString(lines);
    EXPECT_EQ(enc.box->icon, box_icon::information);
    EXPECT_EQ(enc.box->text, "File " + source + "\nEncrypted and saved " + source + ".varq");
    EXPECT_FALSE(enc.end);
    EXPECT_EQ(lines, std::vector<std::string>{"File encrypted and saved as " + source + ".varq"});

    lines.clear();
    outcome dec = on_decrypt(in, capture);
    ASSERT_TRUE(dec.box.has_value()) << testing::PrintToString(lines);
    EXPECT_EQ(dec.box->icon, box_icon::information);
    EXPECT_EQ(dec.box->text, "File " + source + ".varq \ndecrypted and saved as " + source + ".varq.clear");
    EXPECT_FALSE(dec.end);
    EXPECT_EQ(lines, (std::vector<std::string>{"File '" + source + ".varq'",
                                               "Successfully decrypted as '" + source + ".varq.clear'"}));
    EXPECT_EQ(read_file(source + ".varq.clear"), content);
}

INSTANTIATE_TEST_SUITE_P(paths, round_trip, testing::Values("report.pdf", "{x}/%s {0} %1.txt"));

// A name that a terminal would act on (a line break, a C1 control character, bytes that are not UTF-8) is
// spelled out on the console, which is standard output; the message boxes, which are no terminal, keep it as
// typed.
TEST_F(handler_test, console_lines_spell_out_names_a_terminal_would_act_on) {
    outcome gen = on_generate_keys(capture, [](const std::string&) { return false; });
    ASSERT_TRUE(gen.keys.has_value());
    struct name_case {
        std::string source;
        std::string shown;  // the source's name as the console shows it
    };
    const name_case cases[] = {
        {"line\nbreak.txt", "'line'$'\\n''break.txt"},
        {"csi\xc2\x9b"
         "2J.txt",
         "'csi'$'\\302\\233''2J.txt"},
        {"raw\x9b"
         "2J.txt",
         "'raw'$'\\233''2J.txt"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.shown);
        write_file(c.source, "content");
        lines.clear();
        const inputs in{gen.keys->pub_filename, gen.keys->pri_filename, c.source, c.source + ".varq"};
        const outcome enc = on_encrypt(in, capture);
        ASSERT_TRUE(enc.box.has_value()) << testing::PrintToString(lines);
        EXPECT_EQ(enc.box->text, "File " + c.source + "\nEncrypted and saved " + c.source + ".varq");
        EXPECT_EQ(lines, std::vector<std::string>{"File encrypted and saved as " + c.shown + ".varq'"});
        lines.clear();
        const outcome dec = on_decrypt(in, capture);
        ASSERT_TRUE(dec.box.has_value()) << testing::PrintToString(lines);
        EXPECT_EQ(lines, (std::vector<std::string>{"File " + c.shown + ".varq'",
                                                   "Successfully decrypted as " + c.shown + ".varq.clear'"}));
        lines.clear();
        const inputs gone{gen.keys->pub_filename, "", "gone/" + c.source, ""};
        EXPECT_FALSE(on_encrypt(gone, capture).box.has_value());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "Encryption failed: 'gone/" + c.shown.substr(1) + "' does not exist");
    }
}

TEST_F(handler_test, generate_asks_before_replacing_todays_keys) {
    ASSERT_TRUE(on_generate_keys(capture, [](const std::string&) { return false; }).keys.has_value());
    key_file_names today = todays_key_file_names();
    const std::string old_private = read_file(today.pri_filename);
    const std::string old_public = read_file(today.pub_filename);

    std::vector<std::string> questions;
    auto answer = [&](bool yes) {
        return [&questions, yes](const std::string& q) {
            questions.push_back(q);
            return yes;
        };
    };

    outcome no = on_generate_keys(capture, answer(false));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find(today.pri_filename), std::string::npos) << questions[0];
    EXPECT_NE(questions[0].find(today.pub_filename), std::string::npos) << questions[0];
    EXPECT_NE(questions[0].find("encrypted for the old public key can then no longer be decrypted"), std::string::npos);
    expect_no_box(no);
    EXPECT_EQ(no.status, "Key generation cancelled; nothing was changed.");
    EXPECT_EQ(read_file(today.pri_filename), old_private);
    EXPECT_EQ(read_file(today.pub_filename), old_public);

    // One file of the pair is enough to ask.
    fs::remove(today.pri_filename);
    outcome yes = on_generate_keys(capture, answer(true));
    EXPECT_EQ(questions.size(), 2u);
    ASSERT_TRUE(yes.keys.has_value());
    ASSERT_TRUE(yes.box.has_value());
    EXPECT_EQ(yes.box->text, "Keys generated and saved successfully!");
    EXPECT_NE(read_file(today.pub_filename), old_public);
    EXPECT_TRUE(lines.empty());
}

// The two orderly stops of Decrypt: the program ends, after a box only when the private key is missing.
TEST_F(handler_test, decrypt_stops_when_a_file_does_not_exist) {
    struct stop_case {
        std::string file_to_decrypt, private_key;
        std::string line;
        std::optional<std::string> box;
    };
    fs::create_directory("{x}");
    write_file("{x}/s.varq", "");
    write_file("short.varq", "too short for a wrapped key");  // the private key is looked for first
    const std::string real = encrypted("a.txt", "a");
    const std::vector<stop_case> cases = {
        {"", shared_keys().private_path, "File '' does not exist", std::nullopt},
        {"{x}/%s.varq", shared_keys().private_path, "File '{x}/%s.varq' does not exist", std::nullopt},
        {"{x}/s.varq", "", "File '' does not exist", "File '' invalid or does not exist"},
        {real, "", "File '' does not exist", "File '' invalid or does not exist"},
        {real, "{x}/key%d.pem", "File '{x}/key%d.pem' does not exist",
         "File '{x}/key%d.pem' invalid or does not exist"},
        {"short.varq", "missing.pem", "File 'missing.pem' does not exist",
         "File 'missing.pem' invalid or does not exist"},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.file_to_decrypt + " / " + c.private_key);
        lines.clear();
        auto before = list_dir(".");
        outcome o = on_decrypt({shared_keys().public_path, c.private_key, "", c.file_to_decrypt}, capture);
        EXPECT_TRUE(o.end);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        ASSERT_EQ(o.box.has_value(), c.box.has_value());
        if (c.box) {
            EXPECT_EQ(o.box->text, *c.box);
        }
        EXPECT_EQ(list_dir("."), before);
    }
}

TEST(progress, estimate_gives_speed_and_time_left_once_there_is_enough_to_go_on) {
    struct estimate_case {
        std::uint64_t done, total, elapsed_ms;
        const char* text;
    };
    const estimate_case cases[] = {
        {0, 100'000'000, 5000, ""},         // nothing done yet
        {5'000'000, 100'000'000, 999, ""},  // under a second
        {5'000'000, 0, 5000, ""},           // nothing to do
        {10'000'000, 30'000'000, 1000, "9.5 MiB/s, about 2 s left"},
        {1'000'000, 1'000'000, 2000, "488.3 KiB/s, about 0 s left"},
        {2'500'000, 100'000'000, 2000, "1.2 MiB/s, about 1 min 18 s left"},
        {1'000'000, 4'000'000'000, 10'000, "97.7 KiB/s, about 11 h 6 min left"},
        {1'500'000, 3'000'000, 1500, "976.6 KiB/s, about 2 s left"},  // whole seconds, rounded up
        {500, 100'000, 1000, "500 B/s, about 3 min 19 s left"},       // sizes' units: under a KiB in bytes
    };
    for (const estimate_case& c : cases)
        EXPECT_EQ(progress_estimate(c.done, c.total, c.elapsed_ms), c.text) << c.done << " of " << c.total;
}

TEST_F(handler_test, encrypt_without_a_source_prints_two_lines_and_shows_nothing) {
    outcome o = on_encrypt({shared_keys().public_path, "", "", ""}, capture);
    expect_no_box(o);
    EXPECT_FALSE(o.stopped);
    EXPECT_EQ(o.status, "Encryption failed: no file to encrypt chosen");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "File not found");
    EXPECT_TRUE(lines[1].starts_with("Encryption failed: ")) << lines[1];
    EXPECT_TRUE(list_dir(".").empty());
}

struct failure_case {
    const char* what;
    inputs in;
    std::string line;  // the console line and the box's text
};

// Failures the core reports by throwing show their exact reason, and leave every file as it was.
TEST_F(handler_test, failures_show_the_reason_and_leave_nothing_behind) {
    const std::string good = failure_files();
    const std::string enc = read_file(good);
    const key_pair& k = shared_keys();
    const std::string kept = good + std::string(decrypted_suffix);
    const std::string needs_passphrase = " is protected by a passphrase; a passphrase is needed to use it";
    const std::string no_match = "Decryption failed: the private key does not match this file, or the file is damaged";
    const std::vector<failure_case> cases = {
        {"public key missing", {"nokey.pem", "", "plain.txt", ""}, "Encryption failed: 'nokey.pem' does not exist"},
        {"public key not PEM",
         {"garbage.pem", "", "plain.txt", ""},
         "Encryption failed: 'garbage.pem' is not a PEM key file"},
        {"public key field holds the private key",
         {k.private_path, "", "plain.txt", ""},
         "Encryption failed: '" + k.private_path + "' holds a private key; choose the public key file"},
        {"public key is a folder",
         {"folder", "", "plain.txt", ""},
         "Encryption failed: 'folder' is a directory, not a file"},
        {"source is a folder",
         {k.public_path, "", "folder", ""},
         "Encryption failed: 'folder' is a directory, not a file"},
        {"private key not PEM",
         {"", "garbage.pem", "", good},
         "Decryption failed: 'garbage.pem' is not a PEM key file"},
        {"private key field holds the public key",
         {"", k.public_path, "", good},
         "Decryption failed: '" + k.public_path + "' holds a public key; choose the private key file"},
        {"private key under a pass phrase (PKCS #1)",
         {"", "locked1.pem", "", good},
         "Decryption failed: 'locked1.pem'" + needs_passphrase},
        {"private key under a pass phrase (PKCS #8)",
         {"", "locked8.pem", "", good},
         "Decryption failed: 'locked8.pem'" + needs_passphrase},
        {"wrong private key", {"", other_keys().private_path, "", good}, no_match},
        {"damaged wrapped key", {"", k.private_path, "", "dk.varq"}, no_match},
        {"damaged token",
         {"", k.private_path, "", "dt.varq"},
         "Decryption failed: the encrypted data is damaged or was altered: its HMAC does not match"},
        {"file shorter than a wrapped key",
         {"", k.private_path, "", "short.varq"},
         "Decryption failed: 'short.varq' is not an encrypted varq file: it is too short (100 bytes)"},
        {"the output is the public key file",
         {"src.txt.varq", "", "src.txt", ""},
         "Encryption failed: cannot write 'src.txt.varq': it is the file being read ('src.txt.varq')"},
        {"the output is the private key file",
         {"", kept, "", good},
         "Decryption failed: cannot write '" + kept + "': it is the file being read ('" + kept + "')"},
        {"file to decrypt is a folder",
         {"", k.private_path, "", "folder"},
         "Decryption failed: 'folder' is a directory, not a file"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_failure(c.in, c.line);
    }
    EXPECT_EQ(read_file(good), enc);
    EXPECT_EQ(read_file("src.txt.varq"), read_file(k.public_path));
    EXPECT_EQ(read_file(kept), read_file(k.private_path));
}

// Keys made once with the openssl command line: one RSA key in several forms, the protected ones under
// "fixture passphrase".
const std::string fixtures = std::string(VARQ_TEST_DATA) + "/keys/";
const std::string fixture_passphrase = "fixture passphrase";

// The fixture key's fingerprint, computed by openssl and sha256sum, in groups of four.
std::string fixture_fingerprint() {
    const std::string hex = read_file(fixtures + "fingerprint.txt").substr(0, 64);
    std::string grouped;
    for (std::size_t i = 0; i < hex.size(); i += 4) grouped += (i ? " " : "") + hex.substr(i, 4);
    return grouped;
}

// Answers passphrase prompts from a script, in order, and records them; cancels once the script runs out.
struct scripted_passphrases {
    std::vector<std::string> answers;
    std::vector<std::string> prompts;
    passphrase_fn fn() {
        return [this](const std::string& prompt, asked_secret, secret_string& out) {
            prompts.push_back(prompt);
            if (prompts.size() > answers.size()) return false;
            out.assign(answers[prompts.size() - 1]);
            return true;
        };
    }
};

TEST_F(handler_test, key_notes_show_the_fingerprint_or_why_not) {
    fs::copy_file(fixtures + "pkcs1.pem", "private.pem");
    fs::copy_file(fixtures + "public.pem", "public.pem");
    fs::copy_file(fixtures + "pkcs8-aes128.pem", "locked.pem");
    write_file("notes.txt", "not a key\n");
    write_file("two\nlines\x1b.pem", "not a key\n");
    write_file(
        "c1\xc2\x9b"
        "bad\xff.pem",
        "not a key\n");
    fs::create_directory("folder");
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    const std::string fp = fixture_fingerprint();
    struct note_case {
        std::string path;
        bool private_key;
        std::string text;  // exact, or the start of a reason
        bool exact;
        bool is_protected;
    };
    const std::vector<note_case> cases = {
        {"public.pem", false, "Fingerprint: " + fp, true, false},
        {"private.pem", true, "Fingerprint: " + fp, true, false},
        {"locked.pem", true, "Protected by a passphrase", false, true},
        {"notes.txt", false, "'notes.txt' is not a PEM key file", true, false},
        // A name's control characters are spelled out: the note stays one line.
        {"two\nlines\x1b.pem", false, "'two'$'\\n''lines'$'\\033''.pem' is not a PEM key file", true, false},
        {"c1\xc2\x9b"
         "bad\xff.pem",
         false, "'c1'$'\\302\\233''bad'$'\\377''.pem' is not a PEM key file", true, false},
        {"private.pem", false, "'private.pem' holds a private key", false, false},
        {"public.pem", true, "'public.pem' holds a public key", false, false},
        {"folder", true, "", false, false},  // some reason, whatever the core says of a folder
        {"pipe", false, "", false, false},   // refused at once: typing its path must not hang the window
        {"", false, "", true, false},
        {"typing/still", true, "'typing/still' does not exist", true, false},  // a typing error, or not yet typed
    };
    for (const note_case& c : cases) {
        SCOPED_TRACE(c.path + (c.private_key ? " as private key" : " as public key"));
        key_note note = describe_key_file(c.path, c.private_key);
        if (c.exact)
            EXPECT_EQ(note.text, c.text);
        else
            EXPECT_TRUE(note.text.starts_with(c.text) && !note.text.empty()) << note.text;
        EXPECT_EQ(note.fingerprint.empty(), !note.text.starts_with("Fingerprint: "));
        EXPECT_EQ(note.is_protected, c.is_protected);
    }
}

// A protected key is asked for until its passphrase is right; each form that other tools write works.
TEST_F(handler_test, decrypt_asks_for_the_passphrase_until_it_is_right) {
    const std::string content = pattern_bytes(3000, 9);
    write_file("plain.txt", content);
    {
        pkey_ptr pub = load_public_key_file(fixtures + "public.pem");
        hooks quiet{[](std::string_view) {}, {}};
        ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "plain.txt", quiet));
    }
    for (const char* form : {"pkcs8-aes128.pem", "pkcs1-aes256.pem", "pkcs8-camellia.pem"}) {
        SCOPED_TRACE(form);
        fs::remove("plain.txt.varq.clear");
        lines.clear();
        scripted_passphrases ask{{"", "not it", fixture_passphrase}, {}};
        outcome o = on_decrypt({"", fixtures + form, "", "plain.txt.varq"}, capture, ask.fn());
        ASSERT_TRUE(o.box.has_value()) << testing::PrintToString(lines);
        EXPECT_EQ(o.box->text, "File plain.txt.varq \ndecrypted and saved as plain.txt.varq.clear");
        EXPECT_EQ(read_file("plain.txt.varq.clear"), content);
        ASSERT_EQ(ask.prompts.size(), 3u);
        EXPECT_EQ(ask.prompts[0], "Passphrase of the private key file " + fixtures + form + ":");
        for (std::size_t i : {1u, 2u})
            EXPECT_EQ(ask.prompts[i], "Wrong passphrase for the private key file " + fixtures + form + ".\nTry again:");
        EXPECT_EQ(lines, (std::vector<std::string>{"File 'plain.txt.varq'",
                                                   "Successfully decrypted as 'plain.txt.varq.clear'"}));
    }
}

// Cancel, at once or after a wrong passphrase, writes nothing, shows no box and keeps the window.
// An unprotected key is never asked about.
TEST_F(handler_test, decrypt_cancelled_at_the_passphrase_writes_nothing) {
    const std::string good = encrypted("plain.txt", "content");
    fs::copy_file(shared_keys().private_path, "locked.pem");
    rewrite_private_key_file("locked.pem", "", "right one");
    const auto before = list_dir(".");
    for (std::vector<std::string> answers : {std::vector<std::string>{}, std::vector<std::string>{"wrong"}}) {
        lines.clear();
        scripted_passphrases ask{answers, {}};
        outcome o = on_decrypt({"", "locked.pem", "", good}, capture, ask.fn());
        EXPECT_TRUE(o.stopped);
        expect_no_box(o);
        EXPECT_EQ(ask.prompts.size(), answers.size() + 1);
        EXPECT_EQ(lines, std::vector<std::string>{"Decryption failed: cancelled"});
        EXPECT_EQ(list_dir("."), before);
    }

    scripted_passphrases never{{}, {}};
    outcome o = on_decrypt({"", shared_keys().private_path, "", good}, capture, never.fn());
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->icon, box_icon::information);
    EXPECT_TRUE(never.prompts.empty());
}

// The fingerprint goes with the file the handler held open: a file renamed over the key file's path while its
// passphrase is asked does not take it over.
TEST_F(handler_test, decrypt_gives_the_identity_of_the_key_file_it_opened) {
    const std::string good = encrypted("plain.txt", "content");
    protected_key("locked.pem", true);
    fs::create_hard_link("locked.pem", "opened.pem");
    fs::copy_file(fixtures + "pkcs8-aes128.pem", "other.pem");
    const passphrase_fn swap_then_answer = [](const std::string&, asked_secret, secret_string& out) {
        if (fs::exists("other.pem")) fs::rename("other.pem", "locked.pem");
        out = "secret";
        return true;
    };
    const outcome o = on_decrypt({"", "locked.pem", "", good}, capture, swap_then_answer);
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->icon, box_icon::information);
    EXPECT_EQ(read_file(good + std::string(decrypted_suffix)), "content");
    const file_identity opened = identify_file("opened.pem");
    ASSERT_TRUE(opened.known);
    EXPECT_EQ(o.opened_key_file, opened);
    EXPECT_NE(o.opened_key_file, identify_file("locked.pem"));
    EXPECT_EQ(o.opened_key_fingerprint, key_fingerprint(load_public_key_file(shared_keys().public_path).get()));
}

// A token key handle: without a way to ask for the token's PIN, Decrypt is refused at once; with the right
// PIN, a file for another key fails as it does with a key file. Neither writes anything.
TEST_F(handler_test, decrypt_with_a_token_key_fails_as_with_a_key_file) {
    if (!softhsm_available()) GTEST_SKIP() << "SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)";
    struct forget_token {
        ~forget_token() { forget_softhsm_tokens(); }
    } on_return;
    ASSERT_TRUE(make_softhsm_token(dir + "/hsm"));
    ASSERT_TRUE(make_token_key("varq test", "rsa:2048", "varq", "01"));
    write_token_handle("key.pem", "pkcs11:token=varq%20test;object=varq;type=private");
    const std::string other = encrypted("plain.txt", "content");  // for the shared key, not the token's
    expect_failure({"", "key.pem", "", other}, "Decryption failed: 'key.pem': needs the PIN of its token");

    scripted_passphrases ask{{token_pin}, {}};
    lines.clear();
    const outcome o = on_decrypt({"", "key.pem", "", other}, capture, ask.fn());
    const std::string no_match = "Decryption failed: the private key does not match this file, or the file is damaged";
    EXPECT_EQ(ask.prompts, std::vector<std::string>{"PIN of the token 'varq test':"});
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text, no_match);
    EXPECT_EQ(lines, std::vector<std::string>{no_match});
    EXPECT_FALSE(fs::exists(other + std::string(decrypted_suffix)));
}

// A key whose protection no passphrase may open (too costly, unsupported) is never asked about: Decrypt
// and the protection menu fail at once, without a prompt, and the window is not kept asking.
TEST_F(handler_test, keys_no_passphrase_may_open_are_refused_without_asking) {
    const std::string good = encrypted("plain.txt", "content");
    write_pkcs8_with("costly.pem", scrypt_algorithm(65536, 2, 65000).get());
    write_pkcs8_with("pbes1.pem", pbe_algorithm(NID_pbeWithMD5AndDES_CBC, 2048).get());
    const auto before = list_dir(".");
    const std::pair<const char*, const char*> cases[] = {{"costly.pem", "its protection is too costly to open"},
                                                         {"pbes1.pem", "its protection is unsupported"}};
    for (const auto& [key, reason] : cases) {
        SCOPED_TRACE(key);
        lines.clear();
        scripted_passphrases ask{{"a", "b", "c"}, {}};
        outcome o = on_decrypt({"", key, "", good}, capture, ask.fn());
        ASSERT_TRUE(o.box.has_value());
        EXPECT_EQ(o.box->icon, box_icon::critical);
        EXPECT_NE(o.box->text.find(reason), std::string::npos) << o.box->text;
        EXPECT_TRUE(ask.prompts.empty());
        for (protection_change what : {protection_change::change, protection_change::remove}) {
            o = on_change_protection(key, what, ask.fn());
            ASSERT_TRUE(o.box.has_value());
            EXPECT_NE(o.box->text.find(reason), std::string::npos) << o.box->text;
        }
        EXPECT_TRUE(ask.prompts.empty());
        EXPECT_EQ(list_dir("."), before);
    }
}

// Encrypt checks the public key as it loads, before it looks at the file to encrypt.
TEST_F(handler_test, encrypt_checks_the_public_key_before_the_file) {
    rsa_numbers weak = numbers_of(load_public_key_file(shared_keys().public_path).get());
    weak["e"] = number(3);
    weak["n"] = number(15);
    write_rsa_key("tiny.pem", weak);
    weak = numbers_of(load_public_key_file(shared_keys().public_path).get());
    weak["e"] = number(1);
    write_rsa_key("weak.pem", weak);
    outcome o = on_encrypt({"weak.pem", "", "missing.txt", ""}, capture);
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text, "Encryption failed: the public key is weak: its exponent e = 1 must be odd and at least 3");
    EXPECT_EQ(lines, std::vector<std::string>{o.box->text});  // not "File not found"
    lines.clear();
    o = on_encrypt({"tiny.pem", "", "missing.txt", ""}, capture);
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text, "Encryption failed: 'tiny.pem' holds a 4-bit RSA key; varq needs a 2048-bit RSA key");
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"tiny.pem", "weak.pem"}));
}

// Protect, change and remove, each with the prompts a user sees; the key and its fingerprint stay, and the
// file stays 0600.
TEST_F(handler_test, protection_is_added_changed_and_removed) {
    fs::copy_file(fixtures + "pkcs1.pem", "key.pem");
    const std::string fp = fixture_fingerprint();
    const std::string new_prompt = "New passphrase for the private key file key.pem:";
    const std::string again_prompt = "The new passphrase again, to confirm it:";
    const std::string current_prompt = "Current passphrase of the private key file key.pem:";
    const std::string wrong_prompt = "Wrong passphrase for the private key file key.pem.\nTry again:";

    scripted_passphrases protect{{"first", "first"}, {}};
    outcome o = on_change_protection("key.pem", protection_change::protect, protect.fn());
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->icon, box_icon::information);
    EXPECT_EQ(o.box->text, "The private key file key.pem is now protected by a passphrase.");
    EXPECT_EQ(protect.prompts, (std::vector<std::string>{new_prompt, again_prompt}));
    EXPECT_TRUE(read_file("key.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    EXPECT_EQ(key_fingerprint(load_private_key_file("key.pem", "first").get()), fp);
    EXPECT_EQ(file_mode("key.pem"), 0600u);
    // Each change read the key: its fingerprint goes to the window, which keeps showing it for the new file.
    EXPECT_EQ(o.opened_key_fingerprint, fp);
    EXPECT_EQ(o.opened_key_file, identify_file("key.pem"));  // the file the key was rewritten into

    scripted_passphrases change{{"wrong", "first", "second", "second"}, {}};
    o = on_change_protection("key.pem", protection_change::change, change.fn());
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text, "The passphrase of the private key file key.pem has been changed.");
    EXPECT_EQ(change.prompts, (std::vector<std::string>{current_prompt, wrong_prompt, new_prompt, again_prompt}));
    EXPECT_EQ(test::failure_of([] { load_private_key_file("key.pem", "first"); }),
              (test::failure{error_kind::wrong_passphrase, "key.pem"}));
    EXPECT_EQ(key_fingerprint(load_private_key_file("key.pem", "second").get()), fp);
    EXPECT_EQ(o.opened_key_fingerprint, fp);
    EXPECT_EQ(o.opened_key_file, identify_file("key.pem"));  // the file the key was rewritten into

    scripted_passphrases remove{{"second"}, {}};
    o = on_change_protection("key.pem", protection_change::remove, remove.fn());
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text, "The private key file key.pem is no longer protected by a passphrase.");
    EXPECT_EQ(remove.prompts, std::vector<std::string>{current_prompt});
    EXPECT_EQ(read_file("key.pem"), read_file(fixtures + "pkcs1.pem"));
    EXPECT_EQ(file_mode("key.pem"), 0600u);
    EXPECT_EQ(o.opened_key_fingerprint, fp);
    EXPECT_EQ(o.opened_key_file, identify_file("key.pem"));  // the file the key was rewritten into
    EXPECT_TRUE(lines.empty());

    // Through a link into another folder: the file it names is protected, and the message names it.
    fs::create_directory("secure");
    fs::rename("key.pem", "secure/key.pem");
    fs::create_symlink("secure/key.pem", "link.pem");
    scripted_passphrases via_link{{"third", "third"}, {}};
    o = on_change_protection("link.pem", protection_change::protect, via_link.fn());
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text, "The private key file link.pem is now protected by a passphrase.\nIt links to the file " +
                               fs::canonical("secure/key.pem").string() + ", which was rewritten.");
    EXPECT_TRUE(fs::is_symlink("link.pem"));
    EXPECT_EQ(key_fingerprint(load_private_key_file("secure/key.pem", "third").get()), fp);
}

// The dialog asks for the new passphrase after the key is loaded. A link to another file put in the key's
// place meanwhile is left as it is, and so is that file: the change fails and writes nothing. A key with a
// second name (a hard link): the message says that the other name keeps the old form.
TEST_F(handler_test, protection_is_changed_only_in_the_file_that_was_read) {
    const std::string key = read_file(fixtures + "pkcs1.pem");
    write_file("key.pem", key);
    write_file("victim", "a file only root may write\n");
    int asked = 0;
    const passphrase_fn swap_then_answer = [&](const std::string&, asked_secret, secret_string& out) {
        if (asked++ == 0) {
            fs::rename("key.pem", "loaded.pem");
            fs::create_symlink("victim", "key.pem");
        }
        out = "new one";
        return true;
    };
    outcome o = on_change_protection("key.pem", protection_change::protect, swap_then_answer);
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->icon, box_icon::critical);
    EXPECT_EQ(o.box->text,
              "Changing the protection failed: 'key.pem' changed while its protection was being "
              "rewritten; nothing was written");
    EXPECT_EQ(read_file("victim"), "a file only root may write\n");
    EXPECT_EQ(read_file("loaded.pem"), key);
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"key.pem", "loaded.pem", "victim"}));

    fs::create_hard_link("loaded.pem", "backup.pem");
    scripted_passphrases protect{{"first", "first"}, {}};
    o = on_change_protection("loaded.pem", protection_change::protect, protect.fn());
    ASSERT_TRUE(o.box.has_value());
    EXPECT_EQ(o.box->text,
              "The private key file loaded.pem is now protected by a passphrase.\nAnother name of this "
              "file (a hard link) still holds the key in its old form.");
    EXPECT_EQ(read_file("backup.pem"), key);
}

// Every way of not finishing leaves the key file exactly as it was.
TEST_F(handler_test, protection_changes_that_write_nothing) {
    fs::copy_file(fixtures + "pkcs1.pem", "plain.pem");
    fs::copy_file(fixtures + "pkcs8-aes128.pem", "locked.pem");
    write_file("notes.txt", "not a key\n");
    write_token_handle("token.pem", "pkcs11:token=My%20Card;id=%01;type=private");
    struct refusal {
        const char* what;
        std::string key;
        protection_change change;
        std::vector<std::string> answers;
        box_icon icon;  // of the box; none when the status line alone says it was cancelled
        std::string text;
    };
    const std::string differ = "The two passphrases differ; nothing was written.";
    const std::string empty = "The passphrase is empty; nothing was written.";
    const std::vector<refusal> cases = {
        {"empty new passphrase", "plain.pem", protection_change::protect, {""}, box_icon::warning, empty},
        {"answers differ", "plain.pem", protection_change::protect, {"one", "two"}, box_icon::warning, differ},
        {"answers differ by a last character",
         "locked.pem",
         protection_change::change,
         {fixture_passphrase, "same", "same "},
         box_icon::warning,
         differ},
        {"cancel the first answer", "plain.pem", protection_change::protect, {}, box_icon::information, ""},
        {"cancel the confirmation", "plain.pem", protection_change::protect, {"one"}, box_icon::information, ""},
        {"cancel after a wrong passphrase",
         "locked.pem",
         protection_change::remove,
         {"wrong"},
         box_icon::information,
         ""},
        {"cancel the new passphrase",
         "locked.pem",
         protection_change::change,
         {fixture_passphrase},
         box_icon::information,
         ""},
        {"protect a protected key",
         "locked.pem",
         protection_change::protect,
         {},
         box_icon::warning,
         "The private key file locked.pem is already protected by a passphrase."},
        {"remove from an unprotected key",
         "plain.pem",
         protection_change::remove,
         {},
         box_icon::warning,
         "The private key file plain.pem is not protected by a passphrase."},
        {"not a key",
         "notes.txt",
         protection_change::protect,
         {},
         box_icon::critical,
         "Changing the protection failed: 'notes.txt' is not a PEM key file"},
        // A key on a token has no passphrase: only the token's own tools change its PIN.
        {"a token key handle",
         "token.pem",
         protection_change::protect,
         {},
         box_icon::critical,
         "Changing the protection failed: 'token.pem' names a key on a token, which never leaves it"},
        {"public key",
         fixtures + "public.pem",
         protection_change::protect,
         {},
         box_icon::critical,
         "Changing the protection failed: "},
    };
    const std::string plain = read_file("plain.pem"), locked = read_file("locked.pem");
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_passphrases ask{c.answers, {}};
        outcome o = on_change_protection(c.key, c.change, ask.fn());
        if (c.text.empty()) {
            EXPECT_FALSE(o.box.has_value());
            EXPECT_EQ(o.status, "Cancelled; nothing was written.");
        } else {
            ASSERT_TRUE(o.box.has_value());
            EXPECT_EQ(o.box->icon, c.icon);
            EXPECT_TRUE(o.box->text.starts_with(c.text)) << o.box->text;
        }
        EXPECT_FALSE(o.end);
        EXPECT_EQ(read_file("plain.pem"), plain);
        EXPECT_EQ(read_file("locked.pem"), locked);
    }
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"locked.pem", "notes.txt", "plain.pem", "token.pem"}));
}

// Cancelling through the progress hook, at the start or midway, leaves no output and no box.
TEST_F(handler_test, cancelled_work_leaves_no_output) {
    const std::string good = encrypted("big.bin", pattern_bytes(3 << 20, 5));
    std::filesystem::rename(good, "big.varq");
    for (std::uint64_t stop_after : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(stop_after);
        hooks h = capture;
        bool asked_to_stop = false;
        h.progress = [&](std::uint64_t done, std::uint64_t) {
            if (done < stop_after) return true;
            asked_to_stop = true;
            return false;
        };
        for (bool encrypting : {true, false}) {
            lines.clear();
            auto before = list_dir(".");
            outcome o = encrypting ? on_encrypt({shared_keys().public_path, "", "big.bin", ""}, h)
                                   : on_decrypt({"", shared_keys().private_path, "", "big.varq"}, h);
            EXPECT_TRUE(asked_to_stop);
            EXPECT_TRUE(o.stopped);
            expect_no_box(o);
            EXPECT_EQ(lines, std::vector<std::string>{encrypting ? "Encryption failed: cancelled"
                                                                 : "Decryption failed: cancelled"});
            EXPECT_EQ(list_dir("."), before);
        }
    }
}

}  // namespace
}  // namespace varq::test
