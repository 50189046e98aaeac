/*
 * Declares the identity and recipient subcommands, runs the one that was parsed, and supplies
 * stored keys for encrypting and decrypting. add_store_commands() must run before the command line
 * is parsed: it fills opts.commands in the order of the store_commands table, and
 * run_store_command() pairs the two by index. Commands throw on failure, and the functions that
 * run them turn that into a line on standard error and an exit status. For encrypting,
 * load_named_recipient() finds one public key by name; for decrypting, identity_keys holds the
 * private keys, the unprotected ones loaded at once and the others opened on demand.
 */
#include "store_commands.h"

#include <varq/error.h>
#include <varq/format.h>
#include <varq/keys.h>
#include "commands.h"
#include "interrupts.h"
#include "passphrase.h"
#include "store.h"
#include "tokens.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <array>
#include <iostream>

namespace varq::cli {

namespace {

constexpr const char* identity_examples = R"(Examples:
  varq-cli keygen --name alice                  makes a pair; the store keeps the private key as 'alice'
  varq-cli identity add work ~/keys/private_key_2024-05-01.pem
  varq-cli identity add card card.pem           a key on a token: the store keeps its handle
  varq-cli identity list
  varq-cli identity show alice > alice.pem      the public key, to hand out
  varq-cli decrypt report.pdf.varq              tries each identity; no -k needed)";

constexpr const char* recipient_examples = R"(Examples:
  varq-cli recipient add bob bob.pem            prints the fingerprint to compare with Bob's
  varq-cli recipient add bob bob.pem --fingerprint '3f2a 9c01 ...'   refuses a key of another fingerprint
  varq-cli recipient list
  varq-cli encrypt -r bob report.pdf)";

// One subcommand of identity or recipient.
struct store_command {
    key_shelf shelf;
    // Compared as text in add_store_command() and run_one(). run_one() takes a verb it does not
    // test for as "remove", so a new verb needs its own branch there.
    const char* verb;
    const char* description;
};

// The index of an entry is also the index of its CLI::App in opts.commands, so the table must be
// registered whole and in this order.
constexpr std::array<store_command, 8> store_commands{{
    {key_shelf::identities, "add",
     "Keep a copy of a private key file, or of a token key's handle, as the identity NAME (mode 0600)"},
    {key_shelf::identities, "list", "List your identities: name, fingerprint, whether protected or on a token"},
    {key_shelf::identities, "remove", "Remove the identity NAME from the store"},
    {key_shelf::identities, "show", "Print the public key of the identity NAME as PEM, to hand it out"},
    {key_shelf::recipients, "add", "Check a public key file, print its fingerprint and keep it as NAME"},
    {key_shelf::recipients, "list", "List your recipients: name and fingerprint"},
    {key_shelf::recipients, "remove", "Remove the recipient NAME from the store"},
    {key_shelf::recipients, "show", "Print the public key of the recipient NAME as PEM"},
}};

const char* noun(key_shelf shelf) { return shelf == key_shelf::identities ? "identity" : "recipient"; }

void add_store_command(CLI::App* group, const store_command& c, store_options& opts, key_options& keys,
                       const std::function<void(CLI::App*)>& add_common) {
    CLI::App* command = group->add_subcommand(c.verb, c.description);
    // Made a std::string so that == below compares the text and not two pointers.
    const std::string verb = c.verb;
    // All the subcommands write to the same opts.name, as does keygen's --name. They do not
    // collide, because a group accepts exactly one subcommand.
    if (verb != "list") command->add_option("NAME", opts.name, "The key's name")->required()->type_name("");
    if (verb == "add") {
        const bool identity = c.shelf == key_shelf::identities;
        command->add_option("KEY", opts.key_file, identity ? "The private key file" : "The public key file")
            ->required()
            ->type_name("");
        command->add_flag("-f,--force", opts.force, std::string("Replace a ") + noun(c.shelf) + " of that name");
        if (!identity)
            command
                ->add_option("--fingerprint", opts.fingerprint,
                             "Refuse the key unless its fingerprint is FP (64 hex digits, spaces allowed)")
                ->type_name("FP");
    }
    // Offered just where a private key may have to be opened: to add it, or to show a protected
    // identity that has no public half. Recipients are public keys and need no passphrase.
    if (c.shelf == key_shelf::identities && (verb == "add" || verb == "show"))
        command
            ->add_option("--passphrase-file", keys.passphrase_file,
                         "Read the key's passphrase from the first line of FILE (default: ask on the terminal)")
            ->type_name("FILE");
    add_common(command);
    // The position in this list is what run_store_command() uses to find the table entry again.
    opts.commands.push_back(command);
}

// Prints a line on standard error unless quiet.
void note(const output_options& out, const std::string& line) {
    if (!out.quiet) std::cerr << line << std::endl;
}

// Loads a private key file, asking for its passphrase when it is protected; the passphrase stays in `pass`.
pkey_ptr load_identity_file(held_key_file& held, const key_options& keys, held_passphrase& pass) {
    // An unprotected file is loaded without a question and `pass` stays as it was handed in.
    if (!key_file_is_protected(held)) return load_private_key_file(held);
    pkey_ptr key = load_private_key_asking(held, key_passphrase(held.path, keys.passphrase_file), pass);
    // A null key, unlike an exception, means the question was cancelled. It becomes an error here,
    // so callers need not test for null.
    if (!key) throw error(error_kind::cancelled, held.path, "cancelled; nothing written", ": ");
    return key;
}

// The public key of a protected identity, read from the public half kept beside it; null when it has none
// (kept before public halves were).
pkey_ptr public_half_key(const key_store& store, const std::string& name) {
    std::optional<held_key_file> half = hold_public_half(store, name);
    return half ? load_either_key_file(*half) : nullptr;
}

// The public key of the identity `name`, held as `held`: read from its token for a key on one, from its
// public half for a protected key that has one, else from the key, asking for its passphrase when it is
// protected (which stays in `pass`).
pkey_ptr identity_public_key(const key_store& store, const std::string& name, held_key_file& held,
                             const key_options& keys, held_passphrase& pass) {
    // The handle is looked for first because such a file holds no key that could be loaded from
    // it.
    if (const auto uri = token_handle_uri(held)) return token_public_half(*uri, held.path);
    // With no public half, control falls through to the load below, which asks for the passphrase.
    if (key_file_is_protected(held))
        if (pkey_ptr key = public_half_key(store, name)) return key;
    return load_identity_file(held, keys, pass);
}

int add_identity_command(const store_options& opts, const key_options& keys, const output_options& out) {
    // The name is checked before the store is opened and the file read, so a bad one fails before
    // a passphrase is asked for.
    check_key_name(opts.name);
    const key_store store = open_store(true);
    held_key_file held = hold_key_file(opts.key_file);
    held_passphrase pass;
    pkey_ptr key;
    if (const auto uri = token_handle_uri(held)) {
        // The handle is kept, not the key: the key is checked on its token first, which must be present.
        key = token_public_half(*uri, held.path, keys.passphrase_file);
        add_identity_handle(store, opts.name, *uri, opts.force, not_interrupted);
    } else {
        key = load_identity_file(held, keys, pass);
        // `pass` goes along with the key: it was filled if the file was protected. The callback
        // not_interrupted lets the store find out that a signal has come.
        add_identity(store, opts.name, key.get(), pass.view(), opts.force, not_interrupted);
    }
    if (!out.quiet) std::cout << shown_name(store.key_path(key_shelf::identities, opts.name)) << '\n';
    // The path goes to standard output and the fingerprint to standard error. Flushing between
    // them keeps the path first when both end up in one place.
    std::cout.flush();
    note(out, "Fingerprint: " + key_fingerprint(key.get()));
    return exit_ok;
}

int add_recipient_command(const store_options& opts, const output_options& out) {
    check_key_name(opts.name);
    // Brought into key_fingerprint()'s form, so '3F2A 9C01 ...' and '3f2a9c01...' both match in
    // the string comparison below. A mistyped one throws before the store is opened.
    const std::string expected = opts.fingerprint.empty() ? "" : typed_fingerprint(opts.fingerprint);
    const key_store store = open_store(true);
    const pkey_ptr key = load_public_key_file(opts.key_file);
    const checked_public_key checked = check_public_key(key.get());
    const std::string fingerprint = key_fingerprint(key.get());
    // Compared before add_recipient(), so a key of another fingerprint is never kept, with or
    // without --force.
    if (!expected.empty() && fingerprint != expected)
        throw error(error_kind::key_mismatch, opts.key_file,
                    "has the fingerprint " + fingerprint + ", not the one given (" + expected + "); nothing kept");
    add_recipient(store, opts.name, checked, opts.force, not_interrupted);
    if (!out.quiet) std::cout << shown_name(store.key_path(key_shelf::recipients, opts.name)) << '\n';
    std::cout.flush();
    note(out, "Fingerprint: " + fingerprint);
    return exit_ok;
}

// The fingerprint of a key on a token, read from it, and the token's name; or, when the token is not
// present, only which it is.
std::string token_key_fingerprint(const std::string& uri, const std::string& path) {
    try {
        return key_fingerprint(token_public_half(uri, path).get()) + "  (on " + token_named(uri) + ")";
    } catch (const error& e) {
        // An absent token is an ordinary state for a list and gives a text instead of a
        // fingerprint. Other failures go on to list_shelf(), which reports them and counts the key
        // as failed.
        if (e.kind != error_kind::token_absent) throw;
        return "(on " + token_named(uri) + ", not present)";
    }
}

// The fingerprint of a stored key, or why it cannot be told without a passphrase.
std::string stored_fingerprint(const key_store& store, key_shelf shelf, const std::string& name) {
    held_key_file held = hold_stored_key(store, shelf, name);
    // The recipients are dealt with first; the token and passphrase cases below concern identities
    // only.
    if (shelf == key_shelf::recipients) return key_fingerprint(load_either_key_file(held).get());
    if (const auto uri = token_handle_uri(held)) return token_key_fingerprint(*uri, held.path);
    if (key_file_is_protected(held)) {
        // A list never asks for a key's passphrase: a protected identity shows the fingerprint of
        // its public half or, without one, a pointer to the command that can ask.
        if (const pkey_ptr key = public_half_key(store, name)) return key_fingerprint(key.get()) + "  (protected)";
        return "(protected: 'identity show' gives its public key)";
    }
    return key_fingerprint(load_private_key_file(held).get());
}

// Lists the keys on `shelf`, a line each: its name and its fingerprint. Returns false when one failed.
bool list_shelf(const key_store& store, key_shelf shelf, const output_options& out) {
    bool ok = true;
    // Reading the names is outside the inner try, so a failure there ends the list and reaches the
    // caller, while a failure of one key costs only that key's line.
    for (const std::string& name : key_names(store, shelf)) {
        try {
            // Worked out even when quiet, so the exit status still tells whether the keys could be
            // read.
            const std::string line = shown_name(name) + "  " + stored_fingerprint(store, shelf, name);
            if (!out.quiet) std::cout << line << '\n';
        } catch (const std::exception& e) {
            std::cout.flush();
            report_error(store.key_path(shelf, name), e);
            ok = false;
        }
    }
    return ok;
}

int show_command(key_shelf shelf, const store_options& opts, const key_options& keys) {
    const key_store store = open_store(false);
    held_key_file held = hold_stored_key(store, shelf, opts.name);
    held_passphrase pass;
    // Either way only a public key is printed. For an identity, identity_public_key() tries the
    // sources that need no passphrase before it asks for one.
    const pkey_ptr key = shelf == key_shelf::recipients ? load_either_key_file(held)
                                                        : identity_public_key(store, opts.name, held, keys, pass);
    // The PEM is the result asked for, so it goes to standard output whatever the output options
    // say.
    std::cout << public_key_pem(key.get());
    return exit_ok;
}

int remove_command(key_shelf shelf, const store_options& opts, const output_options& out) {
    const key_store store = open_store(false);
    remove_stored_key(store, shelf, opts.name);
    note(out, std::string("Removed ") + noun(shelf) + " " + quoted(opts.name));
    return exit_ok;
}

int run_one(const store_command& c, const store_options& opts, const key_options& keys, const output_options& out) {
    const std::string verb = c.verb;
    if (verb == "add")
        return c.shelf == key_shelf::identities ? add_identity_command(opts, keys, out)
                                                : add_recipient_command(opts, out);
    if (verb == "list") return list_shelf(open_store(false), c.shelf, out) ? exit_ok : exit_failed;
    if (verb == "show") return show_command(c.shelf, opts, keys);
    // What is left is "remove", the one other verb in the table.
    return remove_command(c.shelf, opts, out);
}

// The store as the subject of a failure: its path, when there is one.
std::string store_subject() {
    // store_path() throws when there is no home folder. This runs while another failure is being
    // reported, so that is caught and a fixed name stands in.
    try {
        return store_path();
    } catch (const std::exception&) {
        return "key store";
    }
}

// The subject of a failure of a command: the key's name, or the store for a list.
std::string failure_subject(const store_options& opts) { return opts.name.empty() ? store_subject() : opts.name; }

int run_guarded(const store_command& c, const store_options& opts, const key_options& keys, const output_options& out) {
    // Made before the command starts and kept until after die_if_interrupted(), so that the whole
    // of run_one() runs under it.
    interrupt_guard guard;  // a signal leaves the store as it was
    // Stays at failed unless run_one() returns, so an exception needs no status of its own.
    int status = exit_failed;
    try {
        status = run_one(c, opts, keys, out);
    } catch (const std::exception& e) {
        std::cout.flush();
        report_key_failure(failure_subject(opts), e);
    }
    die_if_interrupted();
    return status;
}

int list_whole_store(const output_options& out) {
    try {
        const key_store store = open_store(false);
        bool ok = true;
        for (const key_shelf shelf : {key_shelf::identities, key_shelf::recipients}) {
            if (!out.quiet) std::cout << (shelf == key_shelf::identities ? "Identities:\n" : "Recipients:\n");
            // The call stands before `&& ok` on purpose: the other way round, a failure among the
            // identities would short-circuit and leave the recipients unlisted.
            ok = list_shelf(store, shelf, out) && ok;
        }
        return ok ? exit_ok : exit_failed;
    } catch (const std::exception& e) {
        std::cout.flush();
        report_error(store_subject(), e);
        return exit_failed;
    }
}

}  // namespace

void add_store_commands(CLI::App& app, CLI::App* keygen, CLI::App* encrypt, store_options& opts, key_options& keys,
                        const std::function<void(CLI::App*)>& add_common) {
    keygen
        ->add_option("--name", opts.name,
                     "Keep the private key in the key store as the identity NAME, and write the public key as "
                     "NAME.pem")
        ->type_name("NAME");
    // excludes() looks --key up on `encrypt` at this moment, so that option must have been added
    // before this function is called.
    encrypt
        ->add_option("-r,--recipient", opts.recipient, "Encrypt for the recipient (or identity) NAME in the key store")
        ->type_name("NAME")
        ->excludes("--key");
    // Index 0 is for identities and 1 for recipients; the loop over the table below relies on it.
    CLI::App* groups[2] = {
        app.add_subcommand("identity", "Your private keys, kept by name in the key store"),
        app.add_subcommand("recipient", "Other people's public keys, kept by name in the key store"),
    };
    groups[0]->footer(identity_examples);
    groups[1]->footer(recipient_examples);
    for (CLI::App* group : groups) {
        // Exactly one subcommand must follow, so a bare 'varq-cli identity' is a usage error.
        group->require_subcommand(1);
        add_common(group);
    }
    for (const store_command& c : store_commands)
        add_store_command(groups[c.shelf == key_shelf::identities ? 0 : 1], c, opts, keys, add_common);
}

int run_store_command(const store_options& opts, const key_options& keys, const output_options& out) {
    // At most one of the commands was parsed, so the first hit is the one to run, with the table
    // entry of the same index.
    for (std::size_t i = 0; i < opts.commands.size(); ++i)
        if (opts.commands[i]->parsed()) return run_guarded(store_commands[i], opts, keys, out);
    // The fingerprint command without a key file lists the store instead. The pointer is tested
    // first because it may be null.
    if (keys.fingerprint != nullptr && keys.fingerprint->parsed() && keys.keys.empty()) return list_whole_store(out);
    // Not one of the exit statuses, which are 0 to 2, so the caller can tell that nothing here was
    // asked for.
    return -1;
}

int run_keygen_named(const store_options& opts, const std::string& dir, bool force, const output_options& out,
                     const key_options& keys) {
    interrupt_guard guard;  // a signal leaves the store and the folder as they were
    // An empty `dir` adds no prefix, and a slash is added only when missing: both 'out' and 'out/'
    // give 'out/alice.pem' for the name alice.
    const std::string folder = dir.empty() ? "" : (dir.ends_with('/') ? dir : dir + "/");
    const std::string public_path = folder + opts.name + std::string(key_file_suffix);
    int status = exit_failed;
    try {
        // Checked before the store is opened, a folder is made or a passphrase is asked for.
        check_key_name(opts.name);
        const key_store store = open_store(true);
        if (!dir.empty()) make_folders(dir);
        held_passphrase pass;
        passphrase_for_new_key(keys, opts.name, pass);
        // Takes both destinations, the store and public_path, in one call. The folder made above
        // must exist by now, and the passphrase must have been settled.
        generate_identity(store, opts.name, public_path, force, pass.view(), not_interrupted);
        if (!out.quiet)
            std::cout << shown_name(store.key_path(key_shelf::identities, opts.name)) << '\n'
                      << shown_name(public_path) << '\n';
        std::cout.flush();
        // Reads the public key file back, so it can only come after generate_identity() has
        // written it.
        print_new_key_fingerprint(public_path, out);
        // Set last, so a failure to print the fingerprint also counts as a failure of the command.
        status = exit_ok;
    } catch (const std::exception& e) {
        report_key_failure(opts.name, e);
    }
    die_if_interrupted();
    return status;
}

namespace {

// Why no stored key is called `name`, with the names that come close.
error no_key_named(const key_store& store, const std::string& name) {
    // Recipients come first, which puts them ahead among equally close names, since close_names()
    // sorts stably. It also drops the second copy of a name that is on both shelves.
    std::vector<std::string> all = key_names(store, key_shelf::recipients);
    for (std::string& identity : key_names(store, key_shelf::identities)) all.push_back(std::move(identity));
    const std::vector<std::string> close = close_names(name, all);
    std::string why = "no recipient or identity of that name";
    // Three endings: close names are suggested; with an empty store the command to add a key is
    // given; with keys but none close the sentence stands alone.
    if (!close.empty())
        why += "; did you mean " + name_list(close) + "?";
    else if (all.empty())
        why += "; the key store is empty: varq-cli recipient add NAME PUBLIC.pem";
    return error(why, error_kind::not_found);
}

// True when `name` is the path of a file: -r given what -k takes.
bool names_a_file(const std::string& name) {
    struct stat st {};
    // stat() follows links, so a link to a regular file counts. A folder or a missing path does
    // not.
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<named_key> load_named_recipient(const std::string& name, const std::string& passphrase_file) {
    try {
        check_key_name(name);
        const key_store store = open_store(false);
        // The order decides between equal names: with bob on both shelves, the recipient is used.
        for (const key_shelf shelf : {key_shelf::recipients, key_shelf::identities}) {
            held_key_file held;
            try {
                held = hold_stored_key(store, shelf, name);
            } catch (const error& e) {
                // Only a missing key moves on to the next shelf. A recipient that exists but
                // cannot be read ends the search, or the file would be encrypted for an identity
                // that happens to share its name.
                if (e.kind == error_kind::not_found) continue;
                throw;
            }
            if (shelf == key_shelf::recipients) return named_key{load_either_key_file(held), held.path};
            // Encrypting for oneself: the identity's public key, asked for nothing when it can be had so.
            held_passphrase pass;
            // Made afresh because identity_public_key() takes whole options, of which only the
            // passphrase file matters here.
            key_options keys;
            keys.passphrase_file = passphrase_file;
            return named_key{identity_public_key(store, name, held, keys, pass), held.path};
        }
        throw no_key_named(store, name);
    } catch (const std::exception& e) {
        const error* why = dynamic_cast<const error*>(&e);
        // For 'encrypt -r bob.pem' with no such key but such a file, the message points to -k. The
        // file is looked for only after the name has failed, so a stored name wins over a file
        // called the same.
        if (why != nullptr && (why->kind == error_kind::not_found || why->kind == error_kind::bad_name) &&
            names_a_file(name))
            report_error(name, "is a file, not a name in the key store; -k takes a key file: -k " + quoted(name));
        else
            report_error(name, e);
        // The reason has been printed by now; the caller has only to stop.
        return std::nullopt;
    }
}

std::vector<std::string> stored_key_files(const std::string& name) {
    std::vector<std::string> files;
    try {
        const key_store store = open_store(false);
        if (!name.empty()) {
            // The name becomes part of the paths below, so it is checked before any is built.
            check_key_name(name);
            // These are the places a key of that name would have, listed without testing that a
            // file is there.
            for (const key_shelf shelf : {key_shelf::recipients, key_shelf::identities})
                files.push_back(store.key_path(shelf, name));
            files.push_back(store.public_half_path(name));
        } else {
            for (const std::string& identity : key_names(store, key_shelf::identities))
                files.push_back(store.key_path(key_shelf::identities, identity));
        }
    } catch (const std::exception&) {
        // The command itself says what is wrong with the store, or the name.
    }
    // After a failure this holds whatever was gathered before it, possibly nothing.
    return files;
}

std::unique_ptr<identity_keys> identity_keys::load(const std::string& passphrase_file, bool stdin_is_data) {
    auto ids = std::make_unique<identity_keys>();
    ids->passphrase_file_ = passphrase_file;
    ids->stdin_is_data_ = stdin_is_data;
    // Identities that need a passphrase or a PIN wait here, so that they end up behind all the
    // open ones whatever order the names come in.
    std::vector<identity> locked;
    try {
        const key_store store = open_store(false);
        for (const std::string& name : key_names(store, key_shelf::identities)) {
            // An identity that cannot be used is named, and the others are tried all the same.
            try {
                identity id{name, hold_stored_key(store, key_shelf::identities, name), nullptr, {}, nullptr};
                if (const auto uri = token_handle_uri(id.held)) {
                    id.token_uri = *uri;  // tried with the protected ones, its PIN asked as their passphrase is
                    locked.push_back(std::move(id));
                } else if (key_file_is_protected(id.held))
                    locked.push_back(std::move(id));
                else {
                    id.key = load_private_key_file(id.held);
                    ids->ids_.push_back(std::move(id));
                }
            } catch (const std::exception& e) {
                report_error(store.key_path(key_shelf::identities, name), e);
            }
        }
    } catch (const std::exception& e) {
        report_error(store_subject(), e);
        return nullptr;
    }
    // Taken before the locked ones are appended, so that ids_[0] up to open_count_ are the loaded
    // keys. With alice protected, bob open and card on a token, ids_ becomes bob, alice, card and
    // open_count_ is 1.
    ids->open_count_ = ids->ids_.size();
    for (identity& id : locked) ids->ids_.push_back(std::move(id));
    // Both null returns come after a line on standard error, so the caller need not explain
    // further.
    if (ids->ids_.empty()) {
        std::cerr << program_name << ": no identities yet: varq-cli keygen --name NAME or identity add" << std::endl;
        return nullptr;
    }
    return ids;
}

std::vector<private_key_ref> identity_keys::open_keys() const {
    std::vector<private_key_ref> keys;
    // An index in this vector is the same index in ids_, which is what opened_ahead() takes. The
    // keys still belong to ids_, so this object must outlive the references.
    for (std::size_t i = 0; i < open_count_; ++i) keys.push_back(ids_[i].key.get());
    return keys;
}

private_key_ref identity_keys::open(identity& id) {
    // An identity is asked for at most once: an opened key is handed out again, and one that
    // failed or was cancelled stays null for later files.
    if (id.ref() || id.given_up) return id.ref();
    // Called only when something may be about to ask, not for a key that is already open.
    if (before_asking) before_asking();
    try {
        if (!id.token_uri.empty())
            id.token = open_token_key(id.token_uri, id.held.path, passphrase_file_, stdin_is_data_);
        else
            id.key =
                load_private_key_asking(id.held, key_passphrase(id.held.path, passphrase_file_, stdin_is_data_), pass_);
    } catch (const std::exception& e) {
        // A signal can surface as an ordinary exception. It is passed on as an interruption, not
        // reported as a fault of the key, and the remaining identities are not tried.
        if (!not_interrupted()) throw_interrupted();
        report_error(id.held.path, e);
    }
    // Also covers a cancelled question, which leaves the key null without throwing.
    id.given_up = !id.ref();
    return id.ref();
}

next_private_key identity_keys::source(std::size_t skip) {
    // Each source has its own position, starting at `skip`, but they share the opened keys through
    // `this`, so the object must outlive them. With ids_ as bob, alice, card, a skip of 1 starts
    // at alice.
    return [this, next = skip]() mutable -> private_key_ref {
        while (next < ids_.size()) {
            // The position moves on before the key is opened, so one that fails is passed over and
            // the loop goes straight to the next.
            identity& id = ids_[next++];
            if (const private_key_ref key = open(id)) {
                // Names the key handed out most recently; if the caller stops asking once one
                // fits, that is the one that fitted.
                last_ = id.name;
                return key;
            }
        }
        return nullptr;
    };
}

// For a key taken from open_keys() instead of a source. An index out of range throws.
void identity_keys::opened_ahead(std::size_t index) { last_ = ids_.at(index).name; }

error identity_keys::none_opens(const std::string& file) const {
    std::vector<std::string> names;
    for (const identity& id : ids_) names.push_back(id.name);
    // A copy is sorted for the message, because ids_ itself must keep its open ones first. The
    // example above reads 'none of your 3 identities (alice, bob, card) opens this file'.
    std::sort(names.begin(), names.end());
    return error(
        error_kind::key_mismatch, file,
        "none of your " + std::to_string(names.size()) + " identities (" + name_list(names) + ") opens this file",
        ": ");
}

}  // namespace varq::cli
