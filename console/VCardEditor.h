#pragma once
// The vCard editor: the console's dialog for one shared contact of the
// collaboration add-on, a vCard 3.0 file "<CARD>/<e-mail address>.vcf"
// (UTF-8, CR LF lines, every line written even when empty). This file owns
// the contact file format: its writer and its reader.
//
// The page refuses the characters " > < ; = \ while typing; the same check,
// with line breaks and NUL, runs again here before anything is written (they
// would add vCard lines or fields). The file name is the address only when
// it is a bare file name.
#include "console/Dialogs.h"

#include <map>
#include <string>

namespace qor::console {

class VcardEditor : public CDHtmlDialog {
public:
    VcardEditor();

    // Fills the editor's texts from a contact file; 1 read, 0 not (texts
    // unchanged).
    static int LoadCard(VcardEditor& editor, const std::string& path);
    // Writes the contact file and ends the dialog.
    void SaveContact(const PageClick& click);

    // The contact file's text for the editor's texts.
    std::string BuildCardText() const;
    // "" when the texts may be written, else what is wrong.
    std::string CheckValues() const;
    // The contact file of `email` in the CARD folder; "" when the address is
    // not a bare file name or there is no CARD folder.
    static std::string CardPath(const std::string& email);

    // One text per page element, by element id.
    std::map<std::string, std::string> m_texts;

protected:
    void OnDocumentComplete() override;
    bool OnEvent(const PageClick& click) override;
    void DoDataExchange(const PageClick& click) override;
};

// The add-on buttons' vCard actions (codes 3, 4 and 5 of the add-on utility
// click): an empty editor; a contact chosen from the CARD folder's files in
// the editor; the list of the CARD folder's contact files. Console loop only.
void APP_vcard_create();
void APP_vcard_edit();
void APP_vcard_manage();

}  // namespace qor::console
