/*
 * Sets up SoftHSM2 tokens and keys by running the command line tools, and wraps data for a key
 * with OpenSSL. The token comes first: make_softhsm_token writes a configuration and puts its path
 * in this process's environment, which the tools started later inherit through spawn_program. A
 * key pair can then be generated on the token and its public half read back through a DER file for
 * wrap_for. Failures come back as false, null or an empty string.
 */
#include "softhsm.h"

#include "spawn.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace varq::test {

namespace {

const std::string softhsm_util = "/usr/bin/softhsm2-util";
const std::string pkcs11_tool = "/usr/bin/pkcs11-tool";

// Runs a tool quietly; true when it exits with 0.
bool run_quietly(const std::vector<std::string>& args) {
    child_options options;
    // The close-on-exec flag closes this descriptor in the tool, but not the copies that dup2 puts
    // on its stdout and stderr, as dup2 does not carry the flag over.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.stdout_fd = null;
    options.stderr_fd = null;
    const pid_t pid = spawn_program(args[0], args, options);
    ::close(null);
    int status = 0;
    // A failed fork gives a negative pid, which waitpid would read as a request to wait for other
    // children.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool softhsm_available() {
    return ::access(softhsm_module.c_str(), R_OK) == 0 && ::access(softhsm_util.c_str(), X_OK) == 0 &&
           ::access(pkcs11_tool.c_str(), X_OK) == 0;
}

bool make_softhsm_token(const std::string& dir, const std::string& label) {
    std::error_code ec;
    std::filesystem::create_directories(dir + "/tokens", ec);
    if (ec) return false;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool reads it.
    std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\n"
                                          << "objectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    return run_quietly(
        {softhsm_util, "--init-token", "--free", "--label", label, "--pin", token_pin, "--so-pin", token_so_pin});
}

void forget_softhsm_tokens() { ::unsetenv("SOFTHSM2_CONF"); }

bool make_token_key(const std::string& token_label, const std::string& key_type, const std::string& key_label,
                    const std::string& id) {
    std::vector<std::string> args{pkcs11_tool, "--module", softhsm_module, "--token-label", token_label,
                                  "--login",   "--pin",    token_pin,      "--keypairgen",  "--key-type",
                                  key_type,    "--label",  key_label};
    if (!id.empty()) args.insert(args.end(), {"--id", id});
    return run_quietly(args);
}

pkey_ptr token_public_key(const std::string& dir, const std::string& token_label, const std::string& key_label) {
    // The label becomes part of a file name, so it must not contain a slash.
    const std::string out = dir + "/" + key_label + ".der";
    if (!run_quietly({pkcs11_tool, "--module", softhsm_module, "--token-label", token_label, "--read-object", "--type",
                      "pubkey", "--label", key_label, "-o", out}))
        return nullptr;
    std::ifstream in(out, std::ios::binary);
    const std::string der{std::istreambuf_iterator<char>(in), {}};
    // d2i_PUBKEY moves the pointer it is given past what it has read, hence a separate variable.
    // It returns null for bytes that are not a public key, an empty file included.
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return pkey_ptr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

std::string wrap_for(EVP_PKEY* public_key, const std::string& sem_key) {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, public_key, nullptr)};
    std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(public_key)), '\0');
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(sem_key.data()), sem_key.size()) <= 0)
        return {};
    out.resize(len);
    return out;
}

}  // namespace varq::test
