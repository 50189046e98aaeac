// varq-cli: key generation, encryption and decryption from the command line, with the window's formats.
#include <varq/format.h>
#include <varq/process.h>
#include "commands.h"
#include "key_commands.h"
#include "store_commands.h"
#include "token_commands.h"
#include "typos.h"

#include <CLI/CLI.hpp>

#include <array>
#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace varq::cli;

constexpr const char* main_examples = R"(Examples:
  varq-cli keygen --dir ~/keys
  varq-cli encrypt --key public_key_2024-05-01.pem report.pdf photos.tar
  varq-cli decrypt -k ~/keys/private_key_2024-05-01.pem report.pdf.varq

Encrypting writes FILE.varq beside each FILE; decrypting writes FILE.clear beside each FILE.
In a pipeline, '-' as the one FILE reads standard input and writes standard output:
  tar cf - docs | varq-cli encrypt -k public_key_2024-05-01.pem - > docs.tar.varq
  varq-cli decrypt -k private_key_2024-05-01.pem - < docs.tar.varq | tar xf -
Decrypting to standard output keeps the encrypted data, never the decrypted, in $TMPDIR (else /tmp)
until it has verified: it needs room there for the encrypted file, about 4/3 of the content.
-o PATH writes the one FILE to PATH instead. An existing output is never replaced without
-f (--force); --skip-existing passes over its FILE instead. Ctrl-C, SIGTERM or SIGHUP stops the work
and writes nothing of the file in progress; the same command with --skip-existing then finishes a batch.
Exit status: 0 when every file succeeded, 1 when any failed (the others are still processed),
2 for a usage error.)";

constexpr const char* keygen_examples = R"(Examples:
  varq-cli keygen                 writes today's pair into the current directory
  varq-cli keygen --dir ~/keys    writes it into ~/keys (made, mode 0700, if missing)
  varq-cli keygen --force         replaces a pair already made today
  varq-cli keygen --protect       protects the private key with a passphrase, asked twice
  varq-cli keygen --token 'pkcs11:token=My%20Card'
                                  makes the pair on the token (asking its PIN); the private key
                                  file is a handle that names the key, which never leaves the token)";

constexpr const char* encrypt_examples = R"(Examples:
  varq-cli encrypt --key public_key_2024-05-01.pem report.pdf
  varq-cli encrypt -q -k alice.pem *.csv    (writes a.csv.varq, b.csv.varq, ...)
  varq-cli encrypt -k alice.pem -o /backup/report.varq report.pdf
  tar cf - docs | varq-cli encrypt -k alice.pem - > docs.tar.varq)";

constexpr const char* decrypt_examples = R"(Examples:
  varq-cli decrypt --key private_key_2024-05-01.pem report.pdf.varq   (writes report.pdf.varq.clear)
  varq-cli decrypt -k private_key_2024-05-01.pem inbox/*.varq
  varq-cli decrypt -k private_key_2024-05-01.pem - < docs.tar.varq | tar xf -
  varq-cli decrypt -k private_key_2024-05-01.pem -o /dev/null report.pdf.varq   (only checks it)
  varq-cli decrypt --force -k private_key_2024-05-01.pem report.pdf.varq   (replaces an old .clear)

Decrypting to standard output, or to a pipe that -o names, holds the encrypted data in an unnamed
temporary file in $TMPDIR (else /tmp) until the whole file has verified, then decrypts that copy: $TMPDIR
needs room for the encrypted file, about 4/3 of the content. Nothing decrypted is written there, and
damaged or altered input gives nothing.)";

// CLI11 reports a misspelt command only as a missing one, and an unknown option after a missing required
// one ("--key is required" for `encrypt --kye K f`): name the word that was not understood, and what was
// probably meant.
std::string usage_message(const CLI::App& app, const CLI::ParseError& e, const std::vector<std::string>& args) {
    if (std::string unknown = unknown_option_message(app, args); !unknown.empty()) return unknown;
    if (app.get_subcommands().empty()) {
        const std::vector<std::string> left = app.remaining();
        if (!left.empty() && left.front().starts_with("-")) return "unknown option " + varq::quoted(left.front());
        if (!left.empty()) return unknown_command_message(app, left.front());
    }
    return e.what();
}

// CLI11's own messages quote what was typed as it stands: its control characters are escaped here.
int usage_error(const std::string& message, const std::string& hint) {
    std::cerr << program_name << ": " << varq::escaped_text(message) << '\n'
              << "Run '" << hint << "' for usage and examples." << std::endl;
    return exit_usage;
}

// The help hint names the subcommand that was being parsed, so that it leads to the relevant options.
std::string help_hint(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->parsed()) return std::string(program_name) + " " + sub->get_name() + " --help";
    return std::string(program_name) + " --help";
}

// -o/--output, for encrypt and decrypt: where the one FILE goes instead of beside it.
void add_output_option(CLI::App* command, output_options& out, const std::string& what) {
    command
        ->add_option_function<std::string>(
            "-o,--output", [&out](const std::string& path) { out.output = path; },
            "Write " + what +
                " to PATH instead (one FILE only; '-' is standard output, the default when FILE is '-', "
                "and so is /dev/stdout). A pipe or device there is written to, as standard output is.")
        ->type_name("PATH");
}

// -f/--force and --skip-existing, for encrypt and decrypt: an existing output is replaced, or its FILE
// passed over, rather than refused.
void add_existing_options(CLI::App* command, output_options& out, const std::string& outputs) {
    CLI::Option* force =
        command->add_flag("-f,--force", out.force, "Replace an existing " + outputs + " instead of refusing");
    command
        ->add_flag("--skip-existing", out.skip_existing,
                   "Pass over, quietly and as done, a FILE whose output (" + outputs +
                       ") exists: the same command run again finishes an interrupted batch")
        ->excludes(force);
}

// What encrypt and decrypt each say about their options.
struct file_command {
    const char* name;
    const char* description;
    const char* key_help;
    const char* key_type;
    const char* files_help;
    const char* output_what;  // what -o writes
    const char* outputs;      // what --force replaces and --skip-existing finds
    const char* examples;
};

// -k, FILE, -o, --force and --skip-existing of encrypt and decrypt.
constexpr std::array<file_command, 2> file_commands{{
    {"encrypt", "Encrypt each FILE for the holder of a key pair; writes FILE.varq", "The recipient's public key file",
     "PUBLIC.pem", "Files to encrypt; '-' is standard input", "the encrypted file", "FILE.varq or PATH",
     encrypt_examples},
    {"decrypt", "Decrypt each FILE with your private key; writes FILE.clear",
     "Your private key file (default: try each identity in the key store)", "PRIVATE.pem",
     "Encrypted files; '-' is standard input", "the decrypted file (mode 0600)", "FILE.clear or PATH",
     decrypt_examples},
}};

// Everything the command line can set.
struct arguments {
    output_options out;
    std::string dir;     // keygen --dir
    bool force = false;  // keygen --force
    std::string key_file;
    std::vector<std::string> files;
    key_options keys;
    store_options store;
    token_options tokens;
};

using add_common_fn = std::function<void(CLI::App*)>;

CLI::App* add_keygen(CLI::App& app, arguments& args, const add_common_fn& add_quiet) {
    CLI::App* keygen = app.add_subcommand(
        "keygen", "Make a key pair: private_key_DATE.pem (mode 0600) and public_key_DATE.pem, and print both paths");
    keygen->add_option("--dir", args.dir, "Directory for the key files (default: the current directory)")
        ->type_name("DIR");
    keygen->add_flag("-f,--force", args.force, "Replace key files of today's names instead of refusing");
    add_quiet(keygen);
    keygen->footer(keygen_examples);
    return keygen;
}

// encrypt or decrypt, as `c` says.
CLI::App* add_file_command(CLI::App& app, const file_command& c, arguments& args, const add_common_fn& add_quiet) {
    CLI::App* command = app.add_subcommand(c.name, c.description);
    command->add_option("-k,--key", args.key_file, c.key_help)->type_name(c.key_type);
    command->add_option("FILE", args.files, c.files_help)->required()->type_name("");
    add_output_option(command, args.out, c.output_what);
    add_existing_options(command, args.out, c.outputs);
    add_quiet(command);
    command->footer(c.examples);
    return command;
}

int run(int argc, char** argv) {
    CLI::App app{"Send files privately: encrypt them for the holder of an RSA key pair, and decrypt them.",
                 std::string(program_name)};
    // The release, then the date that versions the file formats (the window shows it too).
    const std::string version_line =
        std::string(program_name) + " " + VARQ_RELEASE_VERSION + " (" + std::string(varq::version) + ")";
    app.set_version_flag("--version", version_line, "Print the version and exit");
    app.require_subcommand(1);
    app.footer(main_examples);

    // --quiet is accepted before and after the subcommand, and each help text lists it.
    arguments args;
    const add_common_fn add_quiet = [&args](CLI::App* a) {
        a->add_flag("-q,--quiet", args.out.quiet, "Print no results and no progress bar; errors are still printed");
    };
    add_quiet(&app);
    CLI::App* keygen = add_keygen(app, args, add_quiet);
    CLI::App* encrypt = add_file_command(app, file_commands[0], args, add_quiet);
    CLI::App* decrypt = add_file_command(app, file_commands[1], args, add_quiet);
    add_key_options(app, keygen, decrypt, args.keys, add_quiet);
    add_store_commands(app, keygen, encrypt, args.store, args.keys, add_quiet);
    add_token_commands(app, keygen, args.tokens, args.store.name, args.dir, args.force, args.keys, add_quiet);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help, --version
        return usage_error(usage_message(app, e, std::vector<std::string>(argv + 1, argv + argc)), help_hint(app));
    }
    if (!keygen->parsed())
        if (const std::string problem = file_usage_error(args.files, args.out); !problem.empty())
            return usage_error(problem, help_hint(app));

    if (encrypt->parsed() && args.key_file.empty() && args.store.recipient.empty())
        return usage_error("encrypt needs the recipient's key: --key PUBLIC.pem or -r NAME", help_hint(app));

    if (const int status = run_token_command(args.tokens, {args.store.name, args.dir, args.force}, args.keys, args.out);
        status >= 0)
        return status;
    if (keygen->parsed() && !args.store.name.empty())
        return run_keygen_named(args.store, args.dir, args.force, args.out, args.keys);
    if (keygen->parsed()) return run_keygen(args.dir, args.force, args.out, args.keys);
    if (encrypt->parsed()) return run_encrypt(args.key_file, args.files, args.out, args.store.recipient);
    if (decrypt->parsed()) return run_decrypt(args.key_file, args.files, args.out, args.keys.passphrase_file);
    if (const int status = run_store_command(args.store, args.keys, args.out); status >= 0) return status;
    return run_key_command(args.keys, args.out);
}

}  // namespace

int main(int argc, char** argv) {
    // Private keys and plaintext pass through this process: no core file may keep them, and the keys and
    // passphrases are kept in locked memory.
    varq::forbid_core_dumps();
    varq::start_secure_heap();
    // A reader that goes away (`varq-cli encrypt ... | head`) must not end the batch unseen: writes then
    // fail with EPIPE, which is reported, and the remaining files are still processed.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) fails the write with EFBIG, which is reported and cleaned up like any
    // other failure, rather than killing the process in the middle of it.
    std::signal(SIGXFSZ, SIG_IGN);
    return finish_results(run(argc, argv));
}
