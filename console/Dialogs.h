#pragma once
// Modal dialogs and message boxes of the console.
//
// A dialog is a page of the console's resources shown in a frame over the
// main page; DoModal opens it as a new modal level and runs the console
// loop's nested round until the dialog ends. Dialogs nest. A message box is
// a prompt over the page captioned "Reminder" whose buttons have the stable
// ids "IDOK", "IDYES" and "IDNO".
#include "console/ConsoleLoop.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace qor::console {

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int MB_OK = 0;
inline constexpr int MB_YESNO = 4;

class CDHtmlDialog {
public:
    // `page`: the served path of the dialog's page ("/res/input.html").
    CDHtmlDialog(std::string page, std::string title, int width = 460, int height = 290);
    virtual ~CDHtmlDialog() = default;
    CDHtmlDialog(const CDHtmlDialog&) = delete;
    CDHtmlDialog& operator=(const CDHtmlDialog&) = delete;

    // Shows the dialog and waits (in a nested round of the console loop) until
    // it ends: IDOK, IDCANCEL, or IDCANCEL when the console quits or the page
    // is replaced meanwhile. Console loop thread only.
    int DoModal();
    void EndDialog(int result);
    std::uint64_t modal_id() const { return modal_; }

    // A click of this dialog's page; true when handled.
    bool HandleClick(const PageClick& click);

protected:
    // The dialog's page has loaded.
    virtual void OnDocumentComplete() {}
    // The dialog's event table: true when the id is one of its elements.
    virtual bool OnEvent(const PageClick& click) { (void)click; return false; }
    // Takes the values the page sent with a click into the members.
    virtual void DoDataExchange(const PageClick& click) { (void)click; }

    // Program to the dialog's page (through the main page's stream).
    void ExecJS(const std::string& function, nlohmann::json args = nlohmann::json::array());
    void SetElementValue(const std::string& id, const std::string& value);
    void SetElementHtml(const std::string& id, const std::string& html);

private:
    std::string page_;
    std::string title_;
    int width_;
    int height_;
    std::uint64_t modal_ = 0;
    int result_ = 0;
    bool ended_ = false;
};

// A message box of the console: the text as plain text under the caption
// "Reminder"; MB_OK or MB_YESNO. IDOK, IDYES or IDNO (IDNO when the console
// quits or the page is replaced before an answer). Console loop thread only;
// from another thread, or before the page is there, it prints
// "Reminder: <text>" and answers IDNO.
int AfxMessageBox(const std::string& text, int type = MB_OK);
// The same box under another caption (the About box).
int APP_gui_message_box(const std::string& caption, const std::string& text, int type = MB_OK);

// Instead of opening a file in a text editor: the text, read-only, in a view
// over the page with one "Close" button; returns when it is closed.
void APP_gui_show_text(const std::string& title, const std::string& text);

// Instead of opening a file or folder in a program: the page's browser
// downloads `content` under `file_name`.
void APP_gui_offer_download(const std::string& file_name, std::string content);

// Instead of the open-file dialog: the administrator types a path on the
// server or uploads a file from the browser's machine (kept, mode 0600, in
// the TEMP folder under a fresh name, until the tool drops it with
// APP_gui_drop_upload). IDOK with `path` set, or IDCANCEL.
int APP_gui_pick_file(const std::string& title, std::string& path);

// Removes `path` when it is a file the page uploaded for a pick (directly in
// TEMP, named as uploads are); a path on the server is left alone. Called by
// every tool once it has read its pick.
void APP_gui_drop_upload(const std::string& path);
// Removes what an earlier console left in TEMP: uploads and the account
// report. Called at console start, before the page is served.
void APP_gui_remove_stale_uploads();

// The same prompt for a program or file that must be on the server: a path
// only, no upload.
int APP_gui_pick_server_path(const std::string& title, std::string& path);

// Hands a click made in a dialog or prompt to it (console loop thread).
void APP_route_modal_click(const PageClick& click);

// Ends every open dialog and prompt (a new page document took over, or the
// console quits).
void APP_cancel_open_modals();

}  // namespace qor::console
