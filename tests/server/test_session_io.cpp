// Sessions over a socketpair: commands split at every offset, pipelining,
// literals, NOOP batches, gates, DATA hand-over, queued output under a slow
// reader, and the destroy path.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "server/ServiceHost.h"
#include "test_session_harness.h"

namespace {

using namespace std::chrono_literals;

// One session's input and the exact bytes it must answer. Replies are joined into a single string,
// so a missing, extra or reordered reply shows up as a plain mismatch.
struct Script {
    int protocol;
    std::string input;
    std::string replies;
};

const std::vector<Script>& scripts()
{
    // Every script runs without a login. That separates two kinds of refusal: SMTP FOO is unknown,
    // while EXPN is known but needs a login. The IMAP NOOP is answered as unknown here, whereas
    // the NOOP batch test puts its own handler into that row and gets OK.
    static const std::vector<Script> s = {
        {kProtocolSmtp, "NOOP\r\nFOO bar\r\nEXPN x\r\n",
         "250 Ok\r\n550 unknown command\r\n530 Not logged in, authentication required.\r\n"},
        {kProtocolImap, "a1 NOOP\r\na2 SELECT INBOX\r\na3 FOO\r\n",
         "a1 BAD unknown command (a1 NOOP)\r\na2 NO authentication required\r\na3 BAD unknown command (a3 FOO)\r\n"},
        // STAT runs on a worker; the reply order stays the command order.
        {kProtocolPop3, "NOOP\r\nSTAT\r\nFOO\r\n",
         "-ERR Not logged in, authentication is required.\r\n-ERR Not logged in, authentication is "
         "required.\r\n-ERR unknown command\r\n"},
    };
    return s;
}

TEST(SessionReceive, EveryScriptSplitAtEveryOffsetGivesTheSameReplies)
{
    for (const Script& sc : scripts()) {
        // Cut 0 sends the input whole. Other cuts leave the first part in a read of its own, so in
        // the SMTP script cut 5 falls between the CR and LF of the first NOOP. Each cut needs a
        // new session, since held text would carry over.
        for (std::size_t cut = 0; cut < sc.input.size(); ++cut) {
            SessionHarness h(sc.protocol);
            if (cut > 0) h.write_consumed(sc.input.substr(0, cut));
            h.write(sc.input.substr(cut));
            EXPECT_EQ(h.read(sc.replies.size()), sc.replies) << "protocol " << sc.protocol << " cut " << cut;
            // The sized read stops at the expected length, so a surplus reply, such as an answer
            // to a fragment, would only be seen here.
            EXPECT_EQ(h.read_available(20ms), "");
        }
    }
}

TEST(SessionReceive, TextWithoutLineEndIsHeldUntilItsEndComes)
{
    SessionHarness h(kProtocolSmtp);
    h.write_consumed("NO");
    h.write_consumed("O");
    // The session has already read "NOO" by now, so silence means it holds the fragment instead of
    // answering it as an unknown command.
    EXPECT_EQ(h.read_available(50ms), "");
    h.write("P\r\n");
    EXPECT_EQ(h.read(8), "250 Ok\r\n");
}

TEST(SessionReceive, OverlongHeldLineIsSkippedThroughItsEnd)
{
    SessionHarness h(kProtocolSmtp);
    std::string junk(8000, 'x');
    h.write_consumed(junk);
    // These bytes still belong to the junk line, which has had no CR LF. Taken as the start of a
    // new line they would earn a second error reply.
    h.write_consumed(std::string(500, 'y'));
    h.write("\r\nNOOP\r\n");
    // The whole line, the 500 bytes after the first read included, is refused once.
    const std::string want = "500 Command line too long\r\n250 Ok\r\n";
    EXPECT_EQ(h.read(want.size()), want);
}

TEST(SessionReceive, LongLineNeverRunsWhateverTheReads)
{
    // The hidden command sits past the receive buffer; it must never run,
    // wherever the reads split the line, and what follows the line runs.
    struct Case {
        int protocol;
        std::string head, tail, follow, replies;
    } cases[] = {
        {kProtocolSmtp, "NOOP ", "EXPN x", "NOOP\r\n", "500 Command line too long\r\n250 Ok\r\n"},
        {kProtocolPop3, "NOOP ", "FOO", "FOO\r\n", "-ERR Command line too long\r\n-ERR unknown command\r\n"},
        {kProtocolImap, "a NOOP ", "b FOO", "c FOO\r\n",
         "a BAD Command line too long\r\nc BAD unknown command (c FOO)\r\n"},
        {kProtocolImap, "", "b FOO", "c FOO\r\n", "* BAD Command line too long\r\nc BAD unknown command (c FOO)\r\n"},
    };
    for (const Case& c : cases) {
        // With the head "NOOP " the filler ends at 5 + 8185 = 8190 and the tail starts at offset
        // 8191. A reader that dropped the full buffer and began afresh would see the tail as a
        // command. In the last case the line starts with the filler itself, so there is no usable
        // tag and the refusal begins with "*".
        const std::string line = c.head + std::string(8185, 'x') + " " + c.tail + "\r\n";
        const std::string input = line + c.follow;
        // The last three cuts fall before the CR, between CR and LF, and after the whole line. The
        // others end the first read early, midway and close to 8192 bytes.
        for (std::size_t cut : {std::size_t{1}, std::size_t{4000}, std::size_t{8190}, std::size_t{8192},
                                line.size() - 2, line.size() - 1, line.size()}) {
            SessionHarness h(c.protocol);
            h.write_consumed(input.substr(0, cut));
            h.write(input.substr(cut));
            EXPECT_EQ(h.read(c.replies.size()), c.replies) << "protocol " << c.protocol << " cut " << cut;
            // In the POP3 case the tail and the following line are both FOO and would get the same
            // answer, so a tail that ran is noticed only as one reply too many.
            EXPECT_EQ(h.read_available(20ms), "");
        }
        // In one write.
        SessionHarness h(c.protocol);
        h.write(input);
        EXPECT_EQ(h.read(c.replies.size()), c.replies) << "protocol " << c.protocol;
    }
}

TEST(SessionReceive, EchoedControlBytesKeepTheReplyOneLine)
{
    SessionHarness h(kProtocolImap);
    // The length is given because the NUL would otherwise end the string: 8 + 8 + 9 = 25 bytes.
    // The two control bytes must come back as the visible text \x00 and \x1B, and "garbage" has no
    // second word, so its reply is untagged.
    h.write(std::string("t1 X\0\x1b\r\nt2 FOO\r\ngarbage\r\n", 25));
    const std::string want = "t1 BAD unknown command (t1 X\\x00\\x1B)\r\nt2 BAD unknown command (t2 FOO)\r\n"
                             "* BAD Command line without a tag\r\n";
    EXPECT_EQ(h.read(want.size()), want);
}

TEST(SessionReceive, ChunkOfOnlyBlankLinesIsIgnoredInEveryProtocol)
{
    for (int protocol : {kProtocolImap, kProtocolSmtp, kProtocolPop3}) {
        SessionHarness h(protocol);
        h.write_consumed("\r\n");
        // A line holding just a space and a bare LF count as blank too.
        h.write_consumed(" \r\n\n");
        EXPECT_EQ(h.read_available(50ms), "") << "protocol " << protocol;
    }
}

// ---- handlers installed for the tests --------------------------------------

std::mutex g_mu;
// What the installed handlers saw. They run on the session's threads while the test body reads, so
// both vectors are touched only under g_mu.
std::vector<std::string> g_args;
std::vector<int> g_batches;

// Records the arguments before it replies, so a test that has read the "OK done" line will find
// the entry. The return value 0 goes with a handler that sends its own reply; the AUTH handler
// below returns 1 and leaves the sending to the session.
int record_args(AppCmdProcessor& s, const SessionCommand& cmd)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_args.push_back(cmd.arguments);
    }
    s.SendDirectMsgThread(cmd.tag + " OK done\r\n");
    return 0;
}

// Follows the session's batch mark: 0 answers at once, 1 holds the reply in s_noop_replies, 2
// sends the held replies with its own. Three pipelined NOOPs are marked 0, 1, 2, so the second
// reply waits for the third.
int noop_batch_handler(AppCmdProcessor& s, const SessionCommand& cmd)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_batches.push_back(s.i_noop_batch);
    }
    std::string reply = cmd.tag + " OK NOOP completed\r\n";
    if (s.i_noop_batch == 1) {
        s.s_noop_replies += reply;
    } else if (s.i_noop_batch == 2) {
        // The held replies go first to keep command order, and are then cleared so that a later
        // batch does not send them again.
        s.SendDirectMsgThread(s.s_noop_replies + reply);
        s.s_noop_replies.clear();
    } else {
        s.SendDirectMsgThread(reply);
    }
    return 0;
}

void reset_records()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_args.clear();
    g_batches.clear();
}

TEST(SessionLiteral, LiteralArrivingOverSeveralReadsRunsAsOneLine)
{
    reset_records();
    // Declared before the harness and so destroyed after it: the host thread has been joined by
    // the time the row gets its old handler back.
    RowHandler login(kProtocolImap, "LOGIN", record_args);
    SessionHarness h(kProtocolImap);
    h.write_consumed("a1 LOGIN bob {5}\r\n");
    EXPECT_EQ(h.read(26), "+ Ready for literal data\r\n");
    h.write_consumed("pa");
    h.write_consumed("ss5");
    // All five literal bytes are in, but the command line ends only at the CR LF after them, so
    // nothing may run yet.
    EXPECT_EQ(h.read_available(30ms), "");
    // One write ends a1 and starts a2, which carries two literals: "bob" fills {3}, and the rest
    // of that line announces {4}.
    h.write("\r\na2 LOGIN {3}\r\n");
    std::string expect = "a1 OK done\r\n+ Ready for literal data\r\n";
    EXPECT_EQ(h.read(expect.size()), expect);
    h.write("bob {4}\r\n");
    EXPECT_EQ(h.read(26), "+ Ready for literal data\r\n");
    h.write("p\xffss\r\n");
    EXPECT_EQ(h.read(12), "a2 OK done\r\n");
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_args.size(), 2u);
    // The arguments keep the announcement and its CR LF in front of the literal data, so a handler
    // has to parse the literals out itself.
    EXPECT_EQ(g_args[0], "bob {5}\r\npass5");
    EXPECT_EQ(g_args[1], "{3}\r\nbob {4}\r\np\xffss");
    // Literal data can be a password, so it must stay out of the command log.
    EXPECT_EQ(h.session->s_command_log.find("pass5"), std::string::npos);
    EXPECT_EQ(h.session->s_command_log.find("p\xffss"), std::string::npos);
}

TEST(SessionLiteral, LiteralOverTheCapIsRefusedAndAZeroByteOneIsALiteral)
{
    reset_records();
    RowHandler login(kProtocolImap, "LOGIN", record_args);
    SessionHarness h(kProtocolImap);
    // A refused {4097} gets no "+" line, so the client sends no data for it and the next bytes are
    // a new command. {0} still gets the "+" line, and the rest of its command line follows.
    h.write("a1 LOGIN bob {4097}\r\na2 LOGIN bob {0}\r\n");
    const std::string expect = "a1 BAD Command line too long\r\n+ Ready for literal data\r\n";
    EXPECT_EQ(h.read(expect.size()), expect);
    h.write(" x\r\n");
    EXPECT_EQ(h.read(12), "a2 OK done\r\n");
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_args, (std::vector<std::string>{"bob {0}\r\n x"}));
}

TEST(SessionLiteral, RefusedNonSynchronisingLiteralIsSkippedNotRun)
{
    reset_records();
    RowHandler login(kProtocolImap, "LOGIN", record_args);
    SessionHarness h(kProtocolImap);
    std::string literal(5000, 'z');
    // The hidden command is 17 bytes long and replaces 17, so the literal stays at 5000. With "+"
    // the client sends the data without waiting, so a refusal must still skip exactly that many
    // bytes; otherwise a reply tagged x9 would appear.
    literal.replace(10, 17, "\r\nx9 FOO barbaz\r\n");
    h.write("a1 LOGIN bob {5000+}\r\n" + literal + "\r\na2 FOO\r\n");
    std::string expect = "a1 BAD Command line too long\r\na2 BAD unknown command (a2 FOO)\r\n";
    EXPECT_EQ(h.read(expect.size()), expect);
    EXPECT_EQ(h.read_available(30ms), "");
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_TRUE(g_args.empty());
}

TEST(SessionReceive, NoopBatchAnswersFirstAtOnceAndTheRestTogether)
{
    struct Case {
        std::string input, expect;
        std::vector<int> batches;
    } cases[] = {
        {"a1 NOOP\r\na2 NOOP\r\na3 NOOP\r\n",
         "a1 OK NOOP completed\r\na2 OK NOOP completed\r\na3 OK NOOP completed\r\n", {0, 1, 2}},
        // A last line that is no NOOP as the session reads it (no tag, a
        // word after two blanks) makes no batch: no reply is held for it.
        {"a NOOP\r\nb NOOP\r\n(c NOOP\r\n",
         "a OK NOOP completed\r\nb OK NOOP completed\r\n* BAD Command line without a tag\r\n", {0, 0}},
        {"a NOOP\r\nb NOOP\r\nc  NOOP\r\n",
         "a OK NOOP completed\r\nb OK NOOP completed\r\nc BAD unknown command (c  NOOP)\r\n", {0, 0}},
    };
    for (const Case& c : cases) {
        reset_records();
        RowHandler noop(kProtocolImap, "NOOP", noop_batch_handler);
        SessionHarness h(kProtocolImap);
        // One write, because the batch depends on the session having the later lines at hand when
        // it runs the earlier ones. The reply bytes look the same batched or not; the recorded
        // marks tell the difference.
        h.write(c.input);
        EXPECT_EQ(h.read(c.expect.size()), c.expect) << c.input;
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_batches, c.batches) << c.input;
    }
}

TEST(SessionReceive, InvalidUtf8InPipelinedLinesPassesThrough)
{
    reset_records();
    RowHandler select(kProtocolImap, "SELECT", record_args);
    SessionHarness h(kProtocolImap);
    // SELECT is refused before login, so the flag is set first, on the thread that runs the
    // session.
    h.on_host([&] { h.session->i_logged_in = 1; });
    // The lone lead byte 0xC3 stands right before the CR. A decoder that took the CR as its second
    // byte would lose the line end.
    h.write("a1 SELECT \xff\xfe\xc3\r\na2 SELECT b\xe9\r\n");
    EXPECT_EQ(h.read(24), "a1 OK done\r\na2 OK done\r\n");
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_args, (std::vector<std::string>{"\xff\xfe\xc3", "b\xe9"}));
}

// What an IMAP session makes of a stream must not depend on where its reads
// end: the replies and the arguments the commands ran with, for the stream
// in one read and cut into several.
std::string imap_transcript(const std::string& stream, const std::vector<std::size_t>& cuts)
{
    // Cuts are ascending offsets into the whole stream: {17, 18} sends bytes 0 to 16, then byte 17
    // alone, then the rest. An empty list sends it all in one write.
    reset_records();
    const std::string end_line = "zz BAD unknown command (zz END)\r\n";
    std::string out;
    {
        // The inner block destroys the harness, and with it joins the host thread, before the
        // recorded arguments are read.
        SessionHarness h(kProtocolImap);
        h.on_host([&] { h.session->i_logged_in = 1; });
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            h.write_consumed(stream.substr(at, cut - at));
            at = cut;
        }
        h.write(stream.substr(at) + "zz END\r\n");
        // Bounded: a session that took the end line as data never answers it.
        for (auto give_up = std::chrono::steady_clock::now() + 10s;
             out.find(end_line) == std::string::npos && std::chrono::steady_clock::now() < give_up;)
            out += h.read_available(20ms);
    }
    std::lock_guard<std::mutex> g(g_mu);
    // Arguments are appended in brackets, so one string comparison covers both the replies and
    // what the handlers were given.
    for (const std::string& a : g_args) out += "[" + a + "]";
    return out;
}

TEST(SessionReceive, ImapStreamGivesTheSameAnswersWhereverItsReadsEnd)
{
    RowHandler login(kProtocolImap, "LOGIN", record_args);
    RowHandler select(kProtocolImap, "SELECT", record_args);
    RowHandler create(kProtocolImap, "CREATE", record_args);
    struct Case {
        std::string stream;
        std::vector<std::vector<std::size_t>> cuts;  // beyond every single cut
    } cases[] = {
        // A literal's announcement, its CR and LF apart.
        {"a1 LOGIN bob {8}\r\npassw0rd\r\na2 CREATE Zed\r\n", {{17, 18}}},
        // Literal data that look like an announcement.
        {"a1 SELECT {3}\r\nab{5}\r\na2 CREATE Zed2\r\n", {{14, 16}}},
        {"a1 LOGIN bob {3+}\r\n{1}\r\na2 CREATE C\r\n", {{18, 19}}},
        // A lone CR ends a line; the next line starts in the same read.
        {"a1 LOGIN x\rb1 LOGIN y\nc1 LOGIN z\r\n", {{11, 21}}},
        // Blank lines, in reads of their own or not.
        {"\r\n\n \r\na1 CREATE A\r\n\r\n\r\r\n \t\r\na2 CREATE B\r\n", {{2, 6}, {19, 28}, {19, 21, 26}}},
    };
    for (const Case& c : cases) {
        const std::string whole = imap_transcript(c.stream, {});
        // Without this check, two transcripts that both ran into the time limit could compare
        // equal and prove nothing.
        ASSERT_NE(whole.find("zz BAD"), std::string::npos) << whole;
        std::vector<std::vector<std::size_t>> all = c.cuts;
        // Adds every single cut inside the stream to the listed ones, each played in a session of
        // its own.
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut) all.push_back({cut});
        for (const auto& cuts : all) {
            std::string where;
            for (std::size_t cut : cuts) where += " " + std::to_string(cut);
            EXPECT_EQ(imap_transcript(c.stream, cuts), whole) << "stream " << c.stream << " cut at" << where;
        }
    }
}

TEST(SessionDispatch, SmtpAuthContinuationTakesQuitAsData)
{
    reset_records();
    RowHandler auth(kProtocolSmtp, "AUTH", [](AppCmdProcessor& s, const SessionCommand& cmd) {
        std::lock_guard<std::mutex> g(g_mu);
        g_args.push_back(cmd.command);
        // A step other than 0 makes the session pass the next line to this handler instead of
        // looking it up, so QUIT arrives as data. The second call sets the step back to 0.
        s.i_sasl_step = s.i_sasl_step == 0 ? 1 : 0;
        s.i_reply_code = 334;
        s.s_reply_text = "VXNlcm5hbWU6";
        // Returning 1 has the session build the reply from i_reply_code and s_reply_text.
        return 1;
    });
    SessionHarness h(kProtocolSmtp);
    h.write_consumed("AUTH LOGIN\r\n");
    EXPECT_EQ(h.read(18), "334 VXNlcm5hbWU6\r\n");
    h.write("QUIT\r\n");
    EXPECT_EQ(h.read(18), "334 VXNlcm5hbWU6\r\n");
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_args, (std::vector<std::string>{"AUTH", "QUIT"}));
}

TEST(SessionDispatch, DataWithoutEnvelopeEndsTheSession)
{
    SessionHarness h(kProtocolSmtp);
    h.write("DATA\r\nNOOP\r\n");
    const std::string refusal = "503 Bad sequence of commands, missing forward or reverse path\r\n";
    EXPECT_EQ(h.read(refusal.size()), refusal);
    // The pipelined NOOP must stay unanswered, since the refusal ends the session.
    EXPECT_EQ(h.read_available(50ms), "");
    // The stop and the retirement follow the reply; wait for them (bounded).
    for (auto end = std::chrono::steady_clock::now() + 30s;
         (h.session->i_stop.load() != 1 || h.listener.retired.load() != 1) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(h.session->i_stop.load(), 1);
    EXPECT_EQ(h.listener.retired.load(), 1);
    // A session that is already retired must not tell the listener a second time.
    h.on_host([&] { h.session->Unregister(); });
    EXPECT_EQ(h.listener.retired.load(), 1);
}

// A DATA worker: reads the message from the detached socket (the bytes of
// the DATA chunk first), gives back what follows the end marker, leaves its
// reply pending and hands the socket back.
int data_worker(AppCmdProcessor& s, const SessionCommand&)
{
    std::string data;
    char buf[512];
    // The search covers everything gathered so far, so an end marker split over two reads is still
    // found.
    while (data.find("\r\n.\r\n") == std::string::npos) {
        int n = s.ReadDetached(buf, sizeof buf, 2000ms);
        if (n <= 0) return 0;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = data.find("\r\n.\r\n") + 5;
    // A read may run past the marker into pipelined commands. They go back before the socket is
    // handed over, so that the session runs them next; when nothing follows, the view is empty.
    s.UnreadDetached(std::string_view(data).substr(end));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_args.push_back(data.substr(0, end));
    }
    // The flag and the pending reply are set before the hand-back is posted, because the host
    // thread uses them as soon as that runs.
    s.i_expecting_data = 0;
    s.s_pending_reply = "250 Ok, mail queued\r\n";
    // The shared pointer keeps the session alive until the posted call has run.
    SessionPtr self = s.shared_from_this();
    s.host_loop()->send([self] { APP_session_worker_done(WM_SESSION_DATA_DONE, self); });
    return 0;
}

TEST(SessionDispatch, DataChunkIsHandedToTheWorkerAndWhatFollowsRunsAfterwards)
{
    // One write; the message's first bytes with the DATA line; the DATA
    // line's LF apart from its CR.
    for (int style : {0, 1, 2}) {
        reset_records();
        RowHandler data(kProtocolSmtp, "DATA", data_worker);
        SessionHarness h(kProtocolSmtp);
        // Fills in the envelope directly in place of MAIL and RCPT; without it DATA is refused
        // with 503.
        h.on_host([&] {
            h.session->s_reverse_path = "a@b.example";
            h.session->a_recipients = {"c@d.example"};
        });
        std::string message = "Subject: x\r\n\r\nbody\xff\r\n.\r\n";
        if (style == 0) {
            h.write("NOOP\r\nDATA\r\n" + message + "NOOP\r\n");
        } else if (style == 1) {
            h.write_consumed("NOOP\r\nDATA\r\nSubj");
            // "Subj" went out with the DATA line, so the message goes on from its fifth byte.
            h.write(message.substr(4) + "NOOP\r\n");
        } else {
            h.write_consumed("NOOP\r\nDATA\r");
            // The late LF belongs to the DATA line. If it leaked into the message, the recorded
            // text would start with an extra byte and the comparison below would fail.
            h.write("\n" + message + "NOOP\r\n");
        }
        std::string expect = "250 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n250 Ok, mail queued\r\n250 Ok\r\n";
        EXPECT_EQ(h.read(expect.size()), expect) << style;
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_args, (std::vector<std::string>{message})) << style;
    }
}

// ---- output -----------------------------------------------------------------

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    // The letters repeat every 26 bytes but shift by one every 1000, so a lost or swapped block is
    // noticed: byte 1000 is 'h', where the plain cycle would give 'g'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
}

TEST(SessionSend, HostThreadSendQueuesAndFlushesForASlowReader)
{
    SessionHarness h(kProtocolImap);
    std::string big = pattern(3u << 20);
    int result = 0;
    h.on_host([&] { result = h.session->Send(big.data(), static_cast<int>(big.size())); });
    // Send reports the bytes it accepted, not the bytes delivered; part of them is still queued,
    // as the next check shows.
    EXPECT_EQ(result, static_cast<int>(big.size()));
    // The loop is free while the client reads nothing.
    EXPECT_GT(h.session->QueuedOutputBytes(), 0u);
    bool ran = false;
    // This returns only if the host thread is free, so a Send that blocked on the full socket
    // would hang here.
    h.on_host([&] { ran = true; });
    EXPECT_TRUE(ran);
    std::string got;
    while (got.size() < big.size()) {
        std::string part = h.read(std::min<std::size_t>(100000, big.size() - got.size()));
        if (part.empty()) break;
        got += part;
        std::this_thread::sleep_for(1ms);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(got == big);
    EXPECT_EQ(h.session->QueuedOutputBytes(), 0u);
}

TEST(SessionSend, WorkerBulkSendWaitsForTheReaderAndKeepsOrder)
{
    SessionHarness h(kProtocolImap);
    std::string head = "* 1 FETCH (BODY[] {2097152}\r\n";
    std::string body = pattern(2u << 20);
    std::atomic<int> bulk_result{0};
    std::thread worker([&] {
        // The literal size in the header equals the body length, 2 << 20 = 2097152. All three
        // sends come from one worker and must reach the client in this order, although the middle
        // one has to wait for the reader.
        h.session->SendDirectMsgThread(head);
        bulk_result = h.session->SendBulkData(body.data(), static_cast<int64_t>(body.size()));
        h.session->SendDirectMsgThread(")\r\n");
    });
    std::this_thread::sleep_for(50ms);
    // The worker is held back by the queue limit, not by the loop.
    EXPECT_LE(h.session->QueuedOutputBytes(), kSendQueueHighWater + 16384);
    std::string expect = head + body + ")\r\n";
    std::string got;
    while (got.size() < expect.size()) {
        std::string part = h.read(std::min<std::size_t>(65536, expect.size() - got.size()));
        if (part.empty()) break;
        got += part;
    }
    worker.join();
    // Unlike the host thread's Send, this call waited for room in the queue, and it still reports
    // the full length.
    EXPECT_EQ(bulk_result.load(), static_cast<int>(body.size()));
    EXPECT_TRUE(got == expect);
}

TEST(SessionSend, StopEndsAStalledWorkerSend)
{
    SessionHarness h(kProtocolImap);
    std::string body = pattern(4u << 20);
    std::atomic<int> bulk_result{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        bulk_result = h.session->SendBulkData(body.data(), static_cast<int64_t>(body.size()));
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    // Nobody reads, so the worker must still be waiting inside SendBulkData for room in the queue.
    EXPECT_FALSE(done.load());
    h.on_host([&] { h.session->KillMySelf(); });
    // The join also tests the wake-up: if the stop did not release the waiting worker, the test
    // would hang here.
    worker.join();
    EXPECT_EQ(bulk_result.load(), -1);
    // After the stop nothing more is sent.
    EXPECT_EQ(h.session->Send("x", 1), -1);
}

TEST(SessionSend, ControlMessagesAndSuppression)
{
    SessionHarness h(kProtocolSmtp);
    // Everything happens in one host call, so the loop cannot run session work between setting a
    // flag and clearing it.
    h.on_host([&] {
        h.session->SendControlMsg(250, "Ok");
        // Code -1 sends the text as it stands, so it brings its own CR LF; with a real code the
        // number and line end are added.
        h.session->SendControlMsg(-1, "221 Bye\r\n");
        h.session->i_internal_command = 1;
        h.session->SendDirectMsgThread("dropped\r\n");
        h.session->i_internal_command = 0;
        h.session->i_data_worker = 1;
        h.session->SendControlMsg(250, "dropped");
        h.session->i_data_worker = 0;
    });
    EXPECT_EQ(h.read(17), "250 Ok\r\n221 Bye\r\n");
    EXPECT_EQ(h.read_available(30ms), "");
}

// ---- destroy ------------------------------------------------------------------

TEST(SessionLife, DestroyClosesTheSocketWhileAReferenceIsHeld)
{
    std::filesystem::path spool = std::filesystem::temp_directory_path() / "qor-session-spool.eml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // session is told to own it.
    std::ofstream(spool) << "x";
    auto h = std::make_unique<SessionHarness>(kProtocolPop3);
    // Taken after the harness has made its session, so the counters already include it and must
    // drop by exactly one.
    int before_total = i_sessions_total.load();
    int before_pop3 = i_sessions_pop3.load();
    int fd = h->session->socket_fd();
    SessionPtr held = h->session;
    held->s_spool_path = spool.string();
    h->on_host([&] { AppCmdProcessor::DeleteMe(held); });
    EXPECT_EQ(held->i_object_tag.load(), kTagDestroyedSession);
    EXPECT_EQ(held->IsStopping(1), 1);
    EXPECT_EQ(held->IsStopping(2), 1);
    EXPECT_EQ(i_sessions_total.load(), before_total - 1);
    EXPECT_EQ(i_sessions_pop3.load(), before_pop3 - 1);
    EXPECT_FALSE(std::filesystem::exists(spool));
    // The client sees the end of the connection, and the descriptor is
    // closed although a reference to the session is still held.
    char c;
    // A result of 0 is the end of the stream; an open connection would block here.
    EXPECT_EQ(::recv(h->client, &c, 1, 0), 0);
    EXPECT_EQ(held->socket_fd(), -1);
    (void)fd;
    h.reset();
    held.reset();
    // The harness destructor calls DeleteMe again on the same session, and the last reference goes
    // after that. Neither may lower the counter a second time.
    EXPECT_EQ(i_sessions_total.load(), before_total - 1);
}

TEST(SessionLife, KillMySelfRunsOnceAndSignalsTheWatcherOnce)
{
    TestListener listener;
    AppCmdProcessor s(kProtocolImap, &listener);
    // An eventfd adds up what is written to it, so two signals would read back as 2. Non-blocking
    // mode makes the read fail instead of hang when there was no signal.
    int ev = ::eventfd(0, EFD_NONBLOCK);
    s.h_watcher_event = ev;
    s.KillMySelf();
    s.KillMySelf();
    uint64_t value = 0;
    EXPECT_EQ(::read(ev, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(s.IsStopping(2), 1);
    EXPECT_EQ(s.i_give_up.load(), 1);
    EXPECT_EQ(s.IsStopping(7), 0);
    ::close(ev);
    // The test has closed the descriptor itself, so the session must not be left holding its
    // number.
    s.h_watcher_event = -1;
}

TEST(SessionLife, PeerCloseRetiresTheSession)
{
    SessionHarness h(kProtocolSmtp);
    ::shutdown(h.client, SHUT_WR);
    // The close state reads 2 before the close handler goes on to retire
    // the session: wait for both.
    for (int i = 0; i < 400 && (h.session->i_close_state.load() != 2 || h.listener.retired.load() != 1); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.session->i_close_state.load(), 2);
    // Only the client's sending side was shut; the end of file alone is enough to close and retire
    // the session.
    EXPECT_EQ(h.session->i_alive.load(), 0);
    EXPECT_EQ(h.listener.retired.load(), 1);
}

TEST(SessionLife, EndOfFileStillGetsTheRepliesOfWhatCameBeforeIt)
{
    // The client sends two commands and its end of file at once; the first
    // runs on a worker and the second waits for it. Both are answered, then
    // the stream ends and the session is retired.
    SessionHarness h(kProtocolPop3);
    h.write("STAT\r\nNOOP\r\n");
    ::shutdown(h.client, SHUT_WR);
    const std::string gate = "-ERR Not logged in, authentication is required.\r\n";
    // Asks for far more than will come, so the read returns only when the session closes the
    // stream, and the result is then everything that was sent.
    EXPECT_EQ(h.read(1 << 16), gate + gate);
    for (int i = 0; i < 400 && h.listener.retired.load() != 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.listener.retired.load(), 1);
}

TEST(SessionLife, MountPathAndStartValues)
{
    // The entry must exist before the session is built, because the constructor takes the mount
    // for "/" from it.
    cmap_folders.set("NULL", "/tmp/qor-null");
    TestListener listener;
    AppCmdProcessor imap(kProtocolImap, &listener);
    EXPECT_EQ(imap.MountMap.at("/"), "/tmp/qor-null");
    EXPECT_EQ(imap.s_current_path, "/");
    // MountPath refuses a name without a leading slash, and on the next line an empty target.
    // Accepted names are stored in lower case, so "/Archive" is found as "/archive".
    EXPECT_EQ(imap.MountPath("INBOX", "/x"), 0);
    EXPECT_EQ(imap.MountPath("/Archive", ""), 0);
    EXPECT_EQ(imap.MountPath("/Archive", "/srv/a"), 1);
    EXPECT_EQ(imap.MountMap.at("/archive"), "/srv/a");
    // The folder map outlives this test, so the entry is taken out again.
    cmap_folders.erase("NULL");
    AppCmdProcessor pop(kProtocolPop3, &listener);
    EXPECT_TRUE(pop.MountMap.empty());
    AppCmdProcessor smtp(kProtocolSmtp, &listener);
    EXPECT_EQ(smtp.i_utf8_replies, 1);
    EXPECT_EQ(smtp.i_reply_code, 550);
    EXPECT_EQ(smtp.i_alive.load(), 1);
    EXPECT_EQ(smtp.h_watcher_event, -1);
    EXPECT_EQ(smtp.i_object_tag.load(), kTagLiveSession);
}

} // namespace
