#pragma once
// The state of one filter-rule run, shared by the condition side
// (smtp/FilterRules.cpp) and the action side (smtp/FilterActions.cpp). Only
// these two files use it.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/AppState.h"
#include "core/Text.h"
#include "message/Headers.h"
#include "smtp/FilterRegex.h"

class AppCmdProcessor;

struct FilterRun {
    AppCmdProcessor& session;
    int event = 0;
    std::string message_path;
    std::string recipient;
    std::string folder_name;
    std::string pop3_copy_path;
    int loop_counter = 0;

    // Outputs (never null here: the entry point points absent ones at locals).
    std::string* rule_name = nullptr;
    std::string* modified_copy = nullptr;
    std::string* bind_address = nullptr;
    std::string* ehlo_name = nullptr;

    // Caches, built on first need.
    bool header_tried = false;
    bool header_ok = false;
    std::string header_text;
    bool headers_parsed = false;
    EmailHeaders headers;
    bool parts_listed = false;
    StringArray part_texts;
    StringArray part_names;
    struct CachedRegex {
        std::unique_ptr<RuleRegex> regex;  // null: the expression does not parse
        RuleRegexError error = RuleRegexError::none;
    };
    std::map<std::string, CachedRegex> regexes;

    // Every temporary copy an action wrote; all but the one handed back are
    // removed when the run ends.
    std::vector<std::string> temp_files;

    explicit FilterRun(AppCmdProcessor& s) : session(s) {}

    // The header block read from the message file (once) and parsed with
    // encoded words decoded (once). False when the file cannot be read.
    bool ensure_headers();
    // A header of the parsed map ("" when absent).
    std::string header(const std::string& name) const;
    // Notes a temporary copy the run made.
    void keep_temp(const std::string& path);
};

// Thrown out of an action whose failure ends the whole run with -1.
struct FilterRunAbort {};

// Carries out the action of a rule that fired. `result` is the run's result
// (set to the rule's outcome). Returns false when the run must stop after
// this rule. Steps: outputs, event permission, headers for the mailing
// actions, the action, the run counter, the continuation.
bool APP_filter_fire_rule(FilterRun& run, const std::string& name, const qor::TextMap& rule, int& result,
                          std::chrono::steady_clock::time_point started);
