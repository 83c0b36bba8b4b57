/*
 * Shows one small dialog page that serves either to pick from a list or to type a line. The caller
 * fills the choices or sets the input mode first; once the page has loaded, the members are pushed
 * into its fields, and a click on OK copies the fields back before the dialog ends.
 */
#include "console/QorInputDlg.h"

#include "core/Sanitize.h"
#include "core/Text.h"

#include <algorithm>
#include <vector>

namespace qor::console {

QorInputDlg::QorInputDlg() : CDHtmlDialog("/res/input.html", "Input", 460, 230) {}

void QorInputDlg::FillChoices(const std::map<std::string, std::string>& choices)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : choices) keys.push_back(key);
    // Keys that differ only in case keep the map's byte order, so "Bob" stays ahead of "bob".
    // Sorting comes before trimming: " b" and "A" give b and then A, because a space sorts below
    // the letters.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    });
    std::string text;
    for (const std::string& key : keys) {
        std::string entry = UTL_str_trim_a(key);
        if (!text.empty()) text += "\\r\\n";
        text += entry;
    }
    m_strStuff = text;
}

void QorInputDlg::SetInputMode(const std::string& title, const std::string& description)
{
    m_nMode = 1;
    m_strTitle = title;
    m_strDescription = description;
}

void QorInputDlg::OnDocumentComplete()
{
    ExecJS("setLang", {"en-us"});
    SetElementValue("IDH_STUFF", m_strStuff);
    SetElementValue("IDH_SELECTED", m_strSelected);
    if (m_nMode == 0)
        ExecJS("pickStuff");
    else
        ExecJS("setInput", {m_strTitle, UTL_str_html_escape(m_strDescription)});
}

bool QorInputDlg::OnEvent(const PageClick& click)
{
    if (click.id == "IDH_OKBUTTON") {
        OnButtonOK(click);
        return true;
    }
    // Leaves without DoDataExchange, so m_strStuff and m_strSelected keep what they held before.
    if (click.id == "IDH_CALCELBUTTON") {
        EndDialog(IDCANCEL);
        return true;
    }
    return false;
}

void QorInputDlg::DoDataExchange(const PageClick& click)
{
    m_strStuff = click.value("IDH_STUFF");
    m_strSelected = click.value("IDH_SELECTED");
}

void QorInputDlg::OnButtonOK(const PageClick& click)
{
    DoDataExchange(click);
    EndDialog(IDOK);
}

}  // namespace qor::console
