#pragma once
// The console's loopback web server: the embedded pages, one ordered
// Server-Sent-Events stream per browser tab (program to page) and posted
// clicks (page to program).
//
// Access: a random 256-bit token in the console's address is exchanged by
// the page for a session secret (see PageAccess.h); the token is then spent.
// A further page comes in through the launcher: a fresh one-time address
// handed to the launcher callback at start and after each use of the one
// before (the console writes it into a file only its user reads). Every
// call carries the
// secret in a header and the event stream a one-time ticket. Every request
// needs a Host header naming this server; a POST an Origin of this server; a
// foreign Origin or a Sec-Fetch-Site other than "same-origin" is refused
// (the page itself may also be opened directly). The page, its scripts and
// style sheets hold no secret and are served to any such request. No cookie
// and no CORS header is ever sent. A connection that shows no credential is
// bounded in time from its connect to the end of its answer, carries that one
// request and ends; a refusal ends its connection too. Connections are
// served by an event loop: one that waits costs no worker (see PageHttp.h).
//
// Documents: each page load opens a stream, which makes a new document that
// takes over from the one before (its stream is closed). Events are queued
// on the current document's stream in the order they were sent; nothing is
// kept for a document that has not connected yet. HTTP workers only queue:
// the document and click callbacks must hand their work to the console loop.
#include "console/ConsoleLoop.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qor::console {

class PageCredentials;
class PageHttpServer;
struct PageHead;
struct PageRequest;
struct PageResponse;

// The name of every upload's file starts with this (in the upload folder).
inline constexpr std::string_view kUploadFilePrefix = "upload-";

struct PageServerSettings {
    std::string address = "127.0.0.1";
    int port = 0;                      // 0: any free port
    std::vector<std::string> hosts;    // further accepted Host values ("name:port")
    int threads = 4;                   // workers for handlers and the file steps of checks (none waits for a peer)
    std::size_t max_connections = 0;   // 0: as many as the descriptors allow
    std::chrono::milliseconds untrusted_time{0};  // 0: the server's own bound
};

// Settings from the environment: QOR_CONSOLE_PORT (a port number; unset,
// empty or 0: any free port) and QOR_CONSOLE_HOSTS (comma-separated further
// Host values, for a tunnel that arrives under another name or port). False,
// with `error` one line naming the value and the rule, when QOR_CONSOLE_PORT
// is not a port the console may be fixed to (see page_fixed_port).
bool page_server_settings_from_environment(PageServerSettings& settings, std::string& error);
// Smaller bounds a test program sets before the console starts, taken into
// the settings above (0: the server's own).
void page_server_set_test_bounds(std::size_t max_connections, std::chrono::milliseconds untrusted_time);

// A fixed port must be one only root may listen on: below
// `privileged_below`, the system's net.ipv4.ip_unprivileged_port_start. On
// any other port another local user could listen while the console is down,
// and hold the console's origin in the administrator's browser (a service
// worker registered there outlives its server). `value` is QOR_CONSOLE_PORT:
// digits only; "0" keeps a random port. Kept apart for tests.
bool page_fixed_port(std::string_view value, int privileged_below, int& port, std::string& error);
// The system's net.ipv4.ip_unprivileged_port_start (1024 when unreadable).
int page_privileged_port_limit();
// Whether browsers refuse http addresses on `port` (the fetch rules' bad ports).
bool page_port_blocked_by_browsers(int port);
// The ports a console with no fixed port picks from at random, run by a user
// who may listen on them: those below `privileged_below` that browsers open
// and that the system's services list names for no TCP service (every port
// browsers open below it when the list names them all).
std::vector<int> page_random_port_choices(int privileged_below);

// Request checks, kept apart for tests. `allowed_hosts` are compared without
// regard to case.
bool page_host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts);
// A POST needs an Origin equal to "http://" + host; any request that sends an
// Origin must have that one.
bool page_origin_allowed(std::string_view origin, bool origin_sent, std::string_view host, bool is_post);

class PageServer {
public:
    using DocumentHandler = std::function<void(std::uint64_t document)>;
    using ClickHandler = std::function<void(PageClick click)>;

    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    void set_document_handler(DocumentHandler h) { on_document_ = std::move(h); }
    void set_click_handler(ClickHandler h) { on_click_ = std::move(h); }
    // Receives each new launcher address ("http://127.0.0.1:<port>/?token=…"),
    // from start() and later from an HTTP thread, and says whether it was
    // stored; one that was not is made again at the next request. Set
    // before start().
    void set_launcher_handler(std::function<bool(const std::string& address)> h) { on_launcher_ = std::move(h); }

    // Binds and starts serving on a thread of its own; false with `error` set when
    // the address cannot be bound.
    bool start(const PageServerSettings& settings, std::string& error);
    // Closes every stream and stops serving.
    void stop();

    int port() const { return port_; }
    // One line for the user when the port is one another local user could
    // also listen on (empty otherwise).
    const std::string& port_warning() const { return port_warning_; }
    const std::string& token() const { return token_; }
    // The first one-time address, "http://127.0.0.1:<port>/?token=<token>":
    // for a file only the console's user reads, never for printing.
    std::string url() const;

    // Queues one event on the current document's stream; false (dropped)
    // while no document is connected. Any thread.
    bool send(std::string_view event, const nlohmann::json& data);
    std::uint64_t current_document() const;

    // Downloads: `content` is served once at the returned path
    // ("/download/<random>") as an attachment named `file_name`.
    std::string add_download(const std::string& file_name, std::string content);
    // Uploads (POST /upload) are stored in this folder, mode 0600, under a
    // fresh name starting with kUploadFilePrefix; the page learns the stored
    // path. Empty: uploads refused.
    void set_upload_folder(std::string folder);

private:
    struct Document;
    std::shared_ptr<Document> open_document();
    void check_head(PageRequest& req, PageResponse& res, PageHead& head);
    void exchange_token(const PageRequest& req, PageResponse& res, PageHead& head);
    void open_upload(PageRequest& req, PageResponse& res, PageHead& head);
    void handle(PageRequest& req, PageResponse& res);
    void serve_file(const std::string& path, PageResponse& res);
    void open_stream(PageResponse& res);
    void finish_upload(PageRequest& req, PageResponse& res);
    void renew_launcher();
    std::string address_with(const std::string& token) const;
    bool bind_random_port(const std::string& address, std::string& error);

    std::unique_ptr<PageHttpServer> http_;
    std::unique_ptr<PageCredentials> credentials_;
    std::string token_;
    int port_ = 0;
    std::string port_warning_;
    std::vector<std::string> hosts_;
    mutable std::mutex mu_;
    std::shared_ptr<Document> current_;
    std::uint64_t next_document_ = 1;
    std::atomic<bool> stopping_{false};
    std::map<std::string, std::pair<std::string, std::string>> downloads_;  // id -> name, content
    std::string upload_folder_;
    DocumentHandler on_document_;
    ClickHandler on_click_;
    std::function<bool(const std::string&)> on_launcher_;
    std::atomic<bool> launcher_due_{false};  // the last renewal failed
};

}  // namespace qor::console
