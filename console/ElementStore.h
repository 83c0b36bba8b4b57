#pragma once
// The console's element store: the one way for threads other than the
// console loop to put a value into an element of the console page.
// Counters and two texts are kept for the console's periodic refresh; the
// queue-slot and protocol-monitor rows go to their monitor views (hooks the
// monitor fills); every other element gets its content replaced through the
// main window's ordered stream.
#include <atomic>
#include <functional>
#include <string>

namespace qor::console {

struct ElementStoreHooks {
    std::function<void(int slot, const std::string& path)> show_queue_thread_row;  // ShowQueueThreadRow
    std::function<void(const std::string& value)> add_protocol_monitor_row;         // AddProtocolMonitorRow
};
void APP_element_store_register_hooks(const std::function<void(ElementStoreHooks&)>& edit);

}  // namespace qor::console

// Usable from any console thread; never throws.
void UTL_gui_set_element(std::string id, std::string value);
// The same for an element text a status record (3.1.8) brought: the page
// shows its formatting only (QueueSetRecordHtml).
void UTL_gui_set_record_element(std::string id, std::string value);

// 1 while an element update is being applied (the refresh skips a round).
extern std::atomic<int> i_gui_counter_update_busy;
