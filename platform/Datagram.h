#pragma once
// AF_UNIX datagram transport for the status channel.
//
// One record is one datagram. The receiving side (the console) binds the socket
// file; the sending side (the service) connects to it and sends without ever
// blocking. A sender whose peer is missing reports "closed" and is reopened
// later by its owner; a full receive queue reports "would block" and the
// caller keeps the record queued.
//
// Not thread-safe: each object is used by one thread at a time (the status
// writer holds its own lock around every write).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

class ManualResetEvent;

enum class DatagramSendResult {
    sent,         // the whole record went out as one datagram
    closed,       // no receiver (ENOENT, ECONNREFUSED, ENOTCONN, EPIPE): the sender is closed now
    would_block,  // the receiver's queue is full (EAGAIN): keep the record and retry later
    failed,       // any other error (EMSGSIZE, ...): the record cannot be sent; the sender stays open
};

class DatagramSender {
public:
    DatagramSender() = default;
    ~DatagramSender();
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    // Connects to the receiver bound at `path`. Returns true when connected;
    // false (sender closed) when nobody listens there, with the reason in `ec`.
    bool open(const std::string& path, std::error_code& ec);
    bool open(const std::string& path)
    {
        std::error_code ec;
        return open(path, ec);
    }
    bool is_open() const { return fd_ >= 0; }

    // Sends one record with MSG_DONTWAIT | MSG_NOSIGNAL. On `closed` the
    // socket is closed and is_open() turns false. Sending while closed gives
    // `closed`.
    DatagramSendResult send(std::string_view record);
    DatagramSendResult send(std::string_view record, std::error_code& ec);

    void close();

private:
    int fd_ = -1;
};

enum class DatagramReceiveResult {
    record,   // one datagram was read
    timeout,  // nothing arrived before the deadline
    quit,     // the quit event was set
    error,    // the socket failed or is closed
};

class DatagramReceiver {
public:
    // Largest record the receiver reads; a longer datagram is cut to this size.
    static constexpr std::size_t max_record = 65536;

    DatagramReceiver() = default;
    ~DatagramReceiver();
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    // Binds `path` (socket mode 0660; a missing parent folder is created 0750).
    // An existing socket file is removed first only when `holds_instance_lock`
    // is true (the caller holds the single-instance lock, so the file is a
    // leftover of a dead process); otherwise open fails with EADDRINUSE.
    // Something at `path` that is not a socket is never removed (EEXIST).
    bool open(const std::string& path, bool holds_instance_lock, std::error_code& ec);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // From now on every datagram is read with its sender's credentials
    // (SO_PASSCRED) and one sent by a process of another user id than `uid`
    // is dropped unread. False when the option cannot be set.
    bool accept_only_uid(unsigned uid);

    // Waits up to `timeout` for one record, or until `quit` (may be null) is set.
    // A record longer than max_record is cut; `truncated` (when given) tells.
    DatagramReceiveResult receive(std::string& out, std::chrono::milliseconds timeout,
                                  const ManualResetEvent* quit = nullptr, bool* truncated = nullptr);

    // Closes the socket and removes the socket file it bound.
    void close();

private:
    int fd_ = -1;
    std::string path_;
    bool check_uid_ = false;
    unsigned uid_ = 0;
};
