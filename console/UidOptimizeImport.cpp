// Import of .eml files into an account's mailbox. See UidOptimize.h.
#include "console/UidOptimize.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "console/Dialogs.h"
#include "console/QorInputDlg.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "delivery/LocalDelivery.h"
#include "message/Headers.h"
#include "platform/PathResolver.h"

namespace qor::console {

namespace {

// An empty text passes as well, so the caller checks the length first.
bool all_digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Changes only A to Z, independent of the locale; other bytes stay as they are.
std::string lower_ascii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const char* const kImportTip =
    "*.eml import tip\r\n\r\n"
    "1. select directory containing *.eml files\r\n"
    "2. QOR importing *.eml files into respective folders within IMAP mailbox of the corresponding email account";

}  // namespace

// Cuts `picked` off by its length, so `path` must begin with it. For "/srv/in" and
// "/srv/in/Work/a.eml" the rest is "/Work/a.eml", which becomes "Imported/Work/a.eml" and, without
// the file name, "Imported/Work". A file directly in the picked folder gives "Imported".
std::string APP_import_folder_name(const std::string& picked, const std::string& path)
{
    std::string rel = path.size() > picked.size() ? path.substr(picked.size()) : std::string();
    // Exactly one "/" must follow "Imported". The rest lacks its own when `picked` ends in one, as
    // the root "/" does.
    rel = rel.empty() || rel[0] != '/' ? "Imported/" + rel : "Imported" + rel;
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(0, slash);
}

// Starts from the default flags and changes single positions. The letters are searched anywhere in
// the value, in upper case only: Status "U" with X-Status "A" gives "Afdstrxv", while "RO" changes
// nothing.
std::string APP_import_flags(const std::string& status, const std::string& x_status)
{
    std::string flags = "afdStrxv";
    if (status.find('U') != std::string::npos) flags[3] = 's';
    if (status.find('N') != std::string::npos) flags[5] = 'R';
    if (x_status.find('A') != std::string::npos) flags[0] = 'A';
    return flags;
}

MailImportResult APP_import_mail_folder(const std::string& picked_in, const std::string& domain,
                                        const std::string& name, bool imap, bool pop3)
{
    MailImportResult out;
    std::string picked = picked_in;
    while (picked.size() > 1 && picked.back() == '/') picked.pop_back();
    StringArray list;
    int count = 0;
    // The listing comes before the account lookup, so an unreadable folder ends the import before
    // anything is created in the mailbox.
    if (!APP_get_folder_stats(picked, nullptr, &count, "eml", &list, nullptr, nullptr, nullptr)) {
        out.status = 1;
        return out;
    }
    AccountRecord record;
    if (APP_is_user_present(domain, name, &record, 1) != 1) {
        out.status = 2;
        return out;
    }
    const std::string imported = resolve_path_ci(record["HOMEPATH"], "FOLDERS/Imported");
    if (!UTL_fs_folder_exists(imported)) UTL_fs_create_folder(imported);
    // Looks at the folder again because the result of creating it is not read above. An empty
    // listing also ends here, after "Imported" was created.
    if (list.empty() || !UTL_fs_folder_exists(imported)) {
        out.status = 3;
        return out;
    }
    for (const std::string& path : list) {
        std::string header;
        if (UTL_email_read_header(path, &header, nullptr) <= 0) {
            out.unreadable.push_back(path);
            continue;
        }
        if (header.empty()) {
            out.headerless.push_back(path);
            continue;
        }
        EmailHeaders headers;
        UTL_email_parse_email_headers(header, &headers, 1);
        // Looks a header up by its upper-case name; a missing one gives an empty text, which
        // leaves the default flags in place.
        auto value = [&](const char* key) {
            auto it = headers.find(key);
            return it == headers.end() ? std::string() : it->second;
        };
        const std::string folder = APP_import_folder_name(picked, path);
        std::string flags = APP_import_flags(value("STATUS"), value("X-STATUS"));
        std::string prefix;
        {
            std::string base = UTL_fs_get_file_name(path);
            if (base.size() > 4 && ascii_iequals(std::string_view(base).substr(base.size() - 4), ".eml"))
                base.resize(base.size() - 4);
            StringArray pieces;
            UTL_str_tokenize_w("-", base, pieces);
            // A name of the server's own form carries more than the headers do. For
            // "202401310930001234-57-AfdSTrxv.eml" the flags come from the third piece and the
            // stamp from the first; the old UID 57 is not used.
            if (pieces.size() == 3) {
                // Compared without case, because upper and lower case are what the eight letters
                // store. A match replaces the flags taken from the headers.
                if (lower_ascii(pieces[2]) == "afdstrxv") flags = pieces[2];
                if (pieces[0].size() == 18 && all_digits(pieces[0])) prefix = pieces[0];
            }
        }
        std::string imap_path, pop3_path;
        // Yields the target paths for both mailboxes in one call. On failure this file is noted as
        // refused and the import goes on with the next one.
        if (!APP_prepare_local_delivery(prefix, 0, &imap_path, &pop3_path, nullptr, nullptr, name, domain, folder,
                                        &flags, 0, nullptr, 0)) {
            out.refused.push_back(path);
            continue;
        }
        // The files are copied, so the picked folder keeps its originals. A copy is counted only
        // when it succeeded.
        if (imap && UTL_fs_copy_file(path, imap_path, "ImportMail") == 1) {
            ++out.imap;
            if (!prefix.empty()) {
                // The first 14 of the 18 digits give the time: "202401310930001234" passes
                // "20240131093000". Without a stamp in the name the copy keeps the time it got
                // when written.
                UTL_fs_set_file_time_from_text(prefix.substr(0, 14), 1, imap_path);
                UTL_fs_set_file_time_from_text(prefix.substr(0, 14), 0, imap_path);
            }
        }
        if (pop3 && UTL_fs_copy_file(path, pop3_path, "ImportMail") == 1) ++out.pop3;
    }
    return out;
}

int APP_editor_import_mail(const AccountRecord& fields, const std::string& name)
{
    // Reads a field of the page without adding it to the map; a missing one counts as empty, and
    // so as not enabled below.
    auto field = [&](const char* key) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    if (AfxMessageBox(kImportTip, MB_YESNO) != IDYES) return 0;
    QorInputDlg pick;
    pick.SetInputMode("directory containing *.eml files",
                      "The folder on the mail server that holds the *.eml files (sub-folders become IMAP "
                      "folders below Imported)");
    if (pick.DoModal() != IDOK) return 0;
    const std::string picked = UTL_str_trim_a(pick.m_strSelected);
    if (picked.empty()) return 0;
    bool pop3 = false;
    // The question is asked only when the account has POP3 enabled; otherwise no POP3 copies are
    // made. IMAP copies depend on IMAPENABLED alone.
    if (field("POP3ENABLED") == "1") pop3 = AfxMessageBox("Importing POP3 INBOX as well?", MB_YESNO) == IDYES;
    const MailImportResult r =
        APP_import_mail_folder(picked, field("DOMAIN"), name, field("IMAPENABLED") == "1", pop3);
    if (r.status == 1) {
        AfxMessageBox("Unable to read the folder " + picked);
        return 0;
    }
    if (r.status == 2) {
        AfxMessageBox("Error: 0x8000EAF3");
        return 0;
    }
    // No message here: either no .eml file was found or the "Imported" folder could not be
    // created.
    if (r.status == 3) return 0;
    // Each unreadable or headerless file gets its own box, while the refused ones are gathered
    // into a single box below.
    for (const std::string& p : r.unreadable) AfxMessageBox("UTL_email_read_header (1)\r\n" + p);
    for (const std::string& p : r.headerless) AfxMessageBox("UTL_email_read_header (2)\r\n" + p);
    if (!r.refused.empty()) {
        std::string text = "These files were not imported (their folder name is not allowed or the account "
                           "could not be updated):";
        for (const std::string& p : r.refused) text += "\r\n" + p;
        AfxMessageBox(text);
    }
    // These are numbers of copies, so a message stored in both mailboxes appears in both.
    AfxMessageBox("Total of " + std::to_string(r.imap) + " mails imported into IMAP mailbox and " +
                  std::to_string(r.pop3) + " mails into POP3 mailbox");
    return 0;
}

}  // namespace qor::console
