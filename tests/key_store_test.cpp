// The key store's own rules: which names a key may have, and which stores and keys are refused because
// someone else could change them.
#include <varq/key_store.h>

#include "test_util.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::failure;
using test::failure_of;

TEST(KeyStoreNames, OnlyShortSafeNamesNameAKey) {
    struct row {
        std::string name;
        bool ok;
    };
    const row rows[] = {
        {"alice", true},
        {"Bob.Smith_2-x@example.org", true},
        {std::string(64, 'a'), true},
        {"a.", true},
        {std::string(65, 'a'), false},
        {"", false},
        {".hidden", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"a b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
        {"a*", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto f = failure_of([&] { check_key_name(r.name); });
        if (r.ok)
            EXPECT_EQ(f, std::nullopt);
        else
            EXPECT_EQ(f, (failure{error_kind::bad_name, r.name}));
    }
}

class KeyStore : public test::temp_dir_test {};

// A store, or a folder on the way to it, that another user could change is refused before any key is read or
// written; so is one reached through a link. A shared folder with the sticky bit on the way is fine.
TEST_F(KeyStore, RefusesWhatOthersCouldChange) {
    struct row {
        const char* what;
        std::function<void()> make;  // from an empty folder
        std::string store;
        bool refused;
    };
    const auto chmod = [](const char* path, unsigned mode) { ASSERT_EQ(::chmod(path, mode), 0); };
    const row rows[] = {
        {"a store of mode 0700", [] { (void)open_key_store("s", true); }, "s", false},
        {"a store others can write", [&] { (void)open_key_store("s", true), chmod("s", 0777); }, "s", true},
        {"a store its group can write", [&] { (void)open_key_store("s", true), chmod("s", 0770); }, "s", true},
        {"a folder in it others can write", [&] { (void)open_key_store("s", true), chmod("s/recipients", 0703); }, "s",
         true},
        {"a folder on the way others can write",
         [&] {
             fs::create_directory("up");
             chmod("up", 0777);
         },
         "up/s", true},
        {"a shared folder with the sticky bit on the way",
         [&] {
             fs::create_directory("up");
             chmod("up", 01777);
         },
         "up/s", false},
        {"a store that is a link",
         [] {
             (void)open_key_store("s", true);
             fs::create_directory_symlink("s", "link");
         },
         "link", true},
        {"a store that is a link, with a slash after it",
         [] {
             (void)open_key_store("s", true);
             fs::create_directory_symlink("s", "link");
         },
         "link/", true},
        {"a link on the way to a private folder",
         [] {
             fs::create_directory("real");
             fs::create_directory_symlink("real", "via");
         },
         "via/s", false},
        {"a link on the way to a folder others can write",
         [&] {
             fs::create_directory("real");
             chmod("real", 0777);
             fs::create_directory_symlink("real", "via");
         },
         "via/s", true},
        {"a folder in it that is a link",
         [] {
             (void)open_key_store("s", true);
             fs::create_directory("elsewhere");
             fs::remove("s/identities");
             fs::create_directory_symlink("../elsewhere", "s/identities");
         },
         "s", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.make();
        for (const bool create : {false, true}) {
            const auto f = failure_of([&] { (void)open_key_store(r.store, create); });
            EXPECT_EQ(f && f->kind == error_kind::unsafe_store, r.refused) << (f ? f->path : "opened");
        }
        std::error_code ec;
        fs::permissions(".", fs::perms::owner_all, ec);
        for (const char* p : {"s", "s/recipients", "up", "real"}) fs::permissions(p, fs::perms::owner_all, ec);
        test::empty_folder();
    }
}

// A key is looked up by its name alone, never through a link; a store not made yet holds no key and is not
// made by looking.
TEST_F(KeyStore, KeysAreFoundByNameWithoutFollowingLinks) {
    const key_store missing = open_key_store("s", false);
    EXPECT_TRUE(key_names(missing, key_shelf::identities).empty());
    EXPECT_EQ(failure_of([&] { (void)hold_stored_key(missing, key_shelf::identities, "me"); }),
              (failure{error_kind::not_found, "me"}));
    EXPECT_FALSE(fs::exists("s"));

    const key_store store = open_key_store("s", true);
    const pkey_ptr key = load_public_key_file(test::shared_keys().public_path);
    add_recipient(store, "bob", check_public_key(key.get()), false);
    test::write_file("s/recipients/.hidden.pem", "not a name");
    test::write_file("s/recipients/notes.txt", "not a key");
    fs::create_symlink("bob.pem", "s/recipients/link.pem");
    EXPECT_EQ(key_names(store, key_shelf::recipients), (std::vector<std::string>{"bob", "link"}));
    EXPECT_EQ(test::read_file("s/recipients/bob.pem"), test::read_file(test::shared_keys().public_path));
    EXPECT_EQ(failure_of([&] { (void)hold_stored_key(store, key_shelf::recipients, "link"); }),
              (failure{error_kind::unsafe_store, "s/recipients/link.pem"}));
    EXPECT_EQ(failure_of([&] { add_recipient(store, "bob", check_public_key(key.get()), false); }),
              (failure{error_kind::exists, "bob"}));
    remove_stored_key(store, key_shelf::recipients, "bob");
    EXPECT_EQ(failure_of([&] { remove_stored_key(store, key_shelf::recipients, "bob"); }),
              (failure{error_kind::not_found, "bob"}));
}

// The public key of `key`, as DER, to compare keys by.
std::string public_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// A protected identity keeps its public half beside it, which no listing takes for an identity; an
// unprotected one in its place, or its removal, takes the half away with it.
TEST_F(KeyStore, AProtectedIdentityKeepsAPublicHalfThatGoesWithIt) {
    const key_store store = open_key_store("s", true);
    const pkey_ptr mine = load_private_key_file(test::shared_keys().private_path);
    const pkey_ptr other = load_private_key_file(test::other_keys().private_path);
    const auto half_of = [&](const char* name) -> std::string {
        std::optional<held_key_file> half = hold_public_half(store, name);
        return half ? public_der(load_either_key_file(*half).get()) : "none";
    };

    add_identity(store, "me", mine.get(), "passphrase", false);
    EXPECT_EQ(half_of("me"), public_der(mine.get()));
    EXPECT_EQ(test::file_mode("s/identities/me.pub") & 0133u, 0u);
    EXPECT_EQ(key_names(store, key_shelf::identities), (std::vector<std::string>{"me"}));

    add_identity(store, "me", other.get(), "passphrase", true);
    EXPECT_EQ(half_of("me"), public_der(other.get()));
    add_identity(store, "me", mine.get(), "", true);
    EXPECT_EQ(half_of("me"), "none");
    EXPECT_FALSE(fs::exists("s/identities/me.pub"));

    // One left behind by an identity since removed by hand describes no key: a new identity replaces it.
    add_identity(store, "you", other.get(), "passphrase", false);
    fs::remove("s/identities/you.pem");
    add_identity(store, "you", mine.get(), "", false);
    EXPECT_EQ(half_of("you"), "none");

    add_identity(store, "me", mine.get(), "passphrase", true);
    remove_stored_key(store, key_shelf::identities, "me");
    remove_stored_key(store, key_shelf::identities, "you");
    EXPECT_TRUE(fs::is_empty("s/identities"));
}

// A public half is read as a key is: never through a link, never anything but a regular file; and one whose
// place is taken is refused before anything is written.
TEST_F(KeyStore, APublicHalfIsHeldAsAKeyIs) {
    const key_store store = open_key_store("s", true);
    const pkey_ptr mine = load_private_key_file(test::shared_keys().private_path);
    add_identity(store, "me", mine.get(), "passphrase", false);
    fs::rename("s/identities/me.pub", "elsewhere.pub");
    fs::create_symlink("../../elsewhere.pub", "s/identities/me.pub");
    EXPECT_EQ(failure_of([&] { (void)hold_public_half(store, "me"); }),
              (failure{error_kind::unsafe_store, "s/identities/me.pub"}));

    fs::remove("s/identities/me.pub");
    fs::create_directory("s/identities/me.pub");
    fs::create_directory("s/identities/fresh.pub");
    const test::snapshot before = test::take_snapshot("s");
    EXPECT_EQ(failure_of([&] { (void)hold_public_half(store, "me"); }),
              (failure{error_kind::not_regular, "s/identities/me.pub"}));
    for (const bool replace : {false, true}) {
        const auto f = failure_of([&] { add_identity(store, replace ? "me" : "fresh", mine.get(), "pw", replace); });
        EXPECT_TRUE(f.has_value()) << replace;
        EXPECT_EQ(test::take_snapshot("s"), before) << replace;
    }
}

}  // namespace
}  // namespace varq
