#pragma once
// The account editor: the dialog that adds and edits one mail account on
// the page account_editor.html.
#include "console/Dialogs.h"

#include <array>
#include <functional>
#include <map>
#include <string>

namespace qor::console {

class CUserEditor;

// A tool button of the editor's page (certificate, mails, UID optimisation,
// mail import): its handler gets the editor with the page's values already
// taken into m_fields.
using EditorTool = std::function<void(CUserEditor& editor, const PageClick& click)>;
void APP_user_editor_register_tool(const std::string& element_id, EditorTool tool);

class CUserEditor : public CDHtmlDialog {
public:
    CUserEditor();

    // The list key of the account to edit; empty to add an account.
    std::string m_strAccountKey;

    // Loads the account (or a new account's defaults) and runs the dialog:
    // IDOK when saved through the page's OK, else IDCANCEL.
    int DoModal();

    // 1 saved (or nothing to save), 0 refused as an existing account, -1 the
    // administrator stays in the dialog (a message has been shown).
    int SaveAccount();

    // The page's values by element id (the bound fields).
    std::map<std::string, std::string> m_fields;

    // The account the dialog loaded from disk: empty while it adds one.
    const std::string& LoadedName() const { return m_strLoadedName; }
    const std::string& LoadedDomain() const { return m_strLoadedDomain; }

    using CDHtmlDialog::ExecJS;
    using CDHtmlDialog::SetElementValue;

protected:
    void OnDocumentComplete() override;
    bool OnEvent(const PageClick& click) override;
    void DoDataExchange(const PageClick& click) override;

private:
    void OnInitDialog();
    void PushFields();
    void OnButtonOK(const PageClick& click);
    void OnPickMember();
    void OnClose(const PageClick& click);

    std::string m_strLoadedName;
    std::string m_strLoadedDomain;
    std::array<std::string, 7> m_usage;
};

}  // namespace qor::console
