/*
 * Gives a test its own directory tree and clears the process-wide configuration around it. The
 * constructor points the shared folder map at the new tree before resetting settings and services;
 * the destructor resets the services before clearing the map and deleting the tree. As this state
 * is global, two instances must not overlap.
 */
#pragma once
// A temporary configuration folder registered as "CONF", and a fresh
// configuration state (as in a new process) for each test.
#include "core/AppState.h"
#include "config/ConfigKeys.h"
#include "config/ConfigLoad.h"
#include "config/KeyValueFile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct ConfigTestDir {
    std::string root;
    std::string conf;

    ConfigTestDir()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/qor-config-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        conf = root + "/CONFIGS";
        std::filesystem::create_directories(conf);
        cmap_folders.replace({{"CONF", conf}, {"ROOT", root}});
        cmap_config.clear();
        qor::config_reset_file_values();
        qor::config_reset_typed_settings();
        APP_config_reset_services();
        i_service_mode = 1;
    }
    ~ConfigTestDir()
    {
        APP_config_reset_services();
        cmap_folders.clear();
        // The error_code overload reports failure without throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string config_path() const { return conf + "/config.ini"; }
    void write_config(const std::string& text) const
    {
        std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string read_config() const { return read(config_path()); }
};
