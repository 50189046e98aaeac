// varq-cli: key generation, encryption and decryption from the command line, with the window's formats.
#include "commands.h"
#include "format.h"
#include "key_commands.h"

#include <CLI/CLI.hpp>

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
Exit status: 0 when every file succeeded, 1 when any failed (the others are still processed),
2 for a usage error.)";

constexpr const char* keygen_examples = R"(Examples:
  varq-cli keygen                 writes today's pair into the current directory
  varq-cli keygen --dir ~/keys    writes it into ~/keys (which must exist)
  varq-cli keygen --force         replaces a pair already made today
  varq-cli keygen --protect       protects the private key with a passphrase, asked twice)";

constexpr const char* encrypt_examples = R"(Examples:
  varq-cli encrypt --key public_key_2024-05-01.pem report.pdf
  varq-cli encrypt -q -k alice.pem *.csv    (writes a.csv.varq, b.csv.varq, ...))";

constexpr const char* decrypt_examples = R"(Examples:
  varq-cli decrypt --key private_key_2024-05-01.pem report.pdf.varq   (writes report.pdf.varq.clear)
  varq-cli decrypt -k private_key_2024-05-01.pem inbox/*.varq)";

// CLI11 reports a misspelt command only as a missing one; name the word that was not understood.
std::string usage_message(const CLI::App& app, const CLI::ParseError& e) {
    if (app.get_subcommands().empty()) {
        const std::vector<std::string> left = app.remaining();
        if (!left.empty() && left.front().starts_with("-")) return "unknown option '" + left.front() + "'";
        if (!left.empty()) return "'" + left.front() + "' is not a command; use keygen, encrypt, decrypt, fingerprint or passwd";
    }
    return e.what();
}

// The help hint names the subcommand that was being parsed, so that it leads to the relevant options.
std::string help_hint(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->parsed()) return std::string(program_name) + " " + sub->get_name() + " --help";
    return std::string(program_name) + " --help";
}

int run(int argc, char** argv) {
    CLI::App app{"Send files privately: encrypt them for the holder of an RSA key pair, and decrypt them.",
                 std::string(program_name)};
    app.set_version_flag("--version", std::string(program_name) + " " + std::string(varq::version),
                         "Print the version and exit");
    app.require_subcommand(1);
    app.footer(main_examples);

    // --quiet is accepted before and after the subcommand, and each help text lists it.
    output_options out;
    const auto add_quiet = [&out](CLI::App* a) {
        a->add_flag("-q,--quiet", out.quiet, "Print no results and no progress bar; errors are still printed");
    };
    add_quiet(&app);

    std::string dir;
    bool force = false;
    CLI::App* keygen = app.add_subcommand(
        "keygen", "Make a key pair: private_key_DATE.pem (mode 0600) and public_key_DATE.pem, and print both paths");
    keygen->add_option("--dir", dir, "Directory for the key files (default: the current directory)")
        ->type_name("DIR");
    keygen->add_flag("--force", force, "Replace key files of today's names instead of refusing");
    add_quiet(keygen);
    keygen->footer(keygen_examples);

    std::string key_file;
    std::vector<std::string> files;
    CLI::App* encrypt =
        app.add_subcommand("encrypt", "Encrypt each FILE for the holder of a key pair; writes FILE.varq");
    encrypt->add_option("-k,--key", key_file, "The recipient's public key file")
        ->required()
        ->type_name("PUBLIC.pem");
    encrypt->add_option("FILE", files, "Files to encrypt")->required()->type_name("");
    add_quiet(encrypt);
    encrypt->footer(encrypt_examples);

    CLI::App* decrypt = app.add_subcommand("decrypt", "Decrypt each FILE with your private key; writes FILE.clear");
    decrypt->add_option("-k,--key", key_file, "Your private key file")->required()->type_name("PRIVATE.pem");
    decrypt->add_option("FILE", files, "Encrypted files")->required()->type_name("");
    add_quiet(decrypt);
    decrypt->footer(decrypt_examples);

    key_options keys;
    add_key_options(app, keygen, decrypt, keys, add_quiet);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help, --version
        std::cerr << program_name << ": " << usage_message(app, e) << '\n'
                  << "Run '" << help_hint(app) << "' for usage and examples." << std::endl;
        return exit_usage;
    }

    if (keygen->parsed()) return run_keygen(dir, force, out, keys);
    if (encrypt->parsed()) return run_encrypt(key_file, files, out);
    if (decrypt->parsed()) return run_decrypt(key_file, files, out, keys.passphrase_file);
    return run_key_command(keys, out);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // A script reads the results from standard output; losing them is a failure, not a success.
    if (!std::cout.flush()) {
        report_error("standard output", "cannot write");
        return exit_failed;
    }
    return status;
}
