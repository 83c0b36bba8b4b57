/*
 * Checks the text written when the data root moves: DATA_PATH gets the new path, a non-empty
 * ARCHIVE_PATH from the old text follows it, and other lines, commented ones included, are
 * dropped.
 */
#include "console/DataRootMove.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qor::console::DRM_datapath_text;

TEST(DataRootMove, DatapathTextKeepsOnlyTheArchiveLine)
{
    struct Case {
        const char* old_text;
        // The result joins its lines with CRLF and has none at the end, whichever line ends the
        // old text used.
        const char* expected;
    } cases[] = {
        {"", "DATA_PATH=/srv/new"},
        {"DATA_PATH=/srv/old\n", "DATA_PATH=/srv/new"},
        {"DATA_PATH=/srv/old\r\nARCHIVE_PATH=/mnt/archive\r\n", "DATA_PATH=/srv/new\r\nARCHIVE_PATH=/mnt/archive"},
        {" archive_path = /a \nARCHIVE_PATH=/b", "DATA_PATH=/srv/new\r\nARCHIVE_PATH=/b"},  // the last one
        {"#ARCHIVE_PATH=/c\nARCHIVE_PATH=\n", "DATA_PATH=/srv/new"},
        {"OTHER=1\nDATA_PATH=/x", "DATA_PATH=/srv/new"},
    };
    for (const Case& c : cases) EXPECT_EQ(DRM_datapath_text("/srv/new", c.old_text), c.expected) << c.old_text;
}

}  // namespace
