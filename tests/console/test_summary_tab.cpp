// The summary tab's texts from their inputs: the address list, the domain
// list and the console's domain list, the system line and the antivirus line.
#include "console/SummaryTab.h"

#include <gtest/gtest.h>

using namespace qor::console;

namespace {

// The expected texts open with these prefixes and add the address or name and the closing span
// themselves.
const std::string kLan =
    "<span class=lface title='local(LAN) IP address: local IP address, only effective in private network (aka "
    "virtual IP)'>";
const std::string kLoop =
    "<span class=lface title='localhost IP address: localhost IP address representing server host itself'>";
// The title stands in single quotes, so the apostrophe has to appear as an entity or it would end
// the attribute.
const std::string kPublic =
    "<span class=bface title='primary IP address: mail server&#039;s public IP address presented on Internet'>";
const std::string kPrimary = "<span class=bface title='primary domain: main domain name hosted on mail server'>";
const std::string kComputer =
    "<span class=lface title='computer name can also be used as domain name only in private network'>";

TEST(SummaryTab, AddressList)
{
    const std::vector<std::string> hosts = {"10.0.0.5", "127.0.0.1", "203.0.113.9"};
    auto is_private = [](const std::string& a) { return a.rfind("10.", 0) == 0; };
    struct Case {
        const char* public_address;
        std::string want;
        bool lan;
    };
    const Case cases[] = {
        // Not learned yet: the list begins with the first local address.
        {"", kLan + "10.0.0.5</span>, " + kLoop + "127.0.0.1</span>, 203.0.113.9", true},
        {"203.0.113.9", kPublic + "203.0.113.9</span>, " + kLan + "10.0.0.5</span>, " + kLoop + "127.0.0.1</span>", true},
        // The loop-back address is never listed twice.
        {"127.0.0.1", kPublic + "127.0.0.1</span>, " + kLan + "10.0.0.5</span>, 203.0.113.9", true},
    };
    for (const Case& c : cases) {
        bool lan = false;
        EXPECT_EQ(APP_summary_address_list(c.public_address, hosts, is_private, lan), c.want) << c.public_address;
        EXPECT_EQ(lan, c.lan);
    }
    bool lan = false;
    // The loop-back address alone does not count as a LAN address, so the flag stays false.
    EXPECT_EQ(APP_summary_address_list("", {"127.0.0.1", "198.51.100.1"}, is_private, lan),
              kLoop + "127.0.0.1</span>, 198.51.100.1");
    EXPECT_FALSE(lan);
}

TEST(SummaryTab, DomainList)
{
    // The domain table's keys in its order: addresses, the fixed names, the
    // primary domain in its folded form, the computer name, punycode forms.
    const std::vector<std::string> keys = {
        "127.0.0.1", "192.168.1.2", "a&b.example", "default", "example.com", "localhost", "mail.example.org",
        "myhost", "xn--bcher-kva.example", "XN--other.example", "b\xc3\xbc" "cher.example", "bad\xff.example",
    };
    // The visible text is the decoded name and the title keeps the punycode form. The literal is
    // split after \xbc because the c of "cher" is a hex digit and would be read as part of the
    // escape.
    const std::string idn = "<span class=lface title='IDN (Internationalized Domain Name): xn--bcher-kva.example'>"
                            "b\xc3\xbc" "cher.example</span>";
    // want is HTML with escaped names; gui is the plain list, with bare commas, a raw ampersand
    // and no computer name.
    struct Case {
        const char* primary;
        std::string want;
        std::string gui;
    };
    // Example.COM matches the key example.com whatever the case, leads the list in the spelling
    // given and is not repeated. With no primary, example.com keeps its place in key order. Both
    // the raw UTF-8 name and its punycode key are in the table, yet the name is listed once; the
    // name with the invalid byte \xff is left out.
    const Case cases[] = {
        {"Example.COM",
         kPrimary + "Example.COM</span>, a&amp;b.example, mail.example.org, " + kComputer + "myhost</span>, " + idn,
         "Example.COM,a&b.example,mail.example.org,b\xc3\xbc" "cher.example"},
        {"", "a&amp;b.example, example.com, mail.example.org, " + kComputer + "myhost</span>, " + idn,
         "a&b.example,example.com,mail.example.org,b\xc3\xbc" "cher.example"},
    };
    for (const Case& c : cases) {
        // Old content shows that the list is replaced, not appended to.
        std::string gui = "left over";
        EXPECT_EQ(APP_summary_domain_list(c.primary, keys, "MyHost", gui), c.want) << c.primary;
        EXPECT_EQ(gui, c.gui);
        // A second run builds the same list, nothing repeated.
        EXPECT_EQ(APP_summary_domain_list(c.primary, keys, "MyHost", gui), c.want);
        EXPECT_EQ(gui, c.gui);
    }
    std::string gui;
    // Fixed names and addresses give no entry, and the computer name is not added when the table
    // lacks it.
    EXPECT_EQ(APP_summary_domain_list("", {"default", "localhost", "127.0.0.1"}, "host", gui), "");
    EXPECT_EQ(gui, "");
}

TEST(SummaryTab, SystemAndAntivirusLines)
{
    struct Os {
        const char* machine;
        unsigned cpus;
        const char* want;
    };
    // Two CPUs read "dual-core", 3 and 8 are written as numbers. The aarch64 row, with one CPU,
    // expects the bare system name.
    const Os systems[] = {
        {"x86_64", 8, "Linux 64-bit (x64), 8-core CPU"},
        {"i686", 2, "Linux 32-bit (x86), dual-core CPU"},
        {"ia64", 3, "Linux 64-bit (Itanium), 3-core CPU"},
        {"aarch64", 1, "Linux"},
    };
    for (const Os& o : systems) EXPECT_EQ(APP_summary_os_text("Linux", o.machine, o.cpus), o.want) << o.machine;

    // With the first flag false the second flag and the counts do not matter. Otherwise the second
    // picks the product name and whether the first count reads "mail(s) scanned" or just
    // "mail(s)".
    EXPECT_EQ(APP_summary_antivirus_text(false, true, 1, 2, 3),
              "no compatible antivirus software or antivirus integration disabled");
    EXPECT_EQ(APP_summary_antivirus_text(true, true, 5, 1, 2),
              "integrated with NOD32, 5 mail(s) scanned, 1 virus(es) found, 2 mail(s) skipped (unable to process)");
    EXPECT_EQ(APP_summary_antivirus_text(true, false, 5, 1, 2),
              "integrated with AVAST, 5 mail(s), 1 virus(es) found, 2 mail(s) skipped (unable to process)");
}

}  // namespace
