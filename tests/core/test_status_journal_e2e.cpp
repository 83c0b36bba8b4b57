// End to end through the public routines: a journal event is written to its
// monthly file and reaches a console -- a separate process bound to the
// status socket -- as a mail-activity record, after the records the service
// held while no console was running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/Datagram.h"

using namespace std::chrono_literals;

namespace {

// The console: binds the socket, says "ready" on `out`, then copies every
// record to `out` (one per line) until it sees the STOP record or 10 s pass.
[[noreturn]] void run_console(const std::string& path, int out)
{
    DatagramReceiver rx;
    std::error_code ec;
    if (!rx.open(path, true, ec)) _exit(2);
    if (::write(out, "ready\n", 6) != 6) _exit(3);
    std::string rec;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (rx.receive(rec, 100ms) != DatagramReceiveResult::record) continue;
        rec += '\n';
        if (::write(out, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) _exit(4);
        if (rec.find(" STOP\n") != std::string::npos) break;
    }
    rx.close();
    _exit(0);
}

std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(StatusJournalEndToEnd, JournalLineAndMailActivityRecord)
{
    char tmpl[] = "/tmp/qor-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    std::filesystem::create_directories(root + "/LOGS");
    s_appdata_dir = root + "/QorMailServer";
    s_gui_mailslot_name = "QOR-Mail-Server";
    s_log_dir = root + "/LOGS";
    i_service_mode = 1;
    UTL_time_refresh_today();

    // The service starts with no console running: what it says is held.
    APP_create_status_writer();
    ASSERT_EQ(UTL_gui_mailslot_is_open(), 0);
    UTL_gui_send_element_html("IDH_R_APP_CMD_SMTP", "1");
    UTL_gui_send_server_activity(kNoticeInfo, "system service has started", 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        run_console(UTL_gui_mailslot_path(), fds[1]);
    }
    ::close(fds[1]);
    ASSERT_EQ(read_line(fds[0]), "ready");

    // The host loop's timer finds the console.
    UTL_gui_status_channel_timer();
    ASSERT_EQ(UTL_gui_mailslot_is_open(), 1);

    EXPECT_EQ(UTL_log_write_journal(1, kJournalSmtp, "192.0.2.7", "", "example.test", "send/local", 0, 0, 321,
                                    0, "alice@far.test", "bob@example.test", "success", "", "/d/m.eml",
                                    "250 2.0.0 OK", "", "Hello \"Bob\""),
                  1);
    UTL_gui_send_record(3, 1, 9, "STOP", "");
    // A console slower than the burst makes the writer hold records back
    // (full socket queue); heartbeats push them on.
    for (int i = 0; i < 1500 && p_status_writer.load()->pending_count() > 0; ++i) {
        std::this_thread::sleep_for(20ms);
        UTL_gui_send_record(3, 1, 0, "NOOP", "");
    }

    std::vector<std::string> records;
    for (std::string line = read_line(fds[0]); !line.empty(); line = read_line(fds[0])) records.push_back(line);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // What the console saw, stamps cut out.
    std::vector<std::string> seen;
    for (const std::string& r : records) {
        std::size_t a = r.find(' '), b = r.find(' ', a + 1), c = r.find(' ', b + 1);
        std::string shown = r.substr(0, a) + (c == std::string::npos ? "" : r.substr(c));
        if (shown != "3.1.0 NOOP") seen.push_back(shown);
    }
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0], "3.1.8 IDH_R_APP_CMD_SMTP 1");
    EXPECT_EQ(seen[1], "1.1.4 system service has started");
    EXPECT_EQ(seen[2], "1.1.4 communication between system service and GUI has been successfully established");
    EXPECT_EQ(seen[3], "3.1.1 1");
    const std::string mail =
        "1.2.1 <span title=\"IP address of the sender\" class=infsp>192.0.2.7</span> sends mail as "
        "alice@far.test <span title=\"click to open Hello  Bob \" "
        "onClick=\"javascript:MON_o_em(this,&quot;/d/m.eml&quot;);\" class=emlsp>\xE3\x80\x8CHello  Bob "
        "\xE3\x80\x8D</span>to local account <span title=\"250 2.0.0 OK\" class=infsp>bob@example.test</span>,"
        "delivered";
    EXPECT_EQ(seen[seen.size() - 2], mail);
    EXPECT_EQ(seen.back(), "3.1.9 STOP");

    // And the journal holds the line.
    int y = 0, m = 0, d = 0;
    UTL_time_get_today(&y, &m, &d);
    std::ifstream in(UTL_log_journal_file_path(kJournalSmtp, y, m), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    ASSERT_TRUE(line.ends_with("\n")) << line;
    std::map<std::string, std::string> fields;
    EXPECT_EQ(UTL_log_match_journal_line(&line, &fields, "ACTION", "send/*", "RESULT", "success"), 1);
    EXPECT_EQ(fields["EML_SUBJ"], "Hello  Bob");
    EXPECT_EQ(fields["MAIL_SIZE"], "321");
    EXPECT_EQ(fields["TRANSACTION_LOG"], "250 2.0.0 OK");

    APP_destroy_status_writer();
    UTL_gui_close_mailslot();
    i_service_mode = 0;
    s_log_dir = "";
    std::filesystem::remove_all(root);
}

} // namespace
