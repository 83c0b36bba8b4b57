// The console's certificate-store name check and the vCard contact file's
// reader, writer and value checks, without a browser.
#include "console/CertificatePage.h"
#include "console/VCardEditor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace qor::console;

TEST(CertTarget, OnlyDnsNamesOrServedDomainsNameStoreFiles)
{
    const std::pair<const char*, bool> cases[] = {
        {"example.org", true},      {"mail.example.org", true},  {"*.example.org", true},
        {"xn--bcher-kva.example", true}, {"b\xc3\xbc" "cher.example", true}, {"localhost", true},
        {"a-b.c", true},            {"", false},                 {"../x", false},
        {"a/b", false},             {"a..b", false},             {".example.org", false},
        {"-a.example", false},      {"a-.example", false},       {"a b.example", false},
        {"a\nb.example", false},    {"a_b.example", false},      {"MASTER-CA.key/x", false},
        {"*.", false},              {"a.example.", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(APP_cert_target_allowed(name), want) << name;
    EXPECT_FALSE(APP_cert_target_allowed(std::string(64, 'a') + ".example"));
    EXPECT_TRUE(APP_cert_target_allowed(std::string(63, 'a') + ".example"));
}

namespace {

std::string write_temp(const std::string& text)
{
    static int n = 0;
    const auto path = std::filesystem::temp_directory_path() /
                      ("qor-vcard-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".vcf");
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

}  // namespace

TEST(VcardEditor, WrittenCardReadsBack)
{
    VcardEditor e;
    e.m_texts = {{"IDH_DOMAIN", "a.test"}, {"IDH_EMAIL", "ann@a.test"}, {"IDH_TITLE", "Boss"},
                 {"IDH_FULLNAME", "Ann Lee"}, {"IDH_COMP", "ACME"}, {"IDH_DEPT", "Sales"},
                 {"IDH_TEL", "1"}, {"IDH_CELLPHONE", "2"}, {"IDH_FAX", "3"}, {"IDH_ADR", "Main St 1"},
                 {"IDH_WWW", "http://a.test:8080/x"}, {"IDH_NOTE", "n\xc3\xa9"}};
    const std::string path = write_temp(e.BuildCardText());
    VcardEditor back;
    ASSERT_EQ(VcardEditor::LoadCard(back, path), 1);
    EXPECT_EQ(back.m_texts, e.m_texts);
    std::filesystem::remove(path);
}

TEST(VcardEditor, ReaderEdgeCases)
{
    // Parameters other than the written ones fill no telephone field; the
    // e-mail line with other parameters still fills EMAIL; a later line
    // replaces an earlier one; lines without a name are skipped.
    const std::string path = write_temp(
        "BEGIN:VCARD\nORG:ACME;\n tel;type=cell:9 \r\nEMAIL;TYPE=INTERNET;TYPE=HOME:b@c\n:orphan\n\n"
        "FN:First\nFN;CHARSET=utf-8:Second\nADR;WORK;PREF:x:y\nTEL;WORK;FAX:7\nEND:VCARD");
    VcardEditor e;
    ASSERT_EQ(VcardEditor::LoadCard(e, path), 1);
    EXPECT_EQ(e.m_texts["IDH_CELLPHONE"], "");
    EXPECT_EQ(e.m_texts["IDH_EMAIL"], "b@c");
    EXPECT_EQ(e.m_texts["IDH_FULLNAME"], "Second");
    EXPECT_EQ(e.m_texts["IDH_ADR"], "x:y");
    EXPECT_EQ(e.m_texts["IDH_FAX"], "7");
    std::filesystem::remove(path);

    VcardEditor untouched;
    untouched.m_texts["IDH_EMAIL"] = "keep@x";
    EXPECT_EQ(VcardEditor::LoadCard(untouched, "/nonexistent/qor.vcf"), 0);
    EXPECT_EQ(untouched.m_texts["IDH_EMAIL"], "keep@x");
}

TEST(VcardEditor, CompanyAndDepartmentSurviveEitherEmpty)
{
    // What the writer makes of each pair reads back as the same pair.
    const std::pair<std::string, std::string> pairs[] = {
        {"ACME", "Sales"}, {"", "IT"}, {"ACME", ""}, {"", ""}, {"J\xc3\xbcrgen & Co", "R&D"}};
    for (const auto& [company, department] : pairs) {
        VcardEditor e;
        e.m_texts["IDH_EMAIL"] = "a@b.test";
        e.m_texts["IDH_COMP"] = company;
        e.m_texts["IDH_DEPT"] = department;
        const std::string path = write_temp(e.BuildCardText());
        VcardEditor back;
        ASSERT_EQ(VcardEditor::LoadCard(back, path), 1);
        EXPECT_EQ(back.m_texts["IDH_COMP"], company) << company << ";" << department;
        EXPECT_EQ(back.m_texts["IDH_DEPT"], department) << company << ";" << department;
        std::filesystem::remove(path);
    }
    // ORG lines from other writers: one item is the company; more than two
    // fill neither field.
    const struct {
        const char* line;
        const char* company;
        const char* department;
    } cases[] = {{"ORG:ACME", "ACME", ""}, {"ORG: ACME ; IT ", "ACME", "IT"}, {"ORG:a;b;c", "", ""},
                 {"ORG:", "", ""}};
    for (const auto& c : cases) {
        const std::string path = write_temp(std::string("BEGIN:VCARD\r\n") + c.line + "\r\nEND:VCARD\r\n");
        VcardEditor e;
        ASSERT_EQ(VcardEditor::LoadCard(e, path), 1);
        EXPECT_EQ(e.m_texts["IDH_COMP"], c.company) << c.line;
        EXPECT_EQ(e.m_texts["IDH_DEPT"], c.department) << c.line;
        std::filesystem::remove(path);
    }
}

TEST(VcardEditor, ValuesThatWouldAddLinesOrFieldsAreRefused)
{
    const std::pair<std::string, std::string> cases[] = {
        {"IDH_FULLNAME", "a;b"}, {"IDH_NOTE", "a\r\nEMAIL:x@y"}, {"IDH_TEL", "1=2"}, {"IDH_WWW", "<x>"},
        {"IDH_DOMAIN", "a\nb"}, {"IDH_ADR", std::string("a\0b", 3)}, {"IDH_TITLE", "a\\b"},
        {"IDH_COMP", "\"q\""}, {"IDH_TEL", std::string(33, '1')},
    };
    for (const auto& [id, value] : cases) {
        VcardEditor e;
        e.m_texts["IDH_EMAIL"] = "a@b";
        e.m_texts[id] = value;
        EXPECT_NE(e.CheckValues(), "") << id << " " << value;
    }
    VcardEditor fine;
    fine.m_texts["IDH_WWW"] = "https://a.test:8443/p?x&y";
    fine.m_texts["IDH_FULLNAME"] = "J\xc3\xbcrgen O'Neil";
    EXPECT_EQ(fine.CheckValues(), "");
}
