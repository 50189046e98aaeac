// How the messages show names: what a terminal would act on is spelled out, everything else is kept.
#include <varq/error.h>

#include <gtest/gtest.h>

namespace varq {
namespace {

TEST(names, only_what_a_terminal_would_act_on_is_spelled_out) {
    struct name_case {
        std::string name;
        std::string shown;
    };
    const name_case cases[] = {
        {"report.pdf", "report.pdf"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},  // é € and U+1F511
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                         // U+00A0, the first character after the C1 block
        {"a\nb", "'a'$'\\n''b'"},                                 // C0
        {"del\x7f", "'del'$'\\177'"},                             // DEL
        {"\xc2\x80\xc2\x9f", "$'\\302\\200\\302\\237'"},          // C1, first and last, in UTF-8
        {"lone\x9b", "'lone'$'\\233'"},                           // a continuation byte without its lead
        {"over\xc0\xaf", "'over'$'\\300\\257'"},                  // an overlong '/'
        {"sur\xed\xa0\x80", "'sur'$'\\355\\240\\200'"},           // a surrogate
        {"big\xf4\x90\x80\x80", "'big'$'\\364\\220\\200\\200'"},  // past U+10FFFF
        {"cut\xe2\x82", "'cut'$'\\342\\202'"},                    // a sequence cut short by the end
        {"it's\n", "'it'\\''s'$'\\n'"},                           // a quote inside the quoted runs
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown_name(c.name), c.shown);
        EXPECT_EQ(needs_escaping(c.name), c.shown != c.name);
        EXPECT_EQ(quoted(c.name), needs_escaping(c.name) ? c.shown : "'" + c.name + "'");
    }
    EXPECT_EQ(escaped_text("Found \"x\x1b[2J\xc2\x9b\" here"), "Found \"x\\033[2J\\302\\233\" here");
}

}  // namespace
}  // namespace varq
