#include "handlers.h"

#include <varq/envelope.h>
#include <varq/fernet.h>
#include <varq/file_io.h>
#include <varq/format.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#ifndef VARQ_PUBLISHER_URL
#error "VARQ_PUBLISHER_URL must name the publisher's site"
#endif

namespace varq {

namespace {

// Lines 1 to 10 of the help text end in this run of blanks (line 6 in two more).
constexpr std::string_view trail = "            ";
static_assert(trail.size() == 12);

outcome showing(box_icon icon, std::string text) {
    outcome o;
    o.box = message_box{icon, std::move(text)};
    return o;
}

// A failure that reached a handler: one console line and an error box.
outcome failed(const hooks& h, std::string_view work, const std::exception& e) {
    std::string line = std::string(work) + " failed: " + e.what();
    say(h, line);
    return showing(box_icon::critical, line);
}

// Work the user cancelled: the same console line, and no box.
outcome cancelled_work(const hooks& h, std::string_view work, const cancelled& e) {
    say(h, std::string(work) + " failed: " + e.what());
    outcome o;
    o.cancelled = true;
    return o;
}

std::string does_not_exist(const std::string& path) { return "File " + quoted(path) + " does not exist"; }

// A field left empty, named the way the window's own messages name it.
std::string none_chosen(std::string_view work, std::string_view what) {
    return std::string(work) + " failed: no " + std::string(what) + " chosen";
}

// Seconds as the progress dialog says them: "8 s", "2 min 5 s", "1 h 20 min".
std::string duration_text(std::uint64_t s) {
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

// A passphrase held by a handler: its buffer is reserved once, so that answers up to that size never move,
// and wiped when it goes out of scope and before each new answer.
struct held_passphrase {
    std::string text;
    held_passphrase() { text.reserve(1024); }
    ~held_passphrase() { wipe_on_exit::wipe(text); }
    held_passphrase(const held_passphrase&) = delete;
    held_passphrase& operator=(const held_passphrase&) = delete;
    bool ask(const passphrase_fn& fn, const std::string& prompt) {
        wipe_on_exit::wipe(text);
        return fn(prompt, text);
    }
};

// Asks for the passphrase of the protected private key file `path` until it opens the key; the key, or
// null when the user cancels. Any failure but a wrong passphrase is thrown.
pkey_ptr open_protected_key(const std::string& path, const passphrase_fn& ask) {
    held_passphrase pass;
    std::string prompt = "Passphrase of the private key file " + path + ":";
    for (;;) {
        if (!pass.ask(ask, prompt)) return nullptr;
        try {
            return load_private_key_file(path, pass.text);
        } catch (const wrong_passphrase_error&) {
            prompt = "Wrong passphrase for the private key file " + path + ".\nTry again:";
        }
    }
}

// Loads the private key file, asking for its passphrase when it is protected and `ask` is given.
// Null when the user cancels.
pkey_ptr load_private_key_asking(const std::string& path, const passphrase_fn& ask) {
    if (!ask || !key_file_is_protected(path)) return load_private_key_file(path);
    return open_protected_key(path, ask);
}

}  // namespace

key_note describe_key_file(const std::string& path, bool private_key) {
    key_note note;
    if (path.empty() || !path_exists(path)) return note;
    try {
        if (private_key && key_file_is_protected(path)) {
            note.is_protected = true;
            note.text = "Protected by a passphrase (no fingerprint without it)";
            return note;
        }
        pkey_ptr key = private_key ? load_private_key_file(path) : load_public_key_file(path);
        note.fingerprint = key_fingerprint(key.get());
        note.text = std::string(fingerprint_lead) + note.fingerprint;
    } catch (const std::exception& e) {
        note.text = e.what();
    }
    return note;
}

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string_view publisher_url() { return VARQ_PUBLISHER_URL; }

std::string window_title() { return "VARQ Asymetrical Encryptor v." + std::string(version); }

std::string help_text(std::string_view app_version, std::string_view url) {
    const std::string rule = "*" + std::string(51, '-') + "*";
    const std::string lines[] = {
        "VARQ ASYMETRIC ENCRYPTOR v." + std::string(app_version) + std::string(trail),
        "*    HELP and Instructions:" + std::string(trail),
        rule + std::string(trail),
        "*Generate a KEYPAIR if you dont already have one" + std::string(trail),
        "*Use your Private KEY to Decrypt a file sent to you" + std::string(trail),
        "*Use their Public KEY to encrypt and send to them" + std::string(trail) + "  ",
        "*Share ONLY your PUBLIC KEY, they encrypt with this" + std::string(trail),
        rule + std::string(trail),
        "*Keep your PRIVATE KEY safe, never send it to anyone" + std::string(trail),
        "*SUPPORT US - BUY A BOOK " + std::string(url) + std::string(trail),
        std::string(53, '*'),
    };
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::string replace_keys_question(const key_file_names& names) {
    return "Today's key files " + names.pri_filename + " and " + names.pub_filename +
           " already exist.\nReplace them with a new key pair?\n\n"
           "Files encrypted for the old public key can then no longer be decrypted.";
}

std::string progress_estimate(std::uint64_t done, std::uint64_t total, std::uint64_t elapsed_ms) {
    // Under a second or before the first bytes the rate says little.
    if (elapsed_ms < 1000 || done == 0 || total == 0) return {};
    done = std::min(done, total);
    const double bytes_per_ms = static_cast<double>(done) / static_cast<double>(elapsed_ms);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f MB/s", bytes_per_ms * 1000.0 / 1e6);
    const auto left_ms = static_cast<std::uint64_t>(static_cast<double>(total - done) / bytes_per_ms);
    return std::string(rate) + ", about " + duration_text((left_ms + 999) / 1000) + " left";
}

outcome on_generate_keys(const hooks& h, const confirm_fn& confirm) {
    try {
        key_file_names today = todays_key_file_names();
        bool replace = existing_key_file(today).has_value();
        if (replace && !confirm(replace_keys_question(today))) return {};
        key_file_names names = generate_key_files("", replace);
        outcome o = showing(box_icon::information, "Keys generated and saved successfully!");
        o.keys = std::move(names);
        // The bare names in the key fields say nothing of where they are: a window started from a
        // desktop menu works in the home folder.
        std::error_code gone;
        o.status = std::string(protect_hint);
        if (std::filesystem::path here = std::filesystem::current_path(gone); !gone)
            o.status = "Key pair saved in the folder " + here.string() + ". " + *o.status;
        return o;
    } catch (const std::exception& e) {
        return failed(h, "Key generation", e);
    }
}

outcome on_encrypt(const inputs& in, const hooks& h) {
    const std::string& public_key_file = in.public_key;
    const std::string& file_to_encrypt = in.file_to_encrypt;
    pkey_ptr public_key;
    if (public_key_file.empty()) {
        outcome o = showing(box_icon::critical, none_chosen("Encryption", "public key file"));
        say(h, o.box->text);
        o.status = o.box->text;
        return o;
    }
    try {
        public_key = load_public_key_file(public_key_file);
        // A source that exists but cannot be read fails before the envelope's own guard.
        if (path_exists(file_to_encrypt)) open_input(file_to_encrypt);
    } catch (const std::exception& e) {
        return failed(h, "Encryption", e);
    }

    bool stopped = false;
    hooks watched{h.console, [&](std::uint64_t done, std::uint64_t total) {
                      if (!h.progress || h.progress(done, total)) return true;
                      stopped = true;
                      return false;
                  }};
    if (!encrypt_file(public_key.get(), file_to_encrypt, watched)) {
        outcome o;  // the console already holds the failure line
        o.cancelled = stopped;
        if (file_to_encrypt.empty()) o.status = none_chosen("Encryption", "file to encrypt");
        return o;
    }
    return showing(box_icon::information, "File " + file_to_encrypt + "\nEncrypted and saved " + file_to_encrypt +
                                              std::string(encrypted_suffix));
}

outcome on_decrypt(const inputs& in, const hooks& h, const passphrase_fn& ask) {
    const std::string& file_to_decrypt = in.file_to_decrypt;
    if (!path_exists(file_to_decrypt)) {
        say(h, does_not_exist(file_to_decrypt));
        outcome o = on_exit();
        if (file_to_decrypt.empty()) o.status = none_chosen("Decryption", "file to decrypt");
        return o;
    }
    std::optional<std::string> opened;  // the fingerprint of the private key, once it is open
    auto with_key = [&opened](outcome o) {
        o.opened_key_fingerprint = opened;
        return o;
    };
    try {
        // The wrapped key is read now and the token later, straight from the file. A file shorter than a
        // wrapped key fails only once there is a private key to unwrap with.
        encrypted_input enc = open_encrypted_file(file_to_decrypt);

        const std::string& private_key_file = in.private_key;
        if (!path_exists(private_key_file)) {
            say(h, does_not_exist(private_key_file));
            outcome o = showing(box_icon::warning, "File " + quoted(private_key_file) + " invalid or does not exist");
            o.end = true;
            if (private_key_file.empty()) o.status = none_chosen("Decryption", "private key file");
            return o;
        }
        pkey_ptr private_key = load_private_key_asking(private_key_file, ask);
        if (!private_key) throw cancelled();
        opened = key_fingerprint(private_key.get());
        decrypt_to_clear(private_key.get(), enc, h);
    } catch (const cancelled& e) {
        return with_key(cancelled_work(h, "Decryption", e));
    } catch (const std::exception& e) {
        return with_key(failed(h, "Decryption", e));
    }
    return with_key(showing(box_icon::information, "File " + file_to_decrypt + " \ndecrypted and saved as " +
                                                       file_to_decrypt + std::string(decrypted_suffix)));
}

outcome on_change_protection(const std::string& key_file, protection_change what, const passphrase_fn& ask) {
    auto done = [](box_icon icon, std::string text) {
        outcome o = showing(icon, text);
        o.status = std::move(text);
        return o;
    };
    auto nothing_written = [] {
        outcome o;
        o.status = "Cancelled; nothing was written.";
        return o;
    };
    try {
        const bool was_protected = key_file_is_protected(key_file);
        pkey_ptr key;
        held_passphrase old_pass;
        if (what == protection_change::protect) {
            if (was_protected)
                return done(box_icon::warning,
                            "The private key file " + key_file + " is already protected by a passphrase.");
            key = load_private_key_file(key_file);
        } else {
            if (!was_protected)
                return done(box_icon::warning,
                            "The private key file " + key_file + " is not protected by a passphrase.");
            // The current passphrase is checked before a new one is asked for.
            std::string prompt = "Current passphrase of the private key file " + key_file + ":";
            for (;;) {
                if (!old_pass.ask(ask, prompt)) return nothing_written();
                try {
                    key = load_private_key_file(key_file, old_pass.text);
                    break;
                } catch (const wrong_passphrase_error&) {
                    prompt = "Wrong passphrase for the private key file " + key_file + ".\nTry again:";
                }
            }
        }
        held_passphrase new_pass;
        if (what != protection_change::remove) {
            held_passphrase again;
            if (!new_pass.ask(ask, "New passphrase for the private key file " + key_file + ":"))
                return nothing_written();
            if (new_pass.text.empty()) return done(box_icon::warning, "The passphrase is empty; nothing was written.");
            if (!again.ask(ask, "The new passphrase again, to confirm it:")) return nothing_written();
            if (again.text.size() != new_pass.text.size() ||
                CRYPTO_memcmp(again.text.data(), new_pass.text.data(), new_pass.text.size()) != 0)
                return done(box_icon::warning, "The two passphrases differ; nothing was written.");
        }
        write_private_key_file(key_file, key.get(), new_pass.text);
        if (what == protection_change::protect)
            return done(box_icon::information,
                        "The private key file " + key_file + " is now protected by a passphrase.");
        if (what == protection_change::change) {
            outcome o = done(box_icon::information,
                             "The passphrase of the private key file " + key_file + " has been changed.");
            o.opened_key_fingerprint = key_fingerprint(key.get());
            return o;
        }
        return done(box_icon::information,
                    "The private key file " + key_file + " is no longer protected by a passphrase.");
    } catch (const std::exception& e) {
        return done(box_icon::critical, "Changing the protection failed: " + std::string(e.what()));
    }
}

outcome printinstructions(std::string_view app_version, std::string_view url) {
    outcome o = showing(box_icon::information, help_text(app_version, url));
    o.box->columns = true;  // its frame of stars and hyphens lines up only in a fixed-width font
    return o;
}

outcome on_exit() {
    outcome o;
    o.end = true;
    return o;
}

}  // namespace varq
