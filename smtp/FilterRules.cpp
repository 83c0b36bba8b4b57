#include "smtp/FilterRules.h"

#include "server/AppCmdProcessor.h"

int AppCmdProcessor::RunFilters(int /*event*/, std::string /*message_path*/,
                                std::string /*header_text*/, std::string /*unused*/,
                                std::string /*recipient*/, std::string /*folder_name*/,
                                std::string* /*rule_name*/, std::string* /*modified_copy*/,
                                std::string* /*bind_address*/, std::string* /*ehlo_name*/,
                                std::string /*pop3_copy_path*/, int /*loop_counter*/)
{
    return kFilterNothingFired;  // no rule applies
}
