/*
 * Checks mailbox-name handling at three levels: the modified UTF-7 codec, the rules for acceptable
 * names, and the mapping of names to folders on disk. The codec is tried on fixed pairs, against
 * iconv as an independent converter, and on random bytes. Name checks work on decoded text, so
 * wire forms go through decode first. The folder tests share a fixture that builds a temporary
 * tree with a symbolic link leading out of it, then removes it along with the entries put into the
 * global cmap_folders.
 */
#include <gtest/gtest.h>

#include <iconv.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/AppState.h"
#include "message/ImapMailboxName.h"
#include "platform/Utf16.h"

namespace fs = std::filesystem;

namespace {

// glibc's converter as an independent oracle; nullopt when it refuses.
std::optional<std::string> iconv_convert(const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Eight output bytes per input byte plus 16 leave room for one iconv call to convert
    // everything. A full buffer would make iconv return -1, which this helper reports as a
    // refusal.
    std::string out(in.size() * 8 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    // A null input makes iconv write what closes the current shift state. Without it a name ending
    // in a run, such as "&AMQ-", would lack its final "-". It must come before dst_left is used
    // for the length.
    const size_t r2 = iconv(cd, nullptr, nullptr, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || r2 == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - dst_left);
    return out;
}

// Drops the decoder's own result and returns just the text, so expectations compare strings
// directly.
std::string decode(const std::string& s)
{
    std::string out;
    UTL_imap_decode_mutf7(out, s);
    return out;
}

std::string encode(const std::string& s)
{
    std::string out;
    UTL_imap_encode_mutf7(out, s);
    return out;
}

TEST(ImapMailboxName, ModifiedUtf7Table)
{
    // Each pair is checked in both directions. In "&AMQ-" the letters stand for 0, 12 and 16,
    // giving the bits 0000000011000100 and two spare ones: U+00C4, which is C3 84 in UTF-8.
    struct Case {
        std::string wire;
        std::string utf8;
    } both_ways[] = {
        {"&AMQ-pfel", "\xc3\x84pfel"},
        {"a+b", "a+b"},
        {"&-", "&"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"Caf&AOk-/&ZeVnLIqe-", "Caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"&2D3eAA-", "\xf0\x9f\x98\x80"},  // a surrogate pair
    };
    for (const Case& c : both_ways) {
        EXPECT_EQ(decode(c.wire), c.utf8) << c.wire;
        EXPECT_EQ(encode(c.utf8), c.wire) << c.wire;
    }
    // Decoding never refuses.
    EXPECT_EQ(decode("&2D0-"), "\xef\xbf\xbd");           // lone high surrogate
    EXPECT_EQ(decode("a&.b"), "a&.b");                    // "&" that begins no run
    // Three base64 letters carry 18 bits, enough for one 16-bit unit, so the missing "-" loses
    // nothing.
    EXPECT_EQ(decode("&AMQ"), "\xc3\x84");                // run cut off by the end
    EXPECT_EQ(decode("\xff"), "\xef\xbf\xbd");
    // Encoding drops empty levels.
    EXPECT_EQ(encode("/a//b/"), "a/b");
}

TEST(ImapMailboxName, AgreesWithGlibcUtf7Imap)
{
    if (!iconv_convert("UTF-7-IMAP", "UTF-8", "x")) GTEST_SKIP() << "no UTF-7-IMAP in this C library";
    std::mt19937 rng(3);
    // The pool mixes the shift characters, the base64 letters "+" and ",", and code points of one
    // to four UTF-8 bytes; the last two need surrogate pairs. It has no "/", because encoding
    // drops empty levels and such names would not round-trip.
    const char32_t pool[] = {'a', 'Z', '0', ' ', '&', '-', '+', ',', '~', 0xE9, 0xC4, 0x3A9, 0x65E5, 0xFFFD, 0x1F600, 0x10FFFF};
    for (int i = 0; i < 3000; ++i) {
        std::string level;
        const int len = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < len; ++k) qor::utf8_append(level, pool[rng() % std::size(pool)]);
        const auto wire = iconv_convert("UTF-7-IMAP", "UTF-8", level);
        ASSERT_TRUE(wire.has_value());
        EXPECT_EQ(encode(level), *wire) << level;
        EXPECT_EQ(decode(*wire), level) << *wire;
        const auto back = iconv_convert("UTF-8", "UTF-7-IMAP", encode(level));
        ASSERT_TRUE(back.has_value()) << encode(level);
        EXPECT_EQ(*back, level);
    }
}

// Random bytes: decoding always gives well-formed UTF-8, and a decoded name
// survives encoding and decoding again unchanged.
TEST(ImapMailboxName, RandomInputSmoke)
{
    std::mt19937 rng(5);
    // Includes a control byte, a stray continuation byte and the two halves of "ä", which random
    // picks can separate. The modulus below uses sizeof minus one to leave out the terminating
    // NUL.
    const char alphabet[] = "&-AMQ+,aZ09 \x01\x80\xc3\xa4";
    for (int i = 0; i < 20000; ++i) {
        std::string wire;
        const int len = static_cast<int>(rng() % 16);
        for (int k = 0; k < len; ++k) wire += alphabet[rng() % (sizeof alphabet - 1)];
        const std::string name = decode(wire);
        ASSERT_TRUE(qor::utf8_is_valid(name)) << wire;
        // An empty name or one with "/" may hold empty levels, which encoding removes, so equality
        // after a round trip cannot be expected.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        ASSERT_EQ(decode(encode(name)), name) << wire;
        UTL_imap_check_mailbox_name(name);
    }
}

TEST(ImapMailboxName, RefusedNames)
{
    // The name with a NUL needs its explicit length; built from a plain literal it would end at
    // "a" and be a different, acceptable name.
    const std::string refused[] = {"", "/", "..", ".", "a/../b", "a//b", "a/", "a\\b", std::string("a\0b", 3),
                                   "a\x01", "a\x7f", "Sent/./x"};
    for (const std::string& name : refused) EXPECT_EQ(UTL_imap_check_mailbox_name(name), 0) << name;
    // Refusal applies to the decoded form: "&AC4ALg-" is "..", "&AFw-" is "\".
    EXPECT_EQ(UTL_imap_check_mailbox_name(decode("&AC4ALg-")), 0);
    EXPECT_EQ(UTL_imap_check_mailbox_name(decode("a&AFw-b")), 0);
    EXPECT_EQ(UTL_imap_check_mailbox_name(decode("a/&AAo-")), 0);
    // Dots matter only when they make up a whole level, so "a.b" and "..a" pass, and one leading
    // slash is allowed.
    const std::string accepted[] = {"INBOX", "/INBOX/Sent", "a.b", "..a", "Caf\xc3\xa9", "a b"};
    for (const std::string& name : accepted) EXPECT_EQ(UTL_imap_check_mailbox_name(name), 1) << name;
    EXPECT_EQ(UTL_imap_canonical_mailbox_name("inbox/Sent"), "INBOX/Sent");
    EXPECT_EQ(UTL_imap_canonical_mailbox_name("/Inbox"), "/INBOX");
    // INBOX is matched as a whole level, without regard to case, so a longer word that starts with
    // it stays as written.
    EXPECT_EQ(UTL_imap_canonical_mailbox_name("inboxes"), "inboxes");
}

class MailboxFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/qor-mbox-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        folders = base + "/FOLDERS";
        fs::create_directories(folders + "/INBOX/Archive");
        fs::create_directories(base + "/other/FOLDERS/INBOX");
        fs::create_directories(base + "/outside");
        fs::create_directory_symlink(base + "/outside", folders + "/escape");
    }
    void TearDown() override
    {
        // The map is global and one test fills it; left alone, its entries would reach later
        // tests.
        cmap_folders.clear();
        fs::remove_all(base);
    }
    std::string base, folders;
};

TEST_F(MailboxFolders, NameToFolderStaysUnderFolders)
{
    std::string out;
    // The result carries the spelling found on disk: "archive" finds the existing "Archive".
    ASSERT_EQ(UTL_imap_mailbox_to_folder(folders, "inbox/archive", out), 1);
    EXPECT_EQ(out, folders + "/INBOX/Archive");
    ASSERT_EQ(UTL_imap_mailbox_to_folder(folders, "INBOX/New", out), 1);  // not there yet: kept as given
    EXPECT_EQ(out, folders + "/INBOX/New");
    // A marker value, to show that a refused name leaves the output untouched.
    out = "unchanged";
    EXPECT_EQ(UTL_imap_mailbox_to_folder(folders, "escape/x", out), 0);  // symbolic link out of the tree
    EXPECT_EQ(UTL_imap_mailbox_to_folder(folders, "../outside", out), 0);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(MailboxFolders, ResolveThroughMounts)
{
    // A mount may list several folders separated by "*"; the result then holds one path for each,
    // in that order.
    const qor::TextMap mounts = {{"/", folders}, {"/shared", base + "/other/FOLDERS*" + folders}};
    std::string name = "\"inbox/Archive\"", vpath;
    StringArray real;
    ASSERT_EQ(UTL_imap_resolve_mailbox_path(name, vpath, mounts, real, nullptr, 0), 1);
    EXPECT_EQ(name, "inbox/Archive");
    EXPECT_EQ(vpath, "/INBOX/Archive");
    EXPECT_EQ(real, StringArray{folders + "/INBOX/Archive"});

    // Both mounts cover this name, but "/shared" is chosen over "/", and without regard to case.
    name = "/Shared/inbox";
    real.clear();
    ASSERT_EQ(UTL_imap_resolve_mailbox_path(name, vpath, mounts, real, nullptr, 0), 1);
    EXPECT_EQ(real, (StringArray{base + "/other/FOLDERS/INBOX", folders + "/INBOX"}));

    real.clear();
    // Each name is copied because the resolver rewrites its argument, as the stripped quotes above
    // show.
    for (std::string bad : {"escape/x", "../x", "a//b", "\"\""}) {
        EXPECT_EQ(UTL_imap_resolve_mailbox_path(bad, vpath, mounts, real, nullptr, 0), 0) << bad;
    }
    EXPECT_TRUE(real.empty());

    int stopping = 1;
    name = "INBOX";
    EXPECT_EQ(UTL_imap_resolve_mailbox_path(name, vpath, mounts, real, &stopping, 0), 0);
    EXPECT_EQ(UTL_imap_resolve_mailbox_path(name, vpath, qor::TextMap{{"/other", folders}}, real, nullptr, 0), 0);

    // With the last argument set to 1, the path comes from the "NULL" entry here instead of from
    // the mounts.
    cmap_folders.replace({{"NULL", base + "/null"}});
    ASSERT_EQ(UTL_imap_resolve_mailbox_path(name, vpath, mounts, real, nullptr, 1), 1);
    EXPECT_EQ(real, StringArray{base + "/null"});
}

}  // namespace
