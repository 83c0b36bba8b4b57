#pragma once
// The certificate and key dialog: the operator makes, for one domain, a new
// private key, a certificate request and a certificate signed by the
// installation's certificate authority (with a subjectAltName). The dialog
// writes no file itself: the certificate maker does, after the values have
// been checked here (the common name names the store files).
#include "console/Dialogs.h"

#include <string>

namespace qor::console {

class CSSLkeygen : public CDHtmlDialog {
public:
    CSSLkeygen();
    ~CSSLkeygen() override;

    // Checks the members and calls the certificate maker; shows its message
    // and ends the dialog when the files were made.
    void OnGenerateKey(const PageClick& click);

    // Exchanged with the page inputs (their page limits in characters).
    std::string m_strPassPhrase;   // IDH_SEC_SSL_PKPASS       16
    std::string m_strCommonName;   // IDH_SEC_SSL_CN           64
    std::string m_strCountry;      // IDH_SEC_SSL_COUNTRYCODE   2
    std::string m_strProvince;     // IDH_SEC_SSL_PROVINCE     32
    std::string m_strCity;         // IDH_SEC_SSL_CITY         32
    std::string m_strOrganisation; // IDH_SEC_SSL_ORG          64
    std::string m_strDepartment;   // IDH_SEC_SSL_DEPT         32
    std::string m_strEmail;        // IDH_SEC_SSL_EMAIL        64

    // The values as the server checks them again: "" when fine, else the
    // text that says what is wrong.
    std::string CheckValues() const;

protected:
    void OnDocumentComplete() override;
    bool OnEvent(const PageClick& click) override;
    void DoDataExchange(const PageClick& click) override;

private:
    void PushValues();
};

}  // namespace qor::console
