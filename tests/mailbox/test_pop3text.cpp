// The multi-line form of RETR and TOP answers: dot-stuffing, the final line
// end and the TOP cut.
#include <gtest/gtest.h>

#include <string>

#include "mailbox/Pop3Commands.h"

TEST(Pop3Text, StuffsEveryDotLineAndEndsOnceWithDot)
{
    struct Case {
        const char* content;
        const char* sent;
    } cases[] = {
        {"A: b\r\n\r\nbody\r\n", "A: b\r\n\r\nbody\r\n.\r\n"},
        {".first\r\nx\r\n", "..first\r\nx\r\n.\r\n"},                 // the first line too
        {"a\r\n.\r\n..b\r\n", "a\r\n..\r\n...b\r\n.\r\n"},            // a lone dot line cannot end it early
        {"no final line end", "no final line end\r\n.\r\n"},          // CR LF added only when missing
        {"bare\n.lf\n", "bare\n..lf\n\r\n.\r\n"},                     // a bare LF starts a line as well
        {"ends with CR\r", "ends with CR\r\r\n.\r\n"},
        {".", "..\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        std::string out = "+OK\r\n";
        APP_pop3_append_stuffed(c.content, out);
        EXPECT_EQ(out, std::string("+OK\r\n") + c.sent) << c.content;
    }
}

TEST(Pop3Text, TopCutsTheBodyBy76CharacterLines)
{
    const std::string header = "Subject: t\r\nX: y\r\n\r\n";
    const std::string line1(100, 'a');
    const std::string line2(100, 'c');
    const std::string body = line1 + "\r\n" + line2 + "\r\nthird\r\n";
    const std::string msg = header + body;
    // 0 lines: the header and the first body line.
    EXPECT_EQ(APP_pop3_top_text(msg, 0), header + line1 + "\r\n");
    // 76 characters fall inside the first line: still that line whole.
    EXPECT_EQ(APP_pop3_top_text(msg, 1), header + line1 + "\r\n");
    // 152 characters reach into the second line.
    EXPECT_EQ(APP_pop3_top_text(msg, 2), header + line1 + "\r\n" + line2 + "\r\n");
    EXPECT_EQ(APP_pop3_top_text(msg, 1000), msg);
    EXPECT_EQ(APP_pop3_top_text(msg, UINT64_MAX), msg);
    // No line end after the cut: the first 76 characters and a line end.
    const std::string long_tail = header + std::string(200, 'b');
    EXPECT_EQ(APP_pop3_top_text(long_tail, 1), header + std::string(76, 'b') + "\r\n");
    // No empty line: all of it is header.
    EXPECT_EQ(APP_pop3_top_text("Subject: only header\r\n", 0), "Subject: only header\r\n");
}
