/*
 * Lets the operator type the subject of a certificate, checks it and passes it to the certificate
 * maker. One table ties each page input to its member, limit and label, and filling the page,
 * reading it back and checking it all walk that table. A click on the generate button copies the
 * inputs into the members, checks them and calls the maker, in that order; the dialog closes only
 * when the maker returns 1.
 */
#include "console/CertificateDialog.h"

#include "config/CertAuthority.h"
#include "config/Tls.h"
#include "console/CertificatePage.h"
#include "core/Text.h"

#include <vector>

namespace qor::console {

namespace {

// One row per input. A new input needs a member and a row here to be shown, read back and checked,
// and its own argument in OnGenerateKey to reach the maker.
struct Field {
    const char* id;
    std::string CSSLkeygen::*member;
    std::size_t limit;  // characters
    const char* label;
};

const std::vector<Field>& fields()
{
    static const std::vector<Field> f{
        {"IDH_SEC_SSL_PKPASS", &CSSLkeygen::m_strPassPhrase, 16, "Pass phrase"},
        {"IDH_SEC_SSL_CN", &CSSLkeygen::m_strCommonName, 64, "Common name"},
        {"IDH_SEC_SSL_COUNTRYCODE", &CSSLkeygen::m_strCountry, 2, "Country code"},
        {"IDH_SEC_SSL_PROVINCE", &CSSLkeygen::m_strProvince, 32, "State or province"},
        {"IDH_SEC_SSL_CITY", &CSSLkeygen::m_strCity, 32, "City"},
        {"IDH_SEC_SSL_ORG", &CSSLkeygen::m_strOrganisation, 64, "Organisation"},
        {"IDH_SEC_SSL_DEPT", &CSSLkeygen::m_strDepartment, 32, "Department"},
        {"IDH_SEC_SSL_EMAIL", &CSSLkeygen::m_strEmail, 64, "E-mail"},
    };
    return f;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9, and only C3 is
// counted, giving 1.
std::size_t characters(const std::string& text)
{
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool has_control(const std::string& text)
{
    // The bytes must be unsigned: where char is signed, those of non-ASCII letters would be
    // negative and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

CSSLkeygen::CSSLkeygen() : CDHtmlDialog("/res/certificate.html", "SSL Certificate and Private Key manager", 620, 470) {}

CSSLkeygen::~CSSLkeygen()
{
    // The pass phrase does not outlive the dialog in memory.
    std::fill(m_strPassPhrase.begin(), m_strPassPhrase.end(), '\0');
}

void CSSLkeygen::PushValues()
{
    for (const Field& f : fields()) SetElementValue(f.id, this->*f.member);
}

void CSSLkeygen::OnDocumentComplete()
{
    PushValues();
    ExecJS("setLang", {"en-us"});
}

bool CSSLkeygen::OnEvent(const PageClick& click)
{
    if (click.id == "IDH_SSLKEY_BTN") {
        OnGenerateKey(click);
        return true;
    }
    if (click.id == "IDH_EXIT_BTN") {
        // The inputs are read before closing, so the members hold what was typed. IDOK therefore
        // doesn't tell whether a certificate was made.
        DoDataExchange(click);
        EndDialog(IDOK);
        return true;
    }
    return false;
}

void CSSLkeygen::DoDataExchange(const PageClick& click)
{
    for (const Field& f : fields()) this->*f.member = click.value(f.id);
}

std::string CSSLkeygen::CheckValues() const
{
    // The first failing field in table order gives the message. Empty values pass this loop.
    for (const Field& f : fields()) {
        const std::string& v = this->*f.member;
        // A line break would make a second subject line in the request text.
        if (has_control(v)) return std::string(f.label) + " holds a control character (a line break?)";
        if (characters(v) > f.limit)
            return std::string(f.label) + " is longer than " + std::to_string(f.limit) + " characters";
    }
    // The table limits characters, this limits bytes: 16 characters can take up to 64 bytes in
    // UTF-8.
    if (m_strPassPhrase.size() > kTlsMaxPassPhrase)
        return "Pass phrase is longer than " + std::to_string(kTlsMaxPassPhrase) + " bytes";
    if (!APP_cert_target_allowed(m_strCommonName))
        return "Common name must be a served domain or a valid DNS name: " + m_strCommonName;
    return {};
}

void CSSLkeygen::OnGenerateKey(const PageClick& click)
{
    DoDataExchange(click);
    // Trimmed before the check, so the name that is checked is the one the maker gets. The other
    // values stay as typed.
    m_strCommonName = UTL_str_trim_a(m_strCommonName);
    std::string message = CheckValues();
    int made = 0;
    // The maker runs only when the check found nothing; otherwise `made` stays 0 and the dialog
    // remains open.
    if (message.empty())
        made = UTL_ssl_make_certificate(&message, m_strPassPhrase, m_strCommonName, m_strCountry, m_strProvince,
                                        m_strCity, m_strOrganisation, m_strDepartment, m_strEmail, 1);
    // A failure the maker gives no text for is still reported.
    if (made != 1 && message.empty()) message = "The certificate and key could not be made";
    if (!message.empty()) AfxMessageBox(message, MB_OK);
    // On failure the dialog stays open with the typed values.
    if (made == 1) EndDialog(IDOK);
}

}  // namespace qor::console
