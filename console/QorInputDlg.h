#pragma once
// The pick-one-entry and type-one-line dialog.
#include "console/Dialogs.h"

#include <map>
#include <string>

namespace qor::console {

class QorInputDlg : public CDHtmlDialog {
public:
    QorInputDlg();

    // The choices: the map's keys sorted without regard to case, trimmed,
    // joined by the four characters backslash, "r", backslash, "n".
    void FillChoices(const std::map<std::string, std::string>& choices);
    // Text-input mode with its prompt title and description.
    void SetInputMode(const std::string& title, const std::string& description);
    void OnButtonOK(const PageClick& click);

    int mode() const { return m_nMode; }
    std::string m_strStuff;     // the choices text, exchanged with "IDH_STUFF"
    std::string m_strSelected;  // the result, exchanged with "IDH_SELECTED"
    std::string m_strTitle;
    std::string m_strDescription;

protected:
    void OnDocumentComplete() override;
    bool OnEvent(const PageClick& click) override;
    void DoDataExchange(const PageClick& click) override;

private:
    int m_nMode = 0;  // 0 pick, 1 text input
};

}  // namespace qor::console
