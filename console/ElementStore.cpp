/*
 * Applies named values from other threads to the console's state or page. Both public setters
 * share one routine that runs under cs_gui_elements: known ids update counters or stored texts,
 * two ids go to monitor hooks, and the rest is queued on the main window. The hooks have their own
 * mutex and are copied out before a call, so registration does not wait for a running hook.
 */
#include "console/ElementStore.h"

#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"
#include "core/Text.h"
#include "server/AppSrvListener.h"
#include "server/AppStartup.h"

#include <mutex>

std::atomic<int> i_gui_counter_update_busy{0};

namespace qor::console {

namespace {
std::mutex g_hooks_mu;
ElementStoreHooks& hooks()
{
    static ElementStoreHooks h;
    return h;
}
ElementStoreHooks hooks_copy()
{
    std::lock_guard<std::mutex> g(g_hooks_mu);
    return hooks();
}
}  // namespace

void APP_element_store_register_hooks(const std::function<void(ElementStoreHooks&)>& edit)
{
    std::lock_guard<std::mutex> g(g_hooks_mu);
    edit(hooks());
}

}  // namespace qor::console

namespace {

void set_element(std::string id, std::string value, bool from_record)
{
    using namespace qor::console;
    try {
        std::lock_guard<std::recursive_mutex> g(cs_gui_elements);
        i_gui_counter_update_busy = 1;
        // Clear is declared after the guard and so destroyed before it: the busy flag drops to 0
        // while the mutex is still held, also when an exception leaves the block.
        struct Clear {
            ~Clear() { i_gui_counter_update_busy = 0; }
        } clear;
        if (id == "IDH_R_TOTAL_ACCEPT_COUNT") {
            i_total_accepted = UTL_str_to_int_w(value);
        } else if (id == "IDH_R_TOTAL_DENY_COUNT") {
            i_total_denied = UTL_str_to_int_w(value);
        } else if (id == "IDH_R_APP_CMD_SMTP") {
            i_sessions_smtp = UTL_str_to_int_w(value);
        } else if (id == "IDH_R_APP_CMD_IMAP") {
            i_sessions_imap = UTL_str_to_int_w(value);
        } else if (id == "IDH_R_APP_CMD_POP3") {
            i_sessions_pop3 = UTL_str_to_int_w(value);
        } else if (id == "protocol_monitor_status") {
            s_gui_monitor_status_text = value;
        } else if (id == "IDH_R_SMTP_THREAD_RUNNING_COUNT") {
            s_gui_thread_count_text = value;
        } else if (id == "IDH_THREAD_INFO_SET") {
            // The first four characters hold the slot, padded with spaces, and the rest is the
            // path: "3   /q/a" gives slot "3" and path "/q/a". With four characters or fewer the
            // path is empty.
            std::string slot = UTL_str_trim_a(value.substr(0, std::min<std::size_t>(4, value.size())));
            std::string path = value.size() > 4 ? value.substr(4) : std::string();
            cmap_gui_thread_info.set(slot, path);
            if (p_main_dialog.load())
                if (auto show = hooks_copy().show_queue_thread_row) show(UTL_str_to_int_w(slot), path);
        } else if (id == "IDH_IMAP_NOTIFY") {
            if (p_main_dialog.load())
                if (auto add = hooks_copy().add_protocol_monitor_row) add(value);
        } else if (CQorMsrvDlgb* dlg = p_main_dialog.load()) {
            // An id not handled above lands here; without a main window it is dropped.
            if (from_record) dlg->QueueSetRecordHtml(id, value);
            else dlg->QueueSetHtml(id, value);
        }
    } catch (...) {
    }
}

}  // namespace

void UTL_gui_set_element(std::string id, std::string value)
{
    set_element(std::move(id), std::move(value), false);
}

void UTL_gui_set_record_element(std::string id, std::string value)
{
    set_element(std::move(id), std::move(value), true);
}
