// The SMTP client's reply reading and dot-stuffing, with tables of byte
// strings: reply codes, whether a reply is complete, and "." doubled at the
// start of every line whatever the chunk boundaries.
#include "delivery/SmtpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qor::smtp_client::DotStuffer;
using qor::smtp_client::reply_code;
using qor::smtp_client::reply_complete;

TEST(SmtpClientReply, Codes)
{
    struct Case {
        const char* reply;
        const char* code;
    } cases[] = {
        {"250 OK\r\n", "250"},
        {"250-mail.example.test\r\n250-SIZE\r\n250 STARTTLS\r\n", "250"},
        {"451 4.3.0 later\r\n", "451"},
        {"220-first\r\n220 second\r\n", "220"},
        {"2500 odd\r\n", "250"},
        {"550\r\n", "550"},
        {"hello there\r\n", "hel"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_code(c.reply), c.code) << c.reply;
}

TEST(SmtpClientReply, Completeness)
{
    struct Case {
        const char* reply;
        bool complete;
    } cases[] = {
        {"250 OK\r\n", true},
        {"250 OK", false},
        {"250-a\r\n250-b\r\n", false},
        {"250-a\r\n250-b\r\n250 c\r\n", true},
        {"250-a\r\n250 c\r\n250-d\r\n", false},
        {"354\r\n", true},
        {"25", false},
        {"250 OK\n", true},
        {"garbage\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_complete(c.reply), c.complete) << c.reply;
}

TEST(SmtpClientData, DotStuffingAtEveryChunkBoundary)
{
    const std::string message = "Subject: x\r\n\r\n.one\r\ntwo.\r\n..three\r\n.\r\nlast";
    const std::string expected = "Subject: x\r\n\r\n..one\r\ntwo.\r\n...three\r\n..\r\nlast";
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        DotStuffer s;
        std::string out;
        s.feed(message.data(), cut, out);
        s.feed(message.data() + cut, message.size() - cut, out);
        EXPECT_EQ(out, expected) << "cut at " << cut;
        EXPECT_EQ(s.terminator(), "\r\n.\r\n");
    }
}

TEST(SmtpClientData, TerminatorKeepsTheMessageExact)
{
    struct Case {
        std::string message;
        std::string terminator;
    } cases[] = {
        {"a\r\n", ".\r\n"},
        {"a", "\r\n.\r\n"},
        {"", ".\r\n"},
        {".\r\n", ".\r\n"},
    };
    for (const auto& c : cases) {
        DotStuffer s;
        std::string out;
        s.feed(c.message.data(), c.message.size(), out);
        EXPECT_EQ(s.terminator(), c.terminator) << c.message;
    }
}

// Every line ending leaves as CR LF, so "<CR>.<LF>", "<LF>.<CR>" and the like
// can never read as the end of data at the next hop; checked at every chunk
// boundary, since a CR LF may be split between two chunks.
TEST(SmtpClientData, LineEndingsLeaveAsCrLf)
{
    struct Case {
        std::string message;
        std::string sent;
        std::string terminator;
    } cases[] = {
        {"a\rb\r\n", "a\r\nb\r\n", ".\r\n"},
        {"a\nb\n", "a\r\nb\r\n", ".\r\n"},
        {"a\r.\nb", "a\r\n..\r\nb", "\r\n.\r\n"},
        {"a\r.\rb", "a\r\n..\r\nb", "\r\n.\r\n"},
        {"a\n.\r\nb", "a\r\n..\r\nb", "\r\n.\r\n"},
        {"a\r\r\n.x", "a\r\n\r\n..x", "\r\n.\r\n"},
        {"end\r", "end", "\r\n.\r\n"},
        {"\r\n.\r\n", "\r\n..\r\n", ".\r\n"},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.message.size(); ++cut) {
            DotStuffer s;
            std::string out;
            s.feed(c.message.data(), cut, out);
            s.feed(c.message.data() + cut, c.message.size() - cut, out);
            EXPECT_EQ(out, c.sent) << "cut at " << cut;
            EXPECT_EQ(s.terminator(), c.terminator) << "cut at " << cut;
        }
    }
}
