/*
 * Turns the datagrams of the status socket into changes on the console page and in the console's
 * shared state. APP_start_status_reader binds the socket, limits its senders, stores the receiver
 * in g_receiver and only then starts the thread, which takes its own reference. The loop drops
 * empty, cut and oversized datagrams and hands the rest, one at a time, to
 * APP_apply_status_record, which splits the record and dispatches on kind, group and code. Waiting
 * for a stop to be confirmed normally moves to a thread of its own; g_service_state_records tells
 * that thread whether a newer state record has overtaken it.
 */
#include "console/StatusReader.h"
#include "console/UidOptimize.h"

#include "config/ConfigLoad.h"
#include "console/ElementStore.h"
#include "console/QorMsrvDlgb.h"
#include "console/QueueViews.h"
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "core/SystemHelpers.h"
#include "core/Time.h"
#include "delivery/Antivirus.h"
#include "platform/Datagram.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace qor::console {

namespace {

std::mutex g_activity_mu;  // s_gui_events_text, s_gui_mails_text
// Guards g_still_running, which can be replaced while a stop confirmation is using it.
std::mutex g_query_mu;
std::function<bool()> g_still_running;
// Has no lock: it is assigned before the reader thread is started, and the thread copies it once
// at its start.
std::shared_ptr<DatagramReceiver> g_receiver;

constexpr const char* kStoppedWrap = "<span class=yface>%s</span>";
const std::string kDisabledText =
    "<span class=yface>stopped, please go to <span class=aface onClick=\"javascript:APP_switchTab('page_id_02');\">"
    "Setting</span> and configure</span>";
const std::string kTlsDisabledText =
    "<span class=yface>, SSL/TLS stopped, please go to <span class=aface "
    "onClick=\"javascript:APP_switchTab('page_id_02');\">Setting</span> and configure</span>";

// Puts `text` in place of the "%s" without escaping it, so callers pass markup or fixed text that
// is ready for the page.
std::string wrap(const std::string& text)
{
    std::string w = kStoppedWrap;
    return w.replace(w.find("%s"), 2, text);
}

// A port from the console's configuration, as text for the page.
std::string port_of(const char* key) { return UTL_str_html_escape(APP_config_value(key)); }

// Asks the replaceable query when one is set, otherwise the service control. The function is
// copied under the lock and called after the lock is released, so a slow query does not block
// APP_status_reader_set_service_query.
bool service_still_running()
{
    std::function<bool()> q;
    {
        std::lock_guard<std::mutex> g(g_query_mu);
        q = g_still_running;
    }
    if (q) return q();
    int running = 0;
    // A failed query is no confirmation: keep waiting.
    if (APP_query_service_running(APP_service_name_of(0), running) != 1) return true;
    return running != 0;
}

// `made`: the record's time stamp, the time the page shows for the line (the
// line may reach the page later, or again when the page is reloaded).
void activity_line(const std::string& code, const std::string& text, bool mail, const std::string& made = {})
{
    // Without a dialog the page gets no line, but the text below is still kept.
    if (CQorMsrvDlgb* dlg = p_main_dialog.load())
        dlg->QueueJS("MON_newLiListItem", {text, code, mail ? "IDH_RTMON_MAIL_ACTS" : "IDH_RTMON_SRV_ACTS", made});
    // The kept text is stamped with the time of handling, unlike the page line, which carries
    // `made`.
    std::string stamp;
    UTL_time_format_now_a(&stamp);
    // Held from the read to the write back: get and assignment are separate steps, and two callers
    // appending at once would otherwise lose one of the lines.
    std::lock_guard<std::mutex> g(g_activity_mu);
    qor::SharedText& target = mail ? s_gui_mails_text : s_gui_events_text;
    std::string all = target.get();
    UTL_gui_append_activity_text(all, stamp, text);
    target = all;
}

// Counts the service state records: a wait for a stop to be confirmed that
// sees a later one (the service came back, as in a restart) leaves the
// state elements to it.
std::atomic<unsigned> g_service_state_records{0};

// After a stop record: waits until the service is confirmed not running (up
// to 60 queries, 500 ms apart), then shows it stopped. Runs beside the
// reader, so that the records sent meanwhile (a restarted service's start
// and listener states, its heartbeats) are handled as they come.
void confirm_stopped(unsigned record)
{
    // 60 rounds of 500 ms make about 30 s plus the time of the queries. Each round waits first, so
    // the service has half a second to end before the first query. When all rounds pass without
    // confirmation, control falls through and the stopped state is shown anyway.
    for (int i = 0; i < 60 && !i_quit.load(); ++i) {
        if (h_quit_event.wait(std::chrono::milliseconds(500)) || i_quit.load()) return;
        // Example: the stop was record 5 and a start arrives as record 6. The counter no longer
        // equals 5, so this wait ends without touching the elements the start has set.
        if (g_service_state_records.load() != record) return;
        if (!service_still_running()) break;
    }
    // Tested again because a record may have arrived, or the console may have begun to quit, while
    // the last query ran.
    if (g_service_state_records.load() != record || i_quit.load()) return;
    UTL_gui_set_element("IDH_SRVC_RUNNING_SOLUTION",
                        ", you can <span class=aface id='ButtonStartService'>START</span> it if necessary");
    UTL_gui_set_element("IDH_SRVC_RUNNING", wrap("stopped"));
}

// Handles the "0" (stopped) and "1" (started) states. Another text only empties the state element
// and leaves i_service_running as it was.
void service_state(const std::string& text)
{
    // Counted before the text is looked at, so a record with any text retires a stop confirmation
    // still waiting.
    const unsigned record = ++g_service_state_records;
    if (text == "0") {
        i_service_running = 0;
        // `record` is captured by value because this call returns while the thread still runs. If
        // no thread can be made, the wait runs right here and holds up the caller until it ends.
        if (!start_counted_thread("qor-gui-stopped", i_threads_watchers, [record] { confirm_stopped(record); }))
            confirm_stopped(record);
    } else if (text == "1") {
        i_service_running = 1;
        APP_queue_service_started();
        std::string minute;
        UTL_time_format_now_w(&minute, 1);
        cmap_gui_restart_marks.set(minute, "R0");
        UTL_gui_set_element("IDH_SRVC_RUNNING_SOLUTION",
                            ", you can <span class=aface id='ButtonStopService'>STOP</span>  it if necessary");
        std::string shown = "<span class=lface title='" + UTL_str_html_escape(s_service_binary_path.get()) + "'>" +
                            UTL_str_html_escape(s_service_name.get()) + " service</span> started";
        // Listener texts built after this point take their port numbers from the configuration as
        // loaded here.
        APP_load_config_ini();
        UTL_gui_set_element("IDH_SRVC_RUNNING", shown);
        APP_service_started_check_firewall();
    } else {
        UTL_gui_set_element("IDH_SRVC_RUNNING", "");
    }
}

// `code` selects the listener and `text` its state. SMTP and IMAP report their SSL side under
// separate codes, 5 and 6, while POP3 reports both sides under code 3, with texts 0 to 2 for the
// plain port and 3 to 5 for SSL. An unknown text empties the element, except for POP3, where it
// changes nothing.
void listener_state(const std::string& code, const std::string& text)
{
    auto set = [](const char* id, const std::string& v) { UTL_gui_set_element(id, v); };
    if (code == "2") {
        if (text == "0") set("IDH_SMTP_RUNNING", wrap("stopped"));
        else if (text == "1") set("IDH_SMTP_RUNNING", "started on Port " + port_of("SMTP_PORT"));
        else if (text == "2") set("IDH_SMTP_RUNNING", kDisabledText);
        else set("IDH_SMTP_RUNNING", "");
    } else if (code == "3") {
        if (text == "0") { set("IDH_POP3_RUNNING", wrap("stopped")); i_running_pop3 = 0; }
        else if (text == "1") { set("IDH_POP3_RUNNING", "started on Port " + port_of("POP3_PORT")); i_running_pop3 = 1; }
        else if (text == "2") { set("IDH_POP3_RUNNING", kDisabledText); i_running_pop3 = 0; }
        else if (text == "3") { set("IDH_POP3SSL_RUNNING", ", " + port_of("POP3_SSLPORT") + " (SSL)"); i_running_pop3s = 1; }
        else if (text == "4") { set("IDH_POP3SSL_RUNNING", kTlsDisabledText); i_running_pop3s = 0; }
        else if (text == "5") { set("IDH_POP3SSL_RUNNING", wrap(", SSL/TLS already stopped")); i_running_pop3s = 0; }
    } else if (code == "4") {
        if (text == "0") { set("IDH_IMAP_RUNNING", wrap("stopped")); i_running_imap = 0; }
        else if (text == "1") { set("IDH_IMAP_RUNNING", "started on Port " + port_of("IMAP_PORT")); i_running_imap = 1; }
        else if (text == "2") set("IDH_IMAP_RUNNING", kDisabledText);
        else set("IDH_IMAP_RUNNING", "");
    } else if (code == "5") {
        if (text == "0") set("IDH_SMTPSSL_RUNNING", wrap(", SSL/TLS already stopped"));
        else if (text == "1") {
            // The raw value is compared and the escaped one shown: 587 is labelled TLS, and
            // another port such as 465 is labelled SSL.
            const std::string port = APP_config_value("SMTP_SSLPORT");
            set("IDH_SMTPSSL_RUNNING", ", " + UTL_str_html_escape(port) + (port == "587" ? " (TLS)" : " (SSL)"));
        } else if (text == "2") set("IDH_SMTPSSL_RUNNING", kTlsDisabledText);
        else set("IDH_SMTPSSL_RUNNING", "");
    } else if (code == "6") {
        if (text == "0") { set("IDH_IMAPSSL_RUNNING", wrap(", SSL/TLS already stopped")); i_running_imaps = 0; }
        else if (text == "1") { set("IDH_IMAPSSL_RUNNING", ", " + port_of("IMAP_SSLPORT") + " (SSL)"); i_running_imaps = 1; }
        else if (text == "2") set("IDH_IMAPSSL_RUNNING", kTlsDisabledText);
        else set("IDH_IMAPSSL_RUNNING", "");
    }
}

// Reads up to three numbers separated by colons, in the order of the array below. "12:3:1" sets
// scanned 12, infected 3 and skipped 1. An empty field keeps the old count, so "12::4" leaves
// infected alone, and a short record such as "12" changes only the first.
void antivirus_counters(const std::string& text)
{
    std::string rest = text;
    std::atomic<unsigned>* counters[] = {&i_av_scanned, &i_av_infected, &i_av_skipped};
    for (auto* c : counters) {
        if (rest.empty()) break;
        std::size_t colon = rest.find(':');
        std::string part = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        if (!part.empty()) *c = static_cast<unsigned>(UTL_str_to_int_w(part));
    }
    char line[256];
    // The text is built from the stored counters, so a count missing from the record appears with
    // its earlier value. NOD32 is tested first and wins if both product flags are set.
    if (i_antivirus_active.load() && i_antivirus_nod32.load()) {
        std::snprintf(line, sizeof line,
                      "integrated with NOD32, %u mail(s) scanned, %u virus(es) found, %u mail(s) skipped (unable to process)",
                      i_av_scanned.load(), i_av_infected.load(), i_av_skipped.load());
        UTL_gui_set_element("IDH_AV_INFO", line);
    } else if (i_antivirus_active.load() && i_antivirus_avast.load()) {
        std::snprintf(line, sizeof line,
                      "integrated with AVAST, %u mail(s), %u virus(es) found, %u mail(s) skipped (unable to process)",
                      i_av_scanned.load(), i_av_infected.load(), i_av_skipped.load());
        UTL_gui_set_element("IDH_AV_INFO", line);
    } else {
        UTL_gui_set_element("IDH_AV_INFO", wrap("no compatible antivirus software or antivirus integration disabled"));
    }
}

}  // namespace

void report_read_failure(const std::string& error)
{
    activity_line(std::to_string(kNoticeError),
                  UTL_str_html_escape("APP_MAILSLOT_GUI_THREAD: " +
                                      (error.empty() ? std::string("the status channel cannot be read") : error)),
                  false);
}

StatusRecordParts parse_status_record(std::string_view record)
{
    StatusRecordParts p;
    auto next_token = [&](std::string_view& rest) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = rest.find(' ');
        std::string_view tok = rest.substr(0, end);
        // `rest` keeps the blank that ended the token. The next call skips it, and the text step
        // below relies on it being there.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        return tok;
    };
    std::string_view rest = record;
    std::string_view first = next_token(rest);
    std::size_t d1 = first.find('.');
    p.kind = std::string(first.substr(0, d1));
    if (d1 != std::string_view::npos) {
        std::string_view tail = first.substr(d1 + 1);
        std::size_t d2 = tail.find('.');
        p.group = std::string(tail.substr(0, d2));
        if (d2 != std::string_view::npos) p.code = std::string(tail.substr(d2 + 1));
    }
    next_token(rest);  // "NNNNN"
    p.stamp = std::string(next_token(rest));
    // Only one blank is removed, so further blanks at the start of the text are preserved.
    if (!rest.empty()) rest.remove_prefix(1);  // the blank that ends the time stamp
    p.text = std::string(rest);
    return p;
}

// An empty function brings back the default query. A confirmation already waiting uses the new
// function from its next round on.
void APP_status_reader_set_service_query(std::function<bool()> still_running)
{
    std::lock_guard<std::mutex> g(g_query_mu);
    g_still_running = std::move(still_running);
}

// Runs on the caller's thread. The catch at the end confines a failure to the record that caused
// it; the reader loop has no handler of its own, so an exception leaving here would end it.
void APP_apply_status_record(std::string_view record)
{
    try {
        // Cuts the record at the first NUL byte, if there is one, so that padding or a terminator
        // does not end up in the text.
        const std::string_view line = record.substr(0, record.find('\0'));
        StatusRecordParts r = parse_status_record(line);
        if (r.kind == "1") {
            if (r.group == "1") activity_line(r.code, r.text, false, r.stamp);
            else if (r.group == "2") activity_line(r.code, r.text, true, r.stamp);
            return;
        }
        if (r.kind != "3" || r.group != "1") return;
        if (r.code == "0") {
            if (!p_main_dialog.load()) return;
            // Taken from the steady clock, so setting the system time does not distort the age of
            // the last heartbeat.
            i_gui_last_record_tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count();
            std::string clock;
            UTL_time_format_now_w(&clock, 2);
            UTL_gui_set_element("heart_beat", clock);
        } else if (r.code == "1") {
            service_state(r.text);
        } else if (r.code >= "2" && r.code <= "6" && r.code.size() == 1) {
            // The length test in the condition matters because strings compare by character: "25"
            // lies between "2" and "6" and would otherwise be taken for a listener code.
            listener_state(r.code, r.text);
        } else if (r.code == "7") {
            antivirus_counters(r.text);
        } else if (r.code == "8") {
            // Splits at the first blank into the element id and its value; the value may contain
            // further blanks.
            std::string id, value;
            UTL_str_split_first_a(" ", r.text, id, value);
            auto starts = [&](const char* prefix) {
                return id.size() >= 4 && qor::ascii_iequals(std::string_view(id).substr(0, 4), prefix);
            };
            // Must come before the prefix tests, since this id also begins with "IDH_" and would
            // be written as an ordinary element.
            if (id == "IDH_R_SMTP_MAIL_UNSENT") {
                APP_queue_show_unsent_record(value);
            } else if (starts("IDH_")) {
                UTL_gui_set_record_element(id, value);
            } else if (starts("IDM_")) {
                // These elements are updated only while the queue monitor is open; otherwise the
                // record is dropped, not kept for later.
                CQorMsrvDlgb* dlg = p_main_dialog.load();
                if (dlg && dlg->m_bQueueMonitorOpen) UTL_gui_set_record_element(id, value);
            }
        } else if (r.code == "9") {
            if (qor::ascii_iequals(r.text, "REFRESH_USER"))
                if (CQorMsrvDlgb* dlg = p_main_dialog.load()) dlg->SendMessage(WM_DLG_USERS_CHANGED);
        } else if (r.code == "10") {
            // The prefix is 9 characters long, and what follows it is passed on as the answer. A
            // shorter text just compares unequal.
            if (r.text.compare(0, 9, "KICKUSER:") == 0) APP_note_kickuser_answer(r.text.substr(9));
        }
    } catch (...) {
    }
}

// Also returns false when the sender limit cannot be set or no thread can be made.
bool APP_start_status_reader()
{
    auto receiver = std::make_shared<DatagramReceiver>();
    std::error_code ec;
    // The console holds the single-instance lock, so a socket file left
    // there belongs to a console that has died.
    if (!receiver->open(UTL_gui_mailslot_path(), true, ec)) return false;
    // Set before the thread exists, so no record is handled before the limit applies.
    if (!receiver->accept_only_uid(static_cast<unsigned>(::geteuid()))) return false;
    g_receiver = receiver;
    return start_counted_thread("qor-gui-status", i_threads_watchers, [] { APP_MAILSLOT_GUI_THREAD(); });
}

}  // namespace qor::console

int APP_MAILSLOT_GUI_THREAD()
{
    using namespace qor::console;
    // This reference keeps the receiver alive for the whole loop.
    std::shared_ptr<DatagramReceiver> receiver = g_receiver;
    if (!receiver || !receiver->is_open()) return 0;
    std::string record;
    bool read_failing = false;
    while (!i_quit.load()) {
        bool truncated = false;
        // Wakes at the quit event or after one second at the latest, so i_quit is noticed even if
        // the event is not signalled.
        DatagramReceiveResult r = receiver->receive(record, std::chrono::seconds(1), &h_quit_event, &truncated);
        if (r == DatagramReceiveResult::quit || i_quit.load()) break;
        if (r == DatagramReceiveResult::timeout) continue;
        if (r == DatagramReceiveResult::error) {
            // Said once in the activity list (not again until a read
            // succeeds); the reader goes on.
            const std::string error = UTL_sys_get_last_error_text();
            if (!read_failing) {
                read_failing = true;
                report_read_failure(error);
            }
            // Keeps a lasting failure from spinning the loop, yet ends early when the console
            // quits.
            h_quit_event.wait(std::chrono::milliseconds(100));
            continue;
        }
        // Any datagram received ends the run of failures, even one skipped below, so the next
        // failure is reported again.
        read_failing = false;
        if (record.empty() || truncated || record.size() > kStatusRecordMaxBytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        APP_apply_status_record(record);
    }
    receiver->close();
    return 0;
}
