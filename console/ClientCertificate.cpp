// Client certificate, contact list and password reminder mails. See
// ClientCertificate.h.
#include "console/ClientCertificate.h"

#include "config/AccountLookup.h"
#include "config/CertAuthority.h"
#include "config/PasswordCipher.h"
#include "console/Dialogs.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "delivery/LocalDelivery.h"
#include "delivery/Notices.h"
#include "message/Charset.h"
#include "message/MailDate.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qor::console {

namespace {

// The maker's help pages named in the certificate mail.
constexpr const char* kMakerWebHost = "www.qormail.example";

// The outer boundary separates the text from the attachment, the inner one the plain from the HTML
// version. They have to differ, and neither may occur as a delimiter line inside a part; the
// base64 attachment cannot contain one, as its alphabet has no hyphen.
const char* const kOuter = "------------060706030906070605010805";
const char* const kInner = "------------040100080104060604090008";
const char* const kListBoundary = "----------wLfDGwGpdQlEGDvo3YtjXN";

// Uses find because operator[] would insert the missing key and does not work on a const record. A
// missing field and an empty one look the same to the caller.
std::string field(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// A value that goes into a header or a line of its own: one line.
std::string one_line(std::string v)
{
    // Each such byte becomes one space, so "a\r\nb" turns into "a" and "b" with two spaces between
    // them. A line break left in would let an account value start a header line of its own.
    for (char& c : v)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return v;
}

// Empty on failure; the mail builders then leave the Date line out instead of writing an empty
// one.
std::string date_now()
{
    std::string d;
    if (!UTL_email_format_date(nullptr, &d)) d.clear();
    return d;
}

// The name is put between quotes unescaped, so callers have to pass text without quotes or line
// breaks; both present callers pass literals.
std::string from_line(const std::string& name)
{
    return "From: \"" + name + "\" <" + one_line(s_conf_smtp_postmaster.get()) + ">";
}

// The unsafe characters of a URL %-escaped; false when the result does not
// fit in 512 bytes.
bool url_escape(const std::string& text, std::string* out)
{
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    // The byte is unsigned so that both shifts give an index from 0 to 15. A space becomes "%20",
    // and a letter stored as the UTF-8 bytes C3 A9 becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            r += static_cast<char>(c);
        } else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    // The longest accepted result has 511 characters: 170 escaped bytes make 510 and pass, 171
    // make 513 and fail. On failure the output is left untouched.
    if (r.size() >= 512) return false;
    *out = r;
    return true;
}

// The plain and the TLS listener of a protocol count as one service, so either of them is enough
// for a copy to be stored.
bool listener_runs(bool pop3)
{
    return pop3 ? (i_running_pop3.load() == 1 || i_running_pop3s.load() == 1)
                : (i_running_imap.load() == 1 || i_running_imaps.load() == 1);
}

// The detail lands in the middle of a sentence that ends in "error", so it is passed without a
// final stop.
void show_cert_failure(const std::string& detail)
{
    AfxMessageBox("Unable to deliver TLS Certificate due to: " + detail + " error");
}

}  // namespace

std::string APP_account_mail_address(const AccountRecord& fields, const std::string& name)
{
    std::string domain = field(fields, "DOMAIN");
    if (domain.empty()) domain = APP_config_value("SMTP_PRIMARY_DOMAIN");
    return one_line(name + "@" + domain);
}

std::string APP_account_mail_message_id()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Keeps only the milliseconds within the second. They are printed with four digits, 42 as
    // "0042", so the id has a fixed width of 18 digits and the suffix, well inside the 40-byte
    // buffer. The time is UTC and does not depend on the server's zone.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%04d.msg", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Fails on empty input, and leaves the output unset whenever it fails.
bool APP_cert_base64_lines(const std::string& bytes, std::string* out)
{
    if (bytes.empty()) return false;
    const std::string plain = UTL_email_base64_encode(bytes);
    std::string r;
    // Cuts the text into lines of 76 characters, 57 input bytes each, with a line break between
    // lines but none after the last. 100 bytes encode to 136 characters and give lines of 76 and
    // 60.
    for (std::size_t i = 0; i < plain.size(); i += 76) {
        if (i) r += "\r\n";
        r.append(plain, i, 76);
    }
    // The limit counts the line breaks too. 47889 bytes encode to 63852 characters on 841 lines,
    // 65532 in all, and pass; one byte more reaches 65536 and fails.
    if (r.size() >= 65536) return false;
    *out = r;
    return true;
}

// Compares exactly, upper case included. Any other value gives an empty text.
std::string APP_cert_auth_detail(const std::string& a)
{
    if (a == "PASSWORD")
        return "Password: User can log on with correct password. If client presents certificate at the same time, "
               "then both password and certificate must be correct for logging on";
    if (a == "CERTIFICATE_OR_PASSWORD")
        return "Password or TLS certificate: User must provide one or the other to log on. If both are present, "
               "then both must be correct for logging on.";
    if (a == "CERTIFICATE")
        return "TLS certificate: User can present correct certificate to log on. If user presents password at the "
               "same time, then both certificate and password must be correct for logging on";
    if (a == "CERTIFICATE_AND_PASSWORD")
        return "Password and TLS certificate: User must provide correct password and certificate to log on";
    return {};
}

// Nests two multiparts: the outer holds the inner and then the attachment, the inner holds the
// same message as plain text and as HTML. Sentences changed in one version have to be changed in
// the other. The recipient has to be a single line and b64 already wrapped, since both go in
// unchanged.
std::string APP_cert_mail_text(const AccountRecord& fields, const std::string& recipient,
                               const std::string& message_id, const std::string& date, const std::string& b64)
{
    // The account's values are reduced to one line before use, so they cannot break out of the
    // sentence they stand in.
    const std::string full = one_line(field(fields, "FULLNAME"));
    const std::string serial = one_line(field(fields, "CERTIFICATESERIALNO"));
    const std::string with = one_line(field(fields, "AUTHENTICATEWITH"));
    const std::string detail = APP_cert_auth_detail(with);
    const std::string url = std::string("http://") + kMakerWebHost +
                            "/support.php?path=Configuring QOR/Mail Clients/Client certificate authentication";
    const std::string outer = std::string("--") + kOuter;
    const std::string inner = std::string("--") + kInner;
    const std::string pad8 = "        ";
    // One table feeds both versions, so the ports named in the text and in the HTML stay the same.
    const std::string services[] = {"IMAP: STARTTLS through TCP port 143, SSL through TCP port 993",
                                    "POP3: STLS through TCP port 110, SSL through TCP port 995",
                                    "SMTP: STARTTLS through Submission TCP port 587"};
    const std::string line1 = "Your TLS Certificate has been created and approved with a unique serial number of '";
    const std::string line1b = "'. If your mail client software supports TLS Certificate authentication, you may use "
                               "it to log on your mail server to access the following services:";
    const std::string auth = "By default, your mail administrator has assigned you with the following logon "
                             "authentication method(s) as: ";

    std::string m;
    if (!date.empty()) m += "Date: " + date + "\r\n";
    m += from_line("QOR CA for client certificates") + "\r\n";
    m += "To: <" + recipient + ">\r\n";
    m += "Message-ID: <" + message_id + ">\r\n";
    m += "Subject: QOR TLS Certificate to be installed within your email client software\r\n";
    m += "Content-Type: multipart/mixed;\r\n boundary=\"" + std::string(kOuter) + "\"\r\n";
    m += "\r\nThis is a multi-part message in MIME format.\r\n" + outer + "\r\n";
    m += "Content-Type: multipart/alternative;\r\n boundary=\"" + std::string(kInner) + "\"\r\n\r\n\r\n";
    // Mail readers that know MIME show the last alternative they can display, so the plain text
    // has to come before the HTML.
    m += inner + "\r\n";
    m += "Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += "To " + full + " or whom it may concern:\r\n\r\n";
    m += line1 + serial + line1b + "\r\n\r\n";
    for (const std::string& s : services) m += pad8 + s + "\r\n\r\n";
    m += auth + with + ", " + detail + ".\r\n\r\n";
    m += "Please refer to " + url + " for mail client setup instructions.\r\n\r\n";
    m += "The attached file of /info.p12/, created in PKCS#12 format, is your TLS Certificate. If being prompted for "
         "a password while importing this TLS Certificate into Windows' *Certificate STORE* or *Security Token*, "
         "please use the password from your email account.\r\n\r\n";
    m += "\r\n" + inner + "\r\n";

    // The same sentences as HTML; the account's values escaped.
    const std::string hfull = UTL_str_html_escape(full);
    // Escaped from the one-line values, not from the raw fields, so both protections hold in the
    // HTML version.
    const std::string hserial = UTL_str_html_escape(serial);
    const std::string hwith = UTL_str_html_escape(with);
    m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n<html>\r\n<head>\r\n";
    m += "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\r\n</head>\r\n";
    m += "<body bgcolor=\"#ffffff\" text=\"#000000\">\r\n";
    m += "To " + hfull + " or whom it may concern:<br>\r\n<br>\r\n";
    m += "Your TLS Certificate has been created and approved with a unique serial number of '" + hserial +
         "'. If your <b>mail client software</b> supports <b>TLS Certificate</b> authentication, you may use it to "
         "log on your mail server to access the following services:<br>\r\n";
    for (const std::string& s : services) m += "<blockquote>\r\n<ul>\r\n<li>" + s + "</li>\r\n</ul>\r\n</blockquote>\r\n";
    m += auth + hwith + ", " + UTL_str_html_escape(detail) + ".<br>\r\n<br>\r\n";
    m += "Please refer to " + UTL_str_html_escape(url) + " for mail client setup instructions.<br>\r\n<br>\r\n";
    m += "The attached file of <i><font color=\"#000066\">info.p12</font></i>, created in PKCS#12 format, is your "
         "<b>TLS Certificate</b>. If being prompted for a password while importing this <b>TLS Certificate</b> into "
         "Windows's <b>Certificate STORE</b> or <b>Security Token</b>, please use the password from your email "
         "account.<br>\r\n</body>\r\n</html>\r\n";
    // The two closing hyphens end the inner multipart. They have to come before the next outer
    // delimiter, or the attachment would count as one more alternative of the text.
    m += "\r\n" + inner + "--\r\n\r\n";

    m += outer + "\r\n";
    m += "Content-Type: application/octet-stream;\r\n name=\"info.p12\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: attachment;\r\n filename=\"info.p12\"\r\n\r\n";
    // The line break before the final delimiter belongs to the delimiter, which is why the base64
    // text needs none at its end.
    m += b64 + "\r\n" + outer + "--";
    return m;
}

// Walks the accounts once and fills three outputs in parallel: a vCard part added straight to the
// mail, and the Opera and LDIF texts, which are collected and attached after the loop.
std::string APP_contact_list_mail_text(const AccountRecord& fields, const std::string& recipient,
                                       const std::string& message_id, const std::string& date,
                                       const std::vector<std::pair<std::string, std::string>>& accounts, int* listed)
{
    const std::string delim = std::string("--") + kListBoundary;
    // The raw domain is kept apart from d, which falls back to the primary domain. The filter
    // needs the raw one, where empty means that accounts of all domains are listed; d only appears
    // in the Opera descriptions.
    const std::string my_domain = field(fields, "DOMAIN");
    std::string d = my_domain;
    if (d.empty()) d = APP_config_value("SMTP_PRIMARY_DOMAIN");
    d = one_line(d);

    std::string subject;
    UTL_email_encode_subject("QOR global contact list (address book) to be installed within your email client "
                             "software",
                             &subject);
    std::string m;
    if (!date.empty()) m += "Date: " + date + "\r\n";
    m += from_line("QOR contact list manager") + "\r\n";
    m += "To: <" + recipient + ">\r\n";
    m += "Message-ID: <" + message_id + ">\r\n";
    m += "Subject: " + subject + "\r\n";
    m += "Content-Type: multipart/mixed; boundary=" + std::string(kListBoundary) + "\r\n";
    m += "MIME-Version: 1.0\r\n\r\nThis is a multi-part message in MIME format.\r\n";
    m += delim + "\r\n";
    m += "Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += "Hi, " + one_line(field(fields, "FULLNAME")) + ":\r\n\r\n";
    m += "This message is from your QOR Mail server. The attached document is a public contact list on the mail "
         "server for your reference.\r\n\r\n";
    m += "Attachment 1: *.vcf (vCards File format) for Outlook, iPhone and Windows Live Mail e-business card\r\n";
    m += "Attachment 2: OperaAddressBook.adr specifically for Opera Mail contact list import\r\n";
    m += "Attachment 3: AddressBook.ldif, may be used for contact list import under Thunderbird and Windows 7\r\n";
    m += "\r\nBR.";

    std::string hotlist = "Opera Hotlist version 2.0\r\nOptions: encoding = utf8, version=3\r\n";
    std::string ldif;
    int count = 0;
    for (const auto& [key, path] : accounts) {
        std::string user, rest;
        UTL_str_split_first_w("@", key, user, rest);
        AccountRecord c;
        // An account whose file cannot be loaded is left out and the list goes on with the next
        // one.
        if (!APP_load_user_ini(path, &c, 0)) continue;
        // A missing field reads as empty here and so keeps the account out: listing needs an
        // explicit "1".
        if (c["INCLUDE_IN_ADDRESSBOOK_ENABLED"] != "1") continue;
        // The comparison ignores ASCII case. When the recipient's account has a domain, an account
        // without one is skipped as well.
        if (!my_domain.empty() && !ascii_iequals(my_domain, c["DOMAIN"])) continue;
        user = one_line(user);
        const std::string full = one_line(c["FULLNAME"]);
        const std::string title = one_line(c["TITLE"]);
        const std::string dept = one_line(c["DEPARTMENT"]);
        const std::string cdomain = one_line(c["DOMAIN"]);
        const std::string tel = one_line(c["TELNO"]);
        const std::string cell = one_line(c["CELLPHONE"]);
        std::string local = user;
        // Only the address gets the ASCII form; the display name and the file name keep the
        // original characters. If the conversion fails, the address uses the name as it is.
        if (UTL_str_has_8bit_chars(user)) {
            std::string puny;
            if (UTL_str_idn_to_ascii(user, puny)) local = puny;
        }
        const std::string address =
            local + "@" + (cdomain.empty() ? one_line(APP_config_value("SMTP_PRIMARY_DOMAIN")) : cdomain);
        const std::string display = full.empty() ? user : full;
        // User "joe" with the full name "Joe Smith" gives "joe - Joe Smith.vcf"; without a full
        // name it is "joe.vcf".
        const std::string file_name = full.empty() ? user + ".vcf" : user + " - " + full + ".vcf";
        std::string escaped;
        // Stands before anything is added for this account, so a file name that is too long drops
        // the contact from all three attachments and from the count alike.
        if (!url_escape(file_name, &escaped)) continue;
        std::string encoded_name;
        UTL_email_encode_subject(file_name, &encoded_name);

        std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
        card += "N:" + display + "\r\nN;CHARSET=utf-8:" + display + "\r\n";
        card += "FN:" + display + "\r\nFN;CHARSET=utf-8:" + display + "\r\n";
        const std::string org = "ORG:" + cdomain + ";" + dept + "\r\nORG;CHARSET=utf-8:" + cdomain + ";" + dept + "\r\n";
        if (!title.empty()) card += "TITLE:" + title + "\r\nTITLE;CHARSET=utf-8:" + title + "\r\n" + org;
        card += org;
        card += "TEL;WORK;VOICE:" + tel + "\r\nTEL;CELL;VOICE:" + cell + "\r\n";
        card += "EMAIL;PREF;INTERNET:" + address + "\r\nEND:VCARD\r\n";

        m += "\r\n" + delim + "\r\n";
        m += "Content-Disposition: attachment; filename*=UTF-8''" + escaped + "\r\n";
        m += "Content-Type: text/x-vcard; charset=UTF-8; name=\"" + encoded_name + "\"\r\n";
        m += "Content-Transfer-Encoding: 8bit\r\n\r\n" + card;

        hotlist += "\r\n#CONTACT\r\n\tNAME=" + display + "\r\n\tMAIL=" + address + "\r\n\tPHONE=" + tel +
                   "\r\n\tDESCRIPTION=domain: " + d + ", department: " + dept + ", mobile: " + cell + "\r\n";

        // User "joe" in department "Sales" of "example.com" becomes
        // "CN=joe,CN=Sales,DC=example,DC=com". An empty department adds no component.
        std::string dn = "CN=" + user;
        if (!dept.empty()) dn += ",CN=" + dept;
        StringArray labels;
        UTL_str_tokenize_w(".", cdomain, labels);
        for (const std::string& l : labels) dn += ",DC=" + l;
        // The blank line at the end is what separates one LDIF entry from the next.
        ldif += "dn:" + dn + "\r\nsAMAccountName:" + user + "\r\ntitle:" + title + "\r\ndisplayName:" + display +
                "\r\nmail:" + address + "\r\nobjectClass:User\r\nou:" + dept + "\r\ntelephoneNumber:" + tel +
                "\r\nmobile:" + cell + "\r\n\r\n";
        ++count;
    }
    // With no contact to list, both address books are left out; the mail still has its greeting
    // and the closing delimiter.
    if (count > 0) {
        // Puts the name unescaped into the extended filename parameter, which works because both
        // callers pass plain ASCII names.
        auto part = [&](const char* name) {
            return "\r\n" + delim + "\r\nContent-Disposition: attachment; filename*=UTF-8''" + name +
                   "\r\nContent-Type: application/octet-stream; charset=UTF-8; name=\"" + name +
                   "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        };
        m += part("OperaAddressBook.adr") + hotlist;
        // Takes off the blank line after the last entry, since the delimiter that follows brings
        // its own line break.
        while (!ldif.empty() && (ldif.back() == '\r' || ldif.back() == '\n' || ldif.back() == ' ' || ldif.back() == '\t'))
            ldif.pop_back();
        m += part("AddressBook.ldif") + ldif;
    }
    m += "\r\n" + delim + "--";
    if (listed) *listed = count;
    return m;
}

// Returns 0 when no paths could be prepared and nothing was tried, 1 when each running service got
// its copy, and -1 otherwise.
int APP_store_account_mail(const std::string& name, const std::string& domain, const std::string& text)
{
    std::string imap_path, pop3_path;
    if (!APP_prepare_local_delivery("", 0, &imap_path, &pop3_path, nullptr, nullptr, name, domain, "", nullptr, 0,
                                    nullptr, 0))
        return 0;
    int written = 0;
    bool failed = false;
    // POP3 and IMAP have separate files, and only a service that is running gets one.
    if (listener_runs(true)) {
        if (UTL_fs_write_text_as_utf8(text, pop3_path) == 1) ++written;
        else failed = true;
    }
    if (listener_runs(false)) {
        if (UTL_fs_write_text_as_utf8(text, imap_path) == 1) ++written;
        else failed = true;
    }
    // If the POP3 copy is written and the IMAP copy fails, the result is -1 although one copy
    // exists. With neither service running nothing is written, which is -1 as well.
    return written > 0 && !failed ? 1 : -1;
}

// Returns 1 in just the two cases that change the fields, a created and a deleted certificate.
// Everything else gives 0, a successful SEND included, so 0 does not mean failure.
int APP_editor_certificate_button(AccountRecord& fields, const std::string& name, const std::string& action)
{
    const std::string group = field(fields, "GROUP");
    if (group == "GROUP_ACCOUNT" || group == "CONTACT") {
        AfxMessageBox("This feature does not apply to this account type");
        return 0;
    }
    AccountRecord record;
    // The stored record is needed for the home folder and proves that the account exists. The
    // other values come from the editor's fields, which may differ from what is stored.
    if (name.empty() || APP_is_user_present(field(fields, "DOMAIN"), name, &record, 0) != 1) {
        AfxMessageBox("Unable to manipulate TLS Certificate for a not-yet created user account");
        return 0;
    }
    const std::string p12 = record["HOMEPATH"] + "/info.p12";
    const std::string recipient = APP_account_mail_address(fields, name);
    if (ascii_iequals(action, "CREATE")) {
        std::string message, serial;
        // The account's password goes in here, and the mail tells the user to import the file with
        // that password. The wording there and this argument belong together.
        if (!UTL_ssl_make_client_certificate(&message, "OWN-CA.cer", "OWN-CA.key", s_own_ca_key_pass.get(),
                                             field(fields, "PASSWORD"), field(fields, "FULLNAME"),
                                             field(fields, "DEPARTMENT"), recipient, &serial, name,
                                             field(fields, "DOMAIN"))) {
            AfxMessageBox(message);
            return 0;
        }
        // The serial number is taken over only once the file is really there, so the fields do not
        // name a certificate that was never written.
        if (!UTL_fs_file_exists(p12)) {
            AfxMessageBox("Unable to write the TLS Certificate file " + p12);
            return 0;
        }
        fields["CERTIFICATESERIALNO"] = serial;
        return 1;
    }
    if (ascii_iequals(action, "DELETE")) {
        // A file that is already missing is no error: the serial number is cleared all the same.
        // If the deletion fails, the number stays.
        if (UTL_fs_file_exists(p12) && !UTL_fs_delete_file(p12)) {
            AfxMessageBox("Unable to delete the TLS Certificate file " + p12);
            return 0;
        }
        fields["CERTIFICATESERIALNO"] = "";
        return 1;
    }
    if (ascii_iequals(action, "SEND")) {
        if (!UTL_fs_file_exists(p12)) {
            show_cert_failure("TLS Certificate file of info.p12 does not exist, it may be deleted or not even created yet");
            return 0;
        }
        std::string bytes, b64;
        UTL_fs_read_text_file_uncached(p12, bytes);
        // A file past 64 KiB is not cut short: it cannot be mailed whole.
        if (bytes.size() > 65536 || !APP_cert_base64_lines(bytes, &b64)) {
            show_cert_failure("Error occurred during TLS Certificate's BASE64 conversion");
            return 0;
        }
        const std::string text =
            APP_cert_mail_text(fields, recipient, APP_account_mail_message_id(), date_now(), b64);
        const int stored = APP_store_account_mail(name, field(fields, "DOMAIN"), text);
        // The two failures get different messages: 0 means the mailbox paths could not be
        // prepared, a negative value that a copy was not written or no service was running.
        if (stored == 0) {
            AfxMessageBox("Error: 0x8000EAF1");
            return 0;
        }
        if (stored < 0) {
            show_cert_failure("no copy could be stored (is the POP3 or IMAP service running?)");
            return 0;
        }
        AfxMessageBox("TLS Certificate has been delivered to INBOX of user account: " + name +
                      ", he/she may retrieve the TLS Certificate via email");
        return 0;
    }
    if (ascii_iequals(action, "OPEN")) {
        // The file is offered to the administrator's browser, never run.
        std::string bytes;
        // A missing, unreadable or empty file offers no download and shows no message.
        if (UTL_fs_file_exists(p12) && UTL_fs_read_text_file_uncached(p12, bytes) > 0)
            APP_gui_offer_download("info.p12", std::move(bytes));
        return 0;
    }
    return 0;
}

// Changes no field and returns 0 on each path; the operator learns the outcome from the message
// boxes alone.
int APP_editor_send_contact_list(const AccountRecord& fields, const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& accounts)
{
    const std::string group = field(fields, "GROUP");
    if (group == "GROUP_ACCOUNT" || group == "CONTACT") {
        AfxMessageBox("This feature does not apply to this account type");
        return 0;
    }
    try {
        // No count is asked for, so a mail without a single contact is delivered like any other.
        const std::string text = APP_contact_list_mail_text(fields, APP_account_mail_address(fields, name),
                                                            APP_account_mail_message_id(), date_now(), accounts,
                                                            nullptr);
        const int stored = APP_store_account_mail(name, field(fields, "DOMAIN"), text);
        if (stored == 0) {
            AfxMessageBox("Error: 0x8000EAF1");
            return 0;
        }
        if (stored < 0) {
            AfxMessageBox("Unable to deliver global contact list due to: no copy could be stored error");
            return 0;
        }
        AfxMessageBox("Global contact list has been delivered to INBOX of user account: " + name +
                      ", he/she may retrieve the contact list via email");
    } catch (...) {
        AfxMessageBox("Unable to deliver global contact list due to:  error");
    }
    return 0;
}

// Unlike the other two mails, this one goes to the recovery address and not to the account's own
// INBOX, which a user without the password could not open.
int APP_editor_send_password(const AccountRecord& fields, const std::string& name, const std::string& password)
{
    const std::string body = "Hi, " + field(fields, "FULLNAME") +
                             ":\r\n\r\nThis message is from your QOR Mail server, your mail account is " + name +
                             " and the password is " + password + "\r\n\r\nBR.";
    // The address comes from an account field, so it is reduced to one line before it is used as
    // the recipient. The result of the sending is not reported to the caller.
    APP_send_delivery_notice(one_line(field(fields, "PASSWORD_RECOVERY_EMAIL")), body,
                             "Password recovery notification");
    return 0;
}

}  // namespace qor::console
