#pragma once
// The blocklist look-up the SMTP listeners make for every new client.
//
// APP_check_spamhaus_zen asks the configured DNS blocklist whether an IPv4
// address is listed. The look-up itself belongs to the mail-security code,
// which installs it with APP_blocklist_register; until one is installed every
// address is answered as not listed (0), without a query.

#include <functional>
#include <string>

// `reversed_ip`: the address with its four parts in reverse order
// ("1.2.0.192" for 192.0.2.1). 1 when the address is listed on a list that
// counts, with that list's tag in `tag`; otherwise 0 and `tag` untouched.
int APP_check_spamhaus_zen(const std::string& reversed_ip, std::string& tag);

// Installs the look-up (an empty function removes it again).
void APP_blocklist_register(std::function<int(const std::string& reversed_ip, std::string& tag)> lookup);
