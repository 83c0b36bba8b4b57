// Configuration-folder, account-folder and network-change watchers.
#include "server/Watchers.h"

#include "config/AccountIndex.h"
#include "core/AppState.h"
#include "config/LdapSync.h"
#include "core/Status.h"
#include "platform/Event.h"
#include "platform/FolderWatch.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"
#include "server/ServiceHost.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

std::atomic<int> i_net_was_down{0};

namespace {

std::mutex g_services_mutex;
qor::WatcherServices g_services;

qor::WatcherServices services()
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    return g_services;
}

bool quitting(const ManualResetEvent& quit)
{
    return quit.is_set() || i_quit.load() != 0;
}

// Waits for any of `fds` or the quit event. Returns -1 on quit, 0 on time-out
// (or a poll error), else 1 with `ready` flags per fd.
int poll_many(const ManualResetEvent& quit, const std::vector<int>& fds, std::vector<bool>& ready,
              std::chrono::milliseconds timeout, bool forever)
{
    std::vector<pollfd> p;
    p.push_back({quit.fd(), POLLIN, 0});
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    ready.assign(fds.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (i_quit.load())
            return -1;
        // i_quit is a flag without a wake-up: look at it at least once a
        // second while waiting without a deadline.
        int ms = forever ? 1000 : poll_timeout_ms(deadline);
        int r = ::poll(p.data(), p.size(), ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (p[0].revents & POLLIN)
            return -1;
        if (r == 0) {
            if (forever)
                continue;
            return 0;
        }
        bool any = false;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (p[i + 1].revents) {
                ready[i] = true;
                any = true;
            }
        if (any)
            return 1;
    }
}

// A change of a settings file: not a folder, not the temporary file of a
// whole-file write (".name.xxxx.tmp"), which ends in a rename of its own.
bool relevant_file_change(const FolderChange& c)
{
    if (c.name.empty())
        return true;  // overflow: changes were lost, count as one
    if (c.mask & IN_ISDIR)
        return false;  // settings are files; a new sub-folder is nothing to load
    std::string_view base = c.name;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
        base.remove_prefix(slash + 1);
    return !base.empty() && base.front() != '.';
}

// An account folder was added, removed or renamed.
bool relevant_folder_change(const FolderChange& c)
{
    return c.name.empty() || (c.mask & IN_ISDIR) != 0;
}

// Reads what a watch has pending. -1 when the watch failed (its folder went
// away), else the number of changes that pass `relevant`.
template <class Pred>
int drain(FolderWatch& w, Pred relevant)
{
    std::vector<FolderChange> changes;
    int count = 0;
    for (int round = 0; round < 64; ++round) {
        FolderWaitResult r = w.wait(nullptr, std::chrono::milliseconds(0), changes);
        if (r == FolderWaitResult::error)
            return -1;
        if (r != FolderWaitResult::changed)
            break;
        for (const auto& c : changes)
            if (relevant(c))
                ++count;
    }
    return count;
}

// A watch that failed for want of inotify instances or watches (the limits
// are per user, shared by every process of that user) may work later.
bool watch_resources_short(const std::error_code& ec)
{
    return ec.category() == std::generic_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOSPC || ec.value() == ENOMEM);
}

std::chrono::system_clock::time_point file_time(const timespec& ts)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Whether a settings file of `folder` (a ".ini" file, what a reload reads;
// not a temporary one, not a sub-folder) was written or renamed at or after
// `since`, or, with `entries`, whether the folder's list of entries changed
// (a file added or removed). File times come from a clock that may lag the
// wall clock by a tick, hence the margin.
bool settings_changed_since(const std::string& folder, std::chrono::system_clock::time_point since, bool entries)
{
    since -= std::chrono::milliseconds(50);
    struct stat st;
    if (entries && ::stat(folder.c_str(), &st) == 0 && file_time(st.st_mtim) >= since)
        return true;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool changed = false;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name.front() == '.' || name.size() < 5 || ::strcasecmp(e->d_name + name.size() - 4, ".ini") != 0)
            continue;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (file_time(st.st_mtim) >= since || file_time(st.st_ctim) >= since) {
            changed = true;
            break;
        }
    }
    ::closedir(dir);
    return changed;
}

bool sleep_unless_quit(const ManualResetEvent& quit, std::chrono::milliseconds how_long)
{
    if (how_long.count() <= 0)
        return !quitting(quit);
    const auto deadline = std::chrono::steady_clock::now() + how_long;
    while (!quitting(quit)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        quit.wait(std::min(left, std::chrono::milliseconds(1000)));
    }
    return false;
}

} // namespace

namespace qor {

int watch_config_folder(const ManualResetEvent& quit, const std::function<void()>& on_burst,
                        const WatcherTimings& timings)
{
    const std::string conf = APP_folder("CONF");
    if (conf.empty())
        return 0;  // "can not watch dir"
    FolderWatch conf_watch, filter_watch;
    std::error_code ec;
    // What the settings were read from before the watches existed; a change
    // since then was seen by nobody.
    std::optional<std::chrono::system_clock::time_point> unseen_since = timings.read_since;
    bool reported = false;
    while (!conf_watch.open(conf, false, ec)) {
        if (!watch_resources_short(ec))
            return 0;
        if (!unseen_since)
            unseen_since = std::chrono::system_clock::now();
        if (!reported) {
            reported = true;
            UTL_gui_send_server_activity(kNoticeError,
                                         "configuration folder cannot be watched now (" + ec.message() +
                                             "), settings changes are picked up once it can be",
                                         0);
        }
        if (!sleep_unless_quit(quit, timings.reopen_wait))
            return 1;
    }
    // The filter-rule files live one level down; they are settings files
    // too. FILTER may be missing now and made later (or removed and made
    // again): it is watched from the moment it is seen, and its appearance
    // counts as a change, as its files may predate the watch.
    auto open_filter = [&]() -> bool {
        if (filter_watch.is_open())
            return false;
        const std::string filter = APP_folder("FILTER");
        std::error_code fec;
        return !filter.empty() && filter_watch.open(filter, false, fec);
    };
    open_filter();
    if (timings.watching)
        timings.watching();

    std::vector<bool> ready;
    auto watches = [&] {
        std::vector<int> fds{conf_watch.fd()};
        if (filter_watch.is_open())
            fds.push_back(filter_watch.fd());
        return fds;
    };
    // Reads both watches; -1 when CONF itself can no longer be watched.
    auto read_all = [&](int& relevant) {
        relevant = 0;
        int n = drain(conf_watch, relevant_file_change);
        if (n < 0)
            return -1;
        relevant += n;
        if (filter_watch.is_open()) {
            int m = drain(filter_watch, relevant_file_change);
            if (m < 0)
                filter_watch.close();  // FILTER went away; CONF still counts
            else
                relevant += m;
        }
        if (open_filter())
            ++relevant;
        return 0;
    };

    // The watches are open: whatever changed before they were is taken up
    // now, and whatever changes from here on is queued in them.
    bool catch_up = false;
    if (unseen_since) {
        const std::string filter = APP_folder("FILTER");
        catch_up = settings_changed_since(conf, *unseen_since, false) ||
                   (!filter.empty() && settings_changed_since(filter, *unseen_since, true));
    }

    for (;;) {
        if (catch_up) {
            catch_up = false;
        } else {
            int r = poll_many(quit, watches(), ready, std::chrono::milliseconds(0), true);
            if (r < 0 || quitting(quit))
                return 1;
            int relevant = 0;
            if (read_all(relevant) < 0)
                return 0;
            if (relevant == 0)
                continue;
        }
        // The writer usually replaces several files in a row: wait until the
        // folder has been quiet for the settle time (bounded), so the burst
        // gives one reload.
        const auto burst_end = std::chrono::steady_clock::now() + timings.config_burst_max;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(burst_end -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            int r = poll_many(quit, watches(), ready, std::min(left, timings.config_settle), false);
            if (r < 0 || quitting(quit))
                return 1;
            if (r == 0)
                break;
            int more = 0;
            if (read_all(more) < 0)
                return 0;
        }
        cmap_gui_last_notice.clear();
        // The watches stay open while the reload runs: a change made
        // meanwhile is queued and starts the next round.
        on_burst();
    }
}

std::vector<std::string> users_watch_list()
{
    std::vector<std::string> out;
    for (auto& [domain, folder] : users_folders_to_walk())
        out.push_back(folder);
    return out;
}

int watch_users_folders(const ManualResetEvent& quit, const std::function<void()>& on_change,
                        const WatcherTimings& timings)
{
    // One watch per USERS folder, kept open from round to round so that no
    // change between two rounds is missed; the list follows the domain table.
    std::map<std::string, std::unique_ptr<FolderWatch>> watches;
    auto refresh = [&]() -> bool {
        std::map<std::string, std::unique_ptr<FolderWatch>> next;
        for (const std::string& folder : users_watch_list()) {
            auto it = watches.find(folder);
            if (it != watches.end()) {
                next.emplace(folder, std::move(it->second));
                continue;
            }
            auto w = std::make_unique<FolderWatch>();
            std::error_code ec;
            if (!w->open(folder, false, ec))
                return false;  // "can not watch user dir"
            next.emplace(folder, std::move(w));
        }
        watches = std::move(next);
        return true;
    };
    auto read_all = [&]() -> int {
        int relevant = 0;
        for (auto it = watches.begin(); it != watches.end();) {
            int n = drain(*it->second, relevant_folder_change);
            if (n < 0) {
                // The folder itself went away: that is a change too, and
                // the next refresh decides whether it is still wanted.
                ++relevant;
                it = watches.erase(it);
                continue;
            }
            relevant += n;
            ++it;
        }
        return relevant;
    };

    std::vector<bool> ready;
    bool announced = false;
    for (;;) {
        if (!refresh())
            return 0;
        if (!announced && timings.watching) {
            announced = true;
            timings.watching();
        }
        std::vector<int> fds;
        for (auto& [folder, w] : watches)
            fds.push_back(w->fd());
        // Wake once a second to follow the domain table: a domain added by
        // a configuration reload gets its watch without waiting for a
        // change elsewhere.
        const auto table = cmap_domains.snapshot();
        int r = 0;
        while (r == 0 && table == cmap_domains.snapshot())
            r = poll_many(quit, fds, ready, std::chrono::milliseconds(1000), false);
        if (r < 0 || quitting(quit))
            return 1;
        if (r == 0) {
            // The domain table changed: watch the users folders of the new
            // table, then (after the usual settling) index what they hold,
            // accounts made before their domain was added among them.
            if (!refresh())
                return 0;
        } else if (read_all() == 0) {
            continue;
        }
        auto s = services();
        if (s.console_users_busy && s.console_users_busy()) {
            if (!sleep_unless_quit(quit, timings.users_busy_wait))
                return 1;
        } else {
            if (!sleep_unless_quit(quit, timings.users_settle))
                return 1;
            // What changed while settling belongs to this round.
            read_all();
            on_change();
        }
        if (!sleep_unless_quit(quit, timings.users_after))
            return 1;
    }
}

// ---- network change --------------------------------------------------------

NetChangeWatch::~NetChangeWatch()
{
    close();
}

bool NetChangeWatch::open()
{
    close();
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void NetChangeWatch::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int NetChangeWatch::wait(const ManualResetEvent& quit)
{
    if (fd_ < 0)
        return -1;
    std::vector<bool> ready;
    for (;;) {
        int r = poll_many(quit, {fd_}, ready, std::chrono::milliseconds(0), true);
        if (r < 0)
            return 0;
        bool changed = false;
        alignas(nlmsghdr) char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == ENOBUFS) {  // notifications were lost: count as a change
                    changed = true;
                    continue;
                }
                return -1;
            }
            if (n == 0)
                break;
            int len = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
                if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR)
                    changed = true;
        }
        if (changed)
            return 1;
    }
}

bool net_connection_available()
{
    bool up = false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
                continue;
            if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
                up = true;
                break;
            }
        }
        ::freeifaddrs(list);
    }
    if (!up)
        return false;
    const char* target = std::getenv("QOR_NET_CHECK_ADDRESS");
    if (!target || !*target)
        return true;
    std::string t = target;
    auto colon = t.rfind(':');
    if (colon == std::string::npos)
        return true;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(t.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, t.substr(0, colon).c_str(), &sa.sin_addr) != 1)
        return true;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (poll_fd_until(fd, POLLOUT, deadline) > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

void net_change_checked(bool reachable)
{
    if (reachable) {
        if (i_net_was_down.load()) {
            UTL_gui_send_server_activity(kNoticeInfo,
                                         "Internet connection detected to be resumed, service will be restarted", 1);
            if (auto s = services(); s.restart_service)
                s.restart_service();
        }
        i_net_was_down = 0;
    } else {
        UTL_gui_send_server_activity(kNoticeInfo, "Internet connection detected to be disconnected", 1);
        i_net_was_down = 1;
    }
}

} // namespace qor

void APP_watchers_register_services(const std::function<void(qor::WatcherServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    edit(g_services);
}

int APP_CONFWATCH_THREAD(std::weak_ptr<CSimpleDlg> window, const std::function<void()>& watching)
{
    try {
        const bool to_host = !window.expired();
        qor::WatcherTimings timings;
        timings.read_since = APP_settings_read_since();
        timings.watching = watching;
        qor::watch_config_folder(h_quit_event, [&] {
            if (to_host) {
                // Waits until the reload has run on the host thread; returns
                // at once once the host is stopping.
                if (auto dlg = window.lock())
                    dlg->loop().send(WM_SRV_RELOAD_CONFIG);
            } else if (auto s = services(); s.console_config_changed) {
                s.console_config_changed();
            }
        }, timings);
    } catch (...) {
    }
    if (watching)
        watching();  // the caller may be waiting for a watcher that never watched
    return 0;
}

int APP_USERSWATCH_THREAD()
{
    try {
        qor::watch_users_folders(h_quit_event, [] {
            APP_rebuild_account_index(0);
            if (auto s = services(); s.console_users_changed)
                s.console_users_changed();
        });
    } catch (...) {
    }
    return 0;
}

int APP_NETCHANGE_THREAD()
{
    try {
        qor::NetChangeWatch watch;
        if (!watch.open())
            return 0;  // "give_up"
        while (watch.wait(h_quit_event) == 1) {
            if (i_quit.load())
                break;
            qor::net_change_checked(qor::net_connection_available());
        }
    } catch (...) {
    }
    return 0;
}

bool APP_start_confwatch_thread(std::weak_ptr<CSimpleDlg> window, std::function<void()> watching)
{
    return start_counted_thread("APP_CONFWATCH", i_threads_watchers,
                                [window = std::move(window), watching = std::move(watching)] {
                                    APP_CONFWATCH_THREAD(window, watching);
                                });
}

bool APP_start_userswatch_thread()
{
    return start_counted_thread("APP_USERSWATCH", i_threads_watchers, [] { APP_USERSWATCH_THREAD(); });
}

bool APP_start_netchange_thread()
{
    return start_counted_thread("APP_NETCHANGE", i_threads_netwatch, [] { APP_NETCHANGE_THREAD(); });
}

bool APP_start_ldaprescan_thread()
{
    return start_counted_thread("APP_LDAPRESCAN", i_threads_watchers, [] { APP_LDAPRESCAN_THREAD(); });
}

void APP_register_ldap_services()
{
    APP_service_host_register_services(
        [](qor::ServiceHostServices& s) { s.ldap_rescan = [] { APP_start_ldaprescan_thread(); }; });
}
