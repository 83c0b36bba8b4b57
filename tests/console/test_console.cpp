// The console's parts that run without a browser: the status records'
// parsing and effects, the element store, the pick dialog's choices, the
// request checks, the loop's modal rounds and the ordered event stream.
#include "console/ConsoleLoop.h"
#include "console/ElementStore.h"
#include "console/PageHttp.h"
#include "console/PageServer.h"
#include "console/QorInputDlg.h"
#include "console/StatusReader.h"
#include "core/AppState.h"
#include "core/StatusWriter.h"
#include "delivery/Antivirus.h"
#include "server/AppSrvListener.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

using namespace qor::console;

// The first word is cut at its first two dots into kind, group and code, the second word is passed
// over, the third is the stamp and the rest is the text. Runs of blanks between the fields are
// skipped, but those inside the text stay, as in "IDH_X  a  b".
TEST(StatusRecord, Parts)
{
    struct Case {
        const char* record;
        const char* kind;
        const char* group;
        const char* code;
        const char* text;
        const char* stamp;
    };
    // The parts come back as they were found, not checked to be numbers: in the fourth row
    // everything after the second dot, "4);alert(1)//", is the code. Parts that are absent are
    // empty strings, so "3 x y" has a kind and a stamp but no group, code or text.
    const Case cases[] = {
        {"1.1.4 NNNNN 2026-1-2/03:04:05 hello world", "1", "1", "4", "hello world", "2026-1-2/03:04:05"},
        {"3.1.8   NNNNN  2026-1-2/03:04:05 IDH_X  a  b", "3", "1", "8", "IDH_X  a  b", "2026-1-2/03:04:05"},
        {"3.1.0 NNNNN 2026-1-2/03:04:05", "3", "1", "0", "", "2026-1-2/03:04:05"},
        {"1.1.4);alert(1)// NNNNN t text", "1", "1", "4);alert(1)//", "text", "t"},
        {"3 x y", "3", "", "", "", "y"},
        {"not a record", "not", "", "", "", "record"},
    };
    for (const Case& c : cases) {
        StatusRecordParts p = parse_status_record(c.record);
        EXPECT_EQ(p.kind, c.kind) << c.record;
        EXPECT_EQ(p.group, c.group) << c.record;
        EXPECT_EQ(p.code, c.code) << c.record;
        EXPECT_EQ(p.text, c.text) << c.record;
        EXPECT_EQ(p.stamp, c.stamp) << c.record;
    }
}

// The records act on globals of the process, so the steps build on each other: a counter keeps its
// value until a later record changes it, and the text lists grow until they are cleared.
TEST(StatusRecord, EffectsWithoutAWindow)
{
    // Counters are kept; IDM_ elements and unknown kinds change nothing;
    // activity lines are kept for the console's logs.
    APP_apply_status_record("3.1.8 NNNNN t IDH_R_APP_CMD_IMAP 12");
    EXPECT_EQ(i_sessions_imap.load(), 12);
    APP_apply_status_record("3.1.8 NNNNN t idh_r_total_accept_count 7");  // prefix without regard to case, id exact
    APP_apply_status_record("3.1.8 NNNNN t IDH_R_TOTAL_DENY_COUNT 3");
    EXPECT_EQ(i_total_denied.load(), 3);
    // The value splits into a key and the rest, with the slash left on the rest: "0012/q/12/a.ctl"
    // is stored as "0012" with "/q/12/a.ctl". A bare "0007" is stored with an empty string, and
    // the fallback "missing" tells that apart from a key that was never stored.
    APP_apply_status_record("3.1.8 NNNNN t IDH_THREAD_INFO_SET 0007");
    EXPECT_EQ(cmap_gui_thread_info.get("0007").value_or("missing"), "");
    APP_apply_status_record("3.1.8 NNNNN t IDH_THREAD_INFO_SET 0012/q/12/a.ctl");
    EXPECT_EQ(cmap_gui_thread_info.get("0012").value_or(""), "/q/12/a.ctl");

    // Both start at 1 so that a stop record reaching the wrong service would show. The code gives
    // the direction, 3.1.3 down and 3.1.4 up, and the text picks the service: 4 is POP3S here and
    // 1 is IMAP.
    i_running_pop3 = 1;
    i_running_pop3s = 1;
    APP_apply_status_record("3.1.3 NNNNN t 4");
    EXPECT_EQ(i_running_pop3s.load(), 0);
    EXPECT_EQ(i_running_pop3.load(), 1);
    APP_apply_status_record("3.1.4 NNNNN t 1");
    EXPECT_EQ(i_running_imap.load(), 1);

    // The text is scanned, a colon, then infected, so "5:2" sets 5 and 2. Without a colon only the
    // scanned count changes, which is why infected is still 2 after "9".
    APP_apply_status_record("3.1.7 NNNNN t 5:2");
    EXPECT_EQ(i_av_scanned.load(), 5u);
    EXPECT_EQ(i_av_infected.load(), 2u);
    APP_apply_status_record("3.1.7 NNNNN t 9");
    EXPECT_EQ(i_av_scanned.load(), 9u);
    EXPECT_EQ(i_av_infected.load(), 2u);

    // Cleared because the list is shared and appended to. The searches look for the text with a
    // blank before it and a line end after it, since each line begins with something else. Group 1
    // goes to the events and group 2 to the mails, while kind 2 leaves no line in the events.
    s_gui_events_text = "";
    APP_apply_status_record("1.1.4 NNNNN t first line");
    APP_apply_status_record("1.2.1 NNNNN t a mail");
    APP_apply_status_record("2.1.4 NNNNN t ignored");
    EXPECT_NE(s_gui_events_text.get().find(" first line\r\n"), std::string::npos);
    EXPECT_EQ(s_gui_events_text.get().find("ignored"), std::string::npos);
    EXPECT_NE(s_gui_mails_text.get().find(" a mail\r\n"), std::string::npos);

    // A failed read is one error line of the activity list.
    s_gui_events_text = "";
    report_read_failure("Bad file descriptor");
    EXPECT_NE(s_gui_events_text.get().find(" APP_MAILSLOT_GUI_THREAD: Bad file descriptor\r\n"), std::string::npos);
}

TEST(StatusRecord, StopIsConfirmedBesideTheReader)
{
    // 3.1.1 "0" waits until the service is confirmed stopped, without
    // holding up the records behind it.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // Polls for up to 10 seconds (200 rounds of 50 ms) and returns the count whether or not it got
    // there, so a failed expectation prints how far the asking went.
    auto wait_asked = [&](int n) {
        for (int i = 0; i < 200 && asked->load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return asked->load();
    };
    // The query answers true while the service still runs: true on the first and second call,
    // false on the third. The counter is shared and captured by value, so it stays alive for as
    // long as some copy of the query does.
    APP_status_reader_set_service_query([asked] { return ++*asked < 3; });
    i_service_running = 1;
    // The time limit shows that applying the record does not wait for the three answers. The
    // running flag must already be 0 when the call returns, before the stop is confirmed.
    const auto before = std::chrono::steady_clock::now();
    APP_apply_status_record("3.1.1 NNNNN t 0");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    EXPECT_EQ(i_service_running.load(), 0);
    EXPECT_EQ(wait_asked(3), 3);

    // A restart: the start record that follows ends the wait unanswered.
    *asked = 0;
    // This query never confirms a stop, so a wait that outlived the start record would go on
    // asking and raise the count.
    APP_status_reader_set_service_query([asked] { ++*asked; return true; });
    APP_apply_status_record("3.1.1 NNNNN t 0");
    APP_apply_status_record("3.1.1 NNNNN t 1");
    EXPECT_EQ(i_service_running.load(), 1);
    // Long enough for a wait that was not cancelled to ask at least once. A count of exactly 0
    // also means that the first question comes after a delay and not at once with the stop record.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(asked->load(), 0);
    // Takes the test's query out again, as it is held outside this test and would otherwise remain
    // for whatever runs next in the process.
    APP_status_reader_set_service_query(nullptr);
}

TEST(QorInputDlg, ChoicesSortedWithoutCaseTrimmedAndJoinedByTheFourCharacters)
{
    QorInputDlg dlg;
    // The separator is a backslash, an r, a backslash and an n as four plain characters, not a
    // line break, hence the doubled backslashes in the expected string. The blank after "c" is
    // trimmed, and an empty list gives an empty string with no separator.
    dlg.FillChoices({{"b", ""}, {"A", ""}, {"c ", ""}});
    EXPECT_EQ(dlg.m_strStuff, "A\\r\\nb\\r\\nc");
    EXPECT_EQ(dlg.mode(), 0);
    QorInputDlg empty;
    empty.FillChoices({});
    EXPECT_EQ(empty.m_strStuff, "");
}

TEST(PageServer, HostAndOriginChecks)
{
    const std::vector<std::string> hosts{"127.0.0.1:8080", "localhost:8080"};
    EXPECT_TRUE(page_host_allowed("127.0.0.1:8080", hosts));
    EXPECT_TRUE(page_host_allowed("LOCALHOST:8080", hosts));
    EXPECT_FALSE(page_host_allowed("127.0.0.1", hosts));
    EXPECT_FALSE(page_host_allowed("evil.example:8080", hosts));
    EXPECT_FALSE(page_host_allowed("", hosts));
    struct Case {
        const char* origin;
        bool sent;
        bool post;
        bool ok;
    };
    const Case cases[] = {
        {"", false, false, true},                  // same-origin page loads and streams send none
        {"", false, true, false},                  // a POST needs one
        {"http://127.0.0.1:8080", true, true, true},
        {"http://127.0.0.1:8080", true, false, true},
        {"http://evil.example", true, false, false},
        {"null", true, true, false},
        {"https://127.0.0.1:8080", true, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_origin_allowed(c.origin, c.sent, "127.0.0.1:8080", c.post), c.ok) << c.origin << c.post;
}

TEST(PageServer, FixedPortOnlyWhereOnlyRootMayListen)
{
    struct Case {
        const char* value;
        int privileged_below;
        bool ok;
        int port;
    };
    // The second value is the lowest port that every user may listen on, so the highest port
    // accepted is one below it: with 500, "499" passes and "800" does not. The value must be
    // digits from end to end, so a leading blank, a sign or a trailing letter is refused.
    const Case cases[] = {
        {"944", 1024, true, 944},
        {"1", 1024, true, 1},
        {"1023", 1024, true, 1023},
        {"0", 1024, true, 0},        // a random port, as when unset
        {"1024", 1024, false, 0},
        {"18080", 1024, false, 0},
        {"800", 500, false, 0},      // the system lets every user take 500 and up
        {"499", 500, true, 499},
        {"2000", 4096, true, 2000},
        {"944", 0, false, 0},        // every port open to every user
        {"65536", 65536, false, 0},
        {"99999", 65536, false, 0},
        {"abc", 1024, false, 0},
        {"944x", 1024, false, 0},
        {" 944", 1024, false, 0},
        {"-1", 1024, false, 0},
        {"9440000000", 1024, false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1, a value no row expects, so the comparison below proves that the port is
        // written in every case, and set to 0 on a refusal.
        int port = -1;
        std::string error;
        EXPECT_EQ(page_fixed_port(c.value, c.privileged_below, port, error), c.ok) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
        if (!c.ok) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test. The message quotes the refused value and has to stay on one line.
            EXPECT_EQ(error.rfind(std::string("QOR_CONSOLE_PORT=") + c.value + " is refused: ", 0), 0u) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
    std::string error;
    int port = 0;
    // The range named in the message follows from the limit passed in: 1024 gives 1 to 1023.
    page_fixed_port("18080", 1024, port, error);
    EXPECT_NE(error.find("from 1 to 1023"), std::string::npos) << error;
    // The escape byte comes back as a question mark in the message, so a value quoted there cannot
    // send control sequences to a terminal that prints it.
    page_fixed_port("9\x1b[2J", 1024, port, error);
    EXPECT_EQ(error.rfind("QOR_CONSOLE_PORT=9?[2J is refused: ", 0), 0u) << error;
}

TEST(ConsoleLoop, ModalRoundRunsTicksAndTasksAndDropsClicksBeneathIt)
{
    ConsoleLoop loop;
    std::vector<std::string> seen;
    std::uint64_t modal = 0;
    bool answered = false;
    // This handler is entered a second time from within itself, because run_modal handles queued
    // clicks before it returns. The state that both entries share, the modal id and the answer,
    // therefore lives outside it.
    loop.set_click_handler([&](const PageClick& c) {
        seen.push_back("click " + c.id + " " + std::to_string(c.modal));
        if (c.id != "ask") {
            if (modal && c.modal == modal) answered = true;
            return;
        }
        // The id has to be taken before the clicks are queued, since the answering click must
        // carry it. A click with modal 0 belongs to the page beneath and is dropped while the
        // round is open.
        modal = loop.new_modal_id();
        // Queued while the question is open: one click beneath it, one in it.
        loop.post_click({1, 0, "beneath", "", nlohmann::json::object()});
        loop.post([&] { seen.push_back("task"); });
        loop.post_click({1, modal, "answer", "", nlohmann::json::object()});
        EXPECT_TRUE(loop.run_modal(modal, [&] { return answered; }));
        seen.push_back("answered");
        loop.quit();
    });
    loop.post_click({1, 0, "ask", "", nlohmann::json::object()});
    loop.run();
    // The task runs although the question is open, and the click "beneath" leaves no entry,
    // neither during the round nor after it. The 1 after "answer" is the first id this loop handed
    // out.
    EXPECT_EQ(seen, (std::vector<std::string>{"click ask 0", "task", "click answer 1", "answered"}));
}

TEST(ConsoleLoop, QuitEndsNestedRounds)
{
    ConsoleLoop loop;
    bool ended = false;
    // The predicate is never true, so only quit can end this round, and run_modal reports that
    // with false. The task must get control back afterwards, which `ended` records.
    loop.post([&] {
        EXPECT_FALSE(loop.run_modal(loop.new_modal_id(), [] { return false; }));
        ended = true;
    });
    // The posted task does not return until the round ends, so the timer has to be served by the
    // nested round; if only the outer loop ran timers, this test would hang.
    loop.set_timer(7, std::chrono::milliseconds(5));
    loop.set_timer_handler([&](unsigned) { loop.quit(); });
    loop.run();
    EXPECT_TRUE(ended);
}

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

// One request on a connection of its own; the answer's status (0: none) and body.
std::pair<int, std::string> page_call(int port, http::verb verb, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers)
{
    // A refused connection, a broken read or a malformed answer all throw, and all end up as
    // status 0, so callers need only compare the status.
    try {
        net::io_context io;
        net::ip::tcp::socket sock(io);
        sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        http::request<http::string_body> req(verb, target, 11);
        for (const auto& [n, v] : headers) req.set(n, v);
        // Sets the length header to fit the body. The body is empty here, and a POST then still
        // carries a Content-Length of 0.
        req.prepare_payload();
        http::write(sock, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        return {res.result_int(), res.body()};
    } catch (const std::exception&) {
        return {0, {}};
    }
}

// Reads the raw answer to a GET of `target` until `until` is in it (or 20 s
// pass without a byte, or the connection ends).
void read_raw(int port, const std::string& target, const std::string& host, std::string& into, const std::string& until)
{
    // An event stream has no end to wait for, so a full HTTP read would not return. Raw bytes are
    // gathered instead, status line and headers included, and the caller judges what arrived.
    net::io_context io;
    net::ip::tcp::socket sock(io);
    sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{20, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    net::write(sock, net::buffer(head));
    char data[4096];
    // The search covers all that was gathered so far, not just the latest piece, so a marker split
    // between two reads is still found.
    while (into.find(until) == std::string::npos) {
        // 0 means the peer closed the connection, and a negative value means an error or that the
        // 20 seconds passed. Both end the reading quietly with what is there.
        const ssize_t n = ::recv(sock.native_handle(), data, sizeof data, 0);
        if (n <= 0) break;
        into.append(data, static_cast<std::size_t>(n));
    }
}

}  // namespace

TEST(PageServer, OneOrderedStreamPerDocumentAndANewOneTakesOver)
{
    PageServer server;
    std::vector<std::uint64_t> documents;
    std::mutex mu;
    // Handed over before the server starts, so that the first document is not missed. The list is
    // locked because the handler may be called on one of the server's threads.
    server.set_document_handler([&](std::uint64_t d) {
        std::lock_guard<std::mutex> g(mu);
        documents.push_back(d);
    });
    std::string error;
    PageServerSettings settings;
    settings.threads = 4;
    ASSERT_TRUE(server.start(settings, error)) << error;
    EXPECT_FALSE(server.send("call", {{"fn", "x"}}));  // nothing before a page connects

    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The way to a stream has three steps: the token buys a secret at /session, the secret buys a
    // ticket at /ticket, and the ticket opens /events.
    auto session = page_call(server.port(), http::verb::post, "/session",
                             {{"Host", host}, {"Origin", "http://" + host}, {"X-Qor-Token", server.token()}});
    ASSERT_EQ(session.first, 200);
    const std::string secret = nlohmann::json::parse(session.second).at("secret");
    // Asked for anew by each stream just before it opens. A refusal gives an empty ticket.
    auto ticket = [&] {
        auto r = page_call(server.port(), http::verb::post, "/ticket",
                           {{"Host", host}, {"Origin", "http://" + host}, {"X-Qor-Console", secret}});
        return r.first == 200 ? nlohmann::json::parse(r.second).at("ticket").get<std::string>() : std::string();
    };
    auto read_stream = [&](std::string& into, const std::string& until) {
        read_raw(server.port(), "/events?ticket=" + ticket(), host, into, until);
    };
    std::string first;
    std::thread reader([&] { read_stream(first, "event: replaced"); });
    // Waits up to 5 seconds for the first stream to be connected, because a send before that
    // returns false and the 50 messages would not be delivered.
    for (int i = 0; i < 500 && server.current_document() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(server.current_document(), 0u);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(server.send("setValue", {{"id", "n"}, {"value", std::to_string(i)}}));

    std::string second;
    std::atomic<bool> second_done{false};  // `second` is the reader's until then
    std::thread reader2([&] {
        read_stream(second, "\"value\":\"late\"");
        second_done = true;
    });
    // The first reader ends when it sees "event: replaced", which the server sends once the second
    // stream takes over. Only after this join may the test read `first`.
    reader.join();
    EXPECT_NE(first.find("event: hello"), std::string::npos);
    // Each search starts where the last value was found, so the values must appear in the order
    // they were sent. The quotes around the number keep 1 from matching inside 10.
    std::size_t at = 0;
    for (int i = 0; i < 50; ++i) {
        std::size_t next = first.find("\"value\":\"" + std::to_string(i) + "\"", at);
        ASSERT_NE(next, std::string::npos) << i;
        at = next;
    }
    EXPECT_NE(first.find("event: replaced"), std::string::npos);
    // The send comes first in the condition, so at least one "late" goes out before the other two
    // checks can end the loop. It goes to the current stream alone: the second must hold it and
    // the first must not.
    while (server.send("setValue", {{"id", "n"}, {"value", "late"}}) && !second_done.load() &&
           server.current_document() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader2.join();
    EXPECT_EQ(first.find("late"), std::string::npos);
    EXPECT_NE(second.find("late"), std::string::npos);
    server.stop();
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(documents.size(), 2u);
}

// At the limit, room is made from silent connections, never from one whose
// head arrived and is being answered. Which silent ones go follows the
// order the system handed them over in (it may hold connections until
// their first bytes, then give them over all at once in any order), so the
// test counts them rather than naming one. No deadline ends anything here.
TEST(PageHttpServer, AtTheLimitSilentOnesGoNeverOneWhoseHeadArrived)
{
    // Both times are longer than the 60 seconds that the waits below may take, so a connection
    // that ends was ended for room and not for its age.
    PageHttpLimits limits;
    limits.max_connections = 8;
    limits.untrusted_time = std::chrono::seconds(120);
    limits.answered_time = std::chrono::seconds(120);
    // The variable has the same name as the namespace alias. Names such as http::read still work,
    // since the lookup before :: passes over variables.
    PageHttpServer http(limits);
    std::string error;
    ASSERT_TRUE(http.bind("127.0.0.1", 0, error)) << error;
    ASSERT_EQ(http.max_connections(), 8u);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> held{0};
    http.start([](PageRequest&, PageResponse&, PageHead&) {},
               [&](PageRequest& req, PageResponse& res) {
                   if (req.path == "/hold") {
                       // Counted before the wait, so the test can tell that the handler was
                       // entered. It occupies one of the four workers and leaves the others to
                       // answer the late request.
                       ++held;
                       std::unique_lock<std::mutex> lk(mu);
                       cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
                   }
                   res.set_content("ok", "text/plain");
               },
               {}, 4);
    const std::string head = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    net::io_context io;
    auto open = [&] {
        net::ip::tcp::socket s(io);
        s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(http.port())});
        return s;
    };
    auto answer_of = [](net::ip::tcp::socket& s) {
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        boost::system::error_code ec;
        http::read(s, buf, res, ec);
        return ec ? 0 : res.result_int();
    };
    // A request whose head arrived and whose answer is still being made.
    net::ip::tcp::socket holding = open();
    net::write(holding, net::buffer(std::string("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n")));
    for (int i = 0; i < 500 && held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held, 1);
    // Twenty that send nothing, more than the limit.
    std::vector<net::ip::tcp::socket> silent;
    // The vector keeps the client ends open, so when one of these connections ends, it is the
    // server that ended it.
    for (int i = 0; i < 20; ++i) silent.push_back(open());
    // One whose head comes a moment after its connect is answered.
    net::ip::tcp::socket late = open();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    net::write(late, net::buffer(head));
    EXPECT_EQ(answer_of(late), 200);
    // Of the 22 connections 8 may stay open, the held one among them: at
    // least 13 silent ones end (14 when the answered one stays open).
    std::vector<bool> ended(silent.size(), false);
    std::size_t count = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count < 13 && std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        // The poll list is built anew each round from the connections still open, and `which`
        // leads from a place in it back to the socket. Ended ones must be left out, or they would
        // be reported and counted again.
        for (std::size_t i = 0; i < silent.size(); ++i)
            if (!ended[i]) {
                fds.push_back({silent[i].native_handle(), POLLIN, 0});
                which.push_back(i);
            }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents) {
                ended[which[k]] = true;
                ++count;
            }
    }
    EXPECT_GE(count, 13u) << "silent connections were not ended for room";
    EXPECT_LE(count, 14u) << "more connections were ended than room needed";
    {
        // Set under the mutex so that the change cannot fall between the handler's check of the
        // flag and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(answer_of(holding), 200);
    http.stop();
}

// Heads are checked on the loop itself: while every worker is busy with a
// handler, a refusal is still written at once, and what a check leaves to a
// worker (a file, say) runs there before its request goes on.
TEST(PageHttpServer, HeadsAreRefusedWhileEveryWorkerIsBusy)
{
    PageHttpServer http;
    std::string error;
    ASSERT_TRUE(http.bind("127.0.0.1", 0, error)) << error;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> held{0};
    // Starts as true, so the expectation at the end holds only if the step really ran, and on a
    // thread other than the loop's.
    std::atomic<bool> stepped_on_loop{true};
    std::thread::id loop_thread;
    http.start(
        [&](PageRequest& req, PageResponse& res, PageHead& head) {
            // Not atomic: the loop writes it before it hands the step to a worker, and /step is
            // the last request sent. A request added after it would write here while the worker
            // may be reading.
            loop_thread = std::this_thread::get_id();
            if (req.path == "/refuse") {
                // Marking the head as answered ends the request with this status, and the handler
                // below is not called for it.
                head.answered = true;
                res.status = 403;
            } else if (req.path == "/step") {
                head.worker_step = [&](PageRequest&, PageResponse& r, PageHead& h) {
                    stepped_on_loop = std::this_thread::get_id() == loop_thread;
                    h.answered = true;
                    r.status = 201;
                };
            }
        },
        [&](PageRequest&, PageResponse& res) {
            ++held;
            std::unique_lock<std::mutex> lk(mu);
            cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
            res.set_content("ok", "text/plain");
        },
        {}, 1);
    net::io_context io;
    auto ask = [&](const std::string& path) {
        auto s = std::make_unique<net::ip::tcp::socket>(io);
        s->connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(http.port())});
        net::write(*s, net::buffer("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        return s;
    };
    auto answer_of = [](net::ip::tcp::socket& s) {
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        boost::system::error_code ec;
        http::read(s, buf, res, ec);
        return ec ? 0 : res.result_int();
    };
    auto holding = ask("/hold");
    for (int i = 0; i < 500 && held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held, 1);
    // The only worker is still held in /hold and `release` is not set yet, so these answers can
    // come from nowhere but the loop.
    for (int i = 0; i < 3; ++i) {
        auto refused = ask("/refuse");
        EXPECT_EQ(answer_of(*refused), 403);
    }
    // Sent while the worker is still held, so its step has to wait for the release. The 201 shows
    // that the step gave the answer, as the handler would have left a 200.
    auto step = ask("/step");
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(answer_of(*holding), 200);
    EXPECT_EQ(answer_of(*step), 201);
    EXPECT_FALSE(stepped_on_loop);
    http.stop();
}

TEST(PageServer, ALauncherRenewalThatFailsIsTriedAgainAndASpentAddressSaysSo)
{
    PageServer server;
    std::mutex mu;
    std::vector<std::string> offered;
    bool fail_next = false;
    // The result tells the server whether the launcher was made. `fail_next` is cleared as it is
    // used, so exactly one renewal fails and the try after it succeeds.
    server.set_launcher_handler([&](const std::string& address) {
        std::lock_guard<std::mutex> g(mu);
        offered.push_back(address);
        const bool ok = !fail_next;
        fail_next = false;
        return ok;
    });
    std::string error;
    ASSERT_TRUE(server.start(PageServerSettings{}, error)) << error;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The token is whatever follows the last equals sign of the address.
    auto token_of = [](const std::string& address) { return address.substr(address.rfind('=') + 1); };
    auto exchange = [&](const std::string& token) {
        return page_call(server.port(), http::verb::post, "/session",
                         {{"Host", host}, {"Origin", "http://" + host}, {"X-Qor-Token", token}})
            .first;
    };
    std::string first;
    {
        std::lock_guard<std::mutex> g(mu);
        // The first address is offered during start itself, before any request, so the handler has
        // to be set before start is called.
        ASSERT_EQ(offered.size(), 1u);
        first = offered[0];
        fail_next = true;  // the file cannot be written (no descriptor left, say)
    }
    EXPECT_EQ(exchange(token_of(first)), 200);
    // The next request, whatever it is, makes the launcher again. A copy of
    // the spent address, opened from a file, says it is spent.
    auto spent = page_call(server.port(), http::verb::get, "/?token=" + token_of(first),
                           {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}});
    EXPECT_EQ(spent.first, 410);
    EXPECT_NE(spent.second.find("used already"), std::string::npos) << spent.second;
    std::string renewed;
    {
        std::lock_guard<std::mutex> g(mu);
        // One offer from start, one that failed when the first token was spent, and one made again
        // by the request with the spent address. The last carries a new address, not the one that
        // failed.
        ASSERT_EQ(offered.size(), 3u);
        renewed = offered[2];
    }
    EXPECT_NE(renewed, offered[1]);
    EXPECT_EQ(exchange(token_of(renewed)), 200);
    server.stop();
}

TEST(PageServer, RandomPortsAreOnesOnlyRootMayListenOnThatNoServiceIsNamedFor)
{
    for (int below : {1024, 2000, 600}) {
        const std::vector<int> ports = page_random_port_choices(below);
        ASSERT_FALSE(ports.empty()) << below;
        for (int p : ports) {
            EXPECT_GE(p, 1);
            EXPECT_LT(p, below);
        }
        // Browsers refuse these outright, whatever the services list says.
        for (int blocked : {1, 21, 119, 526, 601, 989, 990}) {
            EXPECT_TRUE(page_port_blocked_by_browsers(blocked)) << blocked;
            EXPECT_EQ(std::count(ports.begin(), ports.end(), blocked), 0) << blocked;
        }
        for (int named : {25, 110, 143, 465, 587, 993, 995}) {
            // The services list belongs to the machine, so a port is only expected to be left out
            // where the list names it. The lookup takes the port in network byte order.
            if (named < below && ::getservbyport(htons(static_cast<std::uint16_t>(named)), "tcp")) {
                EXPECT_EQ(std::count(ports.begin(), ports.end(), named), 0) << named;
            }
        }
    }
    EXPECT_TRUE(page_random_port_choices(1).empty());  // every port open to every user
}
