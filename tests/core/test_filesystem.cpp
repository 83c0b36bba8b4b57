/*
 * Runs the file and folder helpers against real files in a temporary folder: atomic replacement,
 * appends, moves, copies, tree deletion, file times and path splitting. Plain streams, stat calls
 * and std::filesystem set up the state and check it, so a helper's result is not judged by its
 * return value alone. The helpers read process-wide settings (data root, log folder, debug level,
 * service mode), which tests set before the call and the fixture or the test resets afterwards.
 * One group plays the console's side of the status socket to see which notices the service sends.
 */
#include "core/FileSystem.h"

#include "core/AppState.h"
#include "core/TextFile.h"
#include "core/Time.h"
#include "core/StatusWriter.h"
#include "core/Trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so comparing with text also proves that
// the file exists, while comparing with "" would not.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets up content without the helpers under test. It truncates in place and reports no error.
void put(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

struct timespec mtime_of(const std::string& path)
{
    // Zeroed first, so a path that cannot be read gives time 0 instead of stack garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array: mkdtemp overwrites the six X characters with the unique part
        // of the name.
        char tmpl[] = "/tmp/qor-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // These settings outlive a test, and TearDown also runs after an ASSERT has ended the test
        // early, so no later test inherits them.
        i_conf_debug_level = 0;
        cmap_folders.clear();
        cmap_config.clear();
        s_appdata_dir.set("");
        s_log_dir.set("");
        // The error_code overloads do not throw, which matters because most tests never create
        // "ro". Its owner rights come back before the removal, so files in it can be deleted.
        std::error_code ec;
        fs::permissions(p("ro"), fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

    // A path whose folder refuses new files: a read-only folder, or sysfs
    // for the super-user (who passes permission bits). Empty when none.
    std::string denied_path()
    {
        if (::geteuid() == 0) return fs::is_directory("/sys/kernel") ? "/sys/kernel/qor-test-denied.ini" : "";
        // If the folder cannot be prepared, the result is empty and callers skip instead of
        // failing.
        if (!UTL_fs_create_folder(p("ro")) || ::chmod(p("ro").c_str(), 0500) != 0) return "";
        return p("ro/config.ini");
    }

    // Names in the folder other than the given ones (left-over temporaries).
    std::vector<std::string> entries() const
    {
        // Returns all names in the folder, in no defined order. A caller that expects more than
        // one has to sort them first.
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    std::string dir_;
};

TEST_F(FileSystemTest, ConcurrentReaderOnlyEverSeesAWholeFile)
{
    const std::string path = p("config.ini");
    // The payloads differ in both letter and length, so a cut, mixed or empty read equals neither
    // of them and counts as torn.
    const std::string a(200000, 'a');
    const std::string b(70000, 'b');
    ASSERT_EQ(UTL_fs_write_to_file(a, path), 1);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::string out;
        // Ends when the writer is done, or after 100000 rounds at the latest.
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            // The limit of 1 << 20 is 1048576, well above the larger payload of 200000 bytes, so a
            // short result cannot come from the limit.
            UTL_fs_read_text_file(path, out, 1 << 20);
            if (out != a && out != b) ++torn;
            ++reads;
        }
    });
    // Round 0 writes b over the initial a, round 1 writes a again, and so on: every write changes
    // both content and size.
    for (int i = 0; i < 150; ++i) ASSERT_EQ(UTL_fs_write_to_file(i % 2 ? a : b, path), 1);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Without this check the test would also pass if the reader had never run a round.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.ini"});  // no temporaries left
}

TEST_F(FileSystemTest, WriteReplacesWholeFileKeepsModeAndMessageTime)
{
    const std::string key = p("secret.key");
    ASSERT_EQ(UTL_fs_write_to_file("first", key, 0600), 1);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(UTL_fs_write_to_file("second", key), 1);  // default mode does not loosen it
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(key), "second");

    ASSERT_EQ(UTL_fs_write_to_file("", key), 1);  // empty data: empty file
    EXPECT_EQ(fs::file_size(key), 0u);

    // A message keeps its modification time (its time of arrival); other
    // files get a new one.
    const std::string eml = p("20240101120000000-1-afdstRxv.eml");
    const std::string ini = p("rule.ini");
    put(eml, "old");
    put(ini, "old");
    // A fixed moment in 2001, far from the present, so a kept time and a fresh one cannot be
    // confused. Both files get it, and the file name is what makes them behave differently
    // afterwards.
    const auto when = std::chrono::system_clock::from_time_t(1'000'000'000);
    ASSERT_EQ(UTL_fs_set_creation_time(when, eml), 1);
    ASSERT_EQ(UTL_fs_set_creation_time(when, ini), 1);
    ASSERT_EQ(UTL_fs_write_to_file("new message", eml), 1);
    ASSERT_EQ(UTL_fs_write_to_file("new rule", ini), 1);
    EXPECT_EQ(mtime_of(eml).tv_sec, 1'000'000'000);
    EXPECT_NE(mtime_of(ini).tv_sec, 1'000'000'000);
    EXPECT_EQ(slurp(eml), "new message");

    EXPECT_EQ(UTL_fs_write_to_file("x", p("missing/folder/file.ini")), 0);
    EXPECT_EQ(UTL_fs_write_to_file("x", dir_), 0);  // a folder is not replaced
    EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(FileSystemTest, WriteThroughSymbolicLinkReplacesTheTarget)
{
    const std::string real = p("real.ini");
    const std::string link = p("link.ini");
    put(real, "old");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // A writer that put its new file over the given name would turn the link into a plain file and
    // leave real.ini old. The two checks below catch both effects.
    ASSERT_EQ(UTL_fs_write_to_file("new", link), 1);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "new");
}

TEST_F(FileSystemTest, AccountRecordWriteRecordsItsTime)
{
    const std::string record = p("HOSTS/example.com/USERS/Bob/info.ini");
    ASSERT_EQ(UTL_fs_create_folder(p("HOSTS/example.com/USERS/Bob")), 1);
    // The map is shared by the whole process, so a record from elsewhere is dropped before the
    // test relies on its absence.
    cmap_file_time.erase(record);
    const std::size_t before = cmap_file_time.size();
    // An ordinary file must not add an entry; only the size comparison can show that.
    ASSERT_EQ(UTL_fs_write_to_file("PASSWORD=x\r\n", p("other.ini")), 1);
    EXPECT_EQ(cmap_file_time.size(), before);

    ASSERT_EQ(UTL_fs_write_to_file("PASSWORD=x\r\n", record), 1);
    auto stored = cmap_file_time.get(record);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, UTL_fs_last_write_time_text(record));
    // Fourteen characters is the length of a date and time in plain digits, such as
    // 20240229235958.
    EXPECT_EQ(stored->size(), 14u);
    // The key is the lower-cased path: any spelling finds it.
    EXPECT_TRUE(cmap_file_time.get(p("HOSTS/EXAMPLE.COM/USERS/bob/INFO.INI")).has_value());
}

TEST_F(FileSystemTest, DeniedWritesGiveOneNotice)
{
    const std::string target = denied_path();
    if (target.empty()) GTEST_SKIP() << "no folder refuses writes here";
    // The counter lasts for the life of the process. Reset it, or a notice given by an earlier
    // test would silence this one.
    i_write_denied_notified = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(UTL_fs_write_to_file("a", target), 0);
    EXPECT_EQ(UTL_fs_write_to_file("b", target), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(i_write_denied_notified.load(), 1);
    std::size_t first = err.find("Reminder: The GUI fails to write");
    ASSERT_NE(first, std::string::npos) << err;
    // Searching again from one past the first hit finds any second reminder; two refused writes
    // must produce just one.
    EXPECT_EQ(err.find("Reminder:", first + 1), std::string::npos) << err;
}

// The service tells the console through status records: once when writing is
// refused, and for every write still blocked after its retries.
TEST_F(FileSystemTest, ServiceNoticesGoOutAsStatusRecords)
{
    const std::string denied = denied_path();
    if (denied.empty()) GTEST_SKIP() << "no folder refuses writes here";
    s_appdata_dir.set(dir_);
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = UTL_gui_mailslot_path();
    // Strictly less, because strcpy also writes the terminating zero into sun_path.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    // Bound before the status writer is created: a datagram sender needs an existing socket at the
    // address, or its records are lost.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // 200000 microseconds, so recv gives up after 0.2 s of silence. That timeout is how
    // receive_all notices that no more records are waiting.
    timeval tv {0, 200000};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Each recv takes one datagram, hence one whole record. The loop stops at the first timeout or
    // error, and after 50 records in any case, so a flood cannot hang the test.
    auto receive_all = [&] {
        std::vector<std::string> records;
        char buf[9000];
        for (int i = 0; i < 50; ++i) {
            ssize_t n = ::recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
            records.emplace_back(buf, std::size_t(n));
        }
        return records;
    };

    // In service mode notices go to the socket instead of stderr, where the previous test found
    // them. The notice state below is cleared so that only this test's writes decide how many
    // records arrive.
    i_service_mode = 1;
    i_write_denied_notified = 0;
    cmap_gui_last_notice.clear();
    APP_create_status_writer();
    receive_all();  // the "communication established" notice

    EXPECT_EQ(UTL_fs_write_to_file("a", denied), 0);
    EXPECT_EQ(UTL_fs_write_to_file("b", denied), 0);
    auto records = receive_all();
    ASSERT_EQ(records.size(), 1u);
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    EXPECT_EQ(records[0].rfind("1.1.1 NNNNN ", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("The GUI fails to write and may not function properly."), std::string::npos);

    // Out of descriptors: the stand-in for a file held by someone else.
    const std::string blocked = p("blocked.ini");
    put(blocked, "old");
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // dup returns the lowest free number. If that is 7, descriptors 0 to 6 are in use; closing 7
    // again and setting the limit to 7 allows only 0 to 6, so the next open fails for lack of
    // descriptors.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);  // the next descriptor number
    rlimit low = old_limit;
    low.rlim_cur = rlim_t(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto t0 = std::chrono::steady_clock::now();
    int result = UTL_fs_write_to_file("new", blocked);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // Restored before anything else is checked, since slurp below needs a descriptor of its own.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_EQ(result, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(25));  // retried after 5 ms and 20 ms
    // A write that gives up must leave the earlier content untouched.
    EXPECT_EQ(slurp(blocked), "old");
    records = receive_all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("1.1.1 NNNNN ", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("Failed to write file " + blocked + ": Sharing violation"), std::string::npos)
        << records[0];

    APP_destroy_status_writer();
    i_service_mode = 0;
    ::close(sock);
}

TEST_F(FileSystemTest, AppendsFromManyThreadsStayWholeLines)
{
    const std::string log = p("SMTP_2024-01.log");
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Letter and length both depend on the thread: thread 3 writes 303 times 'd' after its
            // tag. A line mixed from two threads, or cut short, cannot match the rebuilt text.
            std::string line = "\"THREAD=" + std::to_string(t) + "\" " + std::string(300 + t, char('a' + t)) + "\n";
            for (int i = 0; i < kLines; ++i) UTL_fs_append_to_file(line, log);
        });
    }
    for (auto& th : threads) th.join();

    std::ifstream in(log);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_GE(line.size(), 10u);
        // The text "THREAD= with its opening quote fills positions 0 to 7, so the digit is at 8.
        // This works for one-digit thread numbers only, so kThreads must not exceed 10.
        int t = line[8] - '0';
        ASSERT_EQ(line, "\"THREAD=" + std::to_string(t) + "\" " + std::string(300 + t, char('a' + t)));
    }
    // 8 threads times 300 lines gives 2400; a lost or split line changes the count.
    EXPECT_EQ(count, kThreads * kLines);

    // Nothing to write still creates the file.
    EXPECT_EQ(UTL_fs_append_to_file({}, p("empty.log")), 1);
    EXPECT_TRUE(fs::exists(p("empty.log")));
    EXPECT_EQ(fs::file_size(p("empty.log")), 0u);
    EXPECT_EQ(UTL_fs_append_to_file("x", p("no/such/folder.log")), 0);
}

TEST_F(FileSystemTest, MoveNeverReplacesCopyDoes)
{
    put(p("a.eml"), "message A");
    put(p("b.eml"), "message B");
    // The destination exists, so the move is refused and both files must keep their content.
    EXPECT_EQ(UTL_fs_move_file(p("a.eml"), p("b.eml"), "test"), 0);
    EXPECT_EQ(slurp(p("a.eml")), "message A");
    EXPECT_EQ(slurp(p("b.eml")), "message B");

    EXPECT_EQ(UTL_fs_move_file(p("a.eml"), p("c.eml"), "test"), 1);
    EXPECT_FALSE(fs::exists(p("a.eml")));
    EXPECT_EQ(slurp(p("c.eml")), "message A");

    // Folders move too, under the same rule.
    ASSERT_EQ(UTL_fs_create_folder(p("f1/inner")), 1);
    // Empty on purpose: a plain POSIX rename would silently replace an empty folder, and the
    // helper must refuse that too.
    ASSERT_EQ(UTL_fs_create_folder(p("f2")), 1);
    EXPECT_EQ(UTL_fs_move_file(p("f1"), p("f2"), "test"), 0);
    EXPECT_EQ(UTL_fs_move_file(p("f1"), p("f3"), "test"), 1);
    EXPECT_TRUE(fs::is_directory(p("f3/inner")));

    // A copy replaces the destination and keeps the source's time.
    const auto when = std::chrono::system_clock::from_time_t(1'200'000'000);
    // Gives the source a time that b.eml cannot have by chance, so the check after the copy proves
    // the time came along.
    ASSERT_EQ(UTL_fs_set_creation_time(when, p("c.eml")), 1);
    EXPECT_EQ(UTL_fs_copy_file(p("c.eml"), p("b.eml"), "test"), 1);
    EXPECT_EQ(slurp(p("b.eml")), "message A");
    EXPECT_EQ(mtime_of(p("b.eml")).tv_sec, 1'200'000'000);
    EXPECT_EQ(UTL_fs_copy_file(p("missing.eml"), p("d.eml"), "test"), 0);

    EXPECT_EQ(UTL_fs_delete_file(p("b.eml")), 1);
    EXPECT_EQ(UTL_fs_delete_file(p("b.eml")), 0);
    EXPECT_EQ(UTL_fs_delete_file(p("f3")), 0);  // not a folder routine
}

TEST_F(FileSystemTest, WriteFromASourceFileBehindAPrefix)
{
    // A large source whole (copied by the kernel), behind the prefix, with
    // the source's time; a further name links the same file.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    // Puts a varying letter every 4099 bytes: 'a' at 0, 'r' at 4099 (remainder 17). The step does
    // not line up with 4096-byte pages, so a skipped, repeated or shifted block changes the
    // comparison.
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    put(p("src.eml"), big);
    ASSERT_EQ(UTL_fs_set_creation_time(std::chrono::system_clock::from_time_t(1'100'000'000), p("src.eml")), 1);
    ASSERT_EQ(UTL_fs_write_file_from("Return-Path: <a@b>\r\n", p("src.eml"), p("o.eml")), 1);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of three megabytes.
    EXPECT_TRUE(slurp(p("o.eml")) == "Return-Path: <a@b>\r\n" + big);
    EXPECT_EQ(mtime_of(p("o.eml")).tv_sec, 1'100'000'000);
    ASSERT_EQ(UTL_fs_link_or_copy(p("o.eml"), p("n.eml"), true), 1);
    EXPECT_EQ(slurp(p("n.eml")), slurp(p("o.eml")));

    // An existing file is replaced whole; a missing source or folder writes
    // nothing and leaves nothing behind.
    put(p("small.eml"), "body");
    // n.eml still names the old file. Writing into o.eml in place would change both names, so the
    // new content has to arrive as a new file.
    ASSERT_EQ(UTL_fs_write_file_from("X: y\r\n", p("small.eml"), p("o.eml")), 1);
    EXPECT_EQ(slurp(p("o.eml")), "X: y\r\nbody");
    // The first prefix, "Return-Path: <a@b>" with CR and LF, is 20 bytes long, which gives 3145765
    // in all.
    EXPECT_EQ(slurp(p("n.eml")).size(), big.size() + 20);  // the other name keeps the old file
    EXPECT_EQ(UTL_fs_write_file_from("X", p("gone.eml"), p("p.eml")), 0);
    EXPECT_EQ(UTL_fs_write_file_from("X", p("small.eml"), p("missing/p.eml")), 0);
    auto names = entries();
    std::sort(names.begin(), names.end());
    // Neither p.eml nor a temporary name may appear after the two failed writes.
    EXPECT_EQ(names, (std::vector<std::string>{"n.eml", "o.eml", "small.eml", "src.eml"}));
}

TEST_F(FileSystemTest, FileOperationsAreTraced)
{
    s_log_dir.set(dir_);
    i_conf_debug_level = 1;
    put(p("x.eml"), "x");
    put(p("y.eml"), "y");
    // y.eml exists, so this move fails and must be traced as FAILURE. It also leaves x.eml in
    // place for the untraced deletion below.
    UTL_fs_move_file(p("x.eml"), p("y.eml"), "test");
    UTL_fs_delete_file(p("y.eml"));
    i_conf_debug_level = 0;
    UTL_fs_delete_file(p("x.eml"));  // not traced

    int y, m, d;
    UTL_time_get_today(&y, &m, &d);
    std::string trace = slurp(UTL_log_trace_file_path(-1, y, m, d));
    EXPECT_NE(trace.find("<I/O> MoveFile(" + p("x.eml") + " => " + p("y.eml") + ") = FAILURE"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("<I/O> DeleteFile(" + p("y.eml") + ") = SUCCESS"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("DeleteFile(" + p("x.eml")), std::string::npos) << trace;
}

TEST_F(FileSystemTest, FolderTreeDeletionStaysInsideTheDataRoot)
{
    const std::string root = p("root");
    const std::string outside = p("outside");
    ASSERT_EQ(UTL_fs_create_folder(root + "/HOSTS/example.com/USERS/bob/FOLDERS"), 1);
    ASSERT_EQ(UTL_fs_create_folder(outside + "/keep"), 1);
    put(outside + "/keep/precious.txt", "keep me");
    put(root + "/HOSTS/example.com/USERS/bob/info.ini", "x");
    // A link inside the tree that points outside it: the link goes, the
    // target stays.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/HOSTS/example.com/USERS/bob/escape").c_str()), 0);
    // A link that makes an outside folder look like it is inside the root.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/HOSTS/alias").c_str()), 0);
    cmap_folders.set("ROOT", root);

    // Covers folders outside the root, the root itself in three spellings (HOSTS/.. leads back to
    // it), a climb out through "..", paths through the alias link, system folders and an empty
    // path.
    const std::string refused[] = {
        outside, outside + "/keep", root, root + "/", root + "/HOSTS/..", root + "/../outside",
        root + "/HOSTS/alias", root + "/HOSTS/alias/keep", "/", "/tmp", "",
    };
    for (const auto& path : refused) {
        // Both survivors are checked after each call, so a failure message names the path that
        // caused the damage.
        UTL_fs_delete_folder_tree(path);
        EXPECT_TRUE(fs::exists(outside + "/keep/precious.txt")) << path;
        EXPECT_TRUE(fs::exists(root + "/HOSTS/example.com")) << path;
    }

    // The tree being removed contains the "escape" link; the precious.txt check below shows that
    // the deletion did not follow it.
    UTL_fs_delete_folder_tree("  " + root + "/HOSTS/example.com/USERS/bob  ");  // trimmed
    EXPECT_FALSE(fs::exists(root + "/HOSTS/example.com/USERS/bob"));
    EXPECT_TRUE(fs::exists(root + "/HOSTS/example.com/USERS"));
    EXPECT_TRUE(fs::exists(outside + "/keep/precious.txt"));

    // Without a data root nothing is deleted at all.
    cmap_folders.clear();
    UTL_fs_delete_folder_tree(root + "/HOSTS/example.com");
    EXPECT_TRUE(fs::exists(root + "/HOSTS/example.com"));

    // The add-on folder counts as a second base.
    cmap_config.set("RIZEZUV_BASE_PATH", outside);
    UTL_fs_delete_folder_tree(outside + "/keep");
    EXPECT_FALSE(fs::exists(outside + "/keep"));
    // Like the data root, the second base may lose its contents but not be deleted itself.
    UTL_fs_delete_folder_tree(outside);
    EXPECT_TRUE(fs::exists(outside));

    // The program's own folder (datapath.ini) may go as a whole.
    ASSERT_EQ(UTL_fs_create_folder(p("common/QorMailServer")), 1);
    s_appdata_dir.set(p("common/QorMailServer"));
    UTL_fs_delete_folder_tree(p("common/QorMailServer"));
    EXPECT_FALSE(fs::exists(p("common/QorMailServer")));
    EXPECT_TRUE(fs::exists(p("common")));
}

TEST_F(FileSystemTest, CopyFolderTreeIntoFolder)
{
    ASSERT_EQ(UTL_fs_create_folder(p("old/CONFIGS/CERTSTORE")), 1);
    put(p("old/CONFIGS/config.ini"), "A=1\r\n");
    put(p("old/CONFIGS/CERTSTORE/x.crt"), "crt");
    ASSERT_EQ(UTL_fs_create_folder(p("new")), 1);

    // The source folder's own name is created under the destination: old/CONFIGS becomes
    // new/CONFIGS.
    EXPECT_EQ(UTL_fs_copy_folder_tree(p("old/CONFIGS"), p("new"), 1), 1);
    EXPECT_EQ(slurp(p("new/CONFIGS/config.ini")), "A=1\r\n");
    EXPECT_EQ(slurp(p("new/CONFIGS/CERTSTORE/x.crt")), "crt");

    put(p("old/CONFIGS/config.ini"), "A=2\r\n");
    // The last argument allows replacing. With 0, an existing file makes the call return 0 and
    // keeps its old content; with 1 the same call goes through.
    EXPECT_EQ(UTL_fs_copy_folder_tree(p("old/CONFIGS"), p("new"), 0), 0);  // would replace: declined
    EXPECT_EQ(slurp(p("new/CONFIGS/config.ini")), "A=1\r\n");
    EXPECT_EQ(UTL_fs_copy_folder_tree(p("old/CONFIGS"), p("new"), 1), 1);
    EXPECT_EQ(slurp(p("new/CONFIGS/config.ini")), "A=2\r\n");
    EXPECT_EQ(UTL_fs_copy_folder_tree(p("nothing"), p("new"), 1), 0);
}

// Modes and times come along, folders included; a link is copied as a link.
TEST_F(FileSystemTest, CopyFolderTreeKeepsModesTimesAndLinks)
{
    ASSERT_EQ(UTL_fs_create_folder(p("src/HOSTS/u")), 1);
    put(p("src/HOSTS/u/info.ini"), "K=1\r\n");
    ::chmod(p("src/HOSTS/u/info.ini").c_str(), 0600);
    ::chmod(p("src/HOSTS/u").c_str(), 0711);
    // The target need not exist on this machine: the link is only created and read back, not
    // followed.
    fs::create_symlink("/etc/hostname", p("src/HOSTS/link"));
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time. The folder is stamped after its file has been created, because adding an
    // entry would renew the folder's time.
    const struct timespec old_time[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, p("src/HOSTS/u/info.ini").c_str(), old_time, 0);
    ::utimensat(AT_FDCWD, p("src/HOSTS/u").c_str(), old_time, 0);
    ASSERT_EQ(UTL_fs_create_folder(p("dst")), 1);

    ASSERT_EQ(UTL_fs_copy_folder_tree(p("src/HOSTS"), p("dst"), 0), 1);
    for (const char* path : {"dst/HOSTS/u/info.ini", "dst/HOSTS/u"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p(path).c_str(), &st), 0) << path;
        // For the folder this holds only if the copier stamps it after placing info.ini inside,
        // since creating the file updates the folder's time.
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << path;
        EXPECT_EQ(st.st_mode & 07777, std::string(path).ends_with(".ini") ? 0600u : 0711u) << path;
    }
    EXPECT_TRUE(fs::is_symlink(p("dst/HOSTS/link")));
    EXPECT_EQ(fs::read_symlink(p("dst/HOSTS/link")), "/etc/hostname");
}

TEST_F(FileSystemTest, FoldersAndExistence)
{
    EXPECT_EQ(UTL_fs_create_folder(p("a/b/c")), 1);
    EXPECT_EQ(UTL_fs_folder_exists(p("a/b/c")), 1);
    // An existing folder counts as success, so callers need not test for it first.
    EXPECT_EQ(UTL_fs_create_folder(p("a/b/c")), 1);
    EXPECT_EQ(UTL_fs_file_exists(p("a/b/c")), 0);
    put(p("a/f"), "x");
    EXPECT_EQ(UTL_fs_file_exists(p("a/f")), 1);
    EXPECT_EQ(UTL_fs_file_exists_utf8(p("a/f")), 1);
    EXPECT_EQ(UTL_fs_folder_exists(p("a/f")), 0);
    EXPECT_EQ(UTL_fs_create_folder(p("a/f/g")), 0);  // a file is in the way
    EXPECT_EQ(UTL_fs_file_exists(""), 0);
    EXPECT_EQ(UTL_fs_folder_exists(""), 0);

    // On success the caller owns the descriptor and has to close it.
    int fd = UTL_fs_open_for_write(p("a/f"));
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // Opening does not create the file: a missing one gives -1.
    EXPECT_EQ(UTL_fs_open_for_write(p("a/missing")), -1);
}

TEST_F(FileSystemTest, FileTimeFromText)
{
    put(p("m.eml"), "x");
    const auto before = mtime_of(p("m.eml"));
    // Refused in turn: month 13, a second argument of 2, and a text that is too short. None of
    // them may touch the file's time.
    EXPECT_EQ(UTL_fs_set_file_time_from_text("20241301120000", 0, p("m.eml")), 0);
    EXPECT_EQ(UTL_fs_set_file_time_from_text("20240101120000", 2, p("m.eml")), 0);
    EXPECT_EQ(UTL_fs_set_file_time_from_text("2024", 0, p("m.eml")), 0);
    EXPECT_EQ(mtime_of(p("m.eml")).tv_sec, before.tv_sec);
    EXPECT_EQ(UTL_fs_set_file_time_from_text("20240229235958", 1, p("m.eml")), 1);
    EXPECT_EQ(mtime_of(p("m.eml")).tv_sec, 1709251198);  // 2024-02-29 23:59:58 UTC
    EXPECT_EQ(UTL_fs_set_file_time_from_text("20240101000000", 0, p("none.eml")), 0);
}

// The table fixes some surprising results. The extension is whatever follows the last dot of the
// whole path, so "/data/HOSTS/a.b/USERS" gives "b/USERS". A name without any slash has an
// extension but no file name and no parent, and a trailing slash is ignored when finding the
// parent.
TEST(FileSystemPaths, Pieces)
{
    struct Case {
        const char* path;
        const char* name;
        const char* ext;
        int parent_ok;
        const char* parent;
    };
    const Case cases[] = {
        {"/data/HOSTS/a.b/info.ini", "info.ini", "ini", 1, "/data/HOSTS/a.b"},
        {"/data/HOSTS/a.b/USERS", "USERS", "b/USERS", 1, "/data/HOSTS/a.b"},
        {"/data/CONFIGS/", "", "", 1, "/data"},
        {"file.txt", "", "txt", 0, ""},
        {"/etc", "", "", 1, "/"},
        {"/", "", "", 0, ""},
        {"", "", "", 0, ""},
        {"/data/name.", "name.", "", 1, "/data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTL_fs_get_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(UTL_fs_get_file_extension(c.path), c.ext) << c.path;
        // Filled in beforehand, so the rows without a parent prove that the output is cleared and
        // not left as it was.
        std::string parent = "stale";
        EXPECT_EQ(UTL_fs_get_parent_folder(c.path, parent), c.parent_ok) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
    }
    EXPECT_EQ(UTL_fs_is_drive_root("/"), 1);
    EXPECT_EQ(UTL_fs_is_drive_root("/data"), 0);
    EXPECT_EQ(UTL_fs_is_drive_root(""), 0);

    struct stat st {};
    // 4294967296 + 10; cut to 32 bits it would read as 10.
    st.st_size = (off_t(1) << 32) + 10;  // sizes are never cut to 32 bits
    std::string text;
    EXPECT_EQ(UTL_fs_find_data_size_text(st, text), 1);
    EXPECT_EQ(text, "4294967306");
}

} // namespace
