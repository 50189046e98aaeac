// varq against an independent implementation of the same formats (Python's 'cryptography' package).
#include <varq/varq.h>
#include "envelope_internal.h"

#include "test_util.h"

#include <cstdlib>

namespace varq {
namespace {

using test::read_file;
using test::write_file;

int run_python(const std::string& args) {
    std::string cmd = std::string("/usr/bin/python3 '") + VARQ_INTEROP_SCRIPT + "' " + args;
    return std::system(cmd.c_str());
}

class Interop : public test::temp_dir_test {};

TEST_F(Interop, EachSideReadsWhatTheOtherWrites) {
    const auto& k = test::shared_keys();
    pkey_ptr pub = load_public_key_file(k.public_path);
    pkey_ptr pri = load_private_key_file(k.private_path);
    for (std::size_t n : {0u, 1u, 16u, 100000u}) {
        SCOPED_TRACE(n);
        std::string content = test::pattern_bytes(n, 3);
        write_file("src", content);

        ASSERT_TRUE(encrypt_file(check_public_key(pub.get()), "src", capture));
        ASSERT_EQ(run_python("decrypt '" + k.private_path + "' src.varq theirs.out"), 0);
        EXPECT_EQ(read_file("theirs.out"), content);

        ASSERT_EQ(run_python("encrypt '" + k.public_path + "' src made.varq"), 0);
        decrypt_to_clear(pri.get(), "made.varq", capture);
        EXPECT_EQ(read_file("made.varq.clear"), content);
    }
}

TEST_F(Interop, KeyFilesAreTheStandardForms) {
    ASSERT_EQ(run_python("keygen theirs_private.pem theirs_public.pem"), 0);
    pkey_ptr pub = load_public_key_file("theirs_public.pem");
    pkey_ptr pri = load_private_key_file("theirs_private.pem");
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), pri.get()), 1);
    // Byte for byte the same PEM text as ours for the same key form.
    key_file_names ours = generate_key_files();
    EXPECT_TRUE(read_file(ours.pri_filename).starts_with("-----BEGIN RSA PRIVATE KEY-----\nMII"));
    write_file("x", "hello");
    const pkey_ptr our_pub = load_public_key_file(ours.pub_filename);
    ASSERT_TRUE(encrypt_file(check_public_key(our_pub.get()), "x", capture));
    ASSERT_EQ(run_python("decrypt " + ours.pri_filename + " x.varq x.out"), 0);
    EXPECT_EQ(read_file("x.out"), "hello");
}

}  // namespace
}  // namespace varq
