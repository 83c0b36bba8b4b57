/*
 * Works on the certificate store files of one domain at a time and shows their state on the
 * console page. A click first passes page_domain, which yields a checked domain or nothing;
 * APP_get_cert_path then turns that domain and a file kind into a path, and the handler reads,
 * writes or deletes the file there. UpdateTlsPage is the common refresh: it looks at the disk
 * again, tries the key with the stored pass phrase and pushes the result to the page. Two static
 * members carry the shown domain and its pass phrase between events. APP_register_certificate_page
 * has to run before any fill or click can reach this code.
 */
#include "console/CertificatePage.h"
#include "console/HealthChecks.h"

#include "config/CertStore.h"
#include "config/PasswordCipher.h"
#include "config/Tls.h"
#include "console/CertificateDialog.h"
#include "console/CertificateImport.h"
#include "console/ConfigTab.h"
#include "console/Dialogs.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "delivery/Dkim.h"
#include "platform/CaseFold.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace qor::console {

// Set in UpdateTlsPage alone, and only after the name has passed APP_cert_target_allowed. The
// create dialog and the refill after a configuration change take their domain from here instead of
// from a click.
std::string CertificatePage::m_strCertDomain;
// Empty when the shown domain has no pass-phrase file. Each UpdateTlsPage sends it back into the
// page's input, so a refused edit is replaced there by the stored value.
std::string CertificatePage::m_strKeyPassphrase;

namespace {

// The bytes are taken as unsigned, so UTF-8 bytes from 0x80 up are not mistaken for negative
// values below 0x20 and pass. Both store names and pass phrases go through this test.
bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Takes its argument by value because it rewrites it twice: the wildcard prefix is cut, then an
// international name is replaced by its ASCII form. What is left is checked label by label.
bool is_dns_name(std::string name)
{
    // Only one leading wildcard is cut: "*.example.com" is checked as "example.com", while
    // "*.*.com" keeps a star and fails the character test below.
    if (name.rfind("*.", 0) == 0) name = name.substr(2);
    for (unsigned char c : name)
        if (c >= 0x80) {
            // One byte outside ASCII converts the whole name. The loop has to end right after the
            // assignment, because replacing the string invalidates the iterators it runs on.
            std::string ascii;
            if (!UTL_str_idn_to_ascii(name, ascii)) return false;
            name = ascii;
            break;
        }
    // The length is measured after the conversion, since the ASCII form can be longer than the
    // text that was typed.
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    // Each round takes the label from start to the next dot, or to the end. For "a..b" the second
    // round has start 2 and a dot at 2, so the label is empty and the name is refused; a trailing
    // dot fails in the same way. The empty test stands first because front() and back() need at
    // least one character.
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label(name.data() + start, (dot == std::string::npos ? name.size() : dot) - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// An unset primary domain matches nothing, not even an empty argument.
bool is_primary(const std::string& domain)
{
    const std::string primary = APP_config_value("SMTP_PRIMARY_DOMAIN");
    return !primary.empty() && casefold(primary) == casefold(domain);
}

// Shows the last part of the path only. It is escaped because the callers put it into the page as
// HTML.
std::string file_name_html(const std::string& path) { return UTL_str_html_escape(UTL_fs_get_file_name(path)); }

// The domain the page names, checked: empty (and the operator told) when it
// may not name store files.
std::string page_domain(const PageClick& click)
{
    // An empty selection ends without a message; a name that is refused gets one. Callers can
    // therefore simply return on an empty result. The key path serves as a probe that the store
    // can form a path for this name.
    const std::string domain = UTL_str_trim_a(click.value("IDH_DOMAIN"));
    if (domain.empty()) return {};
    if (!APP_cert_target_allowed(domain) || APP_get_cert_path(domain, kCertKey).empty()) {
        AfxMessageBox("The domain name is not valid for the certificate store: " + domain, MB_OK);
        return {};
    }
    return domain;
}

// Reads a picked file for an import: a regular file of at most
// kCertImportMaxBytes. False with `error` set otherwise.
bool read_import(const std::string& path, std::string& data, std::string& error)
{
    // The type is tested before the open, so a directory, a device or a pipe, whose open could
    // block, is turned away.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "The file cannot be read: " + path;
        return false;
    }
    // Checking the size first keeps a huge file from being read into memory. The limit itself is
    // still accepted: 262144 bytes pass, 262145 do not.
    if (static_cast<std::size_t>(st.st_size) > kCertImportMaxBytes) {
        error = "The file is larger than " + std::to_string(kCertImportMaxBytes / 1024) + " KB and was not imported: " + path;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "The file cannot be read: " + path;
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Counted again on the bytes actually read, as the file can grow between the stat and the
    // read.
    if (data.size() > kCertImportMaxBytes) {
        error = "The file is larger than " + std::to_string(kCertImportMaxBytes / 1024) + " KB and was not imported: " + path;
        return false;
    }
    return true;
}

// Picks a file and stores what of it parses as `kind` of `domain` (mode
// `mode`). True when the store file was written.
bool import_file(const std::string& domain, int kind, const std::string& title, mode_t mode)
{
    std::string picked;
    // A cancelled pick returns false without a message, like a failed import but silent.
    if (APP_gui_pick_file(title, picked) != IDOK) return false;
    std::string data, pem, error;
    bool ok = read_import(picked, data, error);
    // An upload is not kept once read (it may be a private key).
    APP_gui_drop_upload(picked);
    const std::string target = APP_get_cert_path(domain, kind);
    if (ok) {
        // Only a key import gets the stored pass phrase; a certificate or chain is parsed with an
        // empty one. For an enciphered key this means the right pass phrase has to be stored
        // before the import.
        std::string pass = kind == kCertKey ? APP_tls_read_pass_phrase_file(APP_get_cert_path(domain, kCertPwd))
                                            : std::string();
        ok = APP_cert_import_pem(kind, data, pass, APP_get_cert_path(domain, kCertCrt), pem, error);
        std::fill(pass.begin(), pass.end(), '\0');
        // The parser's text is completed to one sentence here, so it has to read well in front of
        // "and was not imported".
        if (!ok) error += " and was not imported: " + picked;
    }
    if (ok) {
        // The folder call's result is not looked at, since a missing folder shows up as a failed
        // write on the next line. The store receives the parsed PEM text, not the bytes of the
        // picked file.
        UTL_fs_create_folder(APP_cert_store_folder());
        ok = !target.empty() && UTL_fs_write_to_file(pem, target, mode) == 1;
        if (!ok) error = "The file could not be stored in the certificate store";
    }
    // Both buffers are overwritten on success and on failure, because either may hold a private
    // key.
    std::fill(data.begin(), data.end(), '\0');
    std::fill(pem.begin(), pem.end(), '\0');
    if (!ok) AfxMessageBox(error, MB_OK);
    return ok;
}

// The selector gets its list before UpdateTlsPage names the domain to show in it. With keep_domain
// the shown domain stays after a configuration change; without it, or when that name is no longer
// accepted, the primary domain is taken.
void fill_section(CQorMsrvDlgb& dlg, bool keep_domain)
{
    dlg.ExecJS("CFG_set_select", {APP_cert_domain_list()});
    std::string domain = keep_domain ? CertificatePage::m_strCertDomain : std::string();
    if (domain.empty() || !APP_cert_target_allowed(domain)) domain = APP_config_value("SMTP_PRIMARY_DOMAIN");
    CertificatePage::UpdateTlsPage(dlg, domain);
}

}  // namespace

bool APP_cert_target_allowed(const std::string& name)
{
    // The length and control-character rules hold for served domains too. A served name may
    // otherwise break the DNS rules: with an underscore in it, it passes through the map lookup
    // but would fail in is_dns_name. The map is searched with the case-folded name.
    if (name.empty() || name.size() > 253 || has_control(name)) return false;
    if (cmap_domains.get(casefold(name))) return true;
    return is_dns_name(name);
}

std::string APP_cert_domain_list()
{
    std::string list = s_gui_domain_list.get();
    if (!list.empty()) return list;
    list = APP_config_value("SMTP_PRIMARY_DOMAIN");
    StringArray subs;
    // A primary of "a.com" with sub-domains "b.com, ,c.com" gives "a.com,b.com,c.com": entries are
    // trimmed and blank ones dropped. The comma is added only to a list that has something in it,
    // so an unset primary leaves no leading comma.
    UTL_str_tokenize_w(",", APP_config_value("SMTP_SUB_DOMAIN"), subs);
    for (const std::string& s : subs) {
        const std::string d = UTL_str_trim_a(s);
        if (d.empty()) continue;
        if (!list.empty()) list += ",";
        list += d;
    }
    return list;
}

// OpenSSL calls this from inside SSL_CTX_use_PrivateKey_file when the PEM key is enciphered. The
// user data is the local string that UpdateTlsPage registers, so that string has to outlive the
// load.
int CertificatePage::KeyPasswordCallback(char* buffer, int size, int rwflag, void* userdata)
{
    // The same limits as the service's key loading, so a key the console finds
    // good is one the service can open.
    return UTL_tls_stored_passphrase_cb(buffer, size, rwflag, userdata);
}

// Reads the store anew on each call and keeps no file state. A refused or empty domain skips the
// whole block, leaves the members as they were and still runs the two pushes at the end.
void CertificatePage::UpdateTlsPage(CQorMsrvDlgb& dlg, const std::string& domain)
{
    if (!domain.empty() && APP_cert_target_allowed(domain)) {
        // The argument may be this very member, as when the create dialog's handler passes it;
        // assigning a string to itself is harmless.
        m_strCertDomain = domain;
        const std::string key = APP_get_cert_path(domain, kCertKey);
        const std::string crt = APP_get_cert_path(domain, kCertCrt);
        const std::string pwd = APP_get_cert_path(domain, kCertPwd);
        const std::string chn = APP_get_cert_path(domain, kCertChn);
        const std::string csr = APP_get_cert_path(domain, kCertCsr);
        // An empty path counts as a missing file, so a name the store cannot map shows as having
        // no files.
        auto exists = [](const std::string& p) { return !p.empty() && UTL_fs_file_exists(p) == 1; };
        const bool has_key = exists(key), has_crt = exists(crt), has_pwd = exists(pwd), has_chn = exists(chn);

        dlg.ExecJS("APP_set_csr_button", {exists(csr) ? 1 : 0});

        // The pass phrase of this domain only: another domain's never stays
        // behind for this domain's key test.
        std::fill(m_strKeyPassphrase.begin(), m_strKeyPassphrase.end(), '\0');
        m_strKeyPassphrase.clear();
        // The presence of the file decides, not its content: an empty pass-phrase file counts as
        // stored and gives the normal colour.
        if (has_pwd) {
            m_strKeyPassphrase = APP_tls_read_pass_phrase_file(pwd);
            dlg.QueueJS("UTL_set_normal_color", {"TLS_PRIVATE_KEY_PASS_INPUT"});
        } else {
            dlg.QueueJS("UTL_set_error_color", {"TLS_PRIVATE_KEY_PASS_INPUT"});
        }

        if (!has_key) {
            dlg.SetHtmlLocked("IDH_TLS_SERVER_PRIVATE_KEY", "");
            dlg.QueueJS("UTL_set_error_color", {"IDH_TLS_SERVER_PRIVATE_KEY"});
        } else {
            dlg.SetHtmlLocked("IDH_TLS_SERVER_PRIVATE_KEY", file_name_html(key));
            // Queued after the colour for a missing pass-phrase file and so replaces it: a key
            // that opens without a pass phrase leaves the field unmarked. If the test below fails,
            // the error colour is queued last.
            dlg.QueueJS("UTL_set_normal_color", {"TLS_PRIVATE_KEY_PASS_INPUT"});
            // The test works on a copy, which can be overwritten afterwards while the member is
            // still needed for the page.
            std::string pass = m_strKeyPassphrase;
            // Starts as a failure, so the key also counts as unopened when no context can be
            // created. The context exists for this one load and is freed at once.
            int loaded = 0;
            if (SSL_CTX* ctx = SSL_CTX_new(TLS_server_method())) {
                SSL_CTX_set_default_passwd_cb(ctx, &CertificatePage::KeyPasswordCallback);
                SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass);
                loaded = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
                SSL_CTX_free(ctx);
            }
            // A failed load leaves entries in OpenSSL's per-thread error queue. They are dropped
            // here so that a later TLS call on this thread does not take them for its own.
            ERR_clear_error();
            std::fill(pass.begin(), pass.end(), '\0');
            if (loaded < 1) {
                // The info text belongs to the primary domain, so testing another domain neither
                // sets nor clears it.
                if (is_primary(domain))
                    dlg.SetHtmlLocked("IDH_SSL_PKEY_INFO", std::string("<span class=yface>") + kKeyPassWrong + "</span>");
                dlg.QueueJS("UTL_set_error_color", {"TLS_PRIVATE_KEY_PASS_INPUT"});
            } else if (is_primary(domain)) {
                dlg.SetHtmlLocked("IDH_SSL_PKEY_INFO", "");
            }
            // The key field shows only that the file exists. A key that does not open is reported
            // on the pass-phrase field.
            dlg.QueueJS("UTL_set_normal_color", {"IDH_TLS_SERVER_PRIVATE_KEY"});
        }

        if (!has_crt) {
            dlg.SetHtmlLocked("IDH_TLS_SERVER_CERTIFICATE", "");
            dlg.QueueJS("UTL_set_error_color", {"IDH_TLS_SERVER_CERTIFICATE"});
            dlg.QueueJS("UTL_set_error_color", {"IDH_DOMAIN_SELECTOR"});
        } else {
            dlg.SetHtmlLocked("IDH_TLS_SERVER_CERTIFICATE", file_name_html(crt));
            dlg.QueueJS("UTL_set_normal_color", {"IDH_TLS_SERVER_CERTIFICATE"});
            dlg.QueueJS("UTL_set_normal_color", {"IDH_DOMAIN_SELECTOR"});
        }

        if (!has_chn) {
            dlg.SetHtmlLocked("IDH_TLS_CERTIFICATE_CHAIN", "");
            dlg.QueueJS("APP_set_chn_button", {0});
        } else {
            dlg.SetHtmlLocked("IDH_TLS_CERTIFICATE_CHAIN", file_name_html(chn));
            dlg.QueueJS("APP_set_chn_button", {1});
        }

        // With at least one file present the certificate area is opened in ADVANCED mode only; in
        // other modes no call is made and it stays as it is.
        if (has_key || has_chn || has_crt || has_pwd) {
            if (APP_config_value("CFG_MODE") == "ADVANCED") dlg.QueueJS("APP_showhide_certs", {1});
        } else {
            dlg.QueueJS("APP_showhide_certs", {0});
        }
    }
    // The pass phrase first: the domain's arrival marks the field as its.
    dlg.SetElementValue("TLS_PRIVATE_KEY_PASS_INPUT", m_strKeyPassphrase);
    dlg.ExecJS("CERT_set_domain", {m_strCertDomain, APP_tls_pass_fill_next()});
}

// The pass phrase is read from the store, not from m_strKeyPassphrase, so the record can be built
// for a domain the page is not showing.
void CertificatePage::BuildDkimRecordText(const std::string& domain)
{
    if (!APP_cert_target_allowed(domain)) return;
    const std::string base = APP_get_cert_path(domain, kCertBase);
    const std::string key = APP_get_cert_path(domain, kCertKey);
    if (base.empty() || key.empty()) return;
    // The record files are replaced whole when the key loads (a reader sees
    // the old or the new record); without a usable key they go.
    std::string pass = APP_tls_read_pass_phrase_file(APP_get_cert_path(domain, kCertPwd));
    // A missing key file yields a default DkimKey, which tests false like a key that failed to
    // load. Both cases delete the two record files, so no record stays behind for a key that is
    // gone.
    DkimKey loaded = UTL_fs_file_exists(key) ? UTL_dkim_load_domain_key(key, pass, base) : DkimKey();
    std::fill(pass.begin(), pass.end(), '\0');
    if (!loaded) {
        UTL_fs_delete_file(base + ".pub");
        UTL_fs_delete_file(base + "._domainkey");
    }
}

// All checks and the enciphering come before the write, so a refused pass phrase leaves the stored
// one untouched.
bool CertificatePage::StoreKeyPassphrase(const std::string& domain, const std::string& pass, std::string& error)
{
    const std::string pwd = APP_cert_target_allowed(domain) ? APP_get_cert_path(domain, kCertPwd) : std::string();
    if (pwd.empty()) {
        error = "The domain name is not valid for the certificate store: " + domain;
        return false;
    }
    if (has_control(pass)) {
        error = "The pass phrase must not hold line breaks or other control characters";
        return false;
    }
    if (pass.size() > kTlsMaxPassPhrase) {
        error = "The pass phrase is longer than " + std::to_string(kTlsMaxPassPhrase) + " bytes";
        return false;
    }
    std::string text;
    // An empty pass phrase is not enciphered: the file is written empty, which UpdateTlsPage still
    // counts as present.
    if (!pass.empty() && !APP_encrypt_password(pass, &text)) {
        error = "The pass phrase could not be enciphered";
        return false;
    }
    UTL_fs_create_folder(APP_cert_store_folder());
    if (UTL_fs_write_to_file(text, pwd, 0600) != 1) {
        error = "The pass-phrase file could not be written";
        return false;
    }
    return true;
}

void CertificatePage::OnCreateCertificate(CQorMsrvDlgb& dlg, const PageClick&)
{
    // Works on the domain the section shows and ignores the click's values. An exception from the
    // dialog or the refresh ends here and does not reach the console loop; the page then keeps
    // what had been pushed so far.
    try {
        CSSLkeygen keygen;
        keygen.m_strCommonName = m_strCertDomain;
        keygen.m_strCountry = "US";
        keygen.m_strProvince = "CALIFORNIA";
        keygen.m_strCity = "SAN FRANCISCO";
        keygen.m_strEmail = s_conf_smtp_postmaster.get();
        keygen.DoModal();
        // Whatever the dialog's result: the summary's verdicts (its
        // certificate check among them) and the section show what is there now.
        BuildDkimRecordText(m_strCertDomain);
        dlg.UpdateSummaryPage();
        UpdateTlsPage(dlg, m_strCertDomain);
    } catch (...) {
    }
}

void CertificatePage::OnShowCsr(CQorMsrvDlgb&, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (domain.empty()) return;
    const std::string csr = APP_get_cert_path(domain, kCertCsr);
    if (csr.empty() || !UTL_fs_file_exists(csr)) return;
    std::string text;
    UTL_fs_read_text_file(csr, text, 65536);
    APP_gui_show_text(UTL_fs_get_file_name(csr), text);
}

// Shows the primary domain's record whichever domain is selected. It does not build the record:
// without a file from BuildDkimRecordText nothing opens.
void CertificatePage::OnShowDkim(CQorMsrvDlgb&, const PageClick&)
{
    const std::string primary = APP_config_value("SMTP_PRIMARY_DOMAIN");
    if (primary.empty()) return;
    const std::string base = APP_get_cert_path(primary, kCertBase);
    if (base.empty() || !UTL_fs_file_exists(base + "._domainkey")) return;
    std::string text;
    UTL_fs_read_text_file_uncached(base + "._domainkey", text);
    APP_gui_show_text(UTL_fs_get_file_name(base + "._domainkey"), text);
}

void CertificatePage::OnCertDomainChange(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (!domain.empty()) UpdateTlsPage(dlg, domain);
}

void CertificatePage::OnKeyPassphraseChange(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (domain.empty()) return;
    std::string pass = click.value("TLS_PRIVATE_KEY_PASS_INPUT");
    std::string error;
    // After a refusal the refresh below still runs and puts the stored pass phrase back into the
    // input in place of the refused text.
    if (!StoreKeyPassphrase(domain, pass, error)) AfxMessageBox(error, MB_OK);
    std::fill(pass.begin(), pass.end(), '\0');
    // The key test runs at once with the pass phrase now stored.
    UpdateTlsPage(dlg, domain);
}

void CertificatePage::OnPickPrivateKey(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (domain.empty()) return;
    if (import_file(domain, kCertKey, "Import the private key of " + domain, 0600)) {
        dlg.QueueSetHtml("IDH_TLS_SERVER_PRIVATE_KEY", file_name_html(APP_get_cert_path(domain, kCertKey)));
        const std::string pwd = APP_get_cert_path(domain, kCertPwd);
        // Only a missing file is created, so a pass phrase stored earlier survives the import. The
        // empty file marks the key as one without a pass phrase.
        if (!UTL_fs_file_exists(pwd)) UTL_fs_write_to_file("", pwd, 0600);
        BuildDkimRecordText(domain);
    }
    // Runs after a cancelled or failed import as well, so the section again shows what the store
    // holds.
    UpdateTlsPage(dlg, domain);
}

// Updates just the certificate's own fields. The key test is not repeated, because the key and the
// pass phrase have not changed.
void CertificatePage::OnPickCertificate(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (domain.empty()) return;
    if (!import_file(domain, kCertCrt, "Import the certificate of " + domain, 0644)) return;
    dlg.QueueSetHtml("IDH_TLS_SERVER_CERTIFICATE", file_name_html(APP_get_cert_path(domain, kCertCrt)));
    dlg.QueueJS("UTL_set_normal_color", {"IDH_TLS_SERVER_CERTIFICATE"});
    dlg.QueueJS("UTL_set_normal_color", {"IDH_DOMAIN_SELECTOR"});
    // A new certificate for the primary domain: judge it again at once.
    if (casefold_equal(domain, UTL_str_trim_w(APP_config_value("SMTP_PRIMARY_DOMAIN"))))
        APP_update_summary_page_partial(dlg);
}

void CertificatePage::OnPickChain(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (domain.empty()) return;
    if (!import_file(domain, kCertChn, "Import the certificate chain of " + domain, 0644)) return;
    dlg.QueueSetHtml("IDH_TLS_CERTIFICATE_CHAIN", file_name_html(APP_get_cert_path(domain, kCertChn)));
    dlg.QueueJS("APP_set_chn_button", {1});
}

void CertificatePage::OnClearChain(CQorMsrvDlgb& dlg, const PageClick& click)
{
    const std::string domain = page_domain(click);
    if (domain.empty()) return;
    const std::string chn = APP_get_cert_path(domain, kCertChn);
    // The page changes only after the file has been deleted, so a failed deletion leaves the chain
    // on display.
    if (chn.empty() || !UTL_fs_file_exists(chn) || UTL_fs_delete_file(chn) != 1) return;
    dlg.QueueSetHtml("IDH_TLS_CERTIFICATE_CHAIN", "");
    dlg.QueueJS("APP_set_chn_button", {0});
}

void APP_register_certificate_page()
{
    // The configuration tab refills the section after its own fill and after
    // a pass phrase it stored.
    APP_config_tab_set_tls_page(
        [](CQorMsrvDlgb& dlg, const std::string& domain) { CertificatePage::UpdateTlsPage(dlg, domain); });
    APP_console_register_services([](ConsoleServices& s) {
        // The first fill starts at the primary domain; a later configuration change keeps the
        // domain the operator had chosen.
        s.first_fill.push_back([](CQorMsrvDlgb& dlg) { fill_section(dlg, false); });
        s.config_changed.push_back([](CQorMsrvDlgb& dlg) { fill_section(dlg, true); });
        // The table takes plain function pointers, which fits because the handlers are static
        // members. The ids have to match the events the page sends.
        auto add = [&s](const char* id, void (*handler)(CQorMsrvDlgb&, const PageClick&)) {
            s.events.push_back({id, handler});
        };
        add("IDH_BTN_CREATECERT", &CertificatePage::OnCreateCertificate);
        add("IDH_SHOW_CSR_BTN", &CertificatePage::OnShowCsr);
        add("IDH_SHOW_DKIM_BTN", &CertificatePage::OnShowDkim);
        add("IDH_CERT_DOM_CHANGE", &CertificatePage::OnCertDomainChange);
        add("IDH_CERT_PASS_CHANGE", &CertificatePage::OnKeyPassphraseChange);
        add("IDH_CERT_B1", &CertificatePage::OnPickPrivateKey);
        add("IDH_CERT_B2", &CertificatePage::OnPickCertificate);
        add("IDH_CERT_B3", &CertificatePage::OnPickChain);
        add("IDH_CERT_B4", &CertificatePage::OnClearChain);
    });
}

}  // namespace qor::console
