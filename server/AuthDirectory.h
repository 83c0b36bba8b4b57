#pragma once
// The directory client as the login check uses it: CLDAPclient with
// SetParameters and Authenticate.
//
// What it does now: no directory client is built into this server yet, so
// every bind answers -1 ("cannot be set up") with the last error
// "CLDAPclient: no directory configured". A directory-made account
// (ACCOUNTFROMLDAP "1") therefore cannot log in, and the login check says
// so in its refusal reason. The directory issue replaces this file's body
// with the libldap client (simple bind with the distinguished name for LINUX
// directories, the login name otherwise; network and operation time-outs;
// the in-memory last good password).

#include <string>

class CLDAPclient {
public:
    // Stores the parameters. 1 when host and base DN are both non-empty,
    // else 0 (the parameters are stored either way). The base DN comes from
    // a settings file and is unescaped ("\r", "\n", "%3D").
    int SetParameters(const std::string& host, int port, const std::string& base_dn, const std::string& user,
                      const std::string& password, const std::string& group_mask);
    // 1 the bind with the stored user and password succeeded, 0 the
    // directory refused it, -1 the client could not be set up or reach the
    // directory (LastError() tells why).
    int Authenticate();
    const std::string& LastError() const { return s_last_error; }

private:
    std::string s_host;
    int i_port = 389;
    std::string s_base_dn;
    std::string s_user;
    std::string s_password;
    std::string s_group_mask;
    std::string s_last_error;
};
