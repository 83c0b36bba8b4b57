#pragma once
// The filter-rule editor: one rule file of the FILTER folder in a dialog.
// Opened with the file name of the rule to edit (empty for a new rule); it
// ends with IDOK once the rule was saved.
#include "console/Dialogs.h"
#include "core/AppState.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::console {

// A rule name (the file name without ".ini") the console accepts: not
// empty, at most 32 characters, none of " ' % > < : ; / \ | * ? = and no
// "..", no NUL or other control character.
bool rule_name_is_valid(std::string_view name);
// A rule file name: a valid rule name followed by ".ini" (any letter case).
bool rule_file_name_is_valid(std::string_view file_name);

// The page elements the dialog exchanges and the rule-file key of each
// (IDH_RULENAME has none: it is the file name).
const std::vector<std::pair<std::string, std::string>>& rule_editor_bindings();

class RuleEdit : public CDHtmlDialog {
public:
    // `file_name`: the rule file to edit ("Spam.ini"), or empty for a new rule.
    explicit RuleEdit(std::string file_name);

    // Writes the rule file from the exchanged values: 1 saved (the dialog may
    // close), 0 not (declined overwrite, a refused value or a failed write;
    // the administrator was told).
    int SaveRule();

    std::string m_strFileName;    // as given, with ".ini"
    std::string m_strLoadedName;  // the rule name read from the file, if any
    std::map<std::string, std::string> m_values;  // element id -> value

protected:
    void OnDocumentComplete() override;
    bool OnEvent(const PageClick& click) override;
    void DoDataExchange(const PageClick& click) override;

private:
    void OnInitDialog();
    void OnButtonOK(const PageClick& click);
    void OnPickUser();
    void OnPickCcUser();
    void OnPickDepartment();
    void OnPickDomain();
    // Runs the pick dialog over `choices`; the chosen text, or "" when cancelled.
    std::string Pick(const std::map<std::string, std::string>& choices);
};

}  // namespace qor::console
