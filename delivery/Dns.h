#pragma once
// DNS look-ups: MX hosts, IPv4 addresses, reverse names, SPF, DKIM and SRV
// texts, plus the choice of the EHLO name outbound delivery uses.
//
// Every look-up blocks the calling thread for at most a few seconds (c-ares
// with short time-outs, one channel per thread); none is retried. Answers are
// kept in the order they stand on the wire: the MX CNAME chase and the SPF
// walk depend on it. TXT records keep their character strings apart.
//
// Name servers: /etc/resolv.conf, or the environment variable
// QOR_DNS_SERVERS ("127.0.0.1:5353,127.0.0.2") when it is set. Address and
// reverse look-ups read /etc/hosts before they ask DNS; an IPv4 literal is
// answered without a query.
//
// Statuses of UTL_dns_query: 0 found, 1460 time-out, 9003 the name does not
// exist (or cannot be written as an A-label name), 9501 the name exists but
// has no records of the type asked, anything else a plain failure.

#include "core/Text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int DNS_TYPE_A = 1;
inline constexpr int DNS_TYPE_NS = 2;
inline constexpr int DNS_TYPE_CNAME = 5;
inline constexpr int DNS_TYPE_PTR = 12;
inline constexpr int DNS_TYPE_MX = 15;
inline constexpr int DNS_TYPE_TXT = 16;
inline constexpr int DNS_TYPE_SRV = 33;

inline constexpr int DNS_STATUS_SUCCESS = 0;
inline constexpr int DNS_STATUS_TIMEOUT = 1460;
inline constexpr int DNS_STATUS_FORMAT_ERROR = 9001;
inline constexpr int DNS_STATUS_SERVER_FAILURE = 9002;
inline constexpr int DNS_STATUS_NAME_ERROR = 9003;
inline constexpr int DNS_STATUS_NOT_IMPLEMENTED = 9004;
inline constexpr int DNS_STATUS_REFUSED = 9005;
inline constexpr int DNS_STATUS_NO_RECORDS = 9501;

// One answer record.
struct DnsRecord {
    std::string name;                  // owner name
    int type = 0;
    uint32_t ttl = 0;
    std::string data;                  // A: dotted address; CNAME, PTR, NS: target name;
                                       // MX: exchange host; SRV: target host
    int preference = 0;                // MX preference, SRV priority
    int weight = 0;                    // SRV
    int port = 0;                      // SRV
    std::vector<std::string> strings;  // TXT: the character strings in order
};
using DnsRecordList = std::vector<DnsRecord>;

// Parses a DNS response message: the answer section in wire order. Returns
// the status its header and answer count give (see above); a message that
// cannot be read gives 9001. Records are kept even when their type differs
// from the question's.
int UTL_dns_parse_answer(const unsigned char* message, std::size_t length, DnsRecordList& records);

// Asks for records of `type` for `name` (UTF-8; non-ASCII names are sent in
// their A-label form). Returns the status; `records` holds the answer.
int UTL_dns_query(const std::string& name, int type, DnsRecordList& records);

// As UTL_dns_query, with a single try of at most 2 s and without the hosts
// file (the blocklist's questions, for which a greeting waits).
int UTL_dns_query_once(const std::string& name, int type, DnsRecordList& records);

// Whether a look-up status says nothing definite about the name: a time-out,
// a server failure or refusal, no server answering, an answer that cannot be
// read. A definite answer is found, no such name (9003) or no records (9501).
bool UTL_dns_status_is_temporary(int status);

// MX hosts of `domain`. `host_text` gets the hosts joined by ", ". With
// `hosts`, the hosts come in ascending preference (of two with equal
// preference the later record first) and `host_text` in that order too;
// without it, `host_text` keeps answer order. A CNAME standing first is
// followed (at most 8 steps). 1 at least one MX host; 0 none or no records;
// -1 no such domain; -2 the look-up failed for now (time-out, SERVFAIL,
// REFUSED, no server answering: UTL_dns_status_is_temporary).
int UTL_dns_get_mx_records(const std::string& domain, std::string& host_text, StringArray* hosts = nullptr);

// First IPv4 address of `name` ("" when none). 1 found, 0 not.
int UTL_dns_get_a_record(const std::string& name, std::string& address);

// Every IPv4 address of `name` (at most 256). 1 at least one, 0 none.
int UTL_dns_get_a_records(const std::string& name, StringArray& addresses);

// As UTL_dns_get_a_records, returning the look-up status: 0 at least one
// address, 9003 no such name, 9501 no address, else why it failed.
int UTL_dns_get_a_records_status(const std::string& name, StringArray& addresses);

// Reverse name of an IPv4 address, served from a cache that is emptied after
// 15 minutes without reverse look-ups (and when it grows past its bound). 1
// a name was given (empty when a failed look-up was cached), 0 none.
int UTL_dns_reverse_lookup(const std::string& address, std::string* name = nullptr);

// The first TXT string of `domain` beginning "v=spf" (any case). 1 found.
int UTL_dns_get_spf_record(const std::string& domain, std::string& text);

// Every TXT string of "<selector>._domainkey.<domain>" joined without a
// separator. 1 found.
int UTL_dns_get_dkim_record(const std::string& selector, const std::string& domain, std::string& text);

// "target:port" of the first SRV record of `name`. 1 found.
int UTL_dns_get_srv_record(const std::string& name, std::string& text);

// 1 when `name` is one of the served domains (exact) or the MX host the
// console's summary found (any case).
int APP_is_local_host_name(const std::string& name);

// Settles s_ehlo_name after the host identity and the domain table: the
// SMTP_EHLO_NAME setting, else the primary domain in place of the computer
// name, then a name whose address is the public address. Runs at start-up
// and again whenever SMTP_EHLO_NAME or SMTP_PRIMARY_DOMAIN changes, each
// time from the name the host identity left (s_ehlo_identity_name).
void APP_choose_ehlo_name();

// Installs the look-ups: the domain table's resolver (qor::set_host_dns) and
// the EHLO-name step of start-up. Called once by the executable's main.
void APP_register_dns_services();

// Empties the reverse-name cache (tests).
void UTL_dns_reset_reverse_cache();
