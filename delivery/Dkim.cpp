#include "delivery/Dkim.h"

int UTL_dkim_sign_email(const std::string& /*message_path*/, const std::string& /*selector*/,
                        const std::string& /*domain*/)
{
    return 0;  // no key for the domain: the message stays unsigned
}
