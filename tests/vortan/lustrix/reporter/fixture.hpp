// Shared set-up of the reporter tests: a run directory with the task log pointed at its
// Lustrix.log and an empty results folder, and a handler that keeps log records.
#pragma once

#include "vortan/log.hpp"
#include "vortan/lustrix/reporter/clean.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

// Log handler that keeps every record it receives so tests can inspect messages afterwards; has()
// needs both level and message to match exactly.
struct KeptRecords : vortan::log::Handler {
    std::vector<vortan::log::Record> records;
    void emit(const vortan::log::Record& r) override { records.push_back(r); }
    bool has(int level, const std::string& message) const {
        for (const auto& r : records)
            if (r.level == level && r.message == message) return true;
        return false;
    }
};

class RunDirTest : public ::testing::Test {
public:
    void SetUp() override {
        namespace fs = std::filesystem;
        // The name carries the process id and the test's name, so separate test processes and
        // successive tests get their own run directories; anything left from an earlier run is
        // removed first.
        dir = fs::temp_directory_path() /
              ("reporter_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME);
        // The shared task-log handler is pointed at this run's Lustrix.log before it is added, so
        // the test's records land in the run directory.
        tasklog = vortan::log::managed_handlers().tasklog;
        tasklog->changeFile(main_log());
        vortan::log::add_handler(tasklog);
        kept = std::make_shared<KeptRecords>();
        vortan::log::add_handler(kept);
    }
    // Undoes SetUp in reverse: both handlers come off the logger before the task log is closed and
    // the directory removed.
    void TearDown() override {
        vortan::log::remove_handler(kept);
        vortan::log::remove_handler(tasklog);
        tasklog->close();
        std::filesystem::remove_all(dir);
    }
    std::string main_log() const { return (dir / "Lustrix.log").string(); }
    std::filesystem::path results_dir() const {
        return dir / vortan::lustrix::reporter::CLEAN_RESULTS_FOLDER_NAME;
    }

    std::filesystem::path dir;
    std::shared_ptr<vortan::log::TaskLogHandler> tasklog;
    std::shared_ptr<KeptRecords> kept;
};

// Keys of a mapping, in order.
inline std::vector<std::string> keys_of(const vortan::Value& v) {
    std::vector<std::string> out;
    for (const auto& item : v.items()) out.push_back(item.key());
    return out;
}
using Keys = std::vector<std::string>;
