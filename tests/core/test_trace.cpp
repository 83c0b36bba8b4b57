// Daily trace files: file names per process role, byte-exact line shapes,
// line-end escaping, the peer filter and whole lines under concurrent writers.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/AppState.h"
#include "core/Time.h"
#include "core/Trace.h"

namespace {

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    // readdir returns names in no fixed order, so they are sorted to make results repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path) {
    // Binary mode keeps CR and LF as they are on disk, which the line checks depend on. A missing
    // or empty file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits a file into its CR LF terminated lines; a stray CR or LF anywhere
// else fails the test.
std::vector<std::string> crlf_lines(const std::string& data) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // "a\r\nb\r\n" gives {"a", "b"}: after the last line end pos equals the size, so no empty line
    // is added.
    while (pos < data.size()) {
        size_t end = data.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated line";
        // EXPECT records the failure but carries on, and ASSERT cannot be used in a function that
        // returns a value, so the loop is left by hand before npos is used as a length.
        if (end == std::string::npos) break;
        std::string line = data.substr(pos, end - pos);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "broken line: " << line;
        lines.push_back(line);
        pos = end + 2;
    }
    return lines;
}

// The parts run together with no separator, so 2024-03-05 gives "202435". Such a text can stand
// for two dates (2024111 is 11 January or 1 November), so it is compared with a known date and not
// parsed.
std::string unpadded_date(const CivilTime& t) {
    return std::to_string(t.year) + std::to_string(t.month) + std::to_string(t.day);
}

// Accepts "0" and "45", refuses "" and "05".
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return s.size() == 1 || s[0] != '0';  // unpadded: no leading zero
}

class TraceTest : public ::testing::Test {
protected:
    // The trace reads its settings from globals, so each test starts from the same state: its own
    // folder, no peer filter, service role and trace level 1. Tests that need something else
    // change it afterwards.
    void SetUp() override {
        char tmpl[] = "/tmp/qor-trace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        s_log_dir.set(dir_);
        s_conf_debug_ipaddr.set("");
        i_service_mode.store(1);
        i_conf_debug_level.store(1);
    }
    void TearDown() override {
        // rmdir removes just an empty folder, so the files go first. The globals are then reset
        // because later tests in the same process share them.
        for (const auto& n : list_dir(dir_)) unlink((dir_ + "/" + n).c_str());
        rmdir(dir_.c_str());
        s_log_dir.set("");
        s_conf_debug_ipaddr.set("");
        i_service_mode.store(0);
        i_conf_debug_level.store(0);
    }

    // Writes one line and returns the name of the file it went to and the
    // line's text after the time stamp, checking the stamp on the way.
    struct Written {
        std::string file;
        std::string tag;
        std::string rest;
    };
    // The folder must be empty on entry, since exactly one file with one line is expected
    // afterwards. `text` is taken by value because the trace call edits the string it is given. On
    // a mismatch the fields that could not be read come back empty.
    Written write_one(std::string text, int direction, const std::string& peer, int session) {
        CivilTime before = UTL_time_local_now();
        UTL_log_write_trace(&text, direction, peer, session);
        CivilTime after = UTL_time_local_now();
        auto files = list_dir(dir_);
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        auto lines = crlf_lines(read_file(dir_ + "/" + files[0]));
        EXPECT_EQ(lines.size(), 1u);
        if (lines.size() != 1) return {files[0], {}, {}};
        const std::string& l = lines[0];
        // "<tag> <Ymd> <H:M:S:ms> <rest>"
        size_t s1 = l.find(' '), s2 = l.find(' ', s1 + 1), s3 = l.find(' ', s2 + 1);
        EXPECT_NE(s3, std::string::npos) << l;
        if (s3 == std::string::npos) return {files[0], {}, {}};
        std::string date = l.substr(s1 + 1, s2 - s1 - 1);
        std::string time = l.substr(s2 + 1, s3 - s2 - 1);
        // Midnight may pass during the call, so the date of either clock reading is accepted.
        EXPECT_TRUE(date == unpadded_date(before) || date == unpadded_date(after)) << date;
        std::vector<std::string> parts;
        std::stringstream ts(time);
        for (std::string p; std::getline(ts, p, ':');) parts.push_back(p);
        EXPECT_EQ(parts.size(), 4u) << time;
        for (const auto& p : parts) EXPECT_TRUE(all_digits(p)) << time;
        // Milliseconds since midnight start again at 0 on a new day, so the range check is left
        // out when the day changed during the call.
        if (parts.size() == 4 && before.day == after.day) {
            // 9:4:3:7 gives 32400000 + 240000 + 3000 + 7 = 32643007 ms, which must lie between the
            // two readings, both ends included.
            long got = std::stol(parts[0]) * 3600000L + std::stol(parts[1]) * 60000L +
                       std::stol(parts[2]) * 1000L + std::stol(parts[3]);
            auto ms = [](const CivilTime& t) {
                return t.hour * 3600000L + t.minute * 60000L + t.second * 1000L + t.milliseconds;
            };
            EXPECT_GE(got, ms(before));
            EXPECT_LE(got, ms(after));
        }
        return {files[0], l.substr(0, s1), l.substr(s3 + 1)};
    }

    // Here the unpadded parts are joined by dashes, unlike the date inside a line:
    // "2024-3-5-session-log.txt".
    std::string expected_file(const char* kind) {
        CivilTime t = UTL_time_local_now();
        return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
               "-" + kind + "-log.txt";
    }

    // Lines are appended to the day's file, so tests that loop over cases empty the folder before
    // each one.
    void clear_dir() {
        for (const auto& n : list_dir(dir_)) unlink((dir_ + "/" + n).c_str());
    }

    std::string dir_;
};

// Role and direction together pick the file. Mode 0 writes to "userif" for either kind of line; in
// mode 1 direction -1 goes to "service" and 0 or above to "session". Direction also sets the tag:
// -1 is [GUI], 0 is [RCV], and positive values such as 1 and 5 are [SND].
TEST_F(TraceTest, LineShapesAndFilesPerRoleAndDirection) {
    struct Case {
        int service_mode;
        int direction;
        const char* peer;
        int session;
        const char* text;
        const char* file_kind;
        const char* tag;
        // The number in braces is the byte length after trimming and escaping: "250 OK" is 6, the
        // escaped line end 4 and "250 more" 8, so 18. "a\nb\rc" grows from 5 bytes to 7. The [GUI]
        // cases have no peer, and their text starts straight at the count.
        const char* rest;
    } cases[] = {
        // A reply of two lines: the final CR LF is trimmed, the inner one escaped.
        {1, 1, "10.0.0.1", 7, "250 OK\r\n250 more\r\n", "session", "[SND]",
         "10.0.0.1(7) {18b} 250 OK\\r\\n250 more"},
        {1, 0, "10.0.0.1", 3, "  EHLO client.example\r\n", "session", "[RCV]",
         "10.0.0.1(3) {19b} EHLO client.example"},
        {1, 5, "192.168.1.20", 0, "* OK", "session", "[SND]", "192.168.1.20(0) {4b} * OK"},
        {1, -1, "", 0, "<TRACE> APP_load_config_ini()", "service", "[GUI]",
         "{29b} <TRACE> APP_load_config_ini()"},
        {0, -1, "", 0, "<TRACE> TH_START_SERVICE()", "userif", "[GUI]",
         "{26b} <TRACE> TH_START_SERVICE()"},
        {0, 0, "10.0.0.9", 12, "NOOP", "userif", "[RCV]", "10.0.0.9(12) {4b} NOOP"},
        // Lone CR and LF are escaped too: a record stays one physical line.
        {1, 0, "10.0.0.1", 1, "a\nb\rc", "session", "[RCV]", "10.0.0.1(1) {7b} a\\nb\\rc"},
        // UTF-8 data is counted in bytes.
        {1, 1, "10.0.0.1", 2, "\xc3\xa9t\xc3\xa9", "session", "[SND]",
         "10.0.0.1(2) {5b} \xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        clear_dir();
        i_service_mode.store(c.service_mode);
        Written w = write_one(c.text, c.direction, c.peer, c.session);
        EXPECT_EQ(w.file, expected_file(c.file_kind));
        EXPECT_EQ(w.tag, c.tag);
        EXPECT_EQ(w.rest, c.rest);
    }
}

// The call changes the caller's own string, so code that still needs the raw data must keep a copy
// or trace it last. Blanks at both ends go, including the one before the final CR LF, while the
// inner CR LF becomes four visible characters.
TEST_F(TraceTest, CallerTextIsTrimmedAndEscapedInPlace) {
    std::string text = " line one\r\nline two \r\n";
    UTL_log_write_trace(&text, 1, "10.0.0.1", 1);
    EXPECT_EQ(text, "line one\\r\\nline two");
}

TEST_F(TraceTest, AppendsToTheDaysFile) {
    for (int i = 0; i < 3; ++i) {
        // A new string for each call, since the call may rewrite what it is given.
        std::string t = "line " + std::to_string(i);
        UTL_log_write_trace(&t, 0, "10.0.0.1", 4);
    }
    auto files = list_dir(dir_);
    ASSERT_EQ(files.size(), 1u);
    auto lines = crlf_lines(read_file(dir_ + "/" + files[0]));
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(lines[i].find("10.0.0.1(4) {6b} line " + std::to_string(i)), std::string::npos);
}

// A zero-length file for the day is therefore a normal state, and code that reads these files has
// to accept it.
TEST_F(TraceTest, BlankTextCreatesTheFileButWritesNothing) {
    std::string t = " \t \r\n ";
    UTL_log_write_trace(&t, 1, "10.0.0.1", 7);
    auto files = list_dir(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], expected_file("session"));
    EXPECT_EQ(read_file(dir_ + "/" + files[0]), "");
}

TEST_F(TraceTest, PeerFilter) {
    struct Case {
        const char* filter;
        const char* peer;
        bool written;
    } cases[] = {
        {"10.0.0.2", "10.0.0.1", false},
        {"10.0.0.2", "", true},  // lines without a peer are always written
        {"10.0.0.2", "10.0.0.2", true},
        {"FE80::1", "fe80::1", true},  // compared without regard to case
        {"", "10.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " / " + c.peer);
        clear_dir();
        s_conf_debug_ipaddr.set(c.filter);
        std::string t = "QUIT";
        UTL_log_write_trace(&t, 0, c.peer, 1);
        auto files = list_dir(dir_);
        // A filtered line does not even create the file, unlike blank text, which leaves an empty
        // one.
        if (!c.written) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(crlf_lines(read_file(dir_ + "/" + files[0])).size(), 1u);
    }
}

TEST_F(TraceTest, NothingBeforeTheLogFolderIsKnown) {
    // An empty folder setting means that tracing has nowhere to go yet. The call has to return
    // quietly, as it may come early in start-up.
    s_log_dir.set("");
    std::string t = "early line";
    UTL_log_write_trace(&t, -1, "", 0);  // must not write anywhere or fail
    EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(TraceTest, ConvenienceWritersAndTheTraceLevel) {
    // At level 0 none of the convenience writers may leave a trace, and not even an empty file may
    // appear.
    i_conf_debug_level.store(0);
    UTL_log_trace_enter("APP_global_begin_shutdown_pre");
    UTL_log_trace_io("DeleteFile", "/x", true);
    UTL_log_tracef("<TRACE> %s(%d): ENTER", "CleanUpTimer", 0);
    EXPECT_TRUE(list_dir(dir_).empty());

    i_conf_debug_level.store(1);
    UTL_log_trace_enter("APP_global_begin_shutdown_pre");
    UTL_log_trace_io("DeleteFile", "/data/a b.eml", true);
    // With two paths the writer joins them as "from => to"; the final bool selects SUCCESS or
    // FAILURE.
    UTL_log_trace_io("MoveFile", "/data/a", "/data/b", false);
    UTL_log_tracef("<TRACE> %s(%d): ENTER", "CleanUpTimer", 0);
    UTL_log_trace("<TRACE> CSimpleDlg::PerformShutdown()");
    auto files = list_dir(dir_);
    ASSERT_EQ(files.size(), 1u);
    // These writers take no peer and count as the program's own lines, so in service mode they all
    // land in the one "service" file.
    EXPECT_EQ(files[0], expected_file("service"));
    auto lines = crlf_lines(read_file(dir_ + "/" + files[0]));
    const char* want[] = {
        "<TRACE> APP_global_begin_shutdown_pre()",
        "<I/O> DeleteFile(/data/a b.eml) = SUCCESS",
        "<I/O> MoveFile(/data/a => /data/b) = FAILURE",
        "<TRACE> CleanUpTimer(0): ENTER",
        "<TRACE> CSimpleDlg::PerformShutdown()",
    };
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < lines.size(); ++i) {
        // The time stamp varies, so just the start and the end of each line are compared. For
        // "<TRACE> CleanUpTimer(0): ENTER", 30 bytes long, the tail is " {30b} " followed by that
        // text.
        std::string tail = " {" + std::to_string(std::string(want[i]).size()) + "b} " + want[i];
        EXPECT_EQ(lines[i].substr(0, 6), "[GUI] ");
        // Guards the subtraction below: with a line shorter than the tail, the unsigned result
        // would wrap round.
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
}

// Several threads writing at once: every line in the file is whole and is
// one that some thread wrote; calls that met a busy trace are dropped, never
// half-written.
TEST_F(TraceTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    // Holds the threads back until all have been created, so that their writes overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                std::string text = "T" + std::to_string(t) + "#" + std::to_string(i) + " " +
                                   std::string(1500, static_cast<char>('a' + t)) + "\r\nend";
                UTL_log_write_trace(&text, 1, "10.0.0." + std::to_string(t), t);
            }
        });
    }
    go.store(true);
    // The file is read after all writers have ended, so a line still being written cannot be
    // mistaken for a torn one.
    for (auto& th : threads) th.join();

    auto files = list_dir(dir_);
    ASSERT_EQ(files.size(), 1u);
    auto lines = crlf_lines(read_file(dir_ + "/" + files[0]));
    ASSERT_GE(lines.size(), 1u);
    // Dropped calls make the exact number unknown, so just the bounds are checked: at least one
    // line and at most 8 * 300 = 2400.
    ASSERT_LE(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto& l : lines) {
        ASSERT_EQ(l.substr(0, 6), "[SND] ");
        size_t hash = l.find(") {");
        ASSERT_NE(hash, std::string::npos) << l.substr(0, 80);
        size_t open = l.rfind('(', hash);
        int t = std::stoi(l.substr(open + 1, hash - open - 1));
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // The data starts three characters after the "b} " that closes the byte count, searched
        // from the bracket onwards so that the stamp and peer are skipped.
        std::string data = l.substr(l.find("b} ", hash) + 3);
        size_t sp = data.find(' ');
        std::string id = data.substr(0, sp);
        // The expected text has the escaped line end, since the trace turns CR LF into visible
        // characters. The letter follows from the session number, so prefix and data must come
        // from the same thread.
        std::string want = id + " " + std::string(1500, static_cast<char>('a' + t)) + "\\r\\nend";
        ASSERT_EQ(data, want) << "torn line from thread " << t;
        ASSERT_EQ(l.substr(open - (std::string("10.0.0.") + std::to_string(t)).size(),
                           hash - open + (std::string("10.0.0.") + std::to_string(t)).size()),
                  "10.0.0." + std::to_string(t) + "(" + std::to_string(t))
            << "peer and data of different writers mixed";
        // insert reports false when the id is already in the set; thread and line number make each
        // id unique among the calls.
        EXPECT_TRUE(seen.insert(id).second) << "line written twice: " << id;
    }
}

}  // namespace
