// The directory bind of the login check. No directory client is built in
// yet: every bind reports that no directory is configured (see the header).
#include "server/AuthDirectory.h"

namespace {

std::string unescape_setting(std::string text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\r") == 0) {
            out.push_back('\r');
            ++i;
        } else if (text.compare(i, 2, "\\n") == 0) {
            out.push_back('\n');
            ++i;
        } else if (text.compare(i, 3, "%3D") == 0) {
            out.push_back('=');
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

int CLDAPclient::SetParameters(const std::string& host, int port, const std::string& base_dn, const std::string& user,
                               const std::string& password, const std::string& group_mask)
{
    s_host = host;
    i_port = port;
    s_base_dn = unescape_setting(base_dn);
    s_user = user;
    s_password = password;
    s_group_mask = group_mask;
    return !s_host.empty() && !s_base_dn.empty() ? 1 : 0;
}

int CLDAPclient::Authenticate()
{
    s_last_error = "CLDAPclient: no directory configured";
    return -1;
}
