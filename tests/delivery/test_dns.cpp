// The DNS answer parser: statuses from the header, records in wire order,
// compressed names, TXT strings kept apart, and malformed messages; the
// EHLO name choice.
#include "core/AppState.h"
#include "delivery/Dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Network byte order, high byte first. The casts keep the low eight bits, so 0x8183 is stored as
// 0x81, 0x83.
void put16(Bytes& b, int v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// Writes the name uncompressed, each label behind its length byte and a zero at the end: "a.test"
// becomes 1 'a' 4 't' 'e' 's' 't' 0. Labels must be shorter than 64 bytes, because a length byte
// with its two top bits set means a pointer. An empty name gives just the zero.
void put_name(Bytes& b, const std::string& name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<unsigned char>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// A response header and one question for `qname` (at offset 12).
Bytes message(int rcode, int answers, const std::string& qname = "example.test", int qtype = DNS_TYPE_MX)
{
    Bytes b;
    put16(b, 0x1234);
    // 0x8180 marks a response with recursion desired and available; the response code sits in the
    // low four bits.
    put16(b, 0x8180 | rcode);
    put16(b, 1);
    // The count is only what the header claims. The caller has to append as many records with
    // record(), or leave them out on purpose to build a broken message.
    put16(b, answers);
    put16(b, 0);
    put16(b, 0);
    put_name(b, qname);
    put16(b, qtype);
    put16(b, 1);
    return b;
}

// An answer record owned by the question's name (a pointer to offset 12).
void record(Bytes& b, int type, const Bytes& rdata)
{
    // The fixed part in front of the data is 12 bytes: pointer 2, type 2, class 2, time to live 4
    // and length 2. Offsets computed in the tests rely on this.
    b.push_back(0xC0);
    b.push_back(12);
    put16(b, type);
    put16(b, 1);
    // The 32-bit time to live is written as two halves, 0 and 300.
    put16(b, 0);
    put16(b, 300);
    put16(b, static_cast<int>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
}

Bytes mx_rdata(int pref, const std::string& host)
{
    Bytes r;
    put16(r, pref);
    put_name(r, host);
    return r;
}

// Every string gets one length byte, so it can't be longer than 255 bytes. An empty string is a
// single zero byte and still counts as a string.
Bytes txt_rdata(const std::vector<std::string>& strings)
{
    Bytes r;
    for (const auto& s : strings) {
        r.push_back(static_cast<unsigned char>(s.size()));
        r.insert(r.end(), s.begin(), s.end());
    }
    return r;
}

int parse(const Bytes& b, DnsRecordList& out) { return UTL_dns_parse_answer(b.data(), b.size(), out); }

}  // namespace

TEST(DnsAnswer, HeaderStatuses)
{
    // Response code 0 without answers has a status of its own: the name exists but has no such
    // record. The other rows map error codes, and no row may leave a record in `out`.
    struct Case {
        int rcode;
        int answers;
        int status;
    } cases[] = {
        {0, 0, DNS_STATUS_NO_RECORDS}, {3, 0, DNS_STATUS_NAME_ERROR},     {2, 0, DNS_STATUS_SERVER_FAILURE},
        {5, 0, DNS_STATUS_REFUSED},    {1, 0, DNS_STATUS_FORMAT_ERROR},   {4, 0, DNS_STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        DnsRecordList out;
        EXPECT_EQ(parse(message(c.rcode, c.answers), out), c.status) << c.rcode;
        EXPECT_TRUE(out.empty());
    }
}

TEST(DnsAnswer, RecordsInWireOrderWithCompressedNames)
{
    Bytes b = message(0, 4);
    Bytes cname;
    // The target "mail" followed by a pointer to the question's name.
    cname.push_back(4);
    // Compression works inside record data too: this label and the pointer after it must be joined
    // to "mail.example.test".
    cname.insert(cname.end(), {'m', 'a', 'i', 'l'});
    cname.push_back(0xC0);
    cname.push_back(12);
    record(b, DNS_TYPE_CNAME, cname);
    // Preference 20 comes before 10 on purpose. The parser has to keep wire order, so sorting by
    // preference is left to its callers.
    record(b, DNS_TYPE_MX, mx_rdata(20, "b.example.test"));
    record(b, DNS_TYPE_MX, mx_rdata(10, "a.example.test"));
    record(b, DNS_TYPE_A, Bytes{192, 0, 2, 1});
    DnsRecordList out;
    ASSERT_EQ(parse(b, out), DNS_STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].type, DNS_TYPE_CNAME);
    EXPECT_EQ(out[0].name, "example.test");
    EXPECT_EQ(out[0].data, "mail.example.test");
    EXPECT_EQ(out[1].data, "b.example.test");
    EXPECT_EQ(out[1].preference, 20);
    EXPECT_EQ(out[2].data, "a.example.test");
    EXPECT_EQ(out[2].preference, 10);
    EXPECT_EQ(out[3].data, "192.0.2.1");
    EXPECT_EQ(out[3].ttl, 300u);
}

TEST(DnsAnswer, TxtStringsStayApart)
{
    Bytes b = message(0, 2, "example.test", DNS_TYPE_TXT);
    record(b, DNS_TYPE_TXT, txt_rdata({"v=spf1 a ", "-all"}));
    // The leading empty string must come out as an entry of its own and not be dropped or joined
    // to "second".
    record(b, DNS_TYPE_TXT, txt_rdata({"", "second"}));
    DnsRecordList out;
    ASSERT_EQ(parse(b, out), DNS_STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].strings, (std::vector<std::string>{"v=spf1 a ", "-all"}));
    EXPECT_EQ(out[1].strings, (std::vector<std::string>{"", "second"}));
}

TEST(DnsAnswer, SrvRecord)
{
    Bytes b = message(0, 1, "_imap._tcp.example.test", DNS_TYPE_SRV);
    Bytes r;
    // SRV data is priority, weight, port and target, in that order. The priority ends up in
    // `preference`, the field MX records use as well.
    put16(r, 1);
    put16(r, 5);
    put16(r, 993);
    put_name(r, "imap.example.test");
    record(b, DNS_TYPE_SRV, r);
    DnsRecordList out;
    ASSERT_EQ(parse(b, out), DNS_STATUS_SUCCESS);
    EXPECT_EQ(out[0].data, "imap.example.test");
    EXPECT_EQ(out[0].port, 993);
    EXPECT_EQ(out[0].weight, 5);
    EXPECT_EQ(out[0].preference, 1);
}

TEST(DnsAnswer, MalformedMessagesAreFormatErrors)
{
    Bytes good = message(0, 1);
    record(good, DNS_TYPE_MX, mx_rdata(10, "a.example.test"));

    std::vector<Bytes> bad;
    bad.push_back(Bytes(good.begin(), good.begin() + 11));  // short header
    // `good` has 60 bytes: 30 for header and question, 12 fixed record bytes and 18 of data. The
    // cuts at 59 and 48 shorten the record data below its stated length, and the one at 20 ends
    // inside the question's name, right after "example".
    for (size_t cut : {good.size() - 1, good.size() - 12, size_t(20)})
        bad.push_back(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));  // cut short
    Bytes more = good;
    // Offset 7 is the low byte of the answer count.
    more[7] = 2;  // claims a second answer that is not there
    bad.push_back(more);
    Bytes loop = message(0, 1);
    Bytes self_pointer{0, 10, 0xC0, 0};  // exchange name points at itself
    // The header and question take 30 bytes, the record's fixed part 12 and the preference 2, so
    // the exchange name starts at 44. Written into the pointer's low byte, 44 makes it refer to
    // itself, and a parser that follows pointers without a limit would never return.
    self_pointer[3] = static_cast<unsigned char>(loop.size() + 12 + 2);
    record(loop, DNS_TYPE_MX, self_pointer);
    bad.push_back(loop);
    Bytes txt = message(0, 1, "example.test", DNS_TYPE_TXT);
    record(txt, DNS_TYPE_TXT, Bytes{5, 'a', 'b'});  // string longer than its record
    bad.push_back(txt);
    Bytes a = message(0, 1, "example.test", DNS_TYPE_A);
    // An IPv4 address needs exactly four bytes of data.
    record(a, DNS_TYPE_A, Bytes{1, 2, 3});
    bad.push_back(a);

    for (size_t i = 0; i < bad.size(); ++i) {
        DnsRecordList out;
        EXPECT_EQ(parse(bad[i], out), DNS_STATUS_FORMAT_ERROR) << "case " << i;
    }
    DnsRecordList out;
    // The undamaged message must parse, which shows that the failures above come from the damage
    // and not from the way the messages are built.
    EXPECT_EQ(parse(good, out), DNS_STATUS_SUCCESS);
}

// The EHLO name chosen again after a settings change starts from the name
// the host identity left, not from the name an earlier choice put there.
TEST(EhloName, ChosenAgainFromTheIdentityName)
{
    // These settings are global to the program and are put back at the end. The checks in between
    // are EXPECTs, which don't leave the test early, so the restoring lines are reached.
    const std::string saved_ehlo = s_ehlo_name.get(), saved_identity = s_ehlo_identity_name.get(),
                      saved_default = s_default_domain.get(), saved_server = s_server_name.get();
    s_ehlo_identity_name.set("vm");
    s_ehlo_name.set("vm");
    s_default_domain.set("vm");
    s_server_name.set("");  // no public address: no DNS is asked
    struct Case {
        const char* primary;
        const char* configured;
        const char* identity;
        const char* expected;
    };
    // The rows depend on each other: s_ehlo_name is not reset between them, so every choice starts
    // with the result of the one before. A configured name wins over the rest, a bare identity
    // such as "vm" gives way to the primary domain, and an identity that is a full host name is
    // kept.
    const Case cases[] = {
        {"first.test", "", "vm", "first.test"},
        {"second.test", "", "vm", "second.test"},  // follows the new primary domain
        {"second.test", "mail.example.test", "vm", "mail.example.test"},
        {"third.test", "", "vm", "third.test"},  // the setting removed again
        {"third.test", "", "host.example.net", "host.example.net"},  // a full host name stays
    };
    for (const Case& c : cases) {
        cmap_config.replace({{"SMTP_PRIMARY_DOMAIN", c.primary}, {"SMTP_EHLO_NAME", c.configured}});
        s_ehlo_identity_name.set(c.identity);
        APP_choose_ehlo_name();
        EXPECT_EQ(s_ehlo_name.get(), c.expected) << c.primary << " " << c.configured << " " << c.identity;
    }
    cmap_config.clear();
    s_ehlo_name.set(saved_ehlo);
    s_ehlo_identity_name.set(saved_identity);
    s_default_domain.set(saved_default);
    s_server_name.set(saved_server);
}
