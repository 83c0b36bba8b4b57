// Status records and the status writer, over the real datagram socket: a
// receiver bound where the console would bind plays the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AppState.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Trace.h"
#include "platform/Datagram.h"

using namespace std::chrono_literals;

namespace {

// "k.g.c NNNNN <stamp> rest" -> "k.g.c rest" (the stamp varies).
std::string without_stamp(const std::string& rec)
{
    std::size_t a = rec.find(' ');
    // Without a first space the second search is skipped, since npos + 1 would wrap to 0 and start
    // again at the front.
    std::size_t b = a == std::string::npos ? a : rec.find(' ', a + 1);
    // The question mark keeps a malformed record from matching any expected line.
    if (b == std::string::npos) return "?" + rec;
    EXPECT_EQ(rec.substr(a + 1, b - a - 1), "NNNNN");
    std::size_t c = rec.find(' ', b + 1);
    // The rest keeps its leading space, so "3.1.0 NNNNN 2024-03-07/09:05:03 NOOP" becomes "3.1.0
    // NOOP"; a record without text leaves just its numbers.
    return rec.substr(0, a) + (c == std::string::npos ? std::string() : rec.substr(c));
}

// Gives each test its own directory for the socket and resets the global state that the status
// functions share. Tests choose the order of start_console() and APP_create_status_writer(): with
// the console up first the channel opens at once, otherwise it stays closed and records are held.
class StatusChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qor-status-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        s_appdata_dir = root_ + "/QorMailServer";
        s_gui_mailslot_name = "QOR-Mail-Server";
        // Only the service side sends and queues; ConsoleProcessDiscards sets this back to 0 to
        // see the other side.
        i_service_mode = 1;
        i_quit = 0;
        cmap_config.clear();
        cmap_gui_last_notice.clear();
        cmap_gui_run_counters.clear();
        UTL_gui_close_mailslot();
    }
    void TearDown() override
    {
        // The writer goes first, while the console's socket and directory still exist; the
        // directory is removed last.
        APP_destroy_status_writer();
        UTL_gui_close_mailslot();
        console_.close();
        i_service_mode = 0;
        std::filesystem::remove_all(root_);
    }

    // The path depends on the globals set in SetUp. A failed ASSERT leaves only this helper, not
    // the calling test.
    void start_console()
    {
        std::error_code ec;
        ASSERT_TRUE(console_.open(UTL_gui_mailslot_path(), true, ec)) << ec.message();
    }

    // Everything the console received until the channel stays quiet for a while.
    std::vector<std::string> drain(std::chrono::milliseconds quiet = 150ms)
    {
        // The quiet time starts anew with each record, so a call takes at least that long even
        // when nothing comes.
        std::vector<std::string> got;
        std::string rec;
        while (console_.receive(rec, quiet) == DatagramReceiveResult::record) got.push_back(without_stamp(rec));
        return got;
    }

    // As drain(), for bursts longer than the socket's receive queue: what the
    // writer had to hold back (EAGAIN) is pushed on with heartbeats, which
    // are left out of the result.
    std::vector<std::string> drain_all()
    {
        std::vector<std::string> got;
        // Each round empties the receive queue, and the heartbeat then gives the writer a turn to
        // refill it. The limit of 50 rounds ends the loop if the writer never gets rid of its
        // records.
        for (int round = 0; round < 50; ++round) {
            for (std::string& r : drain())
                if (r != "3.1.0 NOOP") got.push_back(std::move(r));
            StatusWriter* w = p_status_writer.load();
            // Tested before the heartbeat is sent, so whatever a heartbeat pushes out is still
            // collected by the next round's drain().
            if (w == nullptr || (w->pending_count() == 0 && w->kept_counter_count() == 0)) break;
            UTL_gui_send_record(3, 1, 0, "NOOP", "");
        }
        return got;
    }

    std::string root_;
    DatagramReceiver console_;
};

// Kinds 1 and 3 produce a line, while 0 and 2 give an empty string. Trailing white space is
// trimmed, so empty texts leave no space after the stamp.
TEST(StatusRecord, FormatsTrimmedLines)
{
    struct Case {
        int kind, group, code;
        const char* t1;
        const char* t2;
        const char* want;
    } cases[] = {
        {1, 1, 4, "hello world", "", "1.1.4 NNNNN 2024-03-07/09:05:03 hello world"},
        {3, 1, 8, "IDH_X", "<b>1</b>", "3.1.8 NNNNN 2024-03-07/09:05:03 IDH_X <b>1</b>"},
        {3, 1, 0, "NOOP", " \t\r\n", "3.1.0 NNNNN 2024-03-07/09:05:03 NOOP"},
        {1, 2, 1, "", "", "1.2.1 NNNNN 2024-03-07/09:05:03"},
        {2, 1, 1, "x", "", ""},
        {0, 1, 1, "x", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UTL_gui_format_record(c.kind, c.group, c.code, "2024-03-07/09:05:03", c.t1, c.t2), c.want);
}

TEST_F(StatusChannel, TextLimitCountsUtf16Units)
{
    start_console();
    APP_create_status_writer();
    ASSERT_EQ(UTL_gui_mailslot_is_open(), 1);
    drain();  // the "established" notice

    std::string emoji;  // U+1F600: two UTF-16 units each
    // 1024 emoji make 2048 UTF-16 units but 4096 bytes, so a limit counted in bytes would refuse
    // them.
    for (int i = 0; i < 1024; ++i) emoji += "\xF0\x9F\x98\x80";
    UTL_gui_send_record(3, 1, 9, std::string(2048, 'a'), "");
    UTL_gui_send_record(3, 1, 9, std::string(2049, 'b'), "");
    UTL_gui_send_record(3, 1, 9, "x", emoji);
    // The limit holds for each text alone: "x" beside 2048 units passes above, while the extra "c"
    // makes 2049 here and the record is dropped.
    UTL_gui_send_record(3, 1, 9, "y", emoji + "c");
    UTL_gui_send_record(2, 1, 9, "kind two", "");
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "3.1.9 " + std::string(2048, 'a'));
    EXPECT_EQ(got[1], "3.1.9 x " + emoji);
}

// No console: counters collapse to their last value, slot rows and run
// counters go, everything else waits in order; then the console starts and
// the timer reopens the channel.
TEST_F(StatusChannel, ClosedChannelCollapsesDropsAndQueuesThenCatchesUp)
{
    APP_create_status_writer();
    ASSERT_EQ(UTL_gui_mailslot_is_open(), 0);
    // Marks the SMTP protocol mirror as watched; sending while the channel is closed has to clear
    // it.
    i_pipe_smtp = 1;
    // A thousand values for one id take up a single kept entry, which ends as 999.
    for (int i = 0; i < 1000; ++i) UTL_gui_send_element_html("IDH_R_APP_CMD_SMTP", std::to_string(i));
    UTL_gui_send_server_activity(kNoticeInfo, "first notice", 0);
    UTL_gui_send_element_html("IDH_THREAD_INFO_SET", "0003/var/q/03/x.cmd");
    UTL_gui_send_element_html("IDM_mactsl03", "Sending");
    UTL_gui_update_run_counter("my rule", 0, 0);
    UTL_gui_send_element_html("IDH_R_SMTP_MAIL_SENT", "<span id=\"IDH_R_SMTP_MAIL_SENT_A\">7</span>");
    // Mentions a counter id but is a notice: queued, never collapsed.
    UTL_gui_send_server_activity(kNoticeWarning, "IDH_R_APP_CMD_SMTP looks odd", 0);
    UTL_gui_send_record(3, 1, 9, "REFRESH_USER", "");
    // Replaces the 7 kept above, so only the 8 is delivered.
    UTL_gui_send_element_html("IDH_R_SMTP_MAIL_SENT", "<span id=\"IDH_R_SMTP_MAIL_SENT_A\">8</span>");
    EXPECT_EQ(i_pipe_smtp.load(), 0);
    // The kept ids are the SMTP session count and the sent mail count. The three pending records
    // are the two notices and REFRESH_USER; the slot rows and the run counter are gone.
    EXPECT_EQ(p_status_writer.load()->kept_counter_count(), 2u);
    EXPECT_EQ(p_status_writer.load()->pending_count(), 3u);

    cmap_config.replace({{"SMTP_PORT", "2525"}, {"SMTP_ENABLED", "YES"}});
    start_console();
    UTL_gui_status_channel_timer();
    // Thirteen records follow the reopening, which may be more than the receive queue takes at
    // once, hence drain_all().
    auto got = drain_all();
    // Kept counters come first, then the queued records in their order, and only then the notice
    // and states that the opening itself produces.
    std::vector<std::string> want = {
        "3.1.8 IDH_R_APP_CMD_SMTP 999",
        "3.1.8 IDH_R_SMTP_MAIL_SENT <span id=\"IDH_R_SMTP_MAIL_SENT_A\">8</span>",
        "1.1.4 first notice",
        "1.1.2 IDH_R_APP_CMD_SMTP looks odd",
        "3.1.9 REFRESH_USER",
        "1.1.4 communication between system service and GUI has been successfully established",
        "3.1.1 1",
    };
    // Stops the test before the loop could index past the end of `got`.
    ASSERT_GE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(got.size(), want.size() + 6) << "six listener states follow";

    // Open now: the timer sends the heartbeat.
    UTL_gui_status_channel_timer();
    EXPECT_EQ(drain(), std::vector<std::string>{"3.1.0 NOOP"});
}

TEST_F(StatusChannel, ConsoleGoesAwayAndComesBack)
{
    start_console();
    APP_create_status_writer();
    UTL_gui_send_record(3, 1, 9, "REFRESH_USER", "");
    auto got = drain();
    // The first record is the notice sent when the channel opened.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "3.1.9 REFRESH_USER");

    // The writer learns of this only when its next send fails.
    console_.close();
    i_pipe_imap = 1;
    // This record meets the failure, yet it is not lost: it is the one pending record counted
    // below.
    UTL_gui_send_server_activity(kNoticeError, "while away", 0);
    EXPECT_EQ(UTL_gui_mailslot_is_open(), 0) << "a failed send closes the channel";
    EXPECT_EQ(i_pipe_imap.load(), 0) << "nobody watches the protocol mirror any more";
    UTL_gui_send_element_html("IDH_R_TOTAL_ACCEPT_COUNT", "41");
    UTL_gui_send_element_html("IDH_R_TOTAL_ACCEPT_COUNT", "42");
    UTL_gui_update_run_counter("r", 1, 5);  // dropped while closed
    EXPECT_EQ(p_status_writer.load()->pending_count(), 1u);

    start_console();
    UTL_gui_status_channel_timer();
    got = drain();
    ASSERT_GE(got.size(), 3u);
    // The counter is newer than the notice but still comes first, with its last value.
    EXPECT_EQ(got[0], "3.1.8 IDH_R_TOTAL_ACCEPT_COUNT 42");
    EXPECT_EQ(got[1], "1.1.1 while away");
    EXPECT_EQ(got[2], "1.1.4 communication between system service and GUI has been successfully established");
    EXPECT_EQ(p_status_writer.load()->pending_count(), 0u);
}

TEST_F(StatusChannel, FlushDeliversTheLastRecordsOfAStop)
{
    start_console();
    APP_create_status_writer();
    // Takes the opening notice away, so that exactly 41 records are counted below.
    drain();
    // A stop's burst is longer than the receive queue: the rest is held.
    for (int i = 0; i < 40; ++i) UTL_gui_send_record(1, 1, 4, "line " + std::to_string(i), "");
    UTL_gui_send_record(3, 1, 1, "0", "");
    // Confirms that the burst really filled the receive queue; otherwise the flush would have
    // nothing to wait for.
    ASSERT_GT(p_status_writer.load()->pending_count(), 0u);
    // The console reads on while the stopping service flushes.
    std::vector<std::string> got;
    // The flush can only finish while somebody makes room, so the reading runs in its own thread.
    // The longer quiet time keeps a pause between sends from ending it early.
    std::thread reader([&] { got = drain(500ms); });
    EXPECT_TRUE(APP_flush_status_writer(30s));
    // `got` belongs to the reader until it has been joined.
    reader.join();
    ASSERT_EQ(got.size(), 41u);
    EXPECT_EQ(got.back(), "3.1.1 0");
    EXPECT_EQ(p_status_writer.load()->pending_count(), 0u);
    // Without a console nothing is waited for.
    console_.close();
    // The send fails and the record stays queued, so the flush reports false instead of using up
    // its 30 seconds.
    UTL_gui_send_record(3, 1, 1, "1", "");
    EXPECT_FALSE(APP_flush_status_writer(30s));
}

// Behind a full receive queue (EAGAIN) a run counter waits like any other
// line; only a closed channel drops it.
TEST_F(StatusChannel, RunCounterWaitsBehindAFullReceiveQueue)
{
    start_console();
    APP_create_status_writer();
    drain();
    for (int i = 0; i < 40; ++i) UTL_gui_send_record(1, 1, 4, "line " + std::to_string(i), "");
    // Makes sure the channel is open but blocked, which is the state this test is about.
    ASSERT_GT(p_status_writer.load()->pending_count(), 0u);
    UTL_gui_update_run_counter("myrule", 0, 0);
    auto got = drain_all();
    // The 40 lines and the counter all arrive, with the counter behind the lines that were waiting
    // before it.
    ASSERT_EQ(got.size(), 41u);
    EXPECT_EQ(got.back(), "3.1.8 IDH_REF_myrule 0:1, spent 0 ms");
}

// The first value goes out at once. The 2 and 3 fall within the same second, so they are held back
// in one kept entry, where 3 replaces 2.
TEST_F(StatusChannel, ImapSessionCountAtMostOncePerSecond)
{
    start_console();
    APP_create_status_writer();
    drain();
    UTL_gui_send_element_html("IDH_R_APP_CMD_IMAP", "1");
    UTL_gui_send_element_html("IDH_R_APP_CMD_IMAP", "2");
    UTL_gui_send_element_html("IDH_R_APP_CMD_IMAP", "3");
    EXPECT_EQ(drain(), std::vector<std::string>{"3.1.8 IDH_R_APP_CMD_IMAP 1"});
    EXPECT_EQ(p_status_writer.load()->kept_counter_count(), 1u);
    // The held value follows just before the next record of any kind.
    UTL_gui_status_channel_timer();
    EXPECT_EQ(drain(), (std::vector<std::string>{"3.1.8 IDH_R_APP_CMD_IMAP 3", "3.1.0 NOOP"}));
    // Other counters are not throttled.
    UTL_gui_send_element_html("IDH_R_APP_CMD_POP3", "1");
    UTL_gui_send_element_html("IDH_R_APP_CMD_POP3", "2");
    EXPECT_EQ(drain().size(), 2u);
    // Waits until more than a second has passed since the 3 was sent, so that the 4 goes out
    // directly.
    std::this_thread::sleep_for(1100ms);
    UTL_gui_send_element_html("IDH_R_APP_CMD_IMAP", "4");
    EXPECT_EQ(drain(), std::vector<std::string>{"3.1.8 IDH_R_APP_CMD_IMAP 4"});
}

// The queue is bounded; the oldest go, the console is told once how many,
// and a receiver that cannot keep up (EAGAIN) loses nothing else.
TEST_F(StatusChannel, PendingQueueIsCappedAndSaysSoOnce)
{
    APP_create_status_writer();
    // Five more than fit, so R0 to R4 are the ones discarded.
    const std::size_t total = StatusWriter::kPendingMaxRecords + 5;
    for (std::size_t i = 0; i < total; ++i) UTL_gui_send_record(3, 1, 9, "R" + std::to_string(i), "");
    EXPECT_EQ(p_status_writer.load()->pending_count(), StatusWriter::kPendingMaxRecords);

    start_console();
    std::vector<std::string> got;
    std::mutex got_lock;
    // Shared between the threads: `stop` ends the reader, and last_seen tells the sending loop
    // that the newest record has arrived.
    std::atomic<bool> stop{false}, last_seen{false};
    const std::string last = "3.1.9 R" + std::to_string(total - 1);
    std::thread reader([&] {
        std::string rec;
        while (!stop) {
            // The short timeout lets the reader notice `stop` when nothing more comes.
            if (console_.receive(rec, 50ms) != DatagramReceiveResult::record) continue;
            const std::string plain = without_stamp(rec);
            std::lock_guard<std::mutex> hold(got_lock);
            got.push_back(plain);
            if (plain == last) last_seen = true;
        }
    });
    ASSERT_EQ(UTL_gui_open_mailslot(), 1);
    // Each new record gives the writer a turn to send what is pending, as
    // much as the receive queue takes. The next one comes only once the
    // reader has taken all that was sent, so the pending queue never grows
    // past its bound whatever the reader's pace (bounded).
    auto received = [&] {
        std::lock_guard<std::mutex> hold(got_lock);
        return got.size();
    };
    std::size_t sent = 0;
    // A record that got lost would keep the loop waiting forever; the deadline turns that into a
    // failed test.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!last_seen && std::chrono::steady_clock::now() < deadline) {
        const std::size_t before = p_status_writer.load()->pending_count();
        UTL_gui_send_record(3, 1, 0, "NOOP", "");
        const std::size_t after = p_status_writer.load()->pending_count();
        // The heartbeat adds one record, so 100 pending before and 91 after means ten were sent.
        // The comparison keeps the unsigned subtraction from wrapping.
        sent += before + 1 > after ? before + 1 - after : 0;
        while (!last_seen && received() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    stop = true;
    // After the join `got` can be read without the lock.
    reader.join();

    // Besides the records that were kept, the notice about the discarded ones must have come.
    ASSERT_GT(got.size(), StatusWriter::kPendingMaxRecords);
    EXPECT_EQ(got[0], "1.1.2 5 earlier status records were discarded while no console was connected");
    std::size_t next = 5;
    for (const std::string& r : got) {
        // Skips notices, states and heartbeats, which may stand between the numbered records.
        if (r.rfind("3.1.9 R", 0) != 0) continue;
        ASSERT_EQ(r, "3.1.9 R" + std::to_string(next)) << "in order, none lost";
        ++next;
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 1);
}

TEST_F(StatusChannel, ConsoleProcessDiscards)
{
    i_service_mode = 0;
    start_console();
    APP_create_status_writer();  // does not open anything in the console
    // Opened by hand, so that the silence below comes from the mode and not from a closed channel.
    ASSERT_EQ(UTL_gui_open_mailslot(), 1);
    UTL_gui_send_record(3, 1, 9, "REFRESH_USER", "");
    UTL_gui_send_service_states();
    EXPECT_TRUE(drain().empty());
    // The records are not stored for later either.
    EXPECT_EQ(p_status_writer.load()->pending_count(), 0u);
}

TEST_F(StatusChannel, NoticesAreEscapedAndDeduplicated)
{
    start_console();
    APP_create_status_writer();
    drain();
    UTL_gui_send_server_activity(kNoticeWarning, "<b onclick=\"x()\">a & 'b'</b>\r\nnext  ", 0);
    // The last text is remembered under the key "disk" and compared without case, so the second
    // call sends nothing and the third does.
    UTL_gui_send_server_activity_if_changed(kNoticeError, "Disk Full", "disk");
    UTL_gui_send_server_activity_if_changed(kNoticeError, "disk full", "disk");
    UTL_gui_send_server_activity_if_changed(kNoticeError, "disk ok", "disk");
    // The limit of 2048 is applied after escaping as well: in the next call 2047 characters grow
    // to 2053, because each "<" becomes four.
    UTL_gui_send_server_activity(kNoticeInfo, std::string(2049, 'x'), 0);
    // 2048 before escaping, longer after: not sent either.
    UTL_gui_send_server_activity(kNoticeInfo, std::string(2045, 'x') + "<<", 0);
    auto got = drain();
    std::vector<std::string> want = {
        "1.1.2 &lt;b onclick=&quot;x()&quot;&gt;a &amp; &#039;b&#039;&lt;/b&gt;  next",
        "1.1.1 Disk Full",
        "1.1.1 disk ok",
    };
    EXPECT_EQ(got, want);

    std::vector<std::string> scripts;
    // The sink holds a reference to `scripts`, so it is taken out again before that vector goes
    // out of scope.
    UTL_gui_set_console_script_sink([&](const std::string& s) { scripts.push_back(s); });
    UTL_gui_send_server_activity(kNoticeInfo, "C:\\path\\ 'q' <x>", 1);
    UTL_gui_set_console_script_sink(nullptr);
    UTL_gui_send_server_activity(kNoticeInfo, "nowhere", 1);
    ASSERT_EQ(scripts.size(), 1u);
    // The text lands in a quoted script string, so backslashes are doubled and the quotes become
    // entities. The 4 is the notice level, the same number as in 1.1.4.
    EXPECT_EQ(scripts[0], "MON_newLiListItem('C:\\\\path\\\\ &#039;q&#039; &lt;x&gt;',4,'IDH_RTMON_SRV_ACTS')");
    EXPECT_TRUE(drain().empty()) << "direct notices never go through the channel";
}

TEST_F(StatusChannel, RunCountersAndServiceStates)
{
    start_console();
    APP_create_status_writer();
    drain();
    // The first call for a name only creates the counter as 0:1, and its 70 ms are not recorded.
    // The second call raises the right number, the third raises the left one and stores 25 ms.
    UTL_gui_update_run_counter("my rule", 1, 70);
    UTL_gui_update_run_counter("my rule", 0, 0);
    UTL_gui_update_run_counter("my rule", 1, 25);
    // The map keeps the name with its space; only the id in the record has the underscore.
    EXPECT_EQ(cmap_gui_run_counters.value("my rule"), "1;2;25");
    auto got = drain();
    std::vector<std::string> want = {
        "3.1.8 IDH_REF_my_rule 0:1, spent 0 ms",
        "3.1.8 IDH_REF_my_rule 0:2, spent 0 ms",
        "3.1.8 IDH_REF_my_rule 1:2, spent 25 ms",
    };
    EXPECT_EQ(got, want);

    // SMTP and POP3 are enabled and running and report 1. IMAP over SSL is enabled but not running
    // and reports 0. The three that are switched off, by NO or by port 0, report 2, 2 and 4.
    cmap_config.replace({{"SMTP_PORT", "25"},        {"SMTP_ENABLED", "YES"},
                         {"SMTP_SSLPORT", "587"},    {"SMTP_SSL_ENABLED", "NO"},
                         {"IMAP_PORT", "0"},         {"IMAP_ENABLED", "YES"},
                         {"IMAP_SSLPORT", "993"},    {"IMAP_SSL_ENABLED", "YES"},
                         {"POP3_PORT", "110"},       {"POP3_ENABLED", "YES"},
                         {"POP3_SSLPORT", "995"},    {"POP3_SSL_ENABLED", "NO"}});
    i_running_smtp = 1;
    i_running_pop3 = 1;
    UTL_gui_send_service_states();
    // Reset before the check, because these flags are global and other tests read the same ones.
    i_running_smtp = 0;
    i_running_pop3 = 0;
    want = {"3.1.1 1", "3.1.2 1", "3.1.5 2", "3.1.4 2", "3.1.6 0", "3.1.3 1", "3.1.3 4"};
    EXPECT_EQ(drain(), want);
}

TEST(StatusMarkup, StateTextAndHelpLink)
{
    std::string out = "unchanged";
    UTL_gui_format_state_text(1, "ok", &out);
    EXPECT_EQ(out, "ok");
    UTL_gui_format_state_text(-1, "stopped", &out);
    EXPECT_EQ(out, "<span class=yface>stopped</span>");
    // A state other than 1 or -1 leaves the output alone, so the text of the call before is still
    // there.
    UTL_gui_format_state_text(2, "other", &out);
    EXPECT_EQ(out, "<span class=yface>stopped</span>");
    // A null output is accepted and ignored.
    UTL_gui_format_state_text(1, "x", nullptr);

    UTL_gui_make_help_link(8, "ignored", &out);
    EXPECT_EQ(out, " <span class=aimg><img id='IDH_SHOW_DKIM_BTN' border=0 "
                   "src='res://QorMailServer.exe/PNG/#212'></span>");
    s_vendor_host = "help.example.test";
    // The title stands in single quotes, so quotes and angle brackets become spaces. Trimming
    // comes first, which is why the space made from ">" remains at the end.
    UTL_gui_make_help_link(3, " Set up 'SPF' <now> ", &out);
    EXPECT_EQ(out, " <span><a class=aimg href='http://help.example.test/solution_redirect.php?docid=3' "
                   "target='_blank' title='Set up  SPF   now '><img border=0 "
                   "src='res://QorMailServer.exe/PNG/#212'></a></span>");
}

TEST(StatusMarkup, ActivityTextIsCappedWithOneMarker)
{
    std::string text;
    // Each line takes 28 bytes with its stamp and line break, so ten need 280 and the oldest have
    // to go to stay within 200.
    for (int i = 0; i < 10; ++i) UTL_gui_append_activity_text(text, "2024-01-02/03:04:05", "line " + std::to_string(i), 200);
    EXPECT_LE(text.size(), 200u);
    EXPECT_EQ(text.rfind("[earlier activity lines were discarded", 0), 0u);
    // The search starts at 1 to pass over the marker at the front; repeated trimming must not add
    // a second one.
    EXPECT_EQ(text.find("[earlier", 1), std::string::npos) << "said once";
    EXPECT_NE(text.find("2024-01-02/03:04:05 line 9\r\n"), std::string::npos);
    EXPECT_EQ(text.find("line 0\r\n"), std::string::npos);

    std::string small;
    // Below the limit the text is just stamp, line and line break, with no marker.
    UTL_gui_append_activity_text(small, "s", "a", 200);
    EXPECT_EQ(small, "s a\r\n");
}

} // namespace
