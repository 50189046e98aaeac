#include "handlers.h"

#include <varq/envelope.h>
#include <varq/fernet.h>
#include <varq/file_io.h>
#include <varq/format.h>
#include <varq/passphrase.h>
#include <varq/token.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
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
    std::string line = std::string(work) + " failed: " + failure_text(e);
    say(h, line);
    return showing(box_icon::critical, line);
}

// Work the user cancelled: the same console line, and no box.
outcome cancelled_work(const hooks& h, std::string_view work, const work_stopped& e) {
    say(h, std::string(work) + " failed: " + failure_text(e));
    outcome o;
    o.stopped = true;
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

// The window's way of asking for passphrases: its dialog, through `ask`, with `first_prompt` for the
// current passphrase of `key_file`. A wrong passphrase is asked again until it is right or the user
// cancels; two new passphrases that differ end the change. Without `ask`, nothing is asked.
passphrase_source dialog_source(const passphrase_fn& ask, const std::string& key_file, std::string first_prompt) {
    passphrase_source source;
    if (!ask) return source;
    source.ask = [ask, key_file, first_prompt](passphrase_question question, held_passphrase& out) {
        auto asking = [&](const std::string& prompt) { return ask(prompt, asked_secret::passphrase, out.text); };
        switch (question) {
        case passphrase_question::current: return asking(first_prompt);
        case passphrase_question::current_again:
            return asking("Wrong passphrase for the private key file " + key_file + ".\nTry again:");
        case passphrase_question::new_confirm: return asking("The new passphrase again, to confirm it:");
        case passphrase_question::new_one:
        case passphrase_question::new_again: break;
        }
        return asking("New passphrase for the private key file " + key_file + ":");
    };
    return source;
}

// What the box says once the protection of the private key file `name` has changed.
std::string protection_changed(protection_change what, const std::string& name) {
    switch (what) {
    case protection_change::protect: return "The private key file " + name + " is now protected by a passphrase.";
    case protection_change::change: return "The passphrase of the private key file " + name + " has been changed.";
    case protection_change::remove: break;
    }
    return "The private key file " + name + " is no longer protected by a passphrase.";
}

// The private key a decryption uses, open: a key read from its file, or a key on a token with its session
// logged in. Neither while the user has cancelled.
struct decryption_key {
    pkey_ptr key;
    std::unique_ptr<token_session> token;
    file_identity file;  // the key file or token key handle, as it was held

    private_key_ref ref() const { return key ? private_key_ref(key.get()) : private_key_ref(token.get()); }
    EVP_PKEY* public_half() const { return key ? key.get() : token->public_key(); }
};

// The window's way of asking for the PIN of `token`: its dialog, through `ask`, naming the token. After a wrong
// PIN the question repeats the token's own warning, which says when one more wrong PIN locks it. Without
// `ask`, nothing is asked.
passphrase_source pin_source(const passphrase_fn& ask, const token_session& token) {
    passphrase_source source;
    if (!ask) return source;
    source.ask = [ask, &token](passphrase_question question, held_passphrase& out) {
        const std::string label = quoted(token.token_label());
        std::string prompt = "PIN of the token " + label + ":";
        if (question == passphrase_question::current_again) {
            const std::string warning = pin_warning(token.pin_state());
            prompt = "Wrong PIN for the token " + label + (warning.empty() ? "" : "; " + warning) + ".\nTry again:";
        }
        return ask(prompt, asked_secret::pin, out.text);
    };
    return source;
}

// Opens the private key file at `path` for a decryption, once: a key file, its passphrase asked when it is
// protected, or a token key handle, whose token is opened and logged in.
decryption_key open_decryption_key(const std::string& path, const passphrase_fn& ask) {
    decryption_key opened;
    held_key_file held = hold_key_file(path);
    if (struct stat st{}; ::fstat(held.file.fd(), &st) == 0) opened.file = identify_file(st);
    if (std::optional<std::string> uri = token_handle_uri(held)) {
        auto token = std::make_unique<token_session>(*uri, path);
        if (log_in_asking(*token, pin_source(ask, *token))) opened.token = std::move(token);
        return opened;
    }
    opened.key =
        load_private_key_asking(held, dialog_source(ask, path, "Passphrase of the private key file " + path + ":"));
    return opened;
}

// The note for a key on the token labelled `token`, with its fingerprint when the token shows the key's
// public half without a PIN: "On token 'NAME'. Fingerprint: ...".
key_note token_key_note(std::string token, std::string fingerprint) {
    key_note note;
    note.text = "On token " + quoted(std::string_view(token)) +
                (fingerprint.empty() ? " (no fingerprint without its PIN)"
                                     : ". " + std::string(fingerprint_lead) + fingerprint);
    note.is_protected = fingerprint.empty();
    note.fingerprint = std::move(fingerprint);
    note.token = std::move(token);
    return note;
}

}  // namespace

std::string failure_text(const std::exception& e) {
    const auto* core = dynamic_cast<const error*>(&e);
    if (core == nullptr) return e.what();
    return core->text();
}

key_note describe_key_file(const std::string& path, bool private_key) {
    key_note note;
    if (path.empty()) return note;
    if (!path_exists(path)) {
        note.text = quoted(path) + " does not exist";
        return note;
    }
    try {
        pkey_ptr key;
        if (private_key) {
            held_key_file held = hold_key_file(path);
            if (std::optional<std::string> uri = token_handle_uri(held)) {
                const token_session token(*uri, path);  // no PIN: the public half is read without one
                EVP_PKEY* pub = token.public_key();
                return token_key_note(token.token_label(), pub != nullptr ? key_fingerprint(pub) : std::string());
            }
            if (key_file_is_protected(held)) {
                note.is_protected = true;
                note.text = "Protected by a passphrase (no fingerprint without it)";
                return note;
            }
            key = load_private_key_file(held);
        } else {
            key = load_public_key_file(path);
        }
        note.fingerprint = key_fingerprint(key.get());
        note.text = std::string(fingerprint_lead) + note.fingerprint;
    } catch (const std::exception& e) {
        note.text = failure_text(e);
    }
    return note;
}

file_identity identify_file(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

file_identity identify_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return identify_file(st);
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
    const auto left_ms = static_cast<std::uint64_t>(static_cast<double>(total - done) / bytes_per_ms);
    return speed_text(bytes_per_ms * 1000.0) + ", about " + duration_text((left_ms + 999) / 1000) + " left";
}

outcome on_generate_keys(const hooks& h, const confirm_fn& confirm) {
    try {
        key_file_names today = todays_key_file_names();
        bool replace = existing_key_file(today).has_value();
        if (replace && !confirm(replace_keys_question(today))) {
            outcome kept;
            kept.status = std::string(keys_kept);
            return kept;
        }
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
    std::optional<checked_public_key> checked;
    if (public_key_file.empty()) {
        outcome o = showing(box_icon::critical, none_chosen("Encryption", "public key file"));
        say(h, o.box->text);
        o.status = o.box->text;
        return o;
    }
    try {
        // The key is checked as it loads, before the file to encrypt is looked at.
        public_key = load_public_key_file(public_key_file);
        checked = check_public_key(public_key.get());
        // A source that exists but cannot be read fails before the envelope's own guard.
        if (path_exists(file_to_encrypt)) open_input(file_to_encrypt);
        // The output may not be the key file itself, by any name.
        refuse_output_that_is_read(file_to_encrypt + std::string(encrypted_suffix),
                                   {{public_key_file, public_key_file}});
    } catch (const std::exception& e) {
        return failed(h, "Encryption", e);
    }

    bool stopped = false;
    hooks watched{h.console, [&](std::uint64_t done, std::uint64_t total) {
                      if (!h.progress || h.progress(done, total)) return true;
                      stopped = true;
                      return false;
                  }};
    if (!encrypt_file(*checked, file_to_encrypt, watched)) {
        outcome o;  // the console already holds the failure line
        o.stopped = stopped;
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
    file_identity opened_file;          // and the file it was opened from
    auto with_key = [&opened, &opened_file](outcome o) {
        o.opened_key_fingerprint = opened;
        o.opened_key_file = opened_file;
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
        // A token's session, if the key is on one, lasts for this decryption and ends with it on every path.
        const decryption_key private_key = open_decryption_key(private_key_file, ask);
        if (!private_key.ref()) throw work_stopped();
        opened = key_fingerprint(private_key.public_half());
        opened_file = private_key.file;
        refuse_output_that_is_read(file_to_decrypt + std::string(decrypted_suffix),
                                   {{private_key_file, private_key_file}});
        decrypt_to_clear(private_key.ref(), enc, h);
    } catch (const work_stopped& e) {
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
    // The file's name as the messages show it: a line break or an escape sequence in it is spelled out.
    const std::string name = shown_name(key_file);
    try {
        // Opened once: what is checked, loaded and rewritten below is this file, whatever its name becomes.
        held_key_file held = hold_key_file(key_file);
        const bool was_protected = key_file_is_protected(held);
        const bool other_names_too = other_names(held) > 0;  // counted before the rewrite takes the name away
        if (what == protection_change::protect && was_protected)
            return done(box_icon::warning, "The private key file " + name + " is already protected by a passphrase.");
        if (what != protection_change::protect && !was_protected)
            return done(box_icon::warning, "The private key file " + name + " is not protected by a passphrase.");
        // The current passphrase is checked before a new one is asked for.
        const passphrase_source source =
            dialog_source(ask, key_file, "Current passphrase of the private key file " + key_file + ":");
        const pkey_ptr key = load_private_key_asking(held, source);
        if (!key) return nothing_written();
        held_passphrase new_pass;
        if (what != protection_change::remove) {
            switch (ask_new_passphrase(source, new_pass)) {
            case new_passphrase_result::given: break;
            case new_passphrase_result::dismissed: return nothing_written();
            case new_passphrase_result::empty:
                return done(box_icon::warning, "The passphrase is empty; nothing was written.");
            case new_passphrase_result::differ:
                return done(box_icon::warning, "The two passphrases differ; nothing was written.");
            }
        }
        struct stat written {};
        const std::string rewritten = rewrite_private_key_file(held, key.get(), new_pass.view(), {}, &written);
        // Through a link, the message names the file that was rewritten as well.
        std::string through =
            rewritten == key_file ? "" : "\nIt links to the file " + shown_name(rewritten) + ", which was rewritten.";
        if (other_names_too)
            through += "\nAnother name of this file (a hard link) still holds the key in its old form.";
        // The key was open a moment ago: its fingerprint stays on screen, whatever protects it now.
        outcome o = done(box_icon::information, protection_changed(what, name) + through);
        o.opened_key_fingerprint = key_fingerprint(key.get());
        o.opened_key_file = identify_file(written);
        return o;
    } catch (const std::exception& e) {
        return done(box_icon::critical, "Changing the protection failed: " + failure_text(e));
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
