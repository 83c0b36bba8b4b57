// limitsmtp.ini: per-domain hourly sending limits.
#include "config/SmtpLimits.h"

#include "config/Aliases.h"
#include "core/AppState.h"

#include <mutex>

namespace qor {

namespace {
// Writes the hourly limit list and loads it into the shared map that the sending check reads. Both
// directions build on the same four header lines, which also serve as the default text handed to
// prepare_list_file. Writing does not touch the maps, so new limits count only after a load.
constexpr std::string_view kFileName = "limitsmtp.ini";
}  // namespace

std::string limit_smtp_default_file()
{
    std::string domain(kLimitExampleDomain);
    return "# THIS FILE IS STORED IN UTF8 NO BOM\r\n"
           "# domain1.tld=number_of_mails_allowed_per_hour\r\n"
           "# example: " + domain + "=30\r\n"
           "# allows to send 30 mails to " + domain + " per hour";
}

std::string limit_smtp_header() { return limit_smtp_default_file() + "\r\n"; }

}  // namespace qor

using namespace qor;

int APP_write_limit_smtp(std::string_view text)
{
    return write_list_file(kFileName, limit_smtp_header(), text);
}

int APP_load_limit_smtp()
{
    // Filled before the lock is taken, so the hourly check never waits for file access. If reading
    // fails it stays empty and still replaces the earlier limits.
    TextMap map;
    int result = 0;
    try {
        std::string path = prepare_list_file(kFileName, limit_smtp_default_file());
        std::string text;
        if (!path.empty() && read_list_file(path, text, kListReadLimit)) {
            map = parse_list_map(text);
            result = 1;
        }
    } catch (...) {
        map.clear();
        result = 0;
    }
    {
        // The hourly check counts under this lock; a reload restarts every
        // count, so both change together.
        std::lock_guard<std::recursive_mutex> g(cs_hour_limits);
        cmap_domain_hour_limit.replace(std::move(map));
        cmap_domain_hour_count.clear();
    }
    return result;
}
