// The passphrase logic both front ends share: what is asked, how often, and what ends the asking; the key
// file rewritten through a link; the key names taken once; and a process that keeps no core.
#include <varq/keys.h>
#include <varq/passphrase.h>
#include <varq/process.h>

#include "keys_internal.h"
#include "passphrase_internal.h"
#include "spawn.h"
#include "test_util.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace varq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string fixture_dir = std::string(VARQ_TEST_DATA) + "/keys/";
const std::string fixture_passphrase = "fixture passphrase";

// Answers from a script, in order, recording each question; an answer of nullopt, or the script's end,
// is a cancel.
struct scripted {
    std::vector<std::optional<std::string>> answers;
    std::vector<passphrase_question> asked;
    passphrase_source source(int tries = 0, bool confirm = true, int confirm_tries = 1) {
        return {[this](passphrase_question q, held_passphrase& out) {
                    const std::size_t i = asked.size();
                    asked.push_back(q);
                    if (i >= answers.size() || !answers[i]) return false;
                    out.text = *answers[i];
                    return true;
                },
                tries, confirm, confirm_tries};
    }
};

using q = passphrase_question;

class Passphrase : public test::temp_dir_test {};

TEST_F(Passphrase, OnlyAWrongPassphraseIsAskedAgainUpToTheTries) {
    // A protected key whose cipher nobody knows: not a wrong passphrase, so never asked again.
    std::string odd = read_file(fixture_dir + "pkcs1-aes256.pem");
    odd.replace(odd.find("AES-256-CBC"), 11, "XYZ-256-CBC");
    write_file("odd.pem", odd);
    write_file("key.pem", read_file(fixture_dir + "pkcs8-aes128.pem"));
    const std::string right = fixture_passphrase;
    struct row {
        const char* name;
        const char* file;
        std::vector<std::optional<std::string>> answers;
        int tries;
        bool opens;                        // the key comes back
        std::optional<error_kind> thrown;  // else: null, a cancel. `other` stands for any kind but a wrong passphrase
        std::vector<passphrase_question> asked;
    };
    const std::vector<row> rows = {
        {"right at once", "key.pem", {right}, 3, true, {}, {q::current}},
        {"right at the third",
         "key.pem",
         {"a", "", right},
         3,
         true,
         {},
         {q::current, q::current_again, q::current_again}},
        {"wrong three times",
         "key.pem",
         {"a", "b", "c", right},
         3,
         false,
         error_kind::wrong_passphrase,
         {q::current, q::current_again, q::current_again}},
        {"a file is tried once", "key.pem", {"a", right}, 1, false, error_kind::wrong_passphrase, {q::current}},
        {"no limit",
         "key.pem",
         {"a", "b", "c", "d", right},
         0,
         true,
         {},
         {q::current, q::current_again, q::current_again, q::current_again, q::current_again}},
        {"cancel after a wrong one", "key.pem", {"a", std::nullopt}, 0, false, {}, {q::current, q::current_again}},
        {"an unknown cipher is refused before asking", "odd.pem", {"a", right}, 3, false, error_kind::other, {}},
        {"too long an answer",
         "key.pem",
         {std::string(max_passphrase_size + 1, 'x'), right},
         3,
         false,
         error_kind::too_costly,
         {q::current}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted s{r.answers, {}};
        try {
            const pkey_ptr key = load_private_key_asking(r.file, s.source(r.tries));
            EXPECT_FALSE(r.thrown) << "nothing thrown";
            EXPECT_EQ(key != nullptr, r.opens);
        } catch (const error& e) {
            ASSERT_TRUE(r.thrown) << e.what();
            if (*r.thrown == error_kind::other)
                EXPECT_NE(e.kind, error_kind::wrong_passphrase) << e.what();
            else
                EXPECT_EQ(e.kind, *r.thrown) << e.what();
        }
        EXPECT_EQ(s.asked, r.asked);
    }
    // An unprotected key asks nothing; without a way to ask, a protected key is refused.
    scripted never{{}, {}};
    EXPECT_NE(load_private_key_asking(fixture_dir + "pkcs1.pem", never.source(3)), nullptr);
    EXPECT_TRUE(never.asked.empty());
    EXPECT_THROW(load_private_key_asking("key.pem", passphrase_source{}), error);
}

TEST_F(Passphrase, AHeldPassphraseIsTriedFirstAsTheFirstAnswer) {
    write_file("key.pem", read_file(fixture_dir + "pkcs8-aes128.pem"));
    held_passphrase held;
    held.text = fixture_passphrase;
    scripted none{{}, {}};
    EXPECT_NE(load_private_key_asking("key.pem", none.source(1), held), nullptr);
    EXPECT_TRUE(none.asked.empty());

    // Wrong for this key: the user is asked about it, within the same tries.
    held.text = "an earlier key's";
    scripted two{{"no", fixture_passphrase}, {}};
    EXPECT_THROW(load_private_key_asking("key.pem", two.source(2), held), error);
    EXPECT_EQ(two.asked, (std::vector<passphrase_question>{q::current}));
    held.text = "an earlier key's";
    scripted three{{"no", fixture_passphrase}, {}};
    EXPECT_NE(load_private_key_asking("key.pem", three.source(3), held), nullptr);
    EXPECT_EQ(held.view(), fixture_passphrase);
}

TEST_F(Passphrase, ANewPassphraseIsAskedTwiceAndComparedInFull) {
    using r = new_passphrase_result;
    struct row {
        const char* name;
        std::vector<std::optional<std::string>> answers;
        bool confirm;
        int confirm_tries;
        new_passphrase_result result;
        std::vector<passphrase_question> asked;
    };
    const std::vector<row> rows = {
        {"the same twice", {"new", "new"}, true, 1, r::given, {q::new_one, q::new_confirm}},
        {"one differs", {"new", "newt"}, true, 1, r::differ, {q::new_one, q::new_confirm}},
        {"a prefix differs", {"newt", "new"}, true, 1, r::differ, {q::new_one, q::new_confirm}},
        {"asked again after differing",
         {"a", "b", "c", "c"},
         true,
         3,
         r::given,
         {q::new_one, q::new_confirm, q::new_again, q::new_confirm}},
        {"differing every time",
         {"a", "b", "c", "d", "e", "f", "g", "g"},
         true,
         3,
         r::differ,
         {q::new_one, q::new_confirm, q::new_again, q::new_confirm, q::new_again, q::new_confirm}},
        {"empty ends at once", {"", ""}, true, 3, r::empty, {q::new_one}},
        {"cancel at the confirmation", {"new", std::nullopt}, true, 3, r::dismissed, {q::new_one, q::new_confirm}},
        {"once, from a file", {"new"}, false, 1, r::given, {q::new_one}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        scripted s{c.answers, {}};
        held_passphrase out;
        EXPECT_EQ(ask_new_passphrase(s.source(0, c.confirm, c.confirm_tries), out), c.result);
        EXPECT_EQ(s.asked, c.asked);
        EXPECT_EQ(out.text.empty(), c.result != r::given);
    }
    EXPECT_TRUE(same_passphrase("", ""));
    EXPECT_FALSE(same_passphrase("a", std::string_view("a\0", 2)));
}

// A key reached through a link into another folder: the file it names is rewritten beside itself, the
// link stays a link, and the file keeps its owner and group.
TEST_F(Passphrase, RewritingThroughALinkRewritesTheFileItNames) {
    fs::create_directories("secure");
    fs::create_directories("work");
    write_file("secure/private_key.pem", read_file(fixture_dir + "pkcs1.pem"));
    ::chmod("secure/private_key.pem", 0644);
    fs::create_symlink("../secure/private_key.pem", "work/key.pem");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown("secure/private_key.pem", 4321, 8765), 0);
    }

    const std::string rewritten = rewrite_private_key_file("work/key.pem", "", "new passphrase");
    EXPECT_EQ(rewritten, fs::canonical("secure/private_key.pem").string());
    EXPECT_TRUE(fs::is_symlink("work/key.pem"));
    EXPECT_EQ(fs::read_symlink("work/key.pem"), "../secure/private_key.pem");
    EXPECT_TRUE(key_file_is_protected("secure/private_key.pem"));
    EXPECT_EQ(test::file_mode("secure/private_key.pem"), 0600u);
    EXPECT_EQ(test::list_dir("secure"), std::vector<std::string>{"private_key.pem"});
    EXPECT_EQ(test::list_dir("work"), std::vector<std::string>{"key.pem"});
    struct stat st {};
    ASSERT_EQ(::stat("secure/private_key.pem", &st), 0);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
    } else {
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // A plain path is rewritten where it is, and named as given.
    write_file("plain.pem", read_file(fixture_dir + "pkcs1.pem"));
    EXPECT_EQ(rewrite_private_key_file("plain.pem", "", "x"), "plain.pem");
}

// The names come from one reading of the clock, the one the files were written under.
TEST_F(Passphrase, KeyNamesCarryTheDateTheyWereWrittenUnder) {
    std::tm noon{};
    noon.tm_year = 2001 - 1900;
    noon.tm_mon = 1;
    noon.tm_mday = 3;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const std::time_t when = std::mktime(&noon);
    const key_file_names names = generate_key_files("", false, {}, when);
    EXPECT_EQ(names.pri_filename, "private_key_2001-02-03.pem");
    EXPECT_EQ(names.pub_filename, "public_key_2001-02-03.pem");
    EXPECT_EQ(test::list_dir("."), (std::vector<std::string>{names.pri_filename, names.pub_filename}));
    EXPECT_EQ(key_file_names_on(when, "k/").pub_filename, "k/public_key_2001-02-03.pem");
}

TEST(Process, ForbidCoreDumpsLeavesNoCoreAndNoDumpableProcess) {
    // In a child, so that the test program itself stays as it was.
    const pid_t pid = test::spawn_work([] {
        rlimit big{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &big);  // may be refused; the limit only has to end at 0
        if (!forbid_core_dumps()) return 1;
        rlimit now{};
        if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) return 2;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
        return 0;
    });
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace varq
