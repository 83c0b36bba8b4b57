// File-system access on Linux. See FileSystem.h for the promises.
//
// Whole-file replacement: a new file ".<name>.<random>.tmp" is made beside the
// target, written, fsync'd, renamed over the target, and the folder fsync'd.
// A reader therefore always opens either the old or the new inode.
//
// Failure classes of a write, as the operator sees them:
//  - access refused (EACCES, EPERM, EROFS): one notice per process, 0;
//  - blocked (resources momentarily exhausted or the target busy): retried
//    after 5 ms and again after 20 ms, then a notice naming the file, 0;
//  - anything else: 0, silently (the old file is left as it was).

#include "core/FileSystem.h"

#include "core/AppState.h"
#include "core/Status.h"
#include "core/TextFile.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>

// Set once the access-refused notice has been given in this process.
std::atomic<int> i_write_denied_notified{0};

namespace {

constexpr const char* kDeniedNotice =
    "The GUI fails to write and may not function properly. Turn off UAC with admin rights or "
    "run GUI with software installer priviledge.";

bool is_denied(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Conditions that may clear within milliseconds: the stand-in for a file
// held open by someone else.
bool is_blocked(int e)
{
    return e == EBUSY || e == ETXTBSY || e == EAGAIN || e == EWOULDBLOCK || e == EMFILE ||
           e == ENFILE || e == EINTR;
}

// The one-time access-refused notice: a status notice in the service, a
// "Reminder" box otherwise (standard error until the console shows prompts).
void notify_write_denied()
{
    int expected = 0;
    if (!i_write_denied_notified.compare_exchange_strong(expected, 1)) return;
    if (i_service_mode.load()) {
        UTL_gui_send_server_activity_if_changed(kNoticeError, kDeniedNotice, "102");
    } else {
        std::cerr << "Reminder: " << kDeniedNotice << std::endl;
    }
}

void notify_write_blocked(const std::string& path)
{
    UTL_gui_send_server_activity(kNoticeError, "Failed to write file " + path + ": Sharing violation", 0);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports whether the close succeeded (a deferred write error
    // shows up here on some file systems).
    bool close_checked()
    {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

int open_retry(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

void split_path(const std::string& path, std::string& dir, std::string& name)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.assign(1, '.');
        name = path;
    } else if (slash == 0) {
        dir.assign(1, '/');
        name = path.substr(1);
    } else {
        dir = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Makes the directory entry changes (rename, link, unlink) in `dir` durable.
void sync_folder(const std::string& dir)
{
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok()) ::fsync(fd.get());
}

std::string random_suffix()
{
    unsigned char bytes[6];
    static std::atomic<unsigned> counter{0};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        unsigned v = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v * 1103515245u + 12345u;
        }
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (unsigned char b : bytes) s += digits[b % 36];
    return s;
}

bool ends_with_eml(std::string_view path)
{
    return path.size() >= 4 && qor::ascii_iequal(path.substr(path.size() - 4), ".eml");
}

// The file a write to `path` lands in: a symbolic link is followed, so that
// the link stays and its target is replaced.
std::string write_target(const std::string& path)
{
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        auto real = std::filesystem::weakly_canonical(path, ec);
        if (!ec) return real.string();
    }
    return path;
}

// Outcome of one attempt to replace a file.
enum class Replace { ok, denied, blocked, failed };

// Writes the content produced by `fill` into a temporary file beside
// `target` and renames it into place. `mtime` (when given) becomes the new
// file's modification time; `new_mode` its permission bits when >= 0.
Replace replace_file(const std::string& target, const std::function<bool(int fd)>& fill,
                     const struct timespec* mtime, int new_mode, const struct stat* old, bool flush_name = true)
{
    std::string dir, name;
    split_path(target, dir, name);
    if (name.empty()) return Replace::failed;

    std::string tmp;
    Fd fd;
    for (int attempt = 0; attempt < 8 && !fd.ok(); ++attempt) {
        tmp = (dir == "/" ? "" : dir) + "/." + name + "." + random_suffix() + ".tmp";
        fd.reset(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            new_mode >= 0 ? static_cast<mode_t>(new_mode) : 0666));
        if (!fd.ok() && errno != EEXIST) break;
    }
    if (!fd.ok()) {
        int e = errno;
        return is_denied(e) ? Replace::denied : is_blocked(e) ? Replace::blocked : Replace::failed;
    }

    auto fail = [&](Replace r) {
        fd.reset();
        ::unlink(tmp.c_str());
        return r;
    };
    if (old) {
        // Keep the replaced file's permission bits (never loosened) and, for
        // the super-user, its owner.
        if (new_mode >= 0) ::fchmod(fd.get(), old->st_mode & static_cast<mode_t>(new_mode) & 07777);
        if (::geteuid() == 0 && ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
            // best effort: the file stays the super-user's
        }
    }
    if (!fill(fd.get())) return fail(Replace::failed);
    if (mtime) {
        struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        ::futimens(fd.get(), times);
    }
    if (::fsync(fd.get()) != 0) return fail(Replace::failed);
    if (!fd.close_checked()) {
        ::unlink(tmp.c_str());
        return Replace::failed;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return is_denied(e) ? Replace::denied : is_blocked(e) ? Replace::blocked : Replace::failed;
    }
    if (flush_name) sync_folder(dir);
    return Replace::ok;
}

// Copies the bytes of `src_fd` from offset `off` to its end to `dst_fd`.
bool copy_bytes(int src_fd, int dst_fd, off_t off = 0)
{
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t r = ::pread(src_fd, buf.data(), buf.size(), off);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return true;
        if (!write_all(dst_fd, std::string_view(buf.data(), static_cast<std::size_t>(r)))) return false;
        off += r;
    }
}

// Copies one regular file over `dst` (replacing it atomically), keeping the
// source's modification time and permission bits.
bool copy_regular_file(const std::string& src, const std::string& dst)
{
    Fd in(open_retry(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return false;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string target = write_target(dst);
    Replace r = replace_file(
        target, [&](int out) { return copy_bytes(in.get(), out); }, &st.st_mtim,
        static_cast<int>(st.st_mode & 07777), nullptr);
    if (r == Replace::ok) UTL_fs_small_file_cache().evict(dst);
    return r == Replace::ok;
}

// Moves a regular file to another file system: copy under a temporary name
// beside the destination, link it into place without replacing, then remove
// the temporary name and the source.
bool move_across_devices(const std::string& src, const std::string& dst)
{
    Fd in(open_retry(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return false;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string dir, name;
    split_path(dst, dir, name);
    std::string tmp = (dir == "/" ? "" : dir) + "/." + name + "." + random_suffix() + ".tmp";
    Fd out(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!out.ok()) return false;
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    bool ok = copy_bytes(in.get(), out.get()) && ::futimens(out.get(), times) == 0 &&
              ::fsync(out.get()) == 0 && out.close_checked();
    ok = ok && ::link(tmp.c_str(), dst.c_str()) == 0;
    ::unlink(tmp.c_str());
    if (!ok) return false;
    sync_folder(dir);
    if (::unlink(src.c_str()) != 0) {
        // The copy is in place but the source stays: undo, so the message is
        // not in both places.
        ::unlink(dst.c_str());
        return false;
    }
    return true;
}

bool move_no_replace(const std::string& src, const std::string& dst)
{
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
        // The file system cannot rename without replacing: link + unlink for
        // files (link never replaces); folders can only be checked first.
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            if (::link(src.c_str(), dst.c_str()) != 0) return false;
            if (::unlink(src.c_str()) != 0) {
                ::unlink(dst.c_str());
                return false;
            }
            return true;
        }
        struct stat dst_st {};
        if (::lstat(dst.c_str(), &dst_st) == 0) return false;
        return ::rename(src.c_str(), dst.c_str()) == 0;
    }
    if (e == EXDEV) return move_across_devices(src, dst);
    return false;
}

// Per-file serialisation of appends: a path hashes to one of these.
std::mutex& append_mutex(const std::string& path)
{
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(path) % stripes.size()];
}

std::string trim(std::string_view s)
{
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// True when `path` lies strictly inside `base` (both resolved).
bool strictly_inside(const std::string& base, const std::string& path)
{
    if (base.empty()) return false;
    return qor::path_is_under(base, path) && !qor::path_is_under(path, base);
}

bool same_folder(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty()) return false;
    return qor::path_is_under(a, b) && qor::path_is_under(b, a);
}

bool copy_tree(const std::string& src, const std::string& dst, bool replace)
{
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        struct stat dst_st {};
        if (::lstat(dst.c_str(), &dst_st) == 0) {
            if (!replace) return false;
            if (S_ISDIR(dst_st.st_mode) || ::unlink(dst.c_str()) != 0) return false;
        }
        std::error_code ec;
        auto target = std::filesystem::read_symlink(src, ec);
        return !ec && ::symlink(target.c_str(), dst.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        struct stat dst_st {};
        if (::lstat(dst.c_str(), &dst_st) == 0 && (!replace || S_ISDIR(dst_st.st_mode))) return false;
        return copy_regular_file(src, dst);
    }
    if (!S_ISDIR(st.st_mode)) return true;  // sockets, fifos, devices: not copied

    if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0) {
        if (errno != EEXIST || !UTL_fs_folder_exists(dst)) return false;
    }
    DIR* d = ::opendir(src.c_str());
    if (!d) return false;
    bool ok = true;
    while (ok) {
        errno = 0;
        struct dirent* ent = ::readdir(d);
        if (!ent) {
            ok = errno == 0;
            break;
        }
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        ok = copy_tree(src + "/" + n, dst + "/" + n, replace);
    }
    ::closedir(d);
    // The folder keeps its mode and, once its entries are in, its time.
    if (ok) {
        struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ok = ::chmod(dst.c_str(), st.st_mode & 07777) == 0 && ::utimensat(AT_FDCWD, dst.c_str(), times, 0) == 0;
    }
    return ok;
}

// Calendar field of the fourteen-digit time text, read as the C library
// reads a decimal number (leading blanks, a sign, digits; none gives 0).
int time_field(std::string_view text, std::size_t pos, std::size_t len)
{
    if (pos >= text.size()) return 0;
    std::string field(text.substr(pos, len));
    return std::atoi(field.c_str());
}

} // namespace

// ---------------------------------------------------------------------------

int UTL_fs_folder_exists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int UTL_fs_file_exists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int UTL_fs_create_folder(const std::string& path)
{
    if (path.empty()) return 0;
    if (UTL_fs_folder_exists(path)) return 1;
    std::string parent;
    if (UTL_fs_get_parent_folder(path, parent) && !parent.empty() && !UTL_fs_folder_exists(parent))
        UTL_fs_create_folder(parent);
    if (::mkdir(path.c_str(), 0777) == 0) return 1;
    // Another thread may have made it meanwhile.
    return errno == EEXIST && UTL_fs_folder_exists(path) ? 1 : 0;
}

int UTL_fs_move_file(const std::string& source, const std::string& destination, const std::string& context)
{
    (void)context;
    bool ok = !source.empty() && !destination.empty() && move_no_replace(source, destination);
    if (ok) {
        UTL_fs_small_file_cache().evict(source);
        UTL_fs_small_file_cache().evict(destination);
    }
    UTL_log_trace_io("MoveFile", source, destination, ok);
    return ok ? 1 : 0;
}

int UTL_fs_copy_file(const std::string& source, const std::string& destination, const std::string& context)
{
    (void)context;
    bool ok = !source.empty() && !destination.empty() && copy_regular_file(source, destination);
    UTL_log_trace_io("CopyFile", source, destination, ok);
    return ok ? 1 : 0;
}

namespace {

// Folder fsyncs of concurrent callers are shared (group commit): a caller's
// entry change is durable once an fsync of the folder that started after it
// has ended, whoever ran it.
struct FolderSync {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t requested = 0;
    std::uint64_t done = 0;
    bool running = false;
    bool failed = false;
};

std::mutex g_folder_syncs_mu;
std::unordered_map<std::string, std::shared_ptr<FolderSync>> g_folder_syncs;

bool sync_folder_shared(const std::string& dir)
{
    std::shared_ptr<FolderSync> fs;
    {
        std::lock_guard<std::mutex> g(g_folder_syncs_mu);
        auto& slot = g_folder_syncs[dir];
        if (!slot) slot = std::make_shared<FolderSync>();
        fs = slot;
    }
    bool ok = true;
    {
        std::unique_lock<std::mutex> g(fs->mu);
        const std::uint64_t mine = ++fs->requested;
        while (fs->done < mine) {
            if (fs->running) {
                fs->cv.wait(g);
                continue;
            }
            fs->running = true;
            const std::uint64_t covers = fs->requested;
            g.unlock();
            Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const bool synced = fd.ok() && ::fsync(fd.get()) == 0;
            g.lock();
            fs->running = false;
            fs->done = covers;
            fs->failed = !synced;
            fs->cv.notify_all();
        }
        ok = !fs->failed;
    }
    {
        std::lock_guard<std::mutex> g(g_folder_syncs_mu);
        auto it = g_folder_syncs.find(dir);
        if (it != g_folder_syncs.end() && it->second == fs && fs.use_count() == 2) g_folder_syncs.erase(it);
    }
    return ok;
}

}  // namespace

namespace {

// Files whose data this process has made durable (fsync'd after the last
// write), by path: a further name of such a file needs no second flush. The
// entry holds only while the file is the same one, unchanged (device, inode,
// size, modification time); deleting the name through UTL_fs_delete_file
// forgets it. A small ring: only the spool files of deliveries in flight
// matter.
struct DurableFile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};
std::mutex g_durable_mu;
std::array<DurableFile, 256> g_durable;
std::size_t g_durable_next = 0;

bool same_file_state(const DurableFile& d, const struct stat& st)
{
    return d.dev == st.st_dev && d.ino == st.st_ino && d.size == st.st_size &&
           d.mtime.tv_sec == st.st_mtim.tv_sec && d.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

bool known_durable(const std::string& path, const struct stat& st)
{
    std::lock_guard<std::mutex> g(g_durable_mu);
    for (const DurableFile& d : g_durable)
        if (!d.path.empty() && d.path == path) return same_file_state(d, st);
    return false;
}

// A durable file's own time set anew (its data untouched): the entry follows.
void retime_durable(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> g(g_durable_mu);
    for (DurableFile& d : g_durable)
        if (!d.path.empty() && d.path == path && d.dev == st.st_dev && d.ino == st.st_ino && d.size == st.st_size)
            d.mtime = st.st_mtim;
}

void forget_durable(const std::string& path)
{
    std::lock_guard<std::mutex> g(g_durable_mu);
    for (DurableFile& d : g_durable)
        if (d.path == path) d.path.clear();
}

void remember_durable(const std::string& path, const struct stat& st)
{
    std::lock_guard<std::mutex> g(g_durable_mu);
    DurableFile* slot = nullptr;
    for (DurableFile& d : g_durable)
        if (d.path == path) slot = &d;
    if (slot == nullptr) {
        slot = &g_durable[g_durable_next];
        g_durable_next = (g_durable_next + 1) % g_durable.size();
    }
    slot->path = path;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->size = st.st_size;
    slot->mtime = st.st_mtim;
}

}  // namespace

void UTL_fs_note_durable(int fd, const std::string& path)
{
    struct stat st {};
    if (fd >= 0 && !path.empty() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) remember_durable(path, st);
}

namespace {

// Copies the `size` bytes of `in` from its start to the end of `out` inside
// the kernel where the file systems allow, else (from where that stopped)
// all of it through a buffer.
bool copy_from_start(int in, int out, off_t size)
{
    off_t in_off = 0;
    while (in_off < size) {
        const ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, static_cast<std::size_t>(size - in_off), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return false;  // the source became shorter
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
            return false;
        // No copy inside the kernel here: the rest through a buffer (the
        // caller checks the source's size afterwards).
        return copy_bytes(in, out, in_off);
    }
    return true;
}

}  // namespace

int UTL_fs_write_file_from(std::string_view prefix, const std::string& source, const std::string& path,
                           bool flush_name)
{
    if (path.empty()) return 0;
    Fd in(open_retry(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const std::string target = write_target(path);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && S_ISDIR(old.st_mode)) return 0;
    const Replace r = replace_file(
        target,
        [&](int fd) {
            struct stat after {};
            return write_all(fd, prefix) && copy_from_start(in.get(), fd, st.st_size) &&
                   ::fstat(in.get(), &after) == 0 && after.st_size == st.st_size;
        },
        &st.st_mtim, 0666, existed ? &old : nullptr, flush_name);
    if (r != Replace::ok) return 0;
    struct stat written {};
    if (::stat(target.c_str(), &written) == 0 && S_ISREG(written.st_mode)) remember_durable(path, written);
    UTL_fs_small_file_cache().evict(path);
    UTL_log_trace_io("WriteFile", path, true);
    return 1;
}

int UTL_fs_sync_folder(const std::string& folder)
{
    if (folder.empty()) return 0;
    return sync_folder_shared(folder) ? 1 : 0;
}

int UTL_fs_link_or_copy(const std::string& source, const std::string& destination, bool sync_folder_now)
{
    if (source.empty() || destination.empty()) return 0;
    bool ok = false;
    bool linked = false;
    {
        // The data reach the disk before any name of them does (fdatasync:
        // the link count a previous link changed is not needed for that).
        Fd in(open_retry(source.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        bool durable = in.ok() && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
        if (durable && !known_durable(source, st)) {
            durable = ::fdatasync(in.get()) == 0;
            if (durable) remember_durable(source, st);
        }
        if (durable) {
            if (::link(source.c_str(), destination.c_str()) == 0) {
                ok = linked = true;
            } else {
                // Another file system, links not allowed, or the name taken:
                // a copy of its own (which replaces a taken name).
                ok = copy_regular_file(source, destination);
            }
        }
    }
    if (ok && linked && sync_folder_now) {
        std::string dir, name;
        split_path(destination, dir, name);
        if (!sync_folder_shared(dir)) {
            ::unlink(destination.c_str());
            ok = false;
        }
    }
    if (ok) UTL_fs_small_file_cache().evict(destination);
    UTL_log_trace_io(linked ? "LinkFile" : "CopyFile", source, destination, ok);
    return ok ? 1 : 0;
}

int UTL_fs_delete_file(const std::string& path)
{
    forget_durable(path);
    bool ok = !path.empty() && ::unlink(path.c_str()) == 0;
    if (ok) UTL_fs_small_file_cache().evict(path);
    UTL_log_trace_io("DeleteFile", path, ok);
    return ok ? 1 : 0;
}

void UTL_fs_delete_folder_tree(const std::string& path_in)
{
    std::string path = trim(path_in);
    if (path.size() <= 3) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;

    // Only trees inside the data root or the add-on folder are ever deleted;
    // the program's own folder (datapath.ini) may go as a whole at uninstall.
    bool allowed = strictly_inside(APP_folder("ROOT"), path) ||
                   strictly_inside(APP_config_value("RIZEZUV_BASE_PATH"), path) ||
                   same_folder(s_appdata_dir.get(), path);
    if (!allowed) return;

    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links, never follows them
}

int UTL_fs_copy_folder_tree(const std::string& source, const std::string& destination, int mode)
{
    if (!UTL_fs_folder_exists(source) || destination.empty()) return 0;
    std::string target = destination;
    if (UTL_fs_folder_exists(destination)) {
        std::string src = source;
        while (src.size() > 1 && src.back() == '/') src.pop_back();
        std::string name = src.substr(src.rfind('/') + 1);
        if (name.empty() || name == "." || name == "..") return 0;
        target = (destination.back() == '/' ? destination : destination + "/") + name;
    }
    return copy_tree(source, target, mode == 1) ? 1 : 0;
}

int UTL_fs_open_for_write(const std::string& path)
{
    if (path.empty()) return -1;
    return open_retry(path.c_str(), O_WRONLY | O_CLOEXEC);
}

int UTL_fs_set_creation_time(std::chrono::system_clock::time_point when, const std::string& path)
{
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        ts.tv_sec -= 1;
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, ts};
    if (path.empty() || !UTL_fs_file_exists(path)) return 0;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return 0;
    retime_durable(path);
    return 1;
}

int UTL_fs_set_file_time_from_text(std::string_view time_text, int kind, const std::string& path)
{
    if (kind != 0 && kind != 1) return 0;
    CivilTime civil;
    civil.year = time_field(time_text, 0, 4);
    civil.month = time_field(time_text, 4, 2);
    civil.day = time_field(time_text, 6, 2);
    civil.hour = time_field(time_text, 8, 2);
    civil.minute = time_field(time_text, 10, 2);
    civil.second = time_field(time_text, 12, 2);
    FileTime ft;
    if (!UTL_time_civil_to_filetime(civil, &ft)) return 0;
    return UTL_fs_set_creation_time(UTL_time_to_system(ft), path);
}

std::string UTL_fs_get_file_name(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return std::string(path.substr(slash + 1));
}

std::string UTL_fs_get_file_extension(std::string_view path)
{
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= path.size()) return {};
    return std::string(path.substr(dot + 1));
}

int UTL_fs_get_parent_folder(std::string_view path, std::string& parent)
{
    parent.clear();
    if (path.empty() || path == "/") return 0;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return 0;
    parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    return 1;
}

int UTL_fs_is_drive_root(std::string_view path) { return path == "/" ? 1 : 0; }

int UTL_fs_find_data_size_text(const struct stat& entry, std::string& out)
{
    out = std::to_string(static_cast<unsigned long long>(entry.st_size < 0 ? 0 : entry.st_size));
    return 1;
}

int UTL_fs_write_to_file(std::string_view data, const std::string& path, mode_t mode)
{
    if (path.empty()) return 0;
    const std::string target = write_target(path);

    // Waits between attempts of a blocked write: none before the first.
    constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(20)};
    Replace r = Replace::failed;
    for (auto wait : kWaits) {
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        struct stat old {};
        bool existed = ::stat(target.c_str(), &old) == 0;
        if (existed && S_ISDIR(old.st_mode)) return 0;
        // A stored message's modification time stands for the time it was
        // received; rewriting the message keeps it.
        const struct timespec* keep_time = existed && ends_with_eml(target) ? &old.st_mtim : nullptr;
        r = replace_file(
            target, [&](int fd) { return write_all(fd, data); }, keep_time, static_cast<int>(mode & 07777),
            existed ? &old : nullptr);
        if (r != Replace::blocked) break;
    }

    switch (r) {
    case Replace::ok:
        break;
    case Replace::denied:
        notify_write_denied();
        return 0;
    case Replace::blocked:
        notify_write_blocked(path);
        return 0;
    case Replace::failed:
        return 0;
    }

    UTL_fs_small_file_cache().evict(path);
    if (target != path) UTL_fs_small_file_cache().evict(target);
    {
        // Written through a flushed temporary file: a further name of it (a
        // delivery's links) needs no second flush.
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remember_durable(path, st);
    }
    if (UTL_fs_is_account_record_path(path)) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) cmap_file_time.set(path, UTL_fs_time_text(st));
    }
    return 1;
}

int UTL_fs_append_to_file(std::string_view data, const std::string& path)
{
    if (path.empty()) return 0;
    std::lock_guard<std::mutex> g(append_mutex(path));
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!fd.ok()) return 0;
    // One write() for the whole line: O_APPEND places it at the end as a unit.
    bool ok = write_all(fd.get(), data);
    ok = fd.close_checked() && ok;
    return ok ? 1 : 0;
}
