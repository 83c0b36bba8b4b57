#pragma once
// A session on one end of a socketpair, served by a HostLoop on its own
// thread; the test talks on the other end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/AppState.h"
#include "platform/HostLoop.h"
#include "server/AppCmdProcessor.h"

struct TestListener : SessionListener {
    std::atomic<int> retired{0};
    int RetireSession(AppCmdProcessor*) override
    {
        retired.fetch_add(1);
        return 1;
    }
};

class SessionHarness {
public:
    explicit SessionHarness(int protocol)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        client = sv[1];
        session = std::make_shared<AppCmdProcessor>(protocol, &listener);
        session->s_client_ip = "127.0.0.1";
        session->AcceptConnection(loop, sv[0]);
        thread = std::thread([this] { loop.run(); });
    }
    ~SessionHarness()
    {
        loop.send([this] { AppCmdProcessor::DeleteMe(session); });
        loop.request_shutdown();
        thread.join();
        session.reset();
        if (client >= 0) ::close(client);
    }

    // Runs f on the host thread and waits for it.
    template <class F>
    void on_host(F f)
    {
        loop.send(std::function<void()>(f));
    }

    void write(const std::string& bytes)
    {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(client, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("client write");
            off += static_cast<std::size_t>(n);
        }
    }

    // Writes and waits until the session has read all of it (so the next
    // write arrives as a read of its own).
    void write_consumed(const std::string& bytes)
    {
        int64_t target = session->n_bytes_received.load() + static_cast<int64_t>(bytes.size());
        write(bytes);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (session->n_bytes_received.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Reads until `expected_size` bytes came or the time-out passed (a bound
    // for a busy machine, never reached when the bytes come).
    std::string read(std::size_t expected_size, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (out.size() < expected_size) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(client, buf, std::min(sizeof buf, expected_size - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Reads until `count` whole lines (CR LF) came or the time-out passed.
    std::string read_lines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto lines = [&] {
            std::size_t n = 0;
            for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) ++n;
            return n;
        };
        while (lines() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            ssize_t n = ::recv(client, &c, 1, 0);
            if (n <= 0) break;
            out += c;
        }
        return out;
    }

    // Whatever arrives within `quiet`.
    std::string read_available(std::chrono::milliseconds quiet = std::chrono::milliseconds(100))
    {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    HostLoop loop;
    TestListener listener;
    std::shared_ptr<AppCmdProcessor> session;
    int client = -1;
    std::thread thread;
};

// Installs a handler into a command row for the life of the object.
class RowHandler {
public:
    RowHandler(int protocol, const char* word, CommandHandler h) : row_(APP_find_command_row(protocol, word))
    {
        old_ = row_->handler;
        row_->handler = h;
    }
    ~RowHandler() { row_->handler = old_; }

private:
    CommandRow* row_;
    CommandHandler old_;
};
