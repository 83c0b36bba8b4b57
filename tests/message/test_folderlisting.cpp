/*
 * Checks the helpers that turn stored message files into folder listings: splitting a file name
 * into stamp, UID and flags, ordering names by UID or text, and filling parallel maps that
 * describe one directory entry. File names, maps and stat data are built in memory, so no listing
 * is read from disk. Output containers are preloaded in some tests because the helpers differ: the
 * UID sort appends, while the key copy replaces. The last test sets the time zone of the whole
 * process, and that setting stays in force after it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "message/FolderListing.h"

namespace {

TEST(FolderListing, MessageFileNameParts)
{
    MessageFileNameParts p;
    ASSERT_TRUE(UTL_imap_parse_message_file_name("202403071005000420-0017-aFdSTrxv.eml", &p));
    EXPECT_EQ(p.stamp, "202403071005000420");
    EXPECT_EQ(p.uid_text, "0017");
    EXPECT_EQ(p.uid, 17u);
    EXPECT_EQ(p.flags, "aFdSTrxv");
    const char* refused[] = {
        "20240307100500042-17-afdstrxv.eml",     // 17-digit stamp
        "202403071005000420--afdstrxv.eml",      // no UID
        "202403071005000420-17-afdstrx.eml",     // seven flags
        "202403071005000420-17-fadstrxv.eml",    // letters out of place
        "202403071005000420-17-afdstrxv.txt",
        "202403071005000420-99999999999999999999-afdstrxv.eml",  // past 64 bits
    };
    for (const char* name : refused) EXPECT_FALSE(UTL_imap_parse_message_file_name(name, nullptr)) << name;
}

TEST(FolderListing, SortFilesByUid)
{
    // Map order is by name (time stamp first), which differs from UID order.
    const qor::TextMap files = {
        {"202401010000000000-12-afdstrxv.eml", ""},
        {"202401020000000000-7-afdstrxv.eml", ""},
        {"202401030000000000-3-afdstrxv.eml", ""},
        {"202401040000000000-007-aFdstrxv.eml", ""},   // same UID as 7, leading zeros
        {"202401050000000000--20-afdstrxv.eml", ""},   // a run of "-" is one separator
        {"noseparator.eml", ""},                       // no UID field: left out
        {"202401060000000000-abc-afdstrxv.eml", ""},   // no digits: UID 0
    };
    // The preloaded entry shows that results are appended and that only the new names are sorted.
    // Equal UIDs stay in map order, so 7 comes before 007.
    StringArray out = {"kept"};
    UTL_imap_sort_files_by_uid(&files, &out);
    const StringArray want = {
        "kept",
        "202401060000000000-abc-afdstrxv.eml",
        "202401030000000000-3-afdstrxv.eml",
        "202401020000000000-7-afdstrxv.eml",
        "202401040000000000-007-aFdstrxv.eml",
        "202401010000000000-12-afdstrxv.eml",
        "202401050000000000--20-afdstrxv.eml",
    };
    EXPECT_EQ(out, want);
    UTL_imap_sort_files_by_uid(nullptr, &out);
    EXPECT_EQ(out.size(), want.size());
}

TEST(FolderListing, SortStringListAndMapKeys)
{
    StringArray list = {"b", "A", "c", "a"};
    UTL_str_sort_string_list(list, 0);
    EXPECT_EQ(list, (StringArray{"A", "a", "b", "c"}));  // equal entries keep their order
    // Descending order is no plain reversal: "A" still precedes "a", because the sort is stable in
    // both directions.
    UTL_str_sort_string_list(list, 1);
    EXPECT_EQ(list, (StringArray{"c", "b", "A", "a"}));

    list = {"ab-", "AB", "\xc3\xa4x", "\xc3\x84w"};  // blank padding: "ab" < "ab-"; Unicode fold
    UTL_str_sort_string_list(list, 0);
    EXPECT_EQ(list, (StringArray{"AB", "ab-", "\xc3\x84w", "\xc3\xa4x"}));

    const qor::TextMap map = {{"a", "2"}, {"b", "1"}, {"c", "2"}};
    StringArray out;
    UTL_str_sort_map_keys(&map, &out, 0, 1);
    EXPECT_EQ(out, (StringArray{"b", "a", "c"}));
    out.clear();
    // Unlike the list sort, descending order here also reverses ties: "a" and "c" both hold "2",
    // and "c" now comes first.
    UTL_str_sort_map_keys(&map, &out, 1, 1);
    EXPECT_EQ(out, (StringArray{"c", "a", "b"}));
    out.clear();
    UTL_str_sort_map_keys(&map, &out, 1, 0);
    EXPECT_EQ(out, (StringArray{"c", "b", "a"}));
    out.clear();
    // 0 selects keys and 1 selects values; another selector adds nothing.
    UTL_str_sort_map_keys(&map, &out, 0, 7);
    EXPECT_TRUE(out.empty());
    const qor::ConfigMap config = {{"Beta", "x"}, {"alpha", "y"}};
    // Case is ignored. By bytes, "B" (0x42) would sort before "a" (0x61).
    UTL_str_sort_map_keys(&config, &out, 0, 0);
    EXPECT_EQ(out, (StringArray{"alpha", "Beta"}));
}

TEST(FolderListing, CopyKeysAndTrim)
{
    const qor::TextMap map = {{"", "x"}, {"3", ""}, {"10", ""}};
    StringArray out = {"old"};
    // The old content is replaced and the empty key dropped. Keys keep the text order of the map,
    // so "10" precedes "3".
    UTL_imap_copy_fileno_to_msg_seq_list(&map, &out);
    EXPECT_EQ(out, (StringArray{"10", "3"}));

    // At most one slash is removed, so "/a//" keeps one, and a lone "/" stays because it is the
    // root.
    for (auto [in, want] : {std::pair<std::string, std::string>{"/a/b/", "/a/b"}, {"/", "/"}, {"", ""},
                            {"/a//", "/a/"}}) {
        UTL_fs_trim_trailing_backslash(in);
        EXPECT_EQ(in, want);
    }
}

TEST(FolderListing, ListDate)
{
    std::string out;
    CivilTime t{2001, 3, 0, 7, 9, 5, 0, 0};
    FileTime ft;
    ASSERT_TRUE(UTL_time_civil_to_filetime(t, &ft));
    ASSERT_EQ(UTL_ftp_format_list_date(&out, ft), 1);
    EXPECT_EQ(out, "Mar 07  2001");
    // A date in the current year shows the time of day instead of the year, so the year is taken
    // from the clock to keep the expectation valid later.
    t.year = UTL_time_local_now().year;
    ASSERT_TRUE(UTL_time_civil_to_filetime(t, &ft));
    ASSERT_EQ(UTL_ftp_format_list_date(&out, ft), 1);
    EXPECT_EQ(out, "Mar 07 09:05");
}

TEST(FolderListing, CombineDirlistMap)
{
    // The expected times are in UTC, and tzset makes the C library take up the changed variable
    // before any conversion.
    setenv("TZ", "UTC", 1);
    tzset();
    qor::TextMap short_names, cdate, lwtime, ctime_, ldate, sizes, types, vpaths, full, mounts;
    // The pointers are matched by position, so their order must follow the struct.
    const DirListMaps maps{&short_names, &cdate, &lwtime, &ctime_, &ldate, &sizes, &types, &vpaths, &full, &mounts};

    DirEntry file;
    file.name = "202401010000000000-1-afdstrxv.eml";
    file.st.st_mode = S_IFREG | 0640;
    file.st.st_size = 5000000000LL;  // past 32 bits
    file.st.st_mtim.tv_sec = 946782245;  // 2000-01-02 03:04:05 UTC
    const std::string mount = "/INBOX";
    // Only st_mtim is set, yet all the date maps are filled from it. The directory ends in a slash
    // and the mount does not; neither path gets a doubled or missing one.
    EXPECT_EQ(combine_dirlist_map(0, file, "/data/FOLDERS/INBOX/", &mount, maps), 1);
    EXPECT_EQ(sizes[file.name], "5000000000");
    EXPECT_EQ(types[file.name], "-");
    EXPECT_EQ(cdate[file.name], "Sun, 2 Jan 2000 03:04:05 +0000");
    EXPECT_EQ(lwtime[file.name], "03:04:05 2000-01-02");
    EXPECT_EQ(ctime_[file.name], "03:04:05 2000-01-02");
    EXPECT_EQ(ldate[file.name], "Jan 02  2000");
    EXPECT_EQ(full[file.name], "/data/FOLDERS/INBOX/" + file.name);
    EXPECT_EQ(vpaths[file.name], "/INBOX/" + file.name);
    EXPECT_TRUE(mounts.empty());  // files are no subfolder mounts

    DirEntry folder = file;
    folder.name = "Sent";
    folder.st.st_mode = S_IFDIR | 0750;
    const std::string root = "/";
    // Here the slashes are the other way round: the directory needs one added, and the root mount
    // must give "/Sent", not "//Sent".
    EXPECT_EQ(combine_dirlist_map(0, folder, "/data/FOLDERS", &root, maps), 1);
    EXPECT_EQ(types["Sent"], "d");
    EXPECT_EQ(vpaths["Sent"], "/Sent");
    EXPECT_EQ(mounts["/Sent"], "/data/FOLDERS/Sent");

    const std::size_t before = types.size();
    // A skipped entry still returns 1, so the result does not tell whether anything was added; the
    // map size does.
    for (const char* skipped : {".", "..", ".hidden"}) {
        DirEntry e = file;
        e.name = skipped;
        EXPECT_EQ(combine_dirlist_map(0, e, "/data", &root, maps), 1);
    }
    EXPECT_EQ(types.size(), before);
    DirEntry hidden = file;
    hidden.name = ".hidden";
    EXPECT_EQ(combine_dirlist_map(1, hidden, "/data", nullptr, maps), 1);
    EXPECT_EQ(types.count(".hidden"), 1u);
    EXPECT_EQ(vpaths.count(".hidden"), 0u);  // no mount path: no virtual path
}

}  // namespace
