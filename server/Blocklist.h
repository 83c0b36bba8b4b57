#pragma once
// The blocklist look-up the SMTP listeners make for every new client.
//
// APP_check_spamhaus_zen asks the configured DNS blocklist whether an IPv4
// address is listed. The look-up itself belongs to the mail-security code,
// which installs it with APP_blocklist_register; until one is installed every
// address is answered as not listed (0), without a query.
//
// The listeners ask without blocking (APP_check_spamhaus_zen_async): the
// answer comes back through a callback, so a slow blocklist holds only the
// greeting of the connection that waits for it, never the host loop.

#include <functional>
#include <string>

// `reversed_ip`: the address with its four parts in reverse order
// ("1.2.0.192" for 192.0.2.1). 1 when the address is listed on a list that
// counts, with that list's tag in `tag`; otherwise 0 and `tag` untouched.
int APP_check_spamhaus_zen(const std::string& reversed_ip, std::string& tag);

// The answer of an asynchronous look-up: listed (1) or not (0), and the tag
// of the list when listed.
using BlocklistDone = std::function<void(int listed, const std::string& tag)>;

// Asks for `reversed_ip` and calls `done` exactly once with the answer, on
// any thread (at once on the caller's when the answer is known, or when
// only the blocking form is installed, which then answers). `done` must not
// block.
void APP_check_spamhaus_zen_async(const std::string& reversed_ip, BlocklistDone done);

// Installs the look-up, blocking and asynchronous forms (an empty function
// removes it again).
void APP_blocklist_register(std::function<int(const std::string& reversed_ip, std::string& tag)> lookup);
void APP_blocklist_register_async(std::function<void(const std::string& reversed_ip, BlocklistDone done)> lookup);
