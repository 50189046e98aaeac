/*
 * Puts the files of a key held on a PKCS#11 token on disk, either for a pair newly made there or
 * for one that already exists. add_token_commands binds the command-line options to variables the
 * caller owns, and after parsing run_token_command reads them to see which form was given. Both
 * forms then share one path: refuse taken output names, log in to the token, obtain the key, write
 * its files, print their paths. With a name, the handle goes into the key store; without one, both
 * files go into a folder.
 */
#include "token_commands.h"

#include <varq/error.h>
#include <varq/format.h>
#include <varq/key_store.h>
#include <varq/keys.h>
#include <varq/token.h>
#include <varq/token_keys.h>
#include "commands.h"
#include "interrupts.h"
#include "passphrase.h"
#include "store.h"
#include "tokens.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace varq::cli {

namespace {

// The URI is quoted because an unquoted semicolon would end the shell command. In it %20 stands
// for a space and %03 for the single byte 3.
constexpr const char* token_key_examples = R"(Examples:
  varq-cli token-key 'pkcs11:token=My%20Card;object=Key%20Management'   writes today's pair of files
  varq-cli token-key --name card 'pkcs11:token=My%20Card;id=%03'   keeps the handle as the identity 'card'

The key, made with the token's own tools, must be an RSA-2048 key that may decrypt. The token's PIN is
asked on the terminal (or read with --passphrase-file) to check that the key unwraps a key wrapped for its
public key. The private key file is a handle: it holds no secret, only the key's pkcs11: URI.)";

// A session on the key `uri` names, or (`new_key`) on the token alone, logged in.
std::unique_ptr<token_session> logged_in(const std::string& uri, bool new_key, const std::string& pin_file) {
    std::unique_ptr<token_session> token =
        new_key ? open_token_for_new_key(uri, uri) : std::make_unique<token_session>(uri, uri);
    // The session is handed back only after the login; if that throws, the unique_ptr releases the
    // session.
    log_in_to(*token, pin_file);
    return token;
}

// With the name card, an empty dir gives a path relative to the current folder, while "out" and
// "out/" both give one starting out/card.
std::string named_public_path(const token_files& files) {
    const std::string folder = files.dir.empty() || files.dir.ends_with('/') ? files.dir : files.dir + "/";
    return folder + files.name + std::string(key_file_suffix);
}

// Refuses outputs that exist and are not to be replaced, before the token is asked for anything. False
// when one was reported.
bool outputs_free(const token_files& files) {
    if (files.name.empty()) return todays_names_free(files.dir, files.force);
    // Checked ahead of `force`, so --force does not let a bad name through.
    check_key_name(files.name);
    if (files.force) return true;
    for (const std::string& name : key_names(open_store(false), key_shelf::identities))
        if (name == files.name)
            throw error::worded(error_kind::exists, "there is already an identity named {path}; --force replaces it",
                                files.name);
    if (path_exists(named_public_path(files)))
        throw error(error_kind::exists, named_public_path(files), "already exists; --force replaces it");
    return true;
}

// Writes the files of `key` as `files` says; returns their paths as they are shown.
key_file_names write_files(const token_key& key, const token_files& files) {
    // Reached only after the login, so a refused name or a wrong PIN leaves no new folder behind.
    if (!files.dir.empty()) make_folders(files.dir);
    if (files.name.empty()) {
        const std::string folder = files.dir.empty() ? current_folder() : files.dir;
        return in_folder_as_given(write_token_key_files(key, folder, files.force, std::nullopt, not_interrupted),
                                  files.dir);
    }
    const key_store store = open_store(true);
    const std::string public_path = named_public_path(files);
    add_token_identity(store, files.name, key, public_path, files.force, not_interrupted);
    return {store.key_path(key_shelf::identities, files.name), public_path};
}

// Turns every std::exception into a reported failure and exit_failed. An outputs_free that returns
// false has already reported, so nothing more is said.
int make_token_files(const token_options& opts, const token_files& files, const key_options& keys,
                     const output_options& out, bool new_key) {
    try {
        if (!outputs_free(files)) return exit_failed;
        const std::unique_ptr<token_session> token = logged_in(opts.uri, new_key, keys.passphrase_file);
        key_file_names shown;
        const auto keep = [&shown, &files](const token_key& key) { shown = write_files(key, files); };
        // A new pair's files are written through the callback given to generate_token_key; for an
        // existing key, `keep` is called here instead. Either way `shown` is filled before the
        // paths are printed.
        const token_key key = new_key ? generate_token_key(*token, keep) : existing_token_key(*token);
        if (!new_key) keep(key);
        // The paths go to standard output, private first, and the fingerprint to standard error,
        // so a pipeline receives just the two paths.
        if (!out.quiet) std::cout << shown_name(shown.pri_filename) << '\n' << shown_name(shown.pub_filename) << '\n';
        std::cout.flush();
        if (!out.quiet) std::cerr << "Fingerprint: " << key_fingerprint(key.public_key.get()) << std::endl;
        return exit_ok;
    } catch (const std::exception& e) {
        std::cout.flush();
        report_key_failure(opts.uri, e);
        return exit_failed;
    }
}

}  // namespace

void add_token_commands(CLI::App& app, CLI::App* keygen, token_options& opts, std::string& name, std::string& dir,
                        bool& force, key_options& keys, const std::function<void(CLI::App*)>& add_common) {
    // Shares opts.uri with token-key's URI, so a filled uri does not tell which command was given;
    // the option pointer kept here does.
    opts.keygen_token = keygen
                            ->add_option("--token", opts.uri,
                                         "Make the pair on the PKCS#11 token that URI names (token=; object= and id= "
                                         "name the new key); the private key file is a handle that names it")
                            ->type_name("URI")
                            ->excludes("--protect");

    opts.token_key = app.add_subcommand(
        "token-key",
        "Write the files of an RSA-2048 key already on a PKCS#11 token: private_key_DATE.pem, a handle "
        "that names it (mode 0600), and public_key_DATE.pem; print both paths");
    CLI::App* c = opts.token_key;
    c->add_option("URI", opts.uri, "The key's pkcs11: URI: its token (token=) and the key (object= or id=)")
        ->required()
        ->type_name("");
    c->add_option("--name", name, "Keep the handle in the key store as the identity NAME, and write NAME.pem")
        ->type_name("NAME");
    c->add_option("--dir", dir, "Directory for the files (default: the current directory)")->type_name("DIR");
    c->add_flag("-f,--force", force, "Replace files of the same names instead of refusing");
    c->add_option("--passphrase-file", keys.passphrase_file,
                  "Read the token's PIN from the first line of FILE (default: ask on the terminal)")
        ->type_name("FILE");
    add_common(c);
    c->footer(token_key_examples);
}

int run_token_command(const token_options& opts, const token_files& files, const key_options& keys,
                      const output_options& out) {
    const bool new_key = opts.keygen_token != nullptr && opts.keygen_token->count() > 0;
    // -1 tells the caller that neither command was given, so it can try others.
    if (!new_key && (opts.token_key == nullptr || !opts.token_key->parsed())) return -1;
    interrupt_guard guard;  // a signal removes what was being written, and the new pair from the token
    const int status = make_token_files(opts, files, keys, out, new_key);
    // Runs once the token session is destroyed but while `guard` is still in scope.
    die_if_interrupted();
    return status;
}

}  // namespace varq::cli
