// ParseCmd and the masking of credentials, as tables.
#include <gtest/gtest.h>

#include "server/AppCmdProcessor.h"
#include "test_session_harness.h"

namespace {

// Each case is named (so that a test run can name one), never printed as
// its bytes.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest appends this to the test's name, as in
    // Lines/ParseCmdTable.SplitsAndLooksUp/SmtpMailFrom. It takes only letters, digits and
    // underscores, and no name twice within a suite.
    return info.param.name;
}

// The fields up to line are the input: the processor's state before the call and the line itself.
// The last four are what ParseCmd must return and leave behind. The tables fill them by position,
// and many neighbours are strings, so a swapped pair still compiles.
struct ParseCase {
    std::string name;
    int protocol;
    int sasl_step;
    int idle;
    std::string prior_tag;  // s_imap_tag before the line
    // Seeds s_command. It matters during a SASL exchange: IMAP and POP3 answers leave it as it
    // was, while an SMTP answer replaces it with the answer itself.
    std::string prior_command;
    std::string line;
    // 1 for a known command word or a SASL answer, 0 otherwise. A 0 can still leave a tag: "a1
    // bogus x" yields no command but keeps "a1".
    int result;
    std::string command;
    std::string tag;
    std::string arguments;
};

class ParseCmdTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCmdTable, SplitsAndLooksUp)
{
    const ParseCase& c = GetParam();
    TestListener listener;
    // A new processor for each case, so no state but the four fields set below can differ between
    // cases. The listener is declared first and so outlives the processor that was given its
    // address.
    AppCmdProcessor s(c.protocol, &listener);
    s.i_sasl_step = c.sasl_step;
    s.i_idle = c.idle;
    s.s_imap_tag = c.prior_tag;
    s.s_command = c.prior_command;
    EXPECT_EQ(s.ParseCmd(c.line), c.result) << c.line;
    EXPECT_EQ(s.s_command, c.command) << c.line;
    EXPECT_EQ(s.s_imap_tag, c.tag) << c.line;
    EXPECT_EQ(s.s_arguments, c.arguments) << c.line;
}

// The two sides of the length limit: "NOOP " is 5 bytes, so 5 + 8186 = 8191 is the longest line
// accepted, and 5 + 8187 = 8192 is refused with the command and arguments left empty.
const std::string k8191 = "NOOP " + std::string(8186, 'x');
const std::string k8192 = "NOOP " + std::string(8187, 'x');

// In ImapRestAfterLiteralTrimmed, {3} covers "bob" and {2} covers the CR LF after its own line, so
// only the final blank and tab are trimmed. ImapLiteralEndsInBlanks keeps its blank and tab
// because they are the last two of the 5 announced bytes. ImapNulInTag passes a length of 7, since
// a string built from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseCmdTable,
    ::testing::Values(
        ParseCase{"SmtpMailFrom", kProtocolSmtp, 0, 0, "", "", "mail FROM:<a@b.example>", 1, "MAIL", "", "FROM:<a@b.example>"},
        ParseCase{"SmtpBlanksAroundWord", kProtocolSmtp, 0, 0, "", "", "  NOOP \t ", 1, "NOOP", "", ""},
        ParseCase{"SmtpBlanksInArguments", kProtocolSmtp, 0, 0, "", "", "RCPT   TO:<x@y>  ", 1, "RCPT", "", "TO:<x@y>"},
        ParseCase{"SmtpUnknownWord", kProtocolSmtp, 0, 0, "", "", "XYZZY now", 0, "", "", ""},
        ParseCase{"SmtpEmptyLine", kProtocolSmtp, 0, 0, "", "", "", 0, "", "", ""},
        ParseCase{"SmtpOnlyBlanks", kProtocolSmtp, 0, 0, "", "", " \t ", 0, "", "", ""},
        ParseCase{"SmtpLineOf8191", kProtocolSmtp, 0, 0, "", "", k8191, 1, "NOOP", "", std::string(8186, 'x')},
        ParseCase{"SmtpLineOf8192", kProtocolSmtp, 0, 0, "", "", k8192, 0, "", "", ""},
        ParseCase{"SmtpInvalidUtf8Kept", kProtocolSmtp, 0, 0, "", "", "MAIL FROM:<\xff\xfe@x>", 1, "MAIL", "", "FROM:<\xff\xfe@x>"},
        // SASL continuation: SMTP takes the line as the word, the map is not asked.
        ParseCase{"SmtpSaslFirstAnswer", kProtocolSmtp, 1, 0, "", "AUTH", "dXNlcg==", 1, "dXNlcg==", "", ""},
        ParseCase{"SmtpSaslAnswerLikeAWord", kProtocolSmtp, 2, 0, "", "AUTH", "QUIT", 1, "QUIT", "", ""},
        ParseCase{"ImapSelect", kProtocolImap, 0, 0, "", "", "a1 select INBOX", 1, "SELECT", "a1", "INBOX"},
        ParseCase{"ImapCapability", kProtocolImap, 0, 0, "", "", "a1 capability", 1, "CAPABILITY", "a1", ""},
        ParseCase{"ImapUidFetch", kProtocolImap, 0, 0, "", "", "a1 uid fetch 1:* (FLAGS)", 1, "UID", "a1", "fetch 1:* (FLAGS)"},
        // A literal's bytes are its value: the trim stops at them.
        ParseCase{"ImapLiteralEndsInBlanks", kProtocolImap, 0, 0, "", "", " c2 CREATE {5+}\r\nl51 \t", 1, "CREATE", "c2",
                  "{5+}\r\nl51 \t"},
        ParseCase{"ImapRestAfterLiteralTrimmed", kProtocolImap, 0, 0, "", "", "a1 LOGIN {3}\r\nbob {2}\r\n\r\n \t",
                  1, "LOGIN", "a1", "{3}\r\nbob {2}\r\n\r\n"},
        ParseCase{"ImapUnknownWord", kProtocolImap, 0, 0, "", "", "a1 bogus x", 0, "", "a1", ""},
        ParseCase{"ImapTabAfterTag", kProtocolImap, 0, 0, "", "", "a1\tNOOP", 0, "", "", ""},
        ParseCase{"ImapIdleDone", kProtocolImap, 0, 1, "a7", "IDLE", "done", 1, "DONE", "a7", "done"},
        // Outside IDLE a line without a tag takes no earlier tag and never runs.
        ParseCase{"ImapDoneOutsideIdle", kProtocolImap, 0, 0, "a7", "", "DONE", 0, "", "", ""},
        ParseCase{"ImapNoopWithoutTag", kProtocolImap, 0, 0, "a7", "", "NOOP", 0, "", "", ""},
        ParseCase{"ImapEmptyLine", kProtocolImap, 0, 0, "a7", "", "", 0, "", "", ""},
        ParseCase{"ImapNulInTag", kProtocolImap, 0, 0, "a7", "", std::string("t\0 NOOP", 7), 0, "", "", ""},
        ParseCase{"ImapParenInTag", kProtocolImap, 0, 0, "a7", "", "a(1 NOOP", 0, "", "", ""},
        // An empty SASL answer is an answer (the handler refuses it).
        ParseCase{"ImapEmptySaslAnswer", kProtocolImap, 2, 0, "A5", "AUTHENTICATE", "", 1, "AUTHENTICATE", "A5", ""},
        ParseCase{"Pop3EmptySaslAnswer", kProtocolPop3, 1, 0, "", "AUTH", "  ", 1, "AUTH", "", ""},
        // IMAP continuation lines stay with AUTHENTICATE and its tag.
        ParseCase{"ImapSaslAnswer", kProtocolImap, 1, 0, "A5", "AUTHENTICATE", "AHVzZXIAcGFzcw==", 1, "AUTHENTICATE", "A5",
                  "AHVzZXIAcGFzcw=="},
        ParseCase{"ImapLoginLiteral", kProtocolImap, 0, 0, "", "", "A1 LOGIN bob {5}\r\npass5", 1, "LOGIN", "A1", "bob {5}\r\npass5"},
        ParseCase{"Pop3User", kProtocolPop3, 0, 0, "", "", "user bob", 1, "USER", "", "bob"},
        ParseCase{"Pop3PassWithBlank", kProtocolPop3, 0, 0, "", "", "pass se cret", 1, "PASS", "", "se cret"},
        ParseCase{"Pop3Unknown", kProtocolPop3, 0, 0, "", "", "xyz", 0, "", "", ""},
        ParseCase{"Pop3SaslAnswer", kProtocolPop3, 1, 0, "", "AUTH", "dXNlcg==", 1, "AUTH", "", "dXNlcg=="}),
    case_name<ParseCase>);

// sasl_step is the state in which the text begins: 0 means commands, and at 1 the text is itself
// an answer and is hidden whole.
struct MaskCase {
    std::string name;
    int protocol;
    int sasl_step;
    std::string text;
    std::string masked;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, HidesSecrets)
{
    const MaskCase& c = GetParam();
    EXPECT_EQ(APP_mask_credentials(c.protocol, c.text, c.sasl_step), c.masked);
}

// The mask is eight asterisks whatever the secret's length, and the command word keeps its case.
// After SMTP AUTH or IMAP LOGIN the following lines are hidden too, as they may carry answers or
// literal bytes; so in ImapLoginAmongOthers the harmless "c NOOP" is lost as well. POP3 PASS hides
// its own line's argument, and a SELECT literal stays readable.
INSTANTIATE_TEST_SUITE_P(
    Texts, MaskTable,
    ::testing::Values(
        MaskCase{"SmtpAuthPlain", kProtocolSmtp, 0, "AUTH PLAIN AGJvYgBwYXNz", "AUTH ********"},
        MaskCase{"SmtpAuthLoginLowerCase", kProtocolSmtp, 0, "auth login", "auth ********"},
        MaskCase{"SmtpAuthAlone", kProtocolSmtp, 0, "AUTH", "AUTH"},
        MaskCase{"SmtpMailFrom", kProtocolSmtp, 0, "MAIL FROM:<x@y>", "MAIL FROM:<x@y>"},
        MaskCase{"SmtpSaslAnswer", kProtocolSmtp, 1, "dXNlcg==", "********"},
        MaskCase{"SmtpAuthLoginExchange", kProtocolSmtp, 0, "EHLO a\r\nAUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n",
                 "EHLO a\r\nAUTH ********\r\n********\r\n********\r\n"},
        MaskCase{"SmtpInvalidUtf8", kProtocolSmtp, 0, "MAIL FROM:<\xff@x>\r\n", "MAIL FROM:<\xff@x>\r\n"},
        MaskCase{"ImapLogin", kProtocolImap, 0, "a LOGIN bob secret", "a LOGIN ********"},
        MaskCase{"ImapLoginWithoutTag", kProtocolImap, 0, "LOGIN bob secret", "LOGIN ********"},
        MaskCase{"ImapLoginLiteral", kProtocolImap, 0, "a login bob {6}\r\nsecret\r\n", "a login ********\r\n********\r\n"},
        MaskCase{"ImapAuthenticate", kProtocolImap, 0, "a AUTHENTICATE PLAIN AHVzZXIAcGFzcw==", "a AUTHENTICATE ********"},
        MaskCase{"ImapLoginAmongOthers", kProtocolImap, 0, "a NOOP\r\nb LOGIN x y\r\nc NOOP\r\n", "a NOOP\r\nb LOGIN ********\r\n********\r\n"},
        MaskCase{"ImapSelectLiteral", kProtocolImap, 0, "a SELECT {5}\r\nINBOX\r\n", "a SELECT {5}\r\nINBOX\r\n"},
        MaskCase{"Pop3Pass", kProtocolPop3, 0, "PASS hunter2", "PASS ********"},
        MaskCase{"Pop3UserThenPass", kProtocolPop3, 0, "USER bob\r\nPASS hunter2\r\n", "USER bob\r\nPASS ********\r\n"},
        MaskCase{"Pop3User", kProtocolPop3, 0, "USER bob", "USER bob"}),
    case_name<MaskCase>);

// ParseCmd writes the log itself, one "[C] " line for each call here, with the text already
// masked.
TEST(ParseCmdLog, CredentialLinesAreMaskedInTheCommandLog)
{
    TestListener listener;
    AppCmdProcessor pop(kProtocolPop3, &listener);
    pop.ParseCmd("USER bob");
    pop.ParseCmd("PASS hunter2");
    EXPECT_EQ(pop.s_command_log, "[C] USER bob\n[C] PASS ********\n");

    AppCmdProcessor smtp(kProtocolSmtp, &listener);
    smtp.ParseCmd("AUTH LOGIN");
    // Set by hand, because the test calls ParseCmd alone. At step 1 the next two lines count as
    // answers, not commands, and are masked whole.
    smtp.i_sasl_step = 1;
    smtp.ParseCmd("Ym9i");
    smtp.ParseCmd("aHVudGVyMg==");
    // Base64 is readable by anyone, so the encoded form must not reach the log either.
    EXPECT_EQ(smtp.s_command_log.find("Ym9i"), std::string::npos);
    EXPECT_EQ(smtp.s_command_log.find("aHVudGVyMg=="), std::string::npos);
    EXPECT_EQ(smtp.s_command_log, "[C] AUTH ********\n[C] ********\n[C] ********\n");
}

TEST(ParseCmdLog, CommandLogKeepsItsLast64KiBFromALineStart)
{
    TestListener listener;
    AppCmdProcessor s(kProtocolSmtp, &listener);
    // A line with a four-digit number takes 37 bytes in the log, so 5000 calls write about 184,000
    // bytes, well past the limit.
    for (int i = 0; i < 5000; ++i) s.ParseCmd("MAIL FROM:<user" + std::to_string(i) + "@example.org>");
    EXPECT_LE(s.s_command_log.size(), kCommandLogMaxBytes);
    // Cutting at a line start may drop part of a line beyond the limit, here under 37 bytes; 100
    // leaves room for that but fails a log that discards much more.
    EXPECT_GT(s.s_command_log.size(), kCommandLogMaxBytes - 100);
    // rfind from position 0 can match only at the very start, so this fails if the cut left half a
    // line.
    EXPECT_EQ(s.s_command_log.rfind("[C] ", 0), 0u);
    EXPECT_NE(s.s_command_log.find("user4999@"), std::string::npos);
    // The "@" ends the number, so user10 or user1000 cannot match.
    EXPECT_EQ(s.s_command_log.find("user1@"), std::string::npos);
}

TEST(CommandTables, EveryWordOfTheMapHasARowAndBack)
{
    TestListener listener;
    for (int protocol : {kProtocolSmtp, kProtocolImap, kProtocolPop3}) {
        AppCmdProcessor s(protocol, &listener);
        // Equal sizes, together with a row found for every word below, also prove the way back: no
        // row is left without its word in the map.
        EXPECT_EQ(s.cmap_commands.size(), APP_command_table(protocol).size());
        for (const auto& [word, flag] : s.cmap_commands) {
            EXPECT_EQ(flag, "1");
            EXPECT_NE(APP_find_command_row(protocol, word), nullptr) << word;
        }
    }
    // Fixed counts catch a word dropped from both the map and the table, which the loop above
    // would pass. Adding or removing a command means changing the number here.
    EXPECT_EQ(APP_command_table(kProtocolSmtp).size(), 12u);
    EXPECT_EQ(APP_command_table(kProtocolImap).size(), 29u);
    EXPECT_EQ(APP_command_table(kProtocolPop3).size(), 15u);
}

} // namespace
