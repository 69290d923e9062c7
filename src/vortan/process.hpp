// Processes: the process-wide argument list, the fork helper, pipe queues of CBOR frames,
// the shared integer cell, temporary directories and the process title.
#pragma once

#include "vortan/value.hpp"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vortan::proc {

// ---- argument list -------------------------------------------------------------
// One store per process, seeded in main (argv including the program name at [0]),
// rewritten by the parsers, copied into children by fork.
std::vector<std::string>& argv();
void set_argv(std::vector<std::string> args);
// Restores the previous argument list when it leaves scope (tests).
class ArgvGuard {
public:
    ArgvGuard();
    explicit ArgvGuard(std::vector<std::string> replacement);
    ~ArgvGuard();
    ArgvGuard(const ArgvGuard&) = delete;
    ArgvGuard& operator=(const ArgvGuard&) = delete;

private:
    std::vector<std::string> saved_;
};

// ---- children ------------------------------------------------------------------
struct ForkOptions {
    // Name for the child's own task-log file (see log::TaskLogHandler); empty: the
    // handler's forked-file pattern, if it has one. The text must outlive fork_child.
    std::string_view log_file_name;
    // Reopen stdin from /dev/stdin in the child (debug mode).
    bool reopen_stdin = false;
    // Signal the child receives when the process that forked it ends (0: none). A child
    // whose parent is already gone when it starts ends at once with status 1.
    int parent_death_signal = SIGKILL;
    // The child leads a process group of its own, which the processes it starts join.
    // Signals sent through the Child then reach the whole group, the parent-death signal
    // goes to the whole group, and what is left of the group once the child has ended is
    // killed (SIGKILL) before the child is reaped. Outside the terminal's foreground
    // group, the child and its group neither read the terminal (a terminal on standard
    // input is replaced by /dev/null, SIGTTIN and SIGTTOU are ignored) nor stop on it.
    bool own_process_group = false;
};

// A forked child process. The parent holds a pidfd, so it never signals a reused pid.
// Destroying a Child that was not joined terminates, kills if needed and reaps it.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }   // readable once the child has ended
    bool valid() const { return pid_ > 0; }
    bool is_alive();
    // Waits up to `timeout` (nullopt: no limit) and reaps; true when the child has ended.
    // Runs pending signal handlers while waiting.
    bool join(std::optional<double> timeout_seconds = std::nullopt);
    // Sends `signum` (to the whole group of a child with a group of its own, whose stopped
    // members are continued so they see it). Nothing once the child is reaped.
    void signal(int signum);
    void terminate();   // SIGTERM
    void kill();        // SIGKILL
    // Sends `signum` (0: none, the caller has signalled already), waits `grace` seconds,
    // kills, reaps. Never throws.
    void stop(double grace_seconds = 2.0, int signum = SIGTERM) noexcept;
    // Exit code once ended: status for a normal exit, -signal for a signal; nullopt
    // while running.
    std::optional<int> exitcode() const { return exitcode_; }

private:
    friend Child fork_child(std::function<int()>, const ForkOptions&);
    bool reap(bool block);
    bool wait_quietly(std::optional<double> timeout_seconds) noexcept;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    pid_t owner_ = -1;   // the process that forked it; only it may signal or reap
    bool group_ = false;   // leads a process group of its own (id = pid_)
    std::optional<int> exitcode_;
};

// Flushes logs and stdio, forks, and runs `body` in the child inside a catch-all; the
// child ends with _exit(body's return) (1 after an escaped error, which is logged;
// 130 after KeyboardInterrupt, status after ExitRequest). Never returns in the child.
Child fork_child(std::function<int()> body, const ForkOptions& options = {});
bool in_forked_child();   // true in a process made by fork_child

// ---- queues --------------------------------------------------------------------
// One-way pipe of length-prefixed CBOR frames. Create before the fork; the writer side
// calls put(), the reader side pumps with try_read()/get().
class FrameQueue {
public:
    FrameQueue();
    ~FrameQueue();
    FrameQueue(FrameQueue&&) noexcept;
    FrameQueue& operator=(FrameQueue&&) noexcept;
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Writer side (in the child): blocks until the whole frame is written.
    void put(const Value& v);
    void close_reader();   // child: drop the read end
    void close_writer();   // parent: drop the write end after the fork

    int read_fd() const { return rfd_; }
    // Reader side: reads what is available without blocking; returns a complete frame
    // when one has arrived.
    std::optional<Value> try_read();
    // Blocks up to the time-out for one frame; nullopt on time-out or when the writer
    // closed without a (complete) frame — see writer_closed().
    std::optional<Value> get(std::optional<double> timeout_seconds = std::nullopt);
    bool writer_closed() const { return eof_; }

private:
    int rfd_ = -1;
    int wfd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// ---- shared integer cell -------------------------------------------------------
class SharedInt {
public:
    explicit SharedInt(int32_t initial = 0);
    ~SharedInt();
    SharedInt(const SharedInt&) = delete;
    SharedInt& operator=(const SharedInt&) = delete;
    int32_t load() const;
    void store(int32_t v);

private:
    std::atomic<int32_t>* cell_;
};

// ---- shared text ---------------------------------------------------------------
// A short text (cut at `capacity` bytes) that children forked after it was made read. One
// process sets it, before it signals the readers.
class SharedText {
public:
    explicit SharedText(std::size_t capacity = 1024);
    ~SharedText();
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;
    void set(std::string_view text);
    std::string get() const;

private:
    void* area_;
    std::size_t capacity_;
};

// ---- temporary directory -------------------------------------------------------
// A uniquely named directory "<prefix>XXXXXX" in the system temp dir. Only the process
// that created it removes it (cleanup() or the destructor); a forked copy never does.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& name() const { return path_; }
    void cleanup();

private:
    std::string path_;
    pid_t owner_;
    bool removed_ = false;
};

// ---- process title -------------------------------------------------------------
// Called from main with main's arguments before the title is first set; without it
// set_proctitle only renames the thread (the first 15 characters).
void init_proctitle(int argc, char** argv, char** envp);
void set_proctitle(const std::string& title);
std::string get_proctitle();   // the last title set ("" before any)
// Shows `args` as this process's command line (ps, /proc/<pid>/cmdline) and that of the
// children it forks from now on; the original words are overwritten. Needs
// init_proctitle; the end is cut off when there is not room enough.
void set_cmdline(const std::vector<std::string>& args);

// Machine node name as uname gives it.
std::string node_name();

}  // namespace vortan::proc
