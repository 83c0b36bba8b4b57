// Mailing-list look-up.
#include "delivery/MailingList.h"

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

int APP_find_mailing_list(std::string domain, std::string name, std::string* out_path)
{
    if (out_path == nullptr) return 0;
    try {
        out_path->clear();
        UTL_log_trace_enter("APP_find_mailing_list");
        if (domain.empty()) domain = "DEFAULT";
        domain = qor::casefold(domain);
        name = qor::casefold(name);
        // The name becomes a file name: refuse the account-name characters
        // ("/", "\" and ".." among them), then anything path_component_is_safe
        // would not take (empty, control characters).
        if (UTL_str_has_forbidden_chars_utf8(name, 0)) return 0;
        std::string file = name + ".lst";
        if (!qor::path_component_is_safe(name) || !qor::path_component_is_safe(file)) return 0;

        auto host = cmap_domains.get(domain);
        if (!host || host->empty()) return 0;
        auto path = qor::safe_path_join(*host, "MAILINGLIST/" + file);
        if (!path) return 0;
        if (!UTL_fs_file_exists(*path)) return 0;
        *out_path = *path;
        return 1;
    } catch (...) {
        out_path->clear();
        return 0;
    }
}
