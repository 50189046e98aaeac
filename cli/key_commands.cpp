/*
 * Turns the options of the key subcommands into work on key files: it prints fingerprints, sets or
 * removes a private key's passphrase, and gives keygen its passphrase step. add_key_options binds
 * the command line to one key_options, parsing fills that object, and run_key_command then picks
 * the command that was parsed. So the order is register, parse, run, with the same key_options
 * throughout. Failures travel as exceptions up to the two command bodies, which report them and
 * turn them into an exit status.
 */
#include "key_commands.h"

#include <varq/keys.h>
#include "interrupts.h"
#include "passphrase.h"
#include "tokens.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace varq::cli {

namespace {

constexpr const char* fingerprint_examples = R"(Examples:
  varq-cli fingerprint public_key_2024-05-01.pem
  varq-cli fingerprint private_key_2024-05-01.pem public_key_2024-05-01.pem   (a pair prints one value twice)

The fingerprint is the SHA-256 of the public key's DER SubjectPublicKeyInfo; compare it by phone or in
person before trusting a public key. openssl gives the same digits:
  openssl pkey -pubin -in public_key_2024-05-01.pem -outform DER | sha256sum)";

constexpr const char* passwd_examples = R"(Examples:
  varq-cli passwd private_key_2024-05-01.pem            adds or changes the passphrase (asked twice)
  varq-cli passwd --remove private_key_2024-05-01.pem   writes the key unprotected again
  varq-cli passwd --passphrase-file old.txt --new-passphrase-file new.txt private_key_2024-05-01.pem)";

// Each key has its own try block, so a bad file is reported and the rest are still printed. Once
// status is exit_failed, no later success resets it.
int run_fingerprint(const key_options& opts, const output_options& out) {
    int status = exit_ok;
    held_passphrase pass;  // one passphrase serves the whole batch
    for (const std::string& path : opts.keys) {
        try {
            held_key_file held = hold_key_file(path);
            pkey_ptr key;
            if (const auto uri = token_handle_uri(held)) {
                key = token_public_half(*uri, path, opts.passphrase_file);  // read from the token, no PIN
            } else {
                key = key_file_is_protected(held)
                          ? load_private_key_asking(held, key_passphrase(path, opts.passphrase_file), pass)
                          : load_either_key_file(held);
                // Reached only when the key has loaded, and not for a token handle, so a file that
                // fails to load gives its error without this warning.
                warn_about_private_key(held);
            }
            const std::string fingerprint = key_fingerprint(key.get());
            if (!out.quiet) std::cout << fingerprint << "  " << shown_name(path) << '\n';
        } catch (const std::exception& e) {
            // Standard output is buffered. Flushing it first keeps the error after the
            // fingerprints of earlier files when both streams go to the same place.
            std::cout.flush();
            report_error(path, e);
            status = exit_failed;
        }
    }
    return status;
}

// The passphrase of `held`, rewritten as asked. Returns false, having written nothing, when there is nothing
// to do: --remove on a key that has no passphrase.
bool change_passphrase(held_key_file& held, const key_options& opts, const output_options& out) {
    const std::string& path = held.path;
    if (token_handle_uri(held)) throw no_passphrase_on_token(path);
    // Only --remove can end here. Without it an unprotected key carries on and gets its first
    // passphrase.
    if (opts.remove && !key_file_is_protected(held)) {
        if (!out.quiet)
            std::cerr << shown_name(path) << " is not protected by a passphrase; left as it is" << std::endl;
        return false;
    }
    // The current passphrase is checked before a new one is asked for.
    const pkey_ptr key = load_private_key_asking(held, key_passphrase(path, opts.passphrase_file));
    // With --remove this stays empty, and the empty view passed to the rewrite is what asks for an
    // unprotected key.
    held_passphrase new_pass;
    if (!opts.remove) new_passphrase(path, opts.new_passphrase_file, "--new-passphrase-file", new_pass);
    // not_interrupted is passed as a function, not as a result, so the rewrite can ask again while
    // it works. The path returned differs from `path` when that was a link.
    const std::string rewritten = rewrite_private_key_file(held, key.get(), new_pass.view(), not_interrupted);
    if (!out.quiet) {
        // Through a link, the line names the file that was rewritten as well.
        std::cerr << (opts.remove ? "Passphrase removed: " : "Passphrase set: ") << shown_name(rewritten);
        if (rewritten != path) std::cerr << " (linked from " << shown_name(path) << ")";
        std::cerr << std::endl;
    }
    return true;
}

int change_protection(const key_options& opts, const output_options& out) {
    const std::string& path = opts.keys.front();
    try {
        held_key_file held = hold_key_file(path);
        const std::uint64_t others = other_names(held);  // counted before the rewrite takes the name away
        // change_passphrase must stay on the left of the &&: with the count first, a key with no
        // other name (others == 0) would never be rewritten. The report is a warning only, and the
        // status remains exit_ok.
        if (change_passphrase(held, opts, out) && others > 0)
            report_error(path, "has another name (a hard link), which still holds the key in its old form");
        return exit_ok;
    } catch (const std::exception& e) {
        report_key_failure(path, e);
        return exit_failed;
    }
}

int run_passwd(const key_options& opts, const output_options& out) {
    interrupt_guard guard;  // a signal leaves the key file as it was
    const int status = change_protection(opts, out);
    // Called after change_protection has returned, because ending by a signal runs no destructors:
    // by now the held key file and the passphrases, local to the calls above, have been destroyed.
    die_if_interrupted();
    return status;
}

}  // namespace

// CLI11 keeps references to the fields of `opts` and writes to them during parsing, so `opts` must
// outlive the parse and must not be moved or copied in between. All four commands share
// passphrase_file: for keygen it supplies the new key's secret, for the others that of an existing
// key.
void add_key_options(CLI::App& app, CLI::App* keygen, CLI::App* decrypt, key_options& opts,
                     const std::function<void(CLI::App*)>& add_common) {
    keygen->add_flag("--protect", opts.protect,
                     "Protect the private key with a passphrase, asked twice on the terminal");
    keygen
        ->add_option("--passphrase-file", opts.passphrase_file,
                     "Protect the private key with the first line of FILE as its passphrase (with --token: "
                     "read the token's PIN from it)")
        ->type_name("FILE");
    decrypt
        ->add_option("--passphrase-file", opts.passphrase_file,
                     "Read the private key's passphrase from the first line of FILE (default: ask on the "
                     "terminal when the key is protected)")
        ->type_name("FILE");

    opts.fingerprint = app.add_subcommand(
        "fingerprint", "Print the SHA-256 fingerprint of each key file (a private key gives its public half's)");
    opts.fingerprint->add_option("KEY", opts.keys, "Public or private key files (none: every key in the key store)")
        ->type_name("");
    opts.fingerprint
        ->add_option("--passphrase-file", opts.passphrase_file,
                     "Read the passphrase of protected private keys from the first line of FILE")
        ->type_name("FILE");
    add_common(opts.fingerprint);
    opts.fingerprint->footer(fingerprint_examples);

    opts.passwd = app.add_subcommand(
        "passwd", "Add, change or remove the passphrase of a private key file, in place (mode 0600)");
    // required() with expected(1) means a parsed passwd has exactly one key, which
    // change_protection relies on when it takes keys.front().
    opts.passwd->add_option("KEY", opts.keys, "The private key file")->required()->expected(1)->type_name("");
    opts.passwd
        ->add_option("--passphrase-file", opts.passphrase_file,
                     "Read the current passphrase from the first line of FILE (default: ask on the terminal)")
        ->type_name("FILE");
    // The option is kept in a variable so that --remove can exclude it below. Giving both is then
    // a usage error, and change_passphrase never has to choose between them.
    CLI::Option* new_file =
        opts.passwd
            ->add_option("--new-passphrase-file", opts.new_passphrase_file,
                         "Read the new passphrase from the first line of FILE (default: ask twice on the terminal)")
            ->type_name("FILE");
    opts.passwd->add_flag("--remove", opts.remove, "Remove the protection: write the key unprotected (PKCS #1)")
        ->excludes(new_file);
    add_common(opts.passwd);
    opts.passwd->footer(passwd_examples);
}

// Call it after the arguments are parsed, since parsed() is false until then. The null tests allow
// a key_options that was never registered.
int run_key_command(const key_options& opts, const output_options& out) {
    if (opts.fingerprint != nullptr && opts.fingerprint->parsed()) return run_fingerprint(opts, out);
    if (opts.passwd != nullptr && opts.passwd->parsed()) return run_passwd(opts, out);
    return -1;
}

// Either option is enough: --passphrase-file protects the key without --protect. With --protect
// alone the file name passed on is empty, and the passphrase is asked on the terminal.
void passphrase_for_new_key(const key_options& opts, const std::string& key_path, held_passphrase& out) {
    if (!opts.protect && opts.passphrase_file.empty()) return;
    new_passphrase(key_path, opts.passphrase_file, "--passphrase-file", out);
}

void warn_about_private_key(const held_key_file& held) {
    const key_file_warnings w = private_key_file_warnings(held);
    const std::string name = shown_name(held.path);
    if (w.readable_by_others)
        std::cerr << program_name << ": " << name
                  << ": warning: other users may read this private key; make it yours alone with: chmod 600 " << name
                  << std::endl;
    // The string is both the sign and the reason: empty means nothing to report. This test is
    // independent of the one above, so one key can draw both warnings.
    if (!w.weak_protection.empty())
        std::cerr << program_name << ": " << name << ": warning: its passphrase protection is weak ("
                  << w.weak_protection << "); protect it anew with: varq-cli passwd " << name << std::endl;
}

// Either sign is enough. Once a signal has come, whatever error followed is reported as the
// interrupt and its own text is dropped.
void report_key_failure(std::string_view subject, const std::exception& e) {
    if (!not_interrupted() || dynamic_cast<const work_stopped*>(&e) != nullptr)
        report_error(subject, "interrupted; nothing written");
    else
        report_error(subject, e);
}

// The key is read back from the file, so the fingerprint is that of what was written. A file that
// cannot be loaded throws to the caller, while quiet skips the reading as well.
void print_new_key_fingerprint(const std::string& pub_path, const output_options& out) {
    if (out.quiet) return;
    std::cerr << "Fingerprint: " << key_fingerprint(load_public_key_file(pub_path).get()) << std::endl;
}

}  // namespace varq::cli
