#include "delivery/Antivirus.h"

int UTL_is_infected_by_virus(const std::string& /*message_path*/)
{
    return 0;  // no scanner configured: not scanned
}
