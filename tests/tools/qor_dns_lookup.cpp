// qor_dns_lookup: runs one of the server's DNS look-ups and prints what it
// returned, for the end-to-end tests that answer from a loopback responder
// (QOR_DNS_SERVERS).
//
//   qor_dns_lookup query <name> <type number>   status, then "type|name|data|pref|port|str1|str2..." per record
//   qor_dns_lookup mx <domain> [array]          result, host text
//   qor_dns_lookup a <name>                     result, address
//   qor_dns_lookup as <name>                    result, addresses (one a line)
//   qor_dns_lookup ptr <address> [again]        result, name (with "again": a second look-up's too)
//   qor_dns_lookup spf|srv <name>               result, text
//   qor_dns_lookup dkim <selector> <domain>     result, text
#include "delivery/Dns.h"

#include <iostream>
#include <string>

namespace {
void print_result(int result, const std::string& text)
{
    std::cout << result << "\n" << text << "\n";
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: qor_dns_lookup <op> <name> [...]\n";
        return 2;
    }
    const std::string op = argv[1], name = argv[2];
    const std::string extra = argc > 3 ? argv[3] : "";
    std::string text;
    if (op == "query") {
        DnsRecordList records;
        const int status = UTL_dns_query(name, std::stoi(extra), records);
        std::cout << status << "\n";
        for (const auto& r : records) {
            std::cout << r.type << "|" << r.name << "|" << r.data << "|" << r.preference << "|" << r.port;
            for (const auto& s : r.strings) std::cout << "|" << s;
            std::cout << "\n";
        }
    } else if (op == "mx") {
        StringArray hosts;
        const int r = UTL_dns_get_mx_records(name, text, extra == "array" ? &hosts : nullptr);
        print_result(r, text);
    } else if (op == "a") {
        const int r = UTL_dns_get_a_record(name, text);
        print_result(r, text);
    } else if (op == "as") {
        StringArray list;
        const int r = UTL_dns_get_a_records(name, list);
        std::cout << r << "\n";
        for (const auto& a : list) std::cout << a << "\n";
    } else if (op == "ptr") {
        int r = UTL_dns_reverse_lookup(name, &text);
        print_result(r, text);
        if (extra == "again") {
            r = UTL_dns_reverse_lookup(name, &text);
            print_result(r, text);
        }
    } else if (op == "spf") {
        print_result(UTL_dns_get_spf_record(name, text), text);
    } else if (op == "srv") {
        print_result(UTL_dns_get_srv_record(name, text), text);
    } else if (op == "dkim") {
        print_result(UTL_dns_get_dkim_record(name, extra, text), text);
    } else {
        std::cerr << "unknown operation " << op << "\n";
        return 2;
    }
    return 0;
}
