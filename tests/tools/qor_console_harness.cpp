// qor_console_harness: the real console with a few extra click handlers, so
// that the end-to-end tests can open the console's dialogs and questions
// from a browser the way the tabs' handlers will:
//
//   IDH_TEST_ASK    asks the channel's datum as a Yes/No question; prints
//                   "ASK-BEGIN" before and "ASK-END <IDYES|IDNO>" after
//   IDH_TEST_INPUT  QorInputDlg in text-input mode, title "Name", the datum
//                   as the description; prints "INPUT-END <result> <text>"
//   IDH_TEST_PICK   QorInputDlg in pick mode, the datum's lines as the map's
//                   keys; prints "PICK-END <result> <text>"
//
//   IDH_TEST_TEXT   shows the datum in the read-only text view; prints "TEXT-END"
//   IDH_TEST_FILE   the file picker; prints "FILE-END <result> <path> <bytes>"
//   IDH_TEST_DOWNLOAD offers the datum as the download "report.txt"
//   IDH_TEST_VCARD  the add-on's vCard action of the datum's code ("3"
//                   create, "4" edit, "5" manage); prints "VCARD-END"
//   IDH_TEST_DOMAINS sets the served-domain list the summary keeps to the datum
//
// Timer 3 ticks are counted into the element "IDH_VERSION_TEXT" ("ticks N").
// Runs like QorMailServer started without a switch (same environment);
// QOR_HARNESS_MAX_CONNECTIONS and QOR_HARNESS_UNTRUSTED_MS set smaller
// bounds of the page server (its open connections, and the time a request
// without the credential may take).
#include "config/KeyValueFile.h"
#include "console/ConsoleApp.h"
#include "console/Dialogs.h"
#include "console/PageServer.h"
#include "console/QorInputDlg.h"
#include "console/QorMsrvDlgb.h"
#include "console/VCardEditor.h"
#include "core/AppState.h"
#include "server/ServiceControl.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

using namespace qor::console;

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char* result_name(int r)
{
    switch (r) {
    case IDOK: return "IDOK";
    case IDCANCEL: return "IDCANCEL";
    case IDYES: return "IDYES";
    case IDNO: return "IDNO";
    default: return "?";
    }
}

}  // namespace

int main()
{
    const char* max = std::getenv("QOR_HARNESS_MAX_CONNECTIONS");
    const char* untrusted = std::getenv("QOR_HARNESS_UNTRUSTED_MS");
    page_server_set_test_bounds(max ? std::strtoul(max, nullptr, 10) : 0,
                                std::chrono::milliseconds(untrusted ? std::strtol(untrusted, nullptr, 10) : 0));
    APP_init_program_names();
    s_exe_path = APP_read_exe_path();
    APP_console_register_services([](ConsoleServices& s) {
        s.events.push_back({"IDH_TEST_ASK", [](CQorMsrvDlgb&, const PageClick& c) {
                                say("ASK-BEGIN");
                                say(std::string("ASK-END ") + result_name(AfxMessageBox(c.data, MB_YESNO)));
                            }});
        s.events.push_back({"IDH_TEST_INPUT", [](CQorMsrvDlgb&, const PageClick& c) {
                                QorInputDlg dlg;
                                dlg.SetInputMode("Name", c.data);
                                int r = dlg.DoModal();
                                say(std::string("INPUT-END ") + result_name(r) + " " + dlg.m_strSelected);
                            }});
        s.events.push_back({"IDH_TEST_PICK", [](CQorMsrvDlgb&, const PageClick& c) {
                                std::map<std::string, std::string> keys;
                                std::istringstream in(c.data);
                                for (std::string line; std::getline(in, line);) keys[line] = "";
                                QorInputDlg dlg;
                                dlg.FillChoices(keys);
                                int r = dlg.DoModal();
                                say(std::string("PICK-END ") + result_name(r) + " " + dlg.m_strSelected);
                            }});
        s.events.push_back({"IDH_TEST_TEXT", [](CQorMsrvDlgb&, const PageClick& c) {
                                APP_gui_show_text("report.txt", c.data);
                                say("TEXT-END");
                            }});
        s.events.push_back({"IDH_TEST_FILE", [](CQorMsrvDlgb&, const PageClick&) {
                                std::string path;
                                int r = APP_gui_pick_file("Choose a file", path);
                                std::error_code ec;
                                auto size = std::filesystem::file_size(path, ec);
                                say(std::string("FILE-END ") + result_name(r) + " " + path + " " +
                                    (ec ? std::string("-") : std::to_string(size)));
                            }});
        s.events.push_back({"IDH_TEST_DOWNLOAD", [](CQorMsrvDlgb&, const PageClick& c) {
                                APP_gui_offer_download("report.txt", c.data);
                            }});
        s.events.push_back({"IDH_TEST_VCARD", [](CQorMsrvDlgb&, const PageClick& c) {
                                if (c.data == "3") APP_vcard_create();
                                else if (c.data == "4") APP_vcard_edit();
                                else if (c.data == "5") APP_vcard_manage();
                                say("VCARD-END");
                            }});
        s.events.push_back({"IDH_TEST_DOMAINS", [](CQorMsrvDlgb&, const PageClick& c) {
                                s_gui_domain_list = c.data;
                                say("DOMAINS-END");
                            }});
        s.timers.push_back([](CQorMsrvDlgb& dlg, unsigned id) {
            static int ticks = 0;
            if (id == 3) dlg.SetHtmlLocked("IDH_VERSION_TEXT", "ticks " + std::to_string(++ticks));
        });
    });
    return APP_console_main();
}
