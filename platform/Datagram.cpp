// AF_UNIX datagram transport for the status channel; see Datagram.h.
#include "platform/Datagram.h"

#include "platform/Event.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Shared by the sender's connect and the receiver's bind, so both sides accept the same paths. On
// Linux sun_path has 108 bytes, so a path of 107 bytes fits and one of 108 is refused. An empty
// path is refused with the same error code.
bool make_address(const std::string& path, sockaddr_un& addr, std::error_code& ec)
{
    // Zeroing first supplies the terminating zero, since the memcpy below copies the path's
    // characters alone.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero; a NUL inside would
    // silently name a different (abstract or shorter) socket.
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Reads errno at the moment of the call, so it must come before any cleanup such as ::close, which
// may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates the parent folder of `path` with mode 0750 when it is missing.
bool make_parent_folder(const std::string& path, std::error_code& ec)
{
    // A path without a slash lies in the working directory and one whose last slash is the first
    // character lies in the root; neither needs a folder made. These cases also end the recursion.
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string folder = path.substr(0, slash);
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    // Works from the top down: for "/run/a/b/s" with "/run/a" missing, this call creates "/run/a"
    // before mkdir makes "/run/a/b".
    if (!make_parent_folder(folder, ec))
        return false;
    // EEXIST counts as success because another process may have created the folder between the
    // stat and this call.
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        ec = last_error();
        return false;
    }
    // mkdir's mode is cut by the umask; the folder's mode is part of the contract.
    ::chmod(folder.c_str(), 0750);
    return true;
}

} // namespace

// ---- sender ----------------------------------------------------------------

DatagramSender::~DatagramSender() { close(); }

// May be called repeatedly: -1 marks the closed state, so a descriptor number that the system has
// since reused is not closed a second time.
void DatagramSender::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Drops any earlier connection first, and stores the descriptor in fd_ only after connect
// succeeds, so a failed open leaves is_open() false.
bool DatagramSender::open(const std::string& path, std::error_code& ec)
{
    close();
    ec.clear();
    sockaddr_un addr;
    if (!make_address(path, addr, ec))
        return false;
    // The socket itself stays in blocking mode; send() asks for non-blocking behaviour on each
    // call with MSG_DONTWAIT.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // The reason is saved before ::close can change errno.
        ec = last_error();
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

DatagramSendResult DatagramSender::send(std::string_view record)
{
    std::error_code ec;
    return send(record, ec);
}

DatagramSendResult DatagramSender::send(std::string_view record, std::error_code& ec)
{
    ec.clear();
    if (fd_ < 0) {
        ec = std::make_error_code(std::errc::not_connected);
        return DatagramSendResult::closed;
    }
    // Goes round again only when a signal interrupted the call; every other outcome returns.
    for (;;) {
        ssize_t n = ::send(fd_, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return DatagramSendResult::sent;  // datagrams go out whole or not at all
        // Copied at once because the close() further down may change errno, while both `ec` and
        // the switch need the original value.
        int e = errno;
        if (e == EINTR)
            continue;
        ec = {e, std::generic_category()};
        switch (e) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        // A shortage of buffer memory is passing, so it is reported like a full queue and the
        // caller keeps its record.
        case ENOBUFS:
            return DatagramSendResult::would_block;
        case ENOENT:
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
        case EPIPE:
        case EDESTADDRREQ:
            // The receiver went away (a restarted console binds a new socket,
            // so this connection never comes back): reopen later.
            close();
            return DatagramSendResult::closed;
        // The fault lies with this record or call rather than the connection. After EMSGSIZE, for
        // instance, a shorter record can still go out on the same socket.
        default:
            return DatagramSendResult::failed;
        }
    }
}

// ---- receiver --------------------------------------------------------------

DatagramReceiver::~DatagramReceiver() { close(); }

// The path is forgotten even when no socket was open, so a later close() cannot unlink a file that
// belongs to someone else.
void DatagramReceiver::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        // Remove only the file this object bound, and only while it is still a socket.
        struct stat st;
        // lstat looks at the name itself: a symbolic link put in place of the socket is not
        // followed and therefore not removed.
        if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(path_.c_str());
    }
    path_.clear();
}

// Checks run from harmless to destructive: address, folder, what already sits at the path, and
// only then unlink and bind. fd_ and path_ are set at the very end, so after a failure the object
// is closed and close() has no file to remove.
bool DatagramReceiver::open(const std::string& path, bool holds_instance_lock, std::error_code& ec)
{
    close();
    ec.clear();
    sockaddr_un addr;
    if (!make_address(path, addr, ec))
        return false;
    if (!make_parent_folder(path, ec))
        return false;

    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ec = std::make_error_code(std::errc::file_exists);
            return false;
        }
        if (!holds_instance_lock) {
            ec = std::make_error_code(std::errc::address_in_use);
            return false;
        }
        // ENOENT is accepted because the aim, a free name, is reached even if the file vanished
        // after the lstat.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            ec = last_error();
            return false;
        }
    }

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    // bind creates the socket file and fails if the name exists, which is why a leftover has to be
    // unlinked beforehand.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ec = last_error();
        ::close(fd);
        return false;
    }
    // Senders need write permission on the socket file; the folder (0750)
    // limits who can reach it.
    if (::chmod(path.c_str(), 0660) != 0) {
        // This path removes the file itself, since path_ is not yet set and close() would not know
        // about it.
        ec = last_error();
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    fd_ = fd;
    path_ = path;
    return true;
}

// Needs an open socket. The check is switched on only after the kernel agreed to attach
// credentials; otherwise receive() would find none and drop every datagram.
bool DatagramReceiver::accept_only_uid(unsigned uid)
{
    if (fd_ < 0) return false;
    int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
    check_uid_ = true;
    uid_ = uid;
    return true;
}

DatagramReceiveResult DatagramReceiver::receive(std::string& out, std::chrono::milliseconds timeout,
                                                const ManualResetEvent* quit, bool* truncated)
{
    if (truncated) *truncated = false;
    out.clear();
    if (fd_ < 0)
        return DatagramReceiveResult::error;
    // One fixed deadline serves all rounds of the loop. With a timeout of 500 ms and a signal
    // after 200 ms, the next poll waits about 300 ms, not 500.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {quit ? quit->fd() : -1, POLLIN, 0}};
        int r = ::poll(p, quit ? 2 : 1, poll_timeout_ms(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return DatagramReceiveResult::error;
        }
        // Looked at before the socket, so a set quit event wins over datagrams still waiting in
        // the queue.
        if (quit && (p[1].revents & POLLIN))
            return DatagramReceiveResult::quit;
        if (p[0].revents & (POLLERR | POLLNVAL))
            return DatagramReceiveResult::error;
        if (p[0].revents & POLLIN) {
            // The string is the receive buffer: grown to max_record here and cut back to the n
            // bytes read, so a 120-byte datagram leaves 120 bytes.
            out.resize(max_record);
            iovec iov{out.data(), out.size()};
            // Room for one credentials message including its padding, aligned because the kernel's
            // headers are read in place.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            // Zero is a valid result: an empty datagram is a record of length 0, not an end of
            // stream.
            if (n >= 0) {
                if (check_uid_) {
                    const ucred* cred = nullptr;
                    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                            c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                            cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
                    if (!cred || cred->uid != uid_) continue;  // another user's datagram: dropped
                }
                if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
                out.resize(static_cast<std::size_t>(n));
                return DatagramReceiveResult::record;
            }
            out.clear();
            // Readiness reported by poll is no promise that the read succeeds, so these errors
            // lead back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return DatagramReceiveResult::error;
        }
        // poll can return 0 slightly early; the clock decides whether time is really up.
        if (std::chrono::steady_clock::now() >= deadline)
            return DatagramReceiveResult::timeout;
    }
}
