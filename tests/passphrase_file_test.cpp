/*
 * Runs whole file contents through passphrase_from_file_bytes and compares the result, passphrase
 * or refusal, as one string. The first test is a table of line endings, odd bytes and lengths
 * around the limit. The second cuts long contents at passphrase_file_read_limit and expects the
 * same answer as for the uncut bytes.
 */
#include <varq/format.h>
#include <varq/passphrase_file.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varq {
namespace {

using namespace std::string_literals;

// The passphrase a file's bytes give, or the reason they are refused.
std::string outcome(const std::string& bytes) {
    // The brackets make kept blanks and a stray carriage return visible in the comparison, and
    // tell an empty passphrase from a refusal.
    try {
        return "passphrase [" + std::string(passphrase_from_file_bytes(bytes, "pw.txt")) + "]";
    } catch (const error& e) {
        EXPECT_EQ(e.path, "pw.txt");
        return e.what();
    }
}

TEST(PassphraseFile, FirstLineWithoutItsEndingOrAClearRefusal) {
    const std::string longest(max_passphrase_size, 'x');
    const std::string too_long =
        "the passphrase in 'pw.txt' is longer than " + std::to_string(max_passphrase_size) + " bytes";
    // The s suffix keeps the bytes after an embedded NUL, where a plain literal would end at it.
    // The limit counts the line without its ending: the longest passphrase passes with "\r\n", but
    // with "\r\r\n" one "\r" belongs to it and makes it a byte too long. The last row shows that
    // length is reported ahead of a NUL.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"secret\n", "passphrase [secret]"},
        {"secret", "passphrase [secret]"},
        {"secret\r\n", "passphrase [secret]"},
        {"secret\r", "passphrase [secret]"},
        {"secret\nsecond line\n", "passphrase [secret]"},
        {"sec\rret\n", "passphrase [sec\rret]"},
        {"secret\r\r\n", "passphrase [secret\r]"},
        {" spaced out \t\n", "passphrase [ spaced out \t]"},
        {"\xff\xfe not UTF-8 \xc3\n", "passphrase [\xff\xfe not UTF-8 \xc3]"},
        {"", "passphrase []"},
        {"\nsecret\n", "passphrase []"},
        {"first\n\0after the line\n"s, "passphrase [first]"},
        {"sec\0ret\n"s, "the passphrase in 'pw.txt' holds a NUL byte"},
        {"\0"s, "the passphrase in 'pw.txt' holds a NUL byte"},
        {longest + "\r\n", "passphrase [" + longest + "]"},
        {longest, "passphrase [" + longest + "]"},
        {longest + "y\n", too_long},
        {longest + "y", too_long},
        {longest + "\r\r\n", too_long},
        {std::string(100000, 'x') + "\0\n"s, too_long},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.expected) << "bytes: " << c.bytes.substr(0, 40);
}

// A reader of a pipe stops at the first line ending or at the read limit; the answer is the whole file's.
TEST(PassphraseFile, AStartAsLongAsTheReadLimitGivesTheWholeFilesAnswer) {
    const std::string files[] = {
        std::string(max_passphrase_size, 'a') + "\r\nmore",
        std::string(max_passphrase_size + 1, 'a') + "\n",
        std::string(max_passphrase_size, 'a') + "\r" + std::string(50, 'b'),
        std::string(passphrase_file_read_limit + 10, 'c'),
    };
    for (const auto& file : files)
        EXPECT_EQ(outcome(file.substr(0, passphrase_file_read_limit)), outcome(file)) << file.size();
}

}  // namespace
}  // namespace varq
