// Shared containers of the process-wide state.
#include "core/AppState.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(AppState, ConfigKeysCompareCaseInsensitively)
{
    qor::SnapshotMap<qor::ConfigMap> m;
    m.set("SMTP_PORT", "25");
    EXPECT_EQ(m.value("smtp_port"), "25");
    EXPECT_TRUE(m.contains("Smtp_Port"));
    EXPECT_FALSE(m.get("SMTP_PORTX").has_value());
    // Another spelling of the key overwrites the entry instead of adding a second one.
    m.set("smtp_port", "2525");
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.value("SMTP_PORT"), "2525");
}

TEST(AppState, InitialValues)
{
    // These are process-wide objects read without a reset, so the values hold only if nothing run
    // earlier in the process has left them changed.
    EXPECT_EQ(s_product_name.get(), "QOR Mail Server");
    EXPECT_EQ(s_flags_new.get(), "afdstRxv");
    EXPECT_EQ(s_default_domain.get(), "default");
    EXPECT_EQ(i_conf_account_capture.load(), 591);
    EXPECT_EQ(i_conf_security_lpc_duration.load(), 120000);
    EXPECT_EQ(i_conf_smtp_maxmailsize.load(), 20971520);
    EXPECT_EQ(i_quit.load(), 0);
}

// Readers under a concurrent rebuild only ever see complete maps: every
// snapshot holds all N keys of one generation, all with the same value.
TEST(AppState, SnapshotReadersNeverSeeHalfBuiltMaps)
{
    qor::SnapshotMap<qor::ConfigMap> m;
    constexpr int kKeys = 64;
    // Each map carries its generation number in all 64 values, so a mix of two generations shows
    // up as two different values.
    auto build = [&](int gen) {
        qor::ConfigMap nm;
        for (int k = 0; k < kKeys; ++k) nm["K" + std::to_string(k)] = std::to_string(gen);
        return nm;
    };
    // The first map must be in place before the readers start, because an empty snapshot would
    // count as bad.
    m.replace(build(0));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One snapshot serves the whole pass. It keeps the map, and the reference to its
                // first value, valid while the main thread replaces the shared one.
                auto snap = m.snapshot();
                if (snap->size() != kKeys) { ++bad; continue; }
                const std::string& first = snap->begin()->second;
                for (auto& [k, v] : *snap)
                    if (v != first) ++bad;
            }
        });
    for (int gen = 1; gen <= 2000; ++gen) m.replace(build(gen));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(m.value("K5"), "2000");
}

TEST(AppState, ConcurrentSingleKeyUpdatesAreNotLost)
{
    qor::SnapshotMap<qor::TextMap> m;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            // The writer's number in the key, as in "2/57", keeps all 400 keys distinct, so a
            // lower count means that one update overwrote another.
            for (int i = 0; i < 100; ++i) m.set(std::to_string(w) + "/" + std::to_string(i), "1");
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(m.size(), 400u);
}

TEST(AppState, SharedTextReplacedWhileRead)
{
    qor::SharedText t{"a"};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string v = t.get();
            // The two texts differ in length and content, so a torn read matches neither. A failed
            // assertion only leaves this lambda, and the join below still works.
            ASSERT_TRUE(v == "a" || v == "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
        }
    });
    for (int i = 0; i < 2000; ++i) t = (i % 2) ? "a" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    stop = true;
    reader.join();
}
