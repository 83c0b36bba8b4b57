#pragma once
// Switches the process time zone (TZ) for the lifetime of the guard and
// restores the previous zone afterwards; `after_restore` runs once the old zone
// is back (e.g. to refresh values derived from the local date).
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz, std::function<void()> after_restore = {})
        : after_restore_(std::move(after_restore))
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        if (after_restore_) after_restore_();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    bool had_ = false;
    std::string old_;
    std::function<void()> after_restore_;
};
