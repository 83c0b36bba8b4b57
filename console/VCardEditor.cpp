/*
 * Creates, edits and lists the contact files (.vcf) of the CARD folder. A contact's texts live in
 * m_texts under their page element ids: LoadCard fills them from a file, OnDocumentComplete puts
 * them on the page, and a click on OK reads the page back, checks the values and writes the card.
 * The values go into the card unescaped, so CheckValues has to pass before BuildCardText runs. The
 * element table, the read-back table, the written lines and the names LoadCard recognizes have to
 * be changed together.
 */
#include "console/VCardEditor.h"

#include "console/QorInputDlg.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Validators.h"
#include "platform/PathResolver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace qor::console {

namespace {

// The messages of CheckValues; kUnableToSave is appended to whichever one is returned.
constexpr const char* kNameMessage = "Name includes illegal character(s)";
constexpr const char* kDeptMessage = "Department includes illegal character(s)";
constexpr const char* kPhoneMessage = "Phone Number includes illegal character(s)";
constexpr const char* kLimitMessage = "Due to system limitation, do not use the following chracters: \"><;=\\";
constexpr const char* kUnableToSave = ", unable to save settings";

// One input of the page. Each id needs its four-character "IDH_" prefix, because CheckValues skips
// it to get the field's name for the message.
struct Element {
    const char* id;
    std::size_t limit;  // characters; 0: none (the domain select)
    const char* message;
};

// Built once, on first use. The order decides which field's error is reported first, and the
// constructor creates the m_texts entries from these ids.
const std::vector<Element>& elements()
{
    static const std::vector<Element> e{
        {"IDH_DOMAIN", 0, kLimitMessage},     {"IDH_EMAIL", 250, kLimitMessage},
        {"IDH_TITLE", 64, kLimitMessage},     {"IDH_FULLNAME", 64, kNameMessage},
        {"IDH_COMP", 64, kDeptMessage},       {"IDH_DEPT", 64, kDeptMessage},
        {"IDH_TEL", 32, kPhoneMessage},       {"IDH_CELLPHONE", 32, kPhoneMessage},
        {"IDH_FAX", 32, kPhoneMessage},       {"IDH_ADR", 250, kLimitMessage},
        {"IDH_WWW", 250, kLimitMessage},      {"IDH_NOTE", 250, kLimitMessage},
    };
    return e;
}

// The element each read-back key fills.
const std::vector<std::pair<const char*, const char*>>& read_keys()
{
    static const std::vector<std::pair<const char*, const char*>> k{
        {"IDH_DOMAIN", "X-QOR-RESTRICT-DOMAIN"}, {"IDH_EMAIL", "EMAIL"},   {"IDH_TITLE", "TITLE"},
        {"IDH_FULLNAME", "FN"},                  {"IDH_COMP", "COMPANY"},  {"IDH_DEPT", "DEPARTMENT"},
        {"IDH_TEL", "PHONE"},                    {"IDH_CELLPHONE", "CELL"}, {"IDH_FAX", "FAX"},
        {"IDH_ADR", "ADDRESS"},                  {"IDH_WWW", "URL"},       {"IDH_NOTE", "NOTE"},
    };
    return k;
}

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx). An accented letter
// stored as C3 A9 counts once, so the limits hold for what the user sees, not for bytes.
std::size_t characters(const std::string& text)
{
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Upper-cases ASCII letters only, 32 being the distance between the two cases; UTF-8 bytes pass
// unchanged.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// The non-empty ";"-separated items of a text.
std::vector<std::string> items(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t semi = text.find(';', start);
        if (semi == std::string::npos) semi = text.size();
        std::string item = UTL_str_trim_a(std::string_view(text).substr(start, semi - start));
        if (!item.empty()) out.push_back(item);
        // After the last item this moves one past the end and stops the loop. "TEL;;CELL;" gives
        // "TEL" and "CELL".
        start = semi + 1;
    }
    return out;
}

std::string card_folder() { return APP_folder("CARD"); }

// The contact files of the CARD folder, sorted.
std::vector<std::string> card_files()
{
    std::vector<std::string> names;
    const std::string folder = card_folder();
    // A missing setting or an unreadable folder looks like an empty one to the callers, which then
    // report that there are no contact files.
    if (folder.empty()) return names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // The size test leaves out a file named just ".vcf"; the extension matches in either case.
        if (name.size() <= 4 || upper(name.substr(name.size() - 4)) != ".VCF") continue;
        struct stat st {};
        // Only regular files are listed. stat follows symbolic links, so a link to a regular file
        // counts too.
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    // readdir returns names in no particular order, so sorting keeps the choice list and the
    // overview text stable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

VcardEditor::VcardEditor() : CDHtmlDialog("/res/vcard.html", "vCard", 640, 520)
{
    // Creates an empty entry for each element. CheckValues and BuildCardText read with at(), which
    // throws on a missing key.
    for (const Element& e : elements()) m_texts[e.id];
}

void VcardEditor::OnDocumentComplete()
{
    for (const auto& [id, text] : m_texts) SetElementValue(id, text);
    ExecJS("setLang", {"en-us"});
    // The served domains, separated by ",", as the summary tab stored them; the domain select has
    // its choices from here.
    ExecJS("setSelect", {s_gui_domain_list.get()});
}

// Returns true for the two buttons handled here. On OK, SaveContact decides whether the dialog
// closes.
bool VcardEditor::OnEvent(const PageClick& click)
{
    if (click.id == "IDH_OKBUTTON_PS") {
        SaveContact(click);
        return true;
    }
    if (click.id == "IDH_CALCELBUTTON") {
        EndDialog(IDCANCEL);
        return true;
    }
    return false;
}

// Replaces every text with the page's current value. It has to run before CheckValues and
// BuildCardText, which read m_texts and not the page.
void VcardEditor::DoDataExchange(const PageClick& click)
{
    for (const Element& e : elements()) m_texts[e.id] = click.value(e.id);
}

// Returns the first error found, or an empty text when all values may be written.
std::string VcardEditor::CheckValues() const
{
    for (const Element& e : elements()) {
        const std::string& v = m_texts.at(e.id);
        // These characters would break the card's own syntax: a line break would start a new
        // property, and a ";" in the company would shift the split between company and department.
        for (unsigned char c : v)
            if (c == '"' || c == '>' || c == '<' || c == ';' || c == '=' || c == '\\' || c == '\r' || c == '\n' ||
                c == '\0')
                return std::string(e.message) + kUnableToSave;
        // A limit of 0 means no length check. A phone number of 33 characters gives "TEL is longer
        // than 32 characters, unable to save settings".
        if (e.limit && characters(v) > e.limit)
            return std::string(e.id + 4) + " is longer than " + std::to_string(e.limit) + " characters" + kUnableToSave;
    }
    return {};
}

// The address alone decides the file, so two contacts with the same address share one. An empty
// result means that no path can be formed.
std::string VcardEditor::CardPath(const std::string& email)
{
    const std::string folder = card_folder();
    const std::string name = email + ".vcf";
    // The address comes from the page, so the finished name is checked as a single path component
    // to keep the file inside the CARD folder.
    if (folder.empty() || email.empty() || !path_component_is_safe(name)) return {};
    return folder + "/" + name;
}

// Name, title and organization are written twice, plain and with a CHARSET parameter, for readers
// that know only one form. The property names have to stay as LoadCard compares them.
std::string VcardEditor::BuildCardText() const
{
    const auto& t = m_texts;
    const std::string& name = t.at("IDH_FULLNAME");
    const std::string& title = t.at("IDH_TITLE");
    // The ";" is written even when a part is empty: a department "B" without a company gives ";B",
    // which LoadCard splits back correctly.
    const std::string org = t.at("IDH_COMP") + ";" + t.at("IDH_DEPT");
    const std::vector<std::string> lines{
        "BEGIN:VCARD",
        "VERSION:3.0",
        "N:" + name,
        "N;CHARSET=utf-8:" + name,
        "FN:" + name,
        "FN;CHARSET=utf-8:" + name,
        "TITLE:" + title,
        "TITLE;CHARSET=utf-8:" + title,
        "ORG:" + org,
        "ORG;CHARSET=utf-8:" + org,
        "URL;WORK:" + t.at("IDH_WWW"),
        "TEL;WORK;FAX:" + t.at("IDH_FAX"),
        "ADR;WORK;PREF:" + t.at("IDH_ADR"),
        "NOTE;CHARSET=utf-8:" + t.at("IDH_NOTE"),
        "TEL;WORK;VOICE:" + t.at("IDH_TEL"),
        "TEL;CELL;VOICE:" + t.at("IDH_CELLPHONE"),
        "EMAIL;TYPE=PREF;INTERNET:" + t.at("IDH_EMAIL"),
        "X-QOR-RESTRICT-DOMAIN:" + t.at("IDH_DOMAIN"),
        "END:VCARD",
    };
    std::string text;
    // vCard lines end in CR LF, the last one included.
    for (const std::string& l : lines) text += l + "\r\n";
    return text;
}

void VcardEditor::SaveContact(const PageClick& click)
{
    DoDataExchange(click);
    const std::string& email = m_texts["IDH_EMAIL"];
    if (!UTL_str_is_email_address_w(email)) {
        AfxMessageBox("\"" + email + "\" is not an e-mail address; the contact was not saved", MB_OK);
        EndDialog(IDOK);
        return;
    }
    // Refused values and a failed write keep the dialog open with what was
    // typed, so nothing is lost.
    std::string error = CheckValues();
    // Each step runs only while `error` is empty, so the first failure is the one shown and
    // nothing is written after it.
    const std::string path = error.empty() ? CardPath(email) : std::string();
    if (error.empty() && path.empty()) error = "The e-mail address cannot name a contact file: " + email;
    if (error.empty()) {
        // The folder may not exist before the first contact is saved. If creating it fails, the
        // write below fails and reports it.
        UTL_fs_create_folder(card_folder());
        if (UTL_fs_write_text_as_utf8(BuildCardText(), path) != 1)
            error = "The contact file could not be written: " + path;
    }
    if (!error.empty()) {
        AfxMessageBox(error, MB_OK);
        return;
    }
    EndDialog(IDOK);
}

// Returns 0 and leaves the editor unchanged when the file gives no text. Otherwise it collects the
// properties in `keys`, then fills the editor's fields from them and returns 1.
int VcardEditor::LoadCard(VcardEditor& editor, const std::string& path)
{
    std::string text;
    if (UTL_fs_read_text_file(path, text, 65536) <= 0) return 0;
    std::map<std::string, std::string> keys;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        // The last line may lack a line feed; it then ends with the text.
        if (lf == std::string::npos) lf = text.size();
        const std::string line = UTL_str_trim_a(std::string_view(text).substr(start, lf - start));
        start = lf + 1;
        if (line.empty()) continue;
        std::string name, value;
        UTL_str_split_first_a(":", line, name, value);
        if (name.empty()) continue;
        const std::vector<std::string> parts = items(name);
        // Parameters are dropped from the key, so "TITLE;CHARSET=utf-8" becomes "TITLE".
        // "TEL;WORK;FAX" and "TEL;CELL;VOICE" both become "TEL", which is why the branches below
        // compare the whole name.
        const std::string key = upper(parts.size() >= 2 ? parts.front() : name);
        // A later line replaces an earlier one with the same key, so the CHARSET line written
        // after the plain one decides.
        keys[key] = value;
        const std::string whole = upper(name);
        if (whole == "ORG") {
            // Company and department, either of them possibly empty: the
            // writer puts both around one ";" whatever they hold.
            const std::size_t semi = value.find(';');
            // Accepts at most one ";": "A;B" gives company "A" and department "B", and "A" alone
            // gives an empty department. With more separators neither field is set here.
            if (semi == std::string::npos || value.find(';', semi + 1) == std::string::npos) {
                keys["COMPANY"] = UTL_str_trim_a(std::string_view(value).substr(0, semi));
                keys["DEPARTMENT"] =
                    semi == std::string::npos ? std::string() : UTL_str_trim_a(std::string_view(value).substr(semi + 1));
            }
        } else if (whole == "TEL;WORK;FAX") {
            keys["FAX"] = value;
        } else if (whole == "TEL;WORK;VOICE") {
            keys["PHONE"] = value;
        } else if (whole == "TEL;CELL;VOICE") {
            keys["CELL"] = value;
        } else if (whole == "ADR;WORK;PREF") {
            keys["ADDRESS"] = value;
        }
    }
    for (const auto& [id, key] : read_keys()) {
        // A property the file does not have empties its field, so no text from before the load
        // remains.
        auto it = keys.find(key);
        editor.m_texts[id] = it == keys.end() ? std::string() : it->second;
    }
    return 1;
}

void APP_vcard_create()
{
    VcardEditor editor;
    editor.DoModal();
}

void APP_vcard_edit()
{
    const std::vector<std::string> files = card_files();
    if (files.empty()) {
        AfxMessageBox("There is no contact file in the CARD folder " + card_folder(), MB_OK);
        return;
    }
    std::map<std::string, std::string> choices;
    // The names are the keys of the choice list; their values stay empty.
    for (const std::string& f : files) choices[f];
    QorInputDlg pick;
    pick.FillChoices(choices);
    if (pick.DoModal() != IDOK) return;
    // The choice comes back from the page: only a listed file is opened.
    const std::string chosen = UTL_str_trim_a(pick.m_strSelected);
    if (std::find(files.begin(), files.end(), chosen) == files.end()) return;
    VcardEditor editor;
    VcardEditor::LoadCard(editor, card_folder() + "/" + chosen);
    editor.DoModal();
}

void APP_vcard_manage()
{
    const std::vector<std::string> files = card_files();
    std::string text = "Contact files in " + card_folder() + ":\n";
    if (files.empty()) text += "(none)\n";
    for (const std::string& f : files) {
        struct stat st {};
        ::stat((card_folder() + "/" + f).c_str(), &st);
        // Stays empty if the time cannot be converted. The format needs 16 characters plus the
        // ending zero, and the time is shown in the server's local zone.
        char when[32] = "";
        std::tm tm {};
        if (localtime_r(&st.st_mtime, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        text += f + "    " + std::to_string(st.st_size) + " bytes    " + when + "\n";
    }
    APP_gui_show_text("CARD", text);
}

}  // namespace qor::console
