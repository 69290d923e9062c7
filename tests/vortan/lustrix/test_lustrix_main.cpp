// End-to-end runs of the lustrix program on test plug-ins, with a loopback SMTP sink and
// HTTP endpoint where mail and upload are involved.
#include "vortan/isolated.hpp"
#include "vortan/lustrix/raisel.hpp"
#include "vortan/sinks.hpp"
#include "vortan/test_plugin_dir.hpp"
#include "vortan/yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vortan::Value;
using vortan_test::slurp;

// Check with the command's output shown on failure.
#define RUN_CHECK(cond, run)                                                                       \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n--- status %d\n--- stdout\n%s\n--- stderr\n%s\n", \
                         __FILE__, __LINE__, #cond, (run).status, (run).out.c_str(), (run).err.c_str());  \
            std::fflush(nullptr);                                                                  \
            _exit(3);                                                                              \
        }                                                                                          \
    } while (0)

namespace {

// Substring test behind every output check. An empty `part` is always found, so a case whose
// expected text is "" checks nothing about the output.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Result of one run. `status` is the exit code when the program exited normally. It stays -1
// otherwise: killed by a signal, killed at the 90-second bound, or no screen pipe could be made.
// `out` and `err` hold what it wrote.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A scratch area: work/ is the command's working directory, tmp/ its TMPDIR.
struct Scratch {
    // Named from the test's label and the test process id, so two test processes running the same
    // test at once get different directories.
    fs::path root;
    // Starts from an empty root: whatever a directory of that name held is removed, then work/,
    // tmp/ and the shared fixture files are written. Tests add their own files with `write`.
    explicit Scratch(const std::string& name)
        : root(fs::temp_directory_path() / ("lxmain_" + name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "tmp");
        // Three devices r1, r2 and r3. The clean files below clean only some of them, so a device
        // missing from a result shows which devices were chosen.
        write("testbed.yaml", "testbed:\n  name: tb1\ndevices:\n  r1: {}\n  r2: {}\n  r3: {}\n");
        // One passing cleaner on r1 and r2, plus a device entry for r1 with an image. r3 of the
        // testbed is left out, which the success test checks.
        write("good.yaml",
              "cleaners:\n  Good:\n    module: lxmain.cleaners\n    devices: [r1, r2]\n"
              "devices:\n  r1:\n    image: a.bin\n");
        // r1 gets the passing cleaner and r2 the failing one, so a run with this file ends with r1
        // passed and r2 failed with its flash error.
        write("bad.yaml",
              "cleaners:\n  Good:\n    module: lxmain.cleaners\n    devices: [r1]\n"
              "  Bad:\n    module: lxmain.cleaners\n    devices: [r2]\ndevices: {}\n");
        // A single device with the interrupting cleaner, for the run whose clean is stopped as by
        // Control-C.
        write("interrupt.yaml",
              "cleaners:\n  Interrupting:\n    module: lxmain.cleaners\n    devices: [r1]\ndevices: {}\n");
        // Two sets run one after the other: r1 with the failing-step cleaner first, then r2. The
        // run must still clean r2, and still fail at the end.
        write("stepfail.yaml",
              "cleaners:\n  StepFailing:\n    module: lxmain.cleaners\n    devices: [r1]\n"
              "  Good:\n    module: lxmain.cleaners\n    devices: [r2]\n"
              "devices: {}\nclean_devices: [[r1], [r2]]\n");
        // The cleaner covers all three devices, but the sets name only r3 (as a list) and r1 (as a
        // bare name). So r2 stays uncleaned unless the command line picks otherwise.
        write("sets.yaml",
              "cleaners:\n  Good:\n    module: lxmain.cleaners\n    devices: [r1, r2, r3]\n"
              "devices: {}\nclean_devices: [[r3], r1]\n");
    }
    // Removes the whole scratch area. A failed RUN_CHECK ends the process with _exit, which runs
    // no destructors, so after a failure the area stays on disk.
    ~Scratch() { fs::remove_all(root); }
    // Absolute path of a file directly under root, as text for the command line.
    std::string file(const std::string& name) const { return (root / name).string(); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any following run reads it. An existing file is truncated.
    void write(const std::string& name, const std::string& text) const { std::ofstream(root / name) << text; }

    // The program's entire environment: `run` passes exactly these entries, plus TMPDIR, through
    // execve, so nothing of the test process's own environment reaches the program. Tests that
    // expect mail replace the relay entry with a sink's address; tests may add entries before a
    // run.
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"USER", "tester"},
        {"LUSTRIX_MAIL_DOMAIN", "example.test"},
        {"LUSTRIX_PLUGIN_PATH", vortan_test::test_plugin_dir()},
        {"LUSTRIX_SMTP_RELAY", "127.0.0.1:9"},
    };

    // The working directory is removed before the program starts.
    bool remove_cwd = false;
    // The program runs in a process group of its own, as a shell runs a job, and the
    // signal goes to the whole group, as a terminal sends it.
    bool as_job = false;
    // The program starts in a session and process group of its own, as from a terminal.
    bool own_group = false;
    // With a value: the screen (standard output, and standard error with `screen_errors`)
    // is a pipe that the test reads, like `| head -n N`: it stops reading and closes its
    // end after that many lines (0: closed before the program starts).
    std::optional<int> head_lines;
    // Has an effect only with `head_lines` set. Otherwise standard error always goes to err.txt.
    bool screen_errors = false;
    // The program starts with descriptors 0, 1 and 2 closed.
    bool closed_standard_descriptors = false;
    // Called with the program's pid while it runs, until it returns true.
    std::function<bool(pid_t)> watch;

    // Runs the program (or `program`, a link to it) with `args`; bounded wait. When
    // `signal_after` is given, `signum` goes to the program once its output shows them all
    // (with `to_pid_file`: to the process whose id is in that file of work/).
    Outcome run(const std::vector<std::string>& args, std::string program = "",
                const std::vector<std::string>& signal_after = {}, int signum = SIGINT,
                const std::string& to_pid_file = "") const {
        // Without a program, the binary in the parent directory of the test plug-in directory is
        // run. Tests pass a symbolic link instead to change the name in argv[0].
        if (program.empty()) program = (fs::path(vortan_test::test_plugin_dir()).parent_path() / "lustrix").string();
        // Flattened into NAME=value strings. TMPDIR is added after the map's entries and points at
        // tmp/, which tests expect empty after a run to show the program removed its temporaries.
        std::vector<std::string> envs;
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        envs.push_back("TMPDIR=" + (root / "tmp").string());
        // The output files sit in root, not in work/, so a check that work/ is empty after a run
        // is not spoiled by the captured output.
        fs::path out = root / "out.txt", err = root / "err.txt";
        fs::remove(out);   // no output of an earlier run may count as this one's
        fs::remove(err);
        // The screen pipe: the test keeps the read end and the child gets the write end. O_CLOEXEC
        // keeps the read end out of the executed program. The copies dup2 makes on 1 and 2 do not
        // inherit that flag, so they survive execve.
        int screen[2] = {-1, -1};
        // A pipe that cannot be made returns the default Outcome, whose status -1 fails any status
        // check.
        if (head_lines && ::pipe2(screen, O_CLOEXEC) != 0) return Outcome{};
        // The optional compares equal to 0 only when it holds 0. In that case the reader is gone
        // before the program starts, so its first write to the screen meets a pipe with no reader.
        if (head_lines == 0) {
            ::close(screen[0]);
            screen[0] = -1;
        }
        pid_t pid = ::fork();
        // Child side. The distinct exit codes 122, 120, 121 and 127 tell which preparation step
        // failed, since the child has no other way to report it.
        if (pid == 0) {
            // Done in the child and again in the parent, so the new group exists whichever side
            // runs first after fork. Without both calls, a signal to -pid could find no group yet.
            if (as_job) ::setpgid(0, 0);
            // setsid fails in a process that already leads a group, so combining `own_group` with
            // `as_job` makes the child exit with 122.
            if (own_group && ::setsid() < 0) _exit(122);
            // chdir comes before rmdir, so the process holds a working directory that no longer
            // exists: the state the "cannot get current path" case needs. rmdir succeeds only
            // while work/ is empty.
            if (::chdir((root / "work").c_str()) != 0) _exit(120);
            if (remove_cwd && ::rmdir((root / "work").c_str()) != 0) _exit(121);
            // Both files are created even when the screen is a pipe. Standard error then still
            // lands in err.txt unless `screen_errors` is set.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(head_lines ? screen[1] : o, 1);
            ::dup2(head_lines && screen_errors ? screen[1] : e, 2);
            // Runs after the redirection, so with this option descriptors 0, 1 and 2 are closed
            // whatever was set up above.
            if (closed_standard_descriptors)
                for (int fd : {0, 1, 2}) ::close(fd);
            // argv[0] is the program path exactly as given, link name included, which the help
            // tests rely on. The arguments are copied because `args` is const and execve wants
            // writable char pointers.
            std::vector<char*> argv{program.data()}, envp;
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e2 : envs) envp.push_back(e2.data());
            envp.push_back(nullptr);
            ::execve(program.c_str(), argv.data(), envp.data());
            // Reached only when execve failed.
            _exit(127);
        }
        // Parent half of the group setup; see the child's matching call.
        if (as_job) ::setpgid(pid, pid);
        Outcome r;
        // The parent drops its write end, so the read end reaches end of file once the program and
        // its descendants have closed theirs.
        if (screen[1] >= 0) ::close(screen[1]);
        std::string shown_on_screen;
        // Takes what the screen pipe holds; closes it after `head_lines` lines.
        auto read_screen = [&] {
            // The `screen[0] >= 0` test comes first, so `*head_lines` is never read when there is
            // no pipe (screen[0] stays -1).
            while (screen[0] >= 0 && std::count(shown_on_screen.begin(), shown_on_screen.end(), '\n') < *head_lines) {
                pollfd p{screen[0], POLLIN, 0};
                char c;
                // Nothing to read yet, end of file, or an error all return with the pipe left open
                // for the next pass. Only the line count closes it.
                if (::poll(&p, 1, 0) <= 0 || ::read(screen[0], &c, 1) != 1) return;
                shown_on_screen += c;
            }
            if (screen[0] >= 0) ::close(screen[0]);
            screen[0] = -1;
        };
        int wstatus = 0;
        // Upper bound for one run. A run still going then is killed with SIGKILL, which shows as
        // status -1 and a signal note in `err`.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        // With no texts to wait for, the signal counts as already sent. With no watch, the watch
        // counts as done.
        bool signalled = signal_after.empty();
        bool watched = !watch;
        // WNOHANG returns 0 while the child still runs. Once it has ended, or the wait fails, the
        // loop stops and `wstatus` holds what was reaped.
        while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
            read_screen();
            // The watch is called every 20 ms until it first returns true, then never again.
            if (!watched) watched = watch(pid);
            if (!signalled) {
                // Reread from out.txt on every pass. With the screen as a pipe, out.txt stays
                // empty, so waiting for texts does not combine with `head_lines`.
                const std::string shown = slurp(out);
                signalled = std::all_of(signal_after.begin(), signal_after.end(),
                                        [&](const std::string& text) { return contains(shown, text); });
                pid_t target = pid;
                // The pid file is read only at the moment all texts are shown, so it must hold a
                // number by then; stoi throws otherwise.
                if (signalled && !to_pid_file.empty()) target = std::stoi(slurp(root / "work" / to_pid_file));
                // As a job, a negative pid sends to the whole process group, as a terminal does. A
                // pid file always takes precedence over the group.
                if (signalled && as_job && to_pid_file.empty()) target = -pid;
                // `signalled` stays true afterwards, so the signal is sent exactly once.
                if (signalled) ::kill(target, signum);
            }
            // At the bound the child is killed and reaped with a blocking wait, so `wstatus`
            // describes the killed child.
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &wstatus, 0);
                break;
            }
            ::usleep(20000);
        }
        // A pipe not yet closed by the line count is closed here, after the child has ended.
        if (screen[0] >= 0) ::close(screen[0]);
        // Any end other than a normal exit, including the bound's SIGKILL, reports -1.
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        // With a pipe, `out` is only what the test read before closing it, at most `head_lines`
        // lines, not the program's full output.
        r.out = head_lines ? shown_on_screen : slurp(out);
        r.err = slurp(err);
        // The note makes a signal death visible in the failure dump, which prints `err`.
        if (WIFSIGNALED(wstatus)) r.err += "\n[killed by signal " + std::to_string(WTERMSIG(wstatus)) + "]";
        return r;
    }

    // Every file's content below `dir`, joined.
    static std::string all_content(const fs::path& dir) {
        // Content is concatenated in the iterator's order, which is unspecified, so callers only
        // test for substrings. Directory links are not descended into. A link to a regular file
        // does count its target's content, since is_regular_file follows links. A missing `dir`
        // throws.
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) all += slurp(e.path());
        return all;
    }
};

// A passing run with upload: the log directory is created with its parents, filled, and posted
// once to the local HTTP sink. The token appears only in the Authorization header.
TEST(LustrixCommand, SuccessfulRunFillsTheLogDirectoryAndUploadsIt) {
    run_isolated([] {
        Scratch s("ok");
        // The sink's reply to the post: a 200 status with a body carrying a viewer link, which the
        // program is expected to repeat on its output.
        vortan_test::HttpSink http(s.root / "http", {R"(200 {"log_viewer_link": "http://viewer/7"})"});
        // Two levels below root that do not exist yet, so the run must create missing parents.
        const fs::path logdir = s.root / "logs" / "nested" / "run1";
        // The token is given as two words: "Bearer" and a word holding a double quote. The header
        // check expects "Bearer secretWORD": the words joined by one blank, with the quote gone.
        // The part after the quote is what the leak check searches for.
        Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("good.yaml"), "-logdir",
                       logdir.string(), "-no_mail", "-loglevel", "debug", "-result_id", "R1", "-related_id", "REL9",
                       "-result_postback_url", "http://" + http.address() + "/results",
                       "-result_postback_token", "Bearer", "sec\"retWORD"});
        RUN_CHECK(r.status == 0, r);
        for (const char* f : {"Lustrix.log", "env.txt", "testbed.static.yaml", "testbed.clean.yaml",
                              "CleanResultsDetails.yaml"})
            RUN_CHECK(fs::exists(logdir / f), r);
        // The marker folder must be gone at the end of a run.
        RUN_CHECK(!fs::exists(logdir / "cleanresults"), r);
        Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        RUN_CHECK(results["result"] == "passed", r);
        RUN_CHECK(results["initinfo"]["testbed_name"] == "tb1", r);
        RUN_CHECK(results["initinfo"]["resultid"] == "R1", r);
        // Only the devices of the clean file's cleaner are reported; r3 of the testbed is not.
        RUN_CHECK(results["devices"].contains("r1") && results["devices"].contains("r2"), r);
        RUN_CHECK(!results["devices"].contains("r3"), r);

        auto requests = http.items();
        // Exactly one request: the upload happens once per run.
        RUN_CHECK(requests.size() == 1, r);
        const std::string& req = requests[0];
        // rfind with position 0 can only match at the start, so this is a prefix test on the
        // request line.
        RUN_CHECK(req.rfind("POST /results ", 0) == 0, r);
        RUN_CHECK(contains(req, "\r\nAuthorization: Bearer secretWORD\r\n"), r);
        RUN_CHECK(contains(req, "name=\"result_id\"\r\n\r\nR1\r\n"), r);
        RUN_CHECK(contains(req, "name=\"related_id\"\r\n\r\nREL9\r\n"), r);
        // Only the field's presence is checked, since its value varies from run to run.
        RUN_CHECK(contains(req, "name=\"time_stamp\"\r\n\r\n"), r);
        RUN_CHECK(contains(req, "name=\"archive\""), r);
        // stored entries: names and text in the clear; no result markers
        RUN_CHECK(contains(req, "CleanResultsDetails.yaml") && contains(req, "env.txt"), r);
        RUN_CHECK(!contains(req, "cleanresults/"), r);
        RUN_CHECK(contains(r.out, "Zelkor upload succeeded for result R1.  Log viewer link : http://viewer/7"), r);

        // the token is sent only as the header
        const std::string everything = Scratch::all_content(logdir) + r.out + r.err;
        // Logs, screen and standard error together. The search uses only the part after the quote,
        // which appears whatever is done with the quote.
        RUN_CHECK(!contains(everything, "retWORD"), r);
        // Both the environment dump and the results file record the command line with the token
        // replaced by asterisks.
        RUN_CHECK(contains(slurp(logdir / "env.txt"), "-result_postback_token ********"), r);
        RUN_CHECK(contains(vortan::str(results["initinfo"]["cli"]), "-result_postback_token ********"), r);
    });
}

// A failed clean and an interrupted clean both end with status 1, write the results file, remove
// the marker folder and send one mail each to the SMTP sink.
TEST(LustrixCommand, FailedOrInterruptedCleanIsReportedMailedAndEndsWithOne) {
    run_isolated([] {
        Scratch s("fail");
        vortan_test::SmtpSink smtp(s.root / "smtp");
        // Points the program at the sink instead of the default relay, so the mail can be read
        // back.
        s.env["LUSTRIX_SMTP_RELAY"] = smtp.address();
        const fs::path logdir = s.root / "logs";
        Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("bad.yaml"), "-logdir",
                           logdir.string()});
        RUN_CHECK(r.status == 1, r);
        // A clean failure is reported through the early-stage report, followed by the cleaner's
        // message and the summary line.
        RUN_CHECK(contains(r.out, "Lustrix has failed at an early stage (main) with the following error:"), r);
        RUN_CHECK(contains(r.out, "flash failed on r2"), r);
        RUN_CHECK(contains(r.out, "Caught error while cleaning devices. See device specific logs for details."), r);
        Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        RUN_CHECK(results["result"] == "failed", r);
        RUN_CHECK(results["devices"]["r1"]["result"] == "passed", r);
        RUN_CHECK(!fs::exists(logdir / "cleanresults"), r);
        auto mails = smtp.items();
        RUN_CHECK(mails.size() == 1, r);
        RUN_CHECK(contains(mails[0], "Subject: lustrix Report -- Error\r\n"), r);
        // The sender is built from USER and the mail domain set in Scratch's environment: tester
        // and example.test.
        RUN_CHECK(contains(mails[0], "From: tester@example.test\r\n"), r);
        RUN_CHECK(contains(mails[0], "flash failed on r2"), r);
        // The report's frames are the project's, by file, line and plain function name.
        RUN_CHECK(contains(r.out, "Traceback (most recent call last):\n  src/vortan/lustrix/runmod.cpp:"), r);
        // Frames name the qualified function, with no parameter list after it.
        RUN_CHECK(contains(r.out, " in vortan::lustrix::LustrixMain::run\n"), r);
        RUN_CHECK(!contains(r.out, "??") && !contains(r.out, "std::"), r);

        // Control-C during the clean: reported in the short form, not as a clean error;
        // the rest of the run still happens
        fs::remove_all(logdir);
        // The same log directory is reused after removal; the mail sink still keeps the first
        // run's mail.
        r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("interrupt.yaml"), "-logdir",
                   logdir.string()});
        RUN_CHECK(r.status == 1, r);
        // The short form ends with a full stop and a newline, without the "with the following
        // error:" part.
        RUN_CHECK(contains(r.out, "Lustrix has failed at an early stage (main).\n"), r);
        RUN_CHECK(!contains(r.out, "Caught error while cleaning devices."), r);
        RUN_CHECK(!fs::exists(logdir / "cleanresults") && fs::exists(logdir / "Lustrix.log"), r);
        results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        // The interrupted device counts as one failure, and its diagnosis says it was interrupted.
        RUN_CHECK(results["result"] == "failed" && results["summary"]["fail"] == 1, r);
        RUN_CHECK(contains(vortan::str(results["devices"]["r1"]["diag"]), "interrupted"), r);
        // The sink still holds the first run's mail, so two items in all mean the interrupted run
        // mailed as well.
        RUN_CHECK(smtp.wait_items(2).size() == 2, r);
    });
}

// Clean sets run in order. A failure in the first set does not stop the second, but it decides the
// run's status.
TEST(LustrixCommand, FailedStepInAnEarlierSetFailsTheRunAfterTheLaterSets) {
    run_isolated([] {
        Scratch s("stepfail");
        const fs::path logdir = s.root / "logs";
        Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("stepfail.yaml"),
                           "-logdir", logdir.string(), "-no_mail"});
        RUN_CHECK(r.status == 1, r);
        // Failed devices are listed in brackets, quoted, as one list.
        RUN_CHECK(contains(r.out, "Clean failed on device(s) ['r1']"), r);
        Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        RUN_CHECK(results["result"] == "failed", r);
        // One pass (r2) and one fail (r1).
        RUN_CHECK(results["summary"]["pass"] == 1 && results["summary"]["fail"] == 1, r);
        RUN_CHECK(results["devices"]["r1"]["result"] == "failed", r);
        RUN_CHECK(results["devices"]["r2"]["result"] == "passed", r);   // the later set ran
    });
}

// With -no_logdir and -no_mail, the run leaves no files in work/, tmp/ or the given log directory,
// and sends no mail even though a sink is listening.
TEST(LustrixCommand, NoMailAndNoLogdirLeaveNothingBehind) {
    run_isolated([] {
        Scratch s("quiet");
        vortan_test::SmtpSink smtp(s.root / "smtp");
        s.env["LUSTRIX_SMTP_RELAY"] = smtp.address();
        // -no_logdir takes precedence over a -logdir given after it; the named directory must
        // never be created.
        Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("bad.yaml"), "-no_logdir",
                       "-logdir", (s.root / "never").string(), "-no_mail"});
        RUN_CHECK(r.status == 1, r);
        RUN_CHECK(contains(r.out, "flash failed on r2"), r);
        RUN_CHECK(smtp.items().empty(), r);   // the mail would have been accepted before the exit
        // tmp/ is the program's TMPDIR, so its emptiness shows every temporary was removed.
        RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
        RUN_CHECK(fs::is_empty(s.root / "work"), r);
        RUN_CHECK(!fs::exists(s.root / "never"), r);

        // A failure after the options were read, before the run proper, is not mailed either.
        r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("bad.yaml"), "-no_logdir",
                   "-loglevel", "BOGUS", "-no_mail"});
        // A bad log level is an option that was read but then rejected.
        RUN_CHECK(r.status == 1, r);
        // The level is echoed in quotes, exactly as given.
        RUN_CHECK(contains(r.out, "Unknown level: 'BOGUS'"), r);
        RUN_CHECK(smtp.items().empty(), r);
    });
}

// Devices to clean. Without the option, the clean file's sets decide. With it, the option replaces
// them and names outside the testbed are dropped. The option with no names cleans nothing, yet the
// run still ends with 0.
TEST(LustrixCommand, DevicesToCleanComeFromTheOptionBeforeTheCleanFile) {
    run_isolated([] {
        Scratch s("sets");
        struct Case {
            // Arguments added to the common ones for this case.
            std::vector<std::string> extra;
            // Device names expected as keys of the results file's devices map.
            std::set<std::string> cleaned;
        };
        // Case 1 expects r1 and r3 from the sets [[r3], r1]. Case 2 expects only r2, which the
        // sets never named, since r9 is no testbed device.
        for (const Case& c : {Case{{}, {"r1", "r3"}},                        // the clean file's sets
                              Case{{"-clean_devices", "r2", "r9"}, {"r2"}},  // unknown names dropped
                              Case{{"-clean_devices"}, {}}}) {               // given empty: nothing
            // The log directory is the same for every case and is not cleared, so each case reads
            // the results file its own run rewrote.
            std::vector<std::string> args{"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("sets.yaml"),
                                          "-logdir", (s.root / "logs").string(), "-no_mail"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            Outcome r = s.run(args);
            RUN_CHECK(r.status == 0, r);
            Value results = vortan::yaml_load_file(s.root / "logs" / "CleanResultsDetails.yaml");
            std::set<std::string> cleaned;
            // The cleaned devices are the keys of the devices map.
            for (const auto& [name, report] : results["devices"].items()) cleaned.insert(name);
            RUN_CHECK(cleaned == c.cleaned, r);
        }
    });
}

// Help is printed for no arguments, -help, the prefix -he, and -h even alongside other options.
// Each ends with status 0 without touching work/ or tmp/. -hosts is not a help request, but still
// ends with 0.
TEST(LustrixCommand, HelpIsConsolidatedAndEndsWithZero) {
    run_isolated([] {
        Scratch s("help");
        struct Case {
            std::vector<std::string> args;
            bool printed;
        };
        // Five cases. The last also passes valid files and must still only print help.
        for (const Case& c : {Case{{}, true}, Case{{"-help"}, true}, Case{{"-he"}, true}, Case{{"-hosts"}, false},
                              Case{{"-h", "-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("good.yaml")},
                                   true}}) {
            Outcome r = s.run(c.args);
            RUN_CHECK(r.status == 0, r);
            RUN_CHECK(contains(r.out, "usage: lustrix [-help]") == c.printed, r);
            if (c.printed) {
                // The description with two examples shows the -orchestrator=module.class form. The
                // package-entry run shows the one-example form, without it.
                RUN_CHECK(contains(r.out, "-orchestrator=module.class"), r);   // the two-example description
                for (const char* part : {"-testbed_file FILE", "-clean_devices [DEVICE ...]", "Logging:",
                                         "-orchestrator CLASS_NAME", "show this help message and exit",
                                         "Debugging:", "Run lustrix in debugging mode"})
                    RUN_CHECK(contains(r.out, part), r);
                // Upload options are left out of the help text.
                RUN_CHECK(!contains(r.out, "Zelkor") && !contains(r.out, "-result_postback_token"), r);
                // The option that suppresses the log directory is not listed either.
                RUN_CHECK(!contains(r.out, "-no_logdir"), r);
            }
            // Checked after every case, so no help run writes to work/ or tmp/.
            RUN_CHECK(fs::is_empty(s.root / "work") && fs::is_empty(s.root / "tmp"), r);
        }
        // the driver's options start under the first option of the usage, whatever the
        // program name is written in
        for (const std::string name : {"lustrix", "l\u00fcstrix"}) {
            fs::path link = s.root / name;
            // The link is made in root, outside work/, pointing to the same binary the default run
            // uses.
            fs::create_symlink(fs::path(vortan_test::test_plugin_dir()).parent_path() / "lustrix", link);
            Outcome r = s.run({"-help"}, link.string());
            RUN_CHECK(r.status == 0, r);
            // The continuation line is indented to sit under the first option.
            RUN_CHECK(contains(r.out, "usage: " + name + " [-help]\n" + std::string(15, ' ') + "[-testbed_file FILE]"), r);
        }
    });
}

// Started through a link named runmod, the usage shows the package-style start command and the
// one-example description.
TEST(LustrixCommand, StartedAsThePackageEntryShowsTheStartCommand) {
    run_isolated([] {
        Scratch s("entry");
        fs::path link = s.root / "runmod";
        fs::create_symlink(fs::path(vortan_test::test_plugin_dir()).parent_path() / "lustrix", link);
        Outcome r = s.run({"-help"}, link.string());
        RUN_CHECK(r.status == 0, r);
        RUN_CHECK(contains(r.out, "usage: lustrix -m vortan.lustrix [-help]"), r);
        RUN_CHECK(!contains(r.out, "-orchestrator=module.class"), r);   // one-example description
        RUN_CHECK(contains(r.out, "-orchestrator CLASS_NAME"), r);
    });
}

// A missing option value fails option parsing. The arguments are echoed with the token masked, and
// one mail is sent even though -no_mail was given.
TEST(LustrixCommand, OptionErrorsArePrintedMaskedAndAlwaysMailed) {
    run_isolated([] {
        Scratch s("badopt");
        vortan_test::SmtpSink smtp(s.root / "smtp");
        s.env["LUSTRIX_SMTP_RELAY"] = smtp.address();
        // -testbed_file comes last without its value, which is the error.
        Outcome r = s.run({"-no_mail", "-result_postback_token", "TOPSECRET42", "-testbed_file"});
        RUN_CHECK(r.status == 1, r);
        RUN_CHECK(contains(r.out, "The following arguments were used : "), r);
        RUN_CHECK(contains(r.out, "-result_postback_token ********"), r);
        RUN_CHECK(contains(r.out, "-testbed_file"), r);
        auto mails = smtp.items();
        RUN_CHECK(mails.size() == 1, r);
        RUN_CHECK(contains(mails[0], "Lustrix has failed at an early stage (main) with the following error:"), r);
        // The secret must be in none of the mail, the screen or standard error.
        RUN_CHECK(!contains(mails[0] + r.out + r.err, "TOPSECRET42"), r);
        RUN_CHECK(fs::is_empty(s.root / "work"), r);
    });
}

// Failures during setup are reported through the early-stage report, never followed by usage. They
// leave tmp/ empty, and a log directory that did get created keeps its log and environment dump.
TEST(LustrixCommand, SetupFailureIsReportedAndKeepsTheLogDirectory) {
    run_isolated([] {
        Scratch s("setup");
        struct Case {
            std::vector<std::string> args;
            const char* shown;
        };
        const std::string logdir = (s.root / "logs").string();
        // The cases are a missing testbed file, a device list with an unbalanced bracket, and a
        // help request with a missing clean file; in the last, the failure is reported instead of
        // help.
        for (const Case& c :
             {Case{{"-testbed_file", s.file("missing.yaml"), "-logdir", logdir, "-no_mail"}, "missing.yaml"},
              Case{{"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("good.yaml"), "-clean_devices",
                    "[r1", "-logdir", logdir, "-no_mail"},
                   "CleanDeviceValidationError"},
              Case{{"-h", "-clean_file", s.file("missing.yaml"), "-no_mail"}, "missing.yaml"}}) {
            // Each case starts without a log directory, so `fs::exists(logdir)` below tells
            // whether this run created one.
            fs::remove_all(logdir);
            Outcome r = s.run(c.args);
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out, "Lustrix has failed at an early stage (main)"), r);
            RUN_CHECK(contains(r.out, c.shown), r);
            RUN_CHECK(!contains(r.out, "usage:"), r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
            // The last case passes no -logdir, so the directory checks apply only where a log
            // directory exists.
            if (fs::exists(logdir)) {
                RUN_CHECK(fs::exists(fs::path(logdir) / "Lustrix.log") && fs::exists(fs::path(logdir) / "env.txt"), r);
                RUN_CHECK(!fs::exists(fs::path(logdir) / "cleanresults"), r);
            }
        }

        // The unfiltered stack goes to the log file at debug level, never to the screen.
        for (const char* level : {"debug", "info"}) {
            // Fresh log directory for each level, so the log read below is this run's.
            fs::remove_all(logdir);
            Outcome r = s.run({"-testbed_file", s.file("missing.yaml"), "-logdir", logdir, "-no_mail", "-loglevel",
                               level});
            // The raw stack never goes to the screen, at either level.
            RUN_CHECK(r.status == 1 && !contains(r.out, "Raw stack of"), r);
            const std::string log = slurp(fs::path(logdir) / "Lustrix.log");
            // The comparison is an equality with the level test, so it checks both directions: the
            // text is present exactly at debug level.
            RUN_CHECK(contains(log, "Raw stack of YamlError: ") == (std::string(level) == "debug"), r);
            // At debug, the raw stack names the shared C library among its frames; at info the
            // check is skipped.
            RUN_CHECK(std::string(level) == "info" || contains(log, "libc.so"), r);
        }
    });
}

// Early failures each end with status 1 and the early-stage report. Only the vanished working
// directory comes before logging is set up, so its message is on standard error.
TEST(LustrixCommand, EveryEarlyFailureIsShown) {
    run_isolated([] {
        Scratch s("early");
        // A directory and an empty file, used where a regular file or a directory is expected.
        fs::create_directories(s.root / "adir");
        s.write("afile", "");
        struct Case {
            std::vector<std::string> args;
            bool gone_cwd;
            const char* shown;
        };
        const std::string logdir = (s.root / "logs").string();
        // The cases are a removed working directory, a log directory below a regular file, a bad
        // log level, a directory as testbed file, and a missing clean file.
        for (const Case& c :
             {Case{{"-testbed_file", s.file("testbed.yaml"), "-no_mail"}, true, "cannot get current path"},
              Case{{"-testbed_file", s.file("testbed.yaml"), "-logdir", s.file("afile") + "/sub", "-no_mail"}, false,
                   "cannot create directories"},
              Case{{"-testbed_file", s.file("testbed.yaml"), "-logdir", logdir, "-loglevel", "bogus", "-no_mail"},
                   false, "Unknown level: 'bogus'"},
              Case{{"-testbed_file", s.file("adir"), "-logdir", logdir, "-no_mail"}, false, "not a regular file"},
              Case{{"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("missing.yaml"), "-logdir", logdir,
                    "-no_mail"},
                   false, "missing.yaml"}}) {
            // The first case's child removed work/, so it is made again for the cases that need
            // it. create_directories does nothing when it already exists.
            if (!c.gone_cwd) fs::create_directories(s.root / "work");
            // Set per case, so only the first run removes its working directory.
            s.remove_cwd = c.gone_cwd;
            Outcome r = s.run(c.args);
            RUN_CHECK(r.status == 1, r);
            // Output and error are joined because the first case reports on standard error.
            RUN_CHECK(contains(r.out + r.err, "Lustrix has failed at an early stage (main)"), r);
            RUN_CHECK(contains(c.gone_cwd ? r.err : r.out, c.shown), r);   // before logging: on stderr
        }
    });
}

// What `ps` shows as the command line of `pid`.
std::string ps_args(pid_t pid) {
    // Output of `ps` for one pid. -ww lifts the width limit, and "args=" prints the full command
    // line without a header. If popen fails, the result is empty.
    std::string out;
    if (std::FILE* ps = ::popen(("ps -ww -o args= -p " + std::to_string(pid)).c_str(), "r")) {
        char buf[4096];
        // Reads in 4096-byte chunks until fread returns 0 at the end of the stream.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, ps)) > 0;) out.append(buf, n);
        ::pclose(ps);
    }
    return out;
}

// The token must not be visible in the command line of the main process or of a device worker, as
// seen both in /proc and by ps, nor in logs, screen or files. The header still carries it whole.
TEST(LustrixCommand, TokenNeverShowsInTheProcessTable) {
    run_isolated([] {
        Scratch s("ps");
        // The waiting cleaner on r1. The gate directory is where the worker and the test meet: the
        // test waits there for r1.pid, and creates `release` after it has looked.
        s.write("wait.yaml", "cleaners:\n  Waiting:\n    module: lxmain.cleaners\n    devices: [r1]\ndevices: {}\n");
        const fs::path gate = s.root / "gate";
        fs::create_directories(gate);
        s.env["LXMAIN_GATE"] = gate.string();
        // A sink that replies 200 with an empty JSON object.
        vortan_test::HttpSink http(s.root / "http", {"200 {}"});
        std::vector<std::string> shown;   // of the main process, then of the device worker
        // Returns false while the worker's pid file shows nothing. Then it records both command
        // lines once, creates the release file, and returns true so it is not called again.
        s.watch = [&](pid_t main_pid) {
            const std::string worker = slurp(gate / "r1.pid");
            if (worker.empty()) return false;
            for (pid_t pid : {main_pid, static_cast<pid_t>(std::stoi(worker))}) {
                // /proc separates the arguments in cmdline with NUL bytes. Replacing them with
                // blanks makes the text comparable with the masked form.
                std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
                std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
                shown.push_back(cmdline + "\n" + ps_args(pid));
            }
            // Opening a temporary stream creates the empty release file.
            std::ofstream(gate / "release").flush();
            return true;
        };
        Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("wait.yaml"), "-logdir",
                           (s.root / "logs").string(), "-no_mail", "-result_id", "R", "-related_id", "X",
                           "-result_postback_url", "http://" + http.address() + "/", "-result_postback_token",
                           "Bearer", "PS5ECRET77", "-x Y7LEAK"});
        RUN_CHECK(r.status == 0, r);
        // One entry per process: the main process, then the worker.
        RUN_CHECK(shown.size() == 2, r);
        // "-x Y7LEAK" holds a blank: the parser takes it as a word of the token
        const std::string masked = "-result_postback_token ******** ******** ********";
        for (const auto& text : shown) {
            RUN_CHECK(!contains(text, "PS5ECRET77") && !contains(text, "Y7LEAK"), r);
            RUN_CHECK(contains(text, masked), r);
            // The clean file's argument next to the token is left unmasked.
            RUN_CHECK(contains(text, "-clean_file " + s.file("wait.yaml")), r);
        }
        RUN_CHECK(http.items().size() == 1 &&
                      contains(http.items()[0], "Authorization: Bearer PS5ECRET77 -x Y7LEAK\r\n"), r);
        const fs::path logdir = s.root / "logs";
        const std::string everything = Scratch::all_content(logdir) + r.out + r.err;
        RUN_CHECK(!contains(everything, "PS5ECRET77") && !contains(everything, "Y7LEAK"), r);
        RUN_CHECK(contains(slurp(logdir / "env.txt"), masked), r);
        Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        RUN_CHECK(contains(vortan::str(results["initinfo"]["cli"]), masked), r);
    });
}

// The environment dump is rewritten with mode 0600, even over an older, more open file. Variables
// whose names look secret are masked, while the others keep their values.
TEST(LustrixCommand, EnvFileIsPrivateAndMasksSecretVariables) {
    run_isolated([] {
        Scratch s("env");
        // true marks a name whose value must be masked. The names differ in letter case, so the
        // expected masking does not depend on case.
        const std::map<std::string, bool> variables{
            {"MY_API_TOKEN", true}, {"db_password", true},    {"Aws_Secret_Thing", true}, {"PASSWD", true},
            {"GIT_CREDENTIALS", true}, {"ssh_key_file", true}, {"PLAIN_SETTING", false}};
        for (const auto& [name, secret] : variables) s.env[name] = "value-of-" + name;
        const fs::path logdir = s.root / "logs";
        fs::create_directories(logdir);
        std::ofstream(logdir / "env.txt") << "from an earlier run\n";   // reused: was world-readable
        // The old file is made 0644 first, so the 0600 check shows the run tightened an existing
        // file's mode.
        fs::permissions(logdir / "env.txt", fs::perms(0644));
        Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("good.yaml"), "-logdir",
                           logdir.string(), "-no_mail"});
        RUN_CHECK(r.status == 0, r);
        struct stat st{};
        // Masking with 07777 keeps the set-id and sticky bits too, so the mode must be exactly
        // 0600.
        RUN_CHECK(::stat((logdir / "env.txt").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600, r);
        const std::string env = slurp(logdir / "env.txt");
        RUN_CHECK(!contains(env, "from an earlier run"), r);
        for (const auto& [name, secret] : variables) {
            // Matching the whole line between newlines keeps a name from matching as the tail of a
            // longer one. Each line is NAME=******** or NAME=value-of-NAME.
            RUN_CHECK(contains(env, "\n" + name + "=" + (secret ? "********" : "value-of-" + name) + "\n"), r);
            // The real value is present exactly when the variable is not secret.
            RUN_CHECK(contains(env, "value-of-" + name) == !secret, r);
        }
    });
}

// Symbolic links, a dangling link, a link to a directory, FIFOs and an odd file name planted in
// the log directory must neither redirect the run's writes nor end up in the upload.
TEST(LustrixCommand, LogDirectoryIsNoTrap) {
    run_isolated([] {
        Scratch s("trap");
        // victims/ holds the link targets; after a run their content must be as planted.
        const fs::path logdir = s.root / "logs", victims = s.root / "victims";
        fs::create_directories(victims);
        // The files a run writes into the log directory; each is first planted as a link into
        // victims/.
        const std::vector<std::string> replaced{"env.txt", "testbed.static.yaml", "testbed.clean.yaml",
                                                "CleanResultsDetails.yaml"};
        // links where the run writes its files, one of them dangling, and things no
        // archive can hold
        auto plant = [&] {
            // Rebuilds the log directory from scratch each time. victims/ is kept, and its files
            // are rewritten.
            fs::remove_all(logdir);
            fs::create_directories(logdir / "sub");
            for (const auto& name : replaced) {
                std::ofstream(victims / name) << "VICTIM " << name;
                fs::create_symlink(victims / name, logdir / name);
            }
            // env.txt's link is replaced by a dangling one, so following it would create
            // victims/made-by-run.
            fs::remove(logdir / "env.txt");
            fs::create_symlink(victims / "made-by-run", logdir / "env.txt");
            // A link in a subdirectory, pointing to a victim; only the upload would meet it.
            fs::create_symlink(victims / "testbed.static.yaml", logdir / "sub" / "alias.yaml");
            fs::create_directory_symlink(victims, logdir / "linkdir");
            // RUN_CHECK with an empty Outcome reports status -1 and empty streams; here it only
            // checks that the FIFO was made.
            RUN_CHECK(::mkfifo((logdir / "pipe").c_str(), 0600) == 0, Outcome{});
            RUN_CHECK(::mkfifo((logdir / "sub" / "pipe2").c_str(), 0600) == 0, Outcome{});
            // A file name holding a newline character.
            std::ofstream(logdir / "bad\nname.txt") << "odd name";
        };
        // True when the victims (other than env.txt's dangling target) keep their planted text,
        // and no file was made through the dangling link. env.txt and the results file must also
        // now be regular files in place of the links; symlink_status does not follow links.
        auto untouched = [&] {
            for (const auto& name : replaced)
                if (name != "env.txt" && slurp(victims / name) != "VICTIM " + name) return false;
            return !fs::exists(victims / "made-by-run") &&
                   fs::is_regular_file(fs::symlink_status(logdir / "env.txt")) &&
                   fs::is_regular_file(fs::symlink_status(logdir / "CleanResultsDetails.yaml"));
        };
        // Common arguments for the runs below, without upload.
        const std::vector<std::string> base{"-testbed_file", s.file("testbed.yaml"), "-clean_file",
                                            s.file("good.yaml"), "-logdir", logdir.string(), "-no_mail"};

        // no upload asked for: the FIFOs are never opened
        plant();
        Outcome r = s.run(base);
        RUN_CHECK(r.status == 0, r);
        RUN_CHECK(untouched(), r);
        // Warnings about unarchived entries come only from an upload.
        RUN_CHECK(!contains(r.out, "Not archived"), r);

        // upload: what is no regular file or has an unfit name is left out with a warning
        plant();
        vortan_test::HttpSink http(s.root / "http", {"200 {}"});
        std::vector<std::string> args = base;
        // Upload arguments with a one-word token.
        for (const char* a : {"-result_id", "R", "-related_id", "X", "-result_postback_token", "T"}) args.push_back(a);
        args.push_back("-result_postback_url");
        args.push_back("http://" + http.address() + "/");
        r = s.run(args);
        RUN_CHECK(r.status == 0, r);
        RUN_CHECK(untouched(), r);
        // Each left-out entry is named with its path. The odd name is shown with its newline
        // escaped as backslash-n, relative to the log directory.
        for (const std::string& line :
             {"Not archived, FIFO: '" + (logdir / "pipe").string() + "'",
              "Not archived, FIFO: '" + (logdir / "sub" / "pipe2").string() + "'",
              "Not archived, symbolic link: '" + (logdir / "sub" / "alias.yaml").string() + "'",
              "Not archived, symbolic link: '" + (logdir / "linkdir").string() + "'",
              std::string("Not archived, a name with control characters or not UTF-8: 'bad\\nname.txt'"),
              std::string("Zelkor upload succeeded for result R.")})
            RUN_CHECK(contains(r.out, line), r);
        RUN_CHECK(http.items().size() == 1, r);
        const std::string req = http.items()[0];
        // Regular files of the log directory are in the archive.
        RUN_CHECK(contains(req, "Lustrix.log") && contains(req, "env.txt"), r);
        // No victim text (links were not followed), and not the file with the odd name.
        RUN_CHECK(!contains(req, "VICTIM") && !contains(req, "odd name"), r);

        // the main log and the marker folder are refused rather than written through
        for (const std::string name : {"Lustrix.log", "cleanresults"}) {
            plant();
            // An empty directory for the marker-folder link; it must still be empty after the run.
            fs::create_directories(victims / "dir");
            if (name == "Lustrix.log") fs::create_symlink(victims / "made-by-run", logdir / name);
            else fs::create_directory_symlink(victims / "dir", logdir / name);
            r = s.run(base);
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out + r.err, (logdir / name).string()), r);
            RUN_CHECK(!fs::exists(victims / "made-by-run") && fs::is_empty(victims / "dir"), r);
        }
    });
}

// Path of a demo example file in the source tree, taken from the source directory macro.
std::string demo_file(const char* name) { return std::string(LUSTRIX_SOURCE_DIR) + "/examples/demo/" + name; }

// Plug-in path with the example orchestrator and cleaner as well.
void with_examples(Scratch& s) {
    // Two directories separated by a colon, the test plug-ins first; the second is "plugins" next
    // to the test plug-in directory.
    s.env["LUSTRIX_PLUGIN_PATH"] = vortan_test::test_plugin_dir() + ":" +
                                   (fs::path(vortan_test::test_plugin_dir()).parent_path() / "plugins").string();
}

// Runs a bring-up of the demo's logical testbed through the test orchestrator, whose
// bring-up section also holds `section` (YAML lines indented by four: its readiness clean
// and settings), and a clean of R1.
Outcome run_bringup_with(const Scratch& s, const std::string& section) {
    // `section` sits under the orchestrator's entry, so each of its lines must start with four
    // blanks. The cleaner Good cleans R1, and the run keeps no log directory and sends no mail.
    s.write("clean_ready.yaml", "bringup:\n  JitOrchestrator:\n    module: lxmain.orchestrator\n" + section +
                                    "cleaners:\n  Good:\n    module: lxmain.cleaners\n    devices: [R1]\ndevices: {}\n");
    return s.run({"-logical_testbed_file", demo_file("logical_testbed.yaml"), "-clean_file", s.file("clean_ready.yaml"),
                  "-no_logdir", "-no_mail"});
}

// A full bring-up of the demo topology. The clean runs under the launched devices' actual names,
// and the run holds until Control-C. The run's wait sends that as SIGINT once the hold prompt
// shows, and the topology is then taken down.
TEST(LustrixCommandBringUp, TopologyIsLaunchedCleanedUnderActualNamesHeldAndTornDown) {
    run_isolated([] {
        Scratch s("bringup");
        with_examples(s);
        const fs::path logdir = s.root / "logs";
        // The default signal SIGINT goes to the main process once the hold prompt is on the
        // output.
        Outcome r = s.run({"-logical_testbed_file", demo_file("logical_testbed.yaml"), "-clean_file",
                           demo_file("clean_bringup.yaml"), "-logdir", logdir.string(), "-no_mail"},
                          "", {"*** Press Control-C to take down the testbed."});
        RUN_CHECK(r.status == 0, r);
        RUN_CHECK(!contains(r.out, "ERROR"), r);   // every logical interface found its match
        RUN_CHECK(contains(r.out, "Created simulated device demo-R1-"), r);
        RUN_CHECK(contains(r.out, "Deleted simulated device demo-R2-"), r);
        Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        RUN_CHECK(results["result"] == "passed", r);
        std::set<std::string> cleaned;
        // The actual names carry a suffix after "demo-R1-" or "demo-R2-". These prefixes are 8
        // characters long, so substr(0, 8) keeps just them.
        for (const auto& [name, report] : results["devices"].items()) cleaned.insert(name.substr(0, 8));
        RUN_CHECK((cleaned == std::set<std::string>{"demo-R1-", "demo-R2-"}), r);
        RUN_CHECK(!fs::exists(logdir / "cleanresults"), r);
    });
}

// A failed clean, devices to clean that name no device of the topology included, is
// reported as a clean failure, does not hold the topology, and the topology is torn down.
TEST(LustrixCommandBringUp, FailedCleanDoesNotHoldTheTopology) {
    run_isolated([] {
        Scratch s("bringup_fail");
        with_examples(s);
        struct Case {
            const char* cleaner;
            std::vector<std::string> extra;
            std::string shown;
        };
        // Two failing cases: a failing cleaner, and a device list that names no device of the
        // launched testbed. The expected testbed name is matched only up to its prefix.
        for (const Case& c : {Case{"Bad", {}, "flash failed on demo-R1-"},
                              Case{"Good", {"-clean_devices", "ghost"},
                                   "None of the devices to clean ['ghost'] is a device of testbed 'lustrix_"}}) {
            // Builds the clean file with the demo orchestrator and the case's cleaner on R1.
            s.write("clean_bad.yaml", std::string("bringup:\n  DemoOrchestrator:\n    module: demo.orchestrator\n"
                                                  "cleaners:\n  ") +
                                          c.cleaner + ":\n    module: lxmain.cleaners\n    devices: [R1]\ndevices: {}\n");
            std::vector<std::string> args{"-logical_testbed_file", demo_file("logical_testbed.yaml"), "-clean_file",
                                          s.file("clean_bad.yaml"), "-no_logdir", "-no_mail"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            // no Control-C is sent: a hold would end only with the bounded wait
            Outcome r = s.run(args);
            // A failed clean ends with 1 even though the topology came up.
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out, c.shown), r);
            RUN_CHECK(contains(r.out, "Caught error while cleaning devices. See device specific logs for details."), r);
            // No hold: the prompt never appears after a failed clean.
            RUN_CHECK(!contains(r.out, "Press Control-C"), r);
            // The teardown ran even though the clean failed.
            RUN_CHECK(contains(r.out, "Deleted simulated device demo-R1-"), r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
        }
    });
}

// Clean configuration supplied by the orchestrator is merged over the file's. The orchestrator's
// image replaces the file's, the file's `keep` survives, and the device and testbed take the
// orchestrator's names.
TEST(LustrixCommandBringUp, OrchestratorCleanConfigurationIsMergedOverTheCleanFile) {
    run_isolated([] {
        Scratch s("bringup_jit");
        // The file's own entry for R1: its image must lose to the orchestrator's, and its keep
        // must survive the merge.
        s.write("clean_jit.yaml",
                "bringup:\n  JitOrchestrator:\n    module: lxmain.orchestrator\n"
                "cleaners:\n  Good:\n    module: lxmain.cleaners\n    devices: [R1]\n"
                "devices:\n  R1:\n    image: from-file.bin\n    keep: yes\n");
        // "-interactive False" turns off the hold, so the run ends by itself with 0.
        Outcome r = s.run({"-logical_testbed_file", demo_file("logical_testbed.yaml"), "-clean_file",
                           s.file("clean_jit.yaml"), "-logdir", (s.root / "logs").string(), "-no_mail",
                           "-interactive", "False"});
        RUN_CHECK(r.status == 0, r);
        RUN_CHECK(contains(r.out, "Just-in-time clean configuration detected.  Merging ..."), r);
        // Only the output from the merged summary heading on is searched, so an earlier mention of
        // the file's image does not count.
        const std::string merged = r.out.substr(r.out.find("Merged Clean Information"));
        RUN_CHECK(contains(merged, "from-orchestrator.bin") && !contains(merged, "from-file.bin"), r);
        // The file's `keep: yes` is shown as a boolean in the merged form.
        RUN_CHECK(contains(merged, "'keep': True"), r);
        Value results = vortan::yaml_load_file(s.root / "logs" / "CleanResultsDetails.yaml");
        // Only the orchestrator's device is cleaned, under its name.
        RUN_CHECK(results["devices"].contains("made-R1") && results["devices"].size() == 1, r);
        RUN_CHECK(results["initinfo"]["testbed_name"] == "jit-bed", r);
    });
}

// A bring-up worker killed during the clean or during the hold fails the run, naming
// the worker and how it ended.
TEST(LustrixCommandBringUp, KilledWorkerFailsTheRun) {
    run_isolated([] {
        Scratch s("bringup_killed");
        struct Case {
            const char* cleaner;
            const char* kill_after;   // the test kills the worker once the output shows it
        };
        // First case: the KillWorker cleaner on R1, with nothing sent by the test. Second case:
        // the Good cleaner, with the test sending SIGKILL at the hold prompt to the pid found in
        // work/worker.pid.
        for (const Case& c : {Case{"KillWorker", ""}, Case{"Good", "*** Press Control-C to take down the testbed."}}) {
            s.write("clean_kill.yaml", std::string("bringup:\n  JitOrchestrator:\n    module: lxmain.orchestrator\n"
                                                   "cleaners:\n  ") +
                                           c.cleaner + ":\n    module: lxmain.cleaners\n    devices: [R1]\n"
                                                       "devices: {}\n");
            Outcome r = s.run({"-logical_testbed_file", demo_file("logical_testbed.yaml"), "-clean_file",
                               s.file("clean_kill.yaml"), "-no_logdir", "-no_mail"},
                              "", *c.kill_after ? std::vector<std::string>{c.kill_after} : std::vector<std::string>{},
                              SIGKILL, *c.kill_after ? "worker.pid" : "");
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out, "ended unexpectedly (killed by signal 9 (SIGKILL)); its topology may still be up."), r);
            // The report names the worker by the pid found in work/worker.pid.
            RUN_CHECK(contains(r.out, "Bringup worker server (pid " + slurp(s.root / "work" / "worker.pid") + ")"), r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
            // Removed so the next case cannot read this run's pid.
            fs::remove(s.root / "work" / "worker.pid");
        }
    });
}

// A readiness clean with one failing and one busy device fails the run once, naming the
// device and its error; the lost connection to the stopped worker is no second failure.
TEST(LustrixCommandBringUp, FailedReadinessCleanIsReportedOnce) {
    run_isolated([] {
        Scratch s("bringup_ready");
        // The readiness clean runs the Bad cleaner on made-R1 and the Slow cleaner on made-R2.
        Outcome r = run_bringup_with(s, "    readiness:\n"
                                        "      cleaners:\n        Bad: {module: lxmain.cleaners, devices: [made-R1]}\n"
                                        "        Slow: {module: lxmain.cleaners, devices: [made-R2]}\n"
                                        "      devices: {made-R1: {}, made-R2: {}}\n");
        RUN_CHECK(r.status == 1, r);
        RUN_CHECK(contains(r.out, "The readiness clean of device made-R1 failed: flash failed on made-R1"), r);
        // The lost connection to the stopped worker must not surface as an error of its own.
        RUN_CHECK(!contains(r.out, "ConnectionResetError") && !contains(r.out, "ConnectionRefusedError"), r);
        RUN_CHECK(!contains(r.out, "cleaning made-R1"), r);   // no clean after a failed launch
        RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
    });
}

// Naming an orchestrator adds its options to help. An orchestrator that cannot be imported, or
// does not derive from the expected base, fails the run.
TEST(LustrixCommandBringUp, HelpShowsTheOrchestratorOptionsAndBadClassesAreReported) {
    run_isolated([] {
        Scratch s("bringup_help");
        with_examples(s);
        // -orchestrator is given before -help, so help already shows the orchestrator's options.
        Outcome help = s.run({"-orchestrator", "demo.orchestrator.DemoOrchestrator", "-help"});
        RUN_CHECK(help.status == 0, help);
        RUN_CHECK(contains(help.out, "usage: lustrix [-help]"), help);
        RUN_CHECK(contains(help.out, "-logical_testbed_file FILE"), help);
        RUN_CHECK(fs::is_empty(s.root / "work"), help);

        struct Case {
            const char* orchestrator;
            const char* shown;
        };
        // A module that does not exist, and a cleaner class given as orchestrator.
        for (const Case& c : {Case{"lxmain.nowhere.Orchestrator", "Could not import bringup class."},
                              Case{"lxmain.cleaners.Good", "does not inherit from BringUpWorkerBase"}}) {
            Outcome r = s.run({"-orchestrator", c.orchestrator, "-no_logdir", "-no_mail"});
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out, c.shown), r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
        }
    });
}

// ---- termination signals and orphans ------------------------------------------------

// Makes the calling (isolated) process the reaper of every orphan below it, so a process
// the command leaves behind is found here.
void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// The processes below this one that are not in `keep`.
std::vector<pid_t> children_but(const std::set<pid_t>& keep) {
    // The children file of the main thread lists that thread's child pids, separated by blanks.
    // With the subreaper set, orphans of the program show up here as well.
    std::istringstream in(slurp(fs::path("/proc/self/task") / std::to_string(::getpid()) / "children"));
    std::vector<pid_t> out;
    // Reads pids until the stream ends.
    for (pid_t pid; in >> pid;)
        if (!keep.count(pid)) out.push_back(pid);
    return out;
}

// True when every process below this one but those in `keep` (peers of the test's own)
// has ended (and is reaped) within `seconds`; otherwise kills what is left, so nothing
// outlives the test, and returns false.
bool no_process_left(double seconds, const std::set<pid_t>& keep = {}) {
    // Deadline for all processes to end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Reaps every ended child first. A zombie is still listed as a child until reaped, so
        // without this the list would never empty.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // Only processes outside `keep` decide the result.
        if (children_but(keep).empty()) return true;
        if (std::chrono::steady_clock::now() > until) break;
        ::usleep(5000);
    }
    // Past the deadline, what is left is killed and reaped, so nothing outlives the test, and the
    // false return fails the check.
    const std::vector<pid_t> left = children_but(keep);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
    return false;
}

// A clean that stays busy in both workers of its first set until it is stopped.
void write_slow_clean(const Scratch& s) {
    // Both devices share one set and each pauses 600 seconds, far longer than the run's 90-second
    // bound, so only a signal ends the clean.
    s.write("slow.yaml",
            "cleaners:\n  DemoCleaner:\n    module: demo.cleaners\n    devices: [edge1, edge2]\n    pause: 600\n"
            "devices: {}\nclean_devices: [[edge1, edge2]]\n");
}
// Texts that show both workers of the set running.
const std::vector<std::string> both_workers_busy{"edge1: connect ...", "edge2: connect ..."};

// SIGTERM, SIGHUP and SIGPIPE end a clean or a hold like Control-C: status 1, a message naming the
// signal, and no process left. At the hold the topology is torn down; in a clean with a kept log
// directory both devices are failed in the results.
TEST(LustrixCommandSignals, TerminationSignalEndsTheRunLikeControlC) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("term");
        with_examples(s);
        write_slow_clean(s);
        const std::vector<std::string> clean{"-testbed_file", demo_file("testbed.yaml"), "-clean_file",
                                             s.file("slow.yaml"), "-no_mail"};
        const std::vector<std::string> hold{"-logical_testbed_file", demo_file("logical_testbed.yaml"),
                                            "-clean_file", demo_file("clean_bringup.yaml"), "-no_mail"};
        struct Case {
            int signum;
            const char* name;
            const std::vector<std::string>* args;
            std::vector<std::string> after;
            bool no_logdir;
        };
        // Each signal goes to the main process alone once its texts show. The cases alternate
        // between a kept log directory and none.
        for (const Case& c : {Case{SIGTERM, "SIGTERM", &clean, both_workers_busy, false},
                              Case{SIGHUP, "SIGHUP", &clean, both_workers_busy, true},
                              Case{SIGPIPE, "SIGPIPE", &clean, both_workers_busy, false},
                              Case{SIGTERM, "SIGTERM", &hold, {"*** Press Control-C to take down the testbed."}, true},
                              Case{SIGHUP, "SIGHUP", &hold, {"*** Press Control-C to take down the testbed."}, false}}) {
            const fs::path logdir = s.root / "logs";
            // A fresh log directory per case, so the results file read below is this run's.
            fs::remove_all(logdir);
            std::vector<std::string> args = *c.args;
            if (c.no_logdir)
                args.push_back("-no_logdir");
            else
                args.insert(args.end(), {"-logdir", logdir.string()});
            Outcome r = s.run(args, "", c.after, c.signum);
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out, std::string("Lustrix was stopped by signal ") + c.name + "."), r);
            RUN_CHECK(no_process_left(2.0), r);
            // A hold case must show its teardown.
            if (c.args == &hold) RUN_CHECK(contains(r.out, "Deleted simulated device demo-R2-"), r);
            if (c.no_logdir) {
                // Without a log directory, the temporary directory must still be removed.
                RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
            } else {
                Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
                // Both busy devices count as failed.
                if (c.args == &clean) RUN_CHECK(results["result"] == "failed" && results["summary"]["fail"] == 2, r);
                RUN_CHECK(!fs::exists(logdir / "cleanresults"), r);
            }
        }
    });
}

// SIGKILL to the main process cannot be caught, so the run's status is -1. The workers must still
// be gone within a second.
TEST(LustrixCommandSignals, KilledMainProcessTakesItsWorkersAlong) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("kill9");
        with_examples(s);
        write_slow_clean(s);
        Outcome r = s.run({"-testbed_file", demo_file("testbed.yaml"), "-clean_file", s.file("slow.yaml"),
                           "-no_logdir", "-no_mail"},
                          "", both_workers_busy, SIGKILL);
        RUN_CHECK(r.status == -1, r);
        RUN_CHECK(no_process_left(1.0), r);
    });
}

// A termination signal while a run that failed before its start uploads its logs ends the
// run saying so, as it does in a run that started.
TEST(LustrixCommandSignals, TerminationSignalDuringTheUploadOfAFailedStart) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("upload_signal");
        for (const auto& [signum, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
            // One sink directory per signal, named after it, so the two cases do not share one.
            vortan_test::HttpSink http(s.root / "http" / name, {"hang"});   // takes the archive, never answers
            // Processes already below the test before the run are exempt from the orphan check.
            const std::vector<pid_t> peers = children_but({});
            // Signals once the sink has received the request, that is, while the upload waits for
            // an answer. Keeps trying until the kill succeeds.
            s.watch = [&, signum = signum](pid_t pid) { return !http.items().empty() && ::kill(pid, signum) == 0; };
            // The missing clean file makes the run fail before it starts; the upload follows.
            Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file("no-such-clean.yaml"),
                               "-no_mail", "-no_logdir", "-result_id", "R7", "-related_id", "REL",
                               "-result_postback_url", "http://" + http.address() + "/results",
                               "-result_postback_token", "uploadtest-token"});
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(contains(r.out, fmt::format("Lustrix was stopped by signal {}.", name)), r);
            // The temporary directory is removed even though the upload was stopped.
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
            RUN_CHECK(no_process_left(2.0, std::set<pid_t>(peers.begin(), peers.end())), r);
        }
    });
}

// Devices that outlive the set's time-out fail saying so, also when their cleaner was
// waiting through the framework when it was stopped, in the results file, the device's
// log and the run's log.
TEST(LustrixCommand, TimedOutDevicesSayTheyTimedOut) {
    run_isolated([] {
        Scratch s("timeout");
        with_examples(s);
        // Each device pauses 3 seconds under a set time-out of 1 second, so both outlive the
        // time-out.
        s.write("timeout.yaml",
                "cleaners:\n  DemoCleaner:\n    module: demo.cleaners\n    devices: [edge1, edge2]\n"
                "    pause: 3\n    timeout: 1\ndevices: {}\n");
        const fs::path logdir = s.root / "logs";
        Outcome r = s.run({"-testbed_file", demo_file("testbed.yaml"), "-clean_file", s.file("timeout.yaml"),
                           "-logdir", logdir.string(), "-no_mail"});
        RUN_CHECK(r.status == 1, r);
        RUN_CHECK(contains(r.out, "Not all clean processes finished running."), r);
        // A time-out is not reported as an interrupt.
        RUN_CHECK(!contains(r.out, "interrupted"), r);
        const Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
        RUN_CHECK(results["result"] == "failed" && results["summary"]["fail"] == 2, r);
        for (const char* device : {"edge1", "edge2"}) {
            const Value& report = results["devices"][device];
            RUN_CHECK(report["result"] == "failed", r);
            // Start of the expected diagnosis. The pid in it varies, so the check is split around
            // it.
            const std::string why = std::string("Clean of device '") + device + "' (pid ";
            // Every diagnosis line must carry both parts.
            for (const Value& line : report["diag"]) {
                RUN_CHECK(contains(vortan::str(line), why), r);
                RUN_CHECK(contains(vortan::str(line), ") timed out after 1 seconds.\n"), r);
            }
            // The first step of each device failed with the time-out diagnosis.
            const Value& step = report["steps"]["STEP_1"];
            RUN_CHECK(step["result"] == "failed" && contains(vortan::str(step["diag"]), "timed out after 1 seconds"), r);
            // Each device has its own log file, named after it.
            const std::string log = slurp(logdir / (std::string("Lustrix.") + device + ".log"));
            RUN_CHECK(contains(log, "STEP 1: connect was stopped: " + why), r);
            RUN_CHECK(!contains(log, "interrupted"), r);
        }
        // The run's own log lists the cleaners still running at the time-out.
        RUN_CHECK(contains(slurp(logdir / "Lustrix.log"), "The following cleaners are still running after 1 seconds:"), r);
    });
}

// A cleaner's helper program ends with its device: at the set's time-out, when the run is
// interrupted (Control-C at the terminal, a supervisor's SIGTERM) and when the run is
// killed. Nothing of the run is left, so a pipe the run writes to is closed.
TEST(LustrixCommandSignals, NoHelperOutlivesItsDevice) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("helper");
        // r1's cleaner waits for its helper in a plain blocking call, r2's through the framework.
        for (const std::string timeout : {"", "    timeout: 1\n"})
            s.write(timeout.empty() ? "helper.yaml" : "helper_timeout.yaml",
                    "cleaners:\n  Helper:\n    module: lxmain.cleaners\n    devices: [r1, r2]\n" + timeout +
                        "devices:\n  r2:\n    wait: framework\n");
        struct Case {
            const char* name;
            const char* clean_file;
            int signum;   // 0: none
            bool to_group;
            int status;
            const char* diag;
        };
        // Four ways to stop: the time-out without a signal; SIGINT to the group, as from a
        // terminal; SIGTERM to the main process; and SIGKILL, whose status is -1 and whose results
        // are not checked.
        for (const Case& c : {Case{"time-out", "helper_timeout.yaml", 0, false, 1, ") timed out after 1 seconds."},
                              Case{"Control-C", "helper.yaml", SIGINT, true, 1, "interrupted"},
                              Case{"SIGTERM", "helper.yaml", SIGTERM, false, 1, "interrupted"},
                              Case{"kill -9", "helper.yaml", SIGKILL, false, -1, nullptr}}) {
            // Printed before the run, so a failure dump can be matched to its case.
            std::fprintf(stderr, "case %s\n", c.name);
            const fs::path logdir = s.root / "logs";
            fs::remove_all(logdir);
            // Only the Control-C case runs as a job, so its SIGINT reaches the whole group.
            s.as_job = c.to_group;
            std::vector<std::string> after;
            // The signal waits until both helpers have started; the time-out case sends none.
            if (c.signum != 0) after = {"r1: helper started", "r2: helper started"};
            Outcome r = s.run({"-testbed_file", s.file("testbed.yaml"), "-clean_file", s.file(c.clean_file),
                               "-logdir", logdir.string(), "-no_mail"},
                              "", after, c.signum);
            RUN_CHECK(r.status == c.status, r);
            // Helpers must be gone soon after the run: within half a second, or one second after
            // SIGKILL.
            RUN_CHECK(no_process_left(c.signum == SIGKILL ? 1.0 : 0.5), r);
            // After SIGKILL no results file is checked.
            if (!c.diag) continue;
            const Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
            for (const char* device : {"r1", "r2"}) {
                RUN_CHECK(results["devices"][device]["result"] == "failed", r);
                RUN_CHECK(contains(vortan::str(results["devices"][device]["diag"]), c.diag), r);
            }
            // A time-out is not reported as an interrupt on the screen.
            if (c.signum == 0) RUN_CHECK(!contains(r.out, "interrupted"), r);
        }

        // The readiness clean of a bring-up, stopped at its time limit, takes them along too.
        s.as_job = false;
        // readiness_minutes 0.02 is 0.02 × 60 = 1.2 seconds, the limit the expected message names.
        Outcome r = run_bringup_with(
            s, "    readiness_minutes: 0.02\n"
               "    readiness:\n      cleaners:\n        Helper: {module: lxmain.cleaners, devices: [made-R1, made-R2]}\n"
               "      devices: {made-R1: {}, made-R2: {wait: framework}}\n");
        RUN_CHECK(r.status == 1, r);
        RUN_CHECK(contains(r.out, "did not end within 1.2 seconds. Still running: made-R1, made-R2."), r);
        RUN_CHECK(no_process_left(0.5), r);
    });
}

// ---- how a bring-up run ends ---------------------------------------------------------

// A bring-up through the test orchestrator lxmain.slowbed.SlowBed, whose launch and
// teardown take `launch` and `teardown` seconds and which notes its topology's state in
// work/topology.log; `readiness` and `clean` name cleaners of lxmain.cleaners for the
// readiness clean (none when empty) and for the run's clean of R1.
std::vector<std::string> slowbed_run(Scratch& s, double launch, double teardown, const std::string& readiness,
                                     const std::string& clean) {
    // The orchestrator's settings are written with fmt, where a whole number of seconds such as
    // 30.0 comes out as "30". The readiness block is added only when a readiness cleaner is named.
    std::string text = fmt::format("bringup:\n  SlowBed:\n    module: lxmain.slowbed\n    launch_seconds: {}\n"
                                   "    teardown_seconds: {}\n",
                                   launch, teardown);
    if (!readiness.empty())
        text += "    readiness:\n      cleaners:\n        " + readiness +
                ": {module: lxmain.cleaners, devices: [made-R1]}\n      devices: {made-R1: {}}\n";
    text += "cleaners:\n  " + clean + ":\n    module: lxmain.cleaners\n    devices: [R1]\ndevices: {}\n";
    s.write("clean_slow.yaml", text);
    // The gate is work/, the program's working directory, so the orchestrator's files appear
    // there.
    s.env["LXMAIN_GATE"] = (s.root / "work").string();
    // Files from an earlier case are removed, so no watch reacts to them before this run writes
    // its own.
    for (const char* f : {"topology.log", "worker.pid", "made-R1.pid", "release"}) fs::remove(s.root / "work" / f);
    // The clean file is args[3], which a test replaces to make the run fail before it starts.
    return {"-logical_testbed_file", demo_file("logical_testbed.yaml"), "-clean_file", s.file("clean_slow.yaml"),
            "-no_logdir", "-no_mail"};
}

// The orchestrator's notes on its topology's state.
std::string topology_log(const Scratch& s) { return slurp(s.root / "work" / "topology.log"); }
// The topology was launched (at least in part) and is down again.
bool torn_down(const Scratch& s) {
    // The log must show the launch began and must end with "torn down\n", which is 10 characters.
    // The size test keeps compare from starting before the beginning of the string.
    const std::string log = topology_log(s);
    return contains(log, "launching\n") && log.size() >= 10 && log.compare(log.size() - 10, 10, "torn down\n") == 0;
}
// Counts occurrences, overlapping ones too, because the search resumes one character after each
// match: "aaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
// Whether the orchestrator or a cleaner has left the named file in work/.
bool shows_file(const Scratch& s, const char* name) { return fs::exists(s.root / "work" / name); }

// Control-C at a terminal reaches the main process and the bring-up worker. In every phase
// the worker takes its topology down and its end is no failure; the run reports the
// interrupt once (none at the hold) and ends with 1 (0 at the hold).
TEST(LustrixCommandBringUpEnds, ControlCAtATerminalIsACleanEnd) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("bringup_ctrlc");
        // The program leads its own session and group, so -pid reaches the main process and the
        // bring-up worker, as Control-C at a terminal does.
        s.own_group = true;
        struct Case {
            const char* phase;
            double launch;
            const char* readiness;
            const char* clean;
            std::function<bool(const Scratch&, const std::string& out)> ready;   // send Control-C now
            int status;
        };
        // The phases and when to send: during a 30-second launch once "launching" is logged;
        // during the readiness clean or the clean once made-R1.pid exists (the Waiting cleaner);
        // and at the hold once the prompt shows, where the status is 0.
        const Case cases[] = {
            {"launch", 30, "", "Good", [](const Scratch& sc, const std::string&) { return contains(topology_log(sc), "launching"); }, 1},
            {"readiness clean", 0, "Waiting", "Good", [](const Scratch& sc, const std::string&) { return shows_file(sc, "made-R1.pid"); }, 1},
            {"clean", 0, "", "Waiting", [](const Scratch& sc, const std::string&) { return shows_file(sc, "made-R1.pid"); }, 1},
            {"hold", 0, "", "Good", [](const Scratch&, const std::string& out) { return contains(out, "*** Press Control-C"); }, 0},
        };
        for (const Case& c : cases) {
            // Teardown takes 1 second in every case.
            std::vector<std::string> args = slowbed_run(s, c.launch, 1, c.readiness, c.clean);
            bool sent = false;
            // Waits for the phase, then sends SIGINT to the whole group once.
            s.watch = [&](pid_t pid) {
                // The output file is reread on every call.
                if (!c.ready(s, slurp(s.root / "out.txt"))) return false;
                sent = ::kill(-pid, SIGINT) == 0;
                return true;
            };
            Outcome r = s.run(args);
            // Printed after the run and before the checks, so a failure dump follows its case.
            std::fprintf(stderr, "case: Control-C during the %s\n", c.phase);
            RUN_CHECK(sent, r);
            RUN_CHECK(r.status == c.status, r);
            RUN_CHECK(!contains(r.out, "ended unexpectedly") && !contains(r.out, "may still be up"), r);
            // One short-form report for an interrupt; none at the hold.
            RUN_CHECK(count(r.out, "Lustrix has failed at an early stage (main).") == (c.status ? 1u : 0u), r);
            RUN_CHECK(torn_down(s), r);
            // With a 30-second launch, the interrupt cuts it short, so "launched" is never logged.
            RUN_CHECK(!contains(topology_log(s), "launched") || c.launch == 0, r);
            RUN_CHECK(no_process_left(2.0), r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
        }
    });
}

// A signal that a supervisor sends to the main process alone during the launch or the
// readiness clean is passed on to the worker: the launch ends at once, as from a terminal.
TEST(LustrixCommandBringUpEnds, SignalToTheMainProcessAloneIsPassedOn) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("bringup_alone");
        struct Case {
            int signum;
            double launch;
            const char* readiness;
        };
        // SIGTERM and SIGINT during a 60-second launch, and SIGTERM during the readiness clean.
        for (const Case& c : {Case{SIGTERM, 60, ""}, Case{SIGINT, 60, ""}, Case{SIGTERM, 0, "Waiting"}}) {
            std::vector<std::string> args = slowbed_run(s, c.launch, 1, c.readiness, "Good");
            s.watch = [&](pid_t pid) {
                // The readiness case waits for the waiting cleaner's pid file; the others wait for
                // the launch to begin.
                const bool ready = *c.readiness ? shows_file(s, "made-R1.pid") : contains(topology_log(s), "launching");
                // Sent to the main process only, not the group.
                if (ready) ::kill(pid, c.signum);
                return ready;
            };
            Outcome r = s.run(args);
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(torn_down(s), r);
            if (c.launch > 0) RUN_CHECK(!contains(topology_log(s), "launched"), r);   // not waited out
            // Nothing is cleaned after a launch that was stopped.
            RUN_CHECK(!contains(r.out, "cleaning made-R1"), r);
            RUN_CHECK(!contains(r.out, "ended unexpectedly") && !contains(r.out, "may still be up"), r);
            // Only SIGTERM gets the stopped-by-signal line.
            if (c.signum == SIGTERM) RUN_CHECK(contains(r.out, "Lustrix was stopped by signal SIGTERM."), r);
            RUN_CHECK(no_process_left(2.0), r);
        }
    });
}

// A signal that a supervisor sends to the main process alone during the clean goes on to
// the worker at once: the worker takes its topology down, without a hold, while the run
// still reports (and mails) the interrupt; the teardown then waits for the worker's end.
TEST(LustrixCommandBringUpEnds, SignalToTheMainProcessAloneDuringTheCleanIsPassedOn) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("bringup_clean_alone");
        // The default settling time before teardown. Both the teardown's start and the run's end
        // must come sooner than this.
        const auto settling = vortan::lustrix::BringUpTiming{}.settling_before_teardown;
        int relay_port = 0;
        // `relay_port` receives the port the listening socket was given.
        const int relay = vortan_test::listen_loopback(relay_port);   // takes the mail's connection, never greets
        struct Case {
            int signum;
            const char* name;
            bool mail;
        };
        // SIGINT without mail, then SIGINT, SIGTERM and SIGHUP with mail to the silent relay.
        for (const Case& c : {Case{SIGINT, "SIGINT", false}, Case{SIGINT, "SIGINT", true},
                              Case{SIGTERM, "SIGTERM", true}, Case{SIGHUP, "SIGHUP", true}}) {
            std::fprintf(stderr, "case: %s to the main process, %s\n", c.name, c.mail ? "mailed" : "no mail");
            std::vector<std::string> args = slowbed_run(s, 0, 1, "", "Waiting");   // interactive, as by default
            if (c.mail) {
                // The relay setting stays in the environment for the later cases too.
                args.erase(std::find(args.begin(), args.end(), "-no_mail"));
                s.env["LUSTRIX_SMTP_RELAY"] = "127.0.0.1:" + std::to_string(relay_port);
                s.env["LUSTRIX_MAIL_TIMEOUT"] = "600";   // longer than the run may take here
            }
            bool signalled = false;
            bool down_while_running = false;
            // Time of the first signal, and later of the watch's last step.
            auto since = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::duration> teardown_after;   // the signal
            // Two stages. First, the signal once the clean's device pid file exists. Then, on
            // later calls, note when teardown starts and wait up to 30 seconds for it to finish.
            s.watch = [&](pid_t pid) {
                if (!signalled) {
                    if (!shows_file(s, "made-R1.pid")) return false;
                    // `signalled` records whether the first kill succeeded. The watch returns
                    // false so it keeps being called.
                    signalled = ::kill(pid, c.signum) == 0;
                    since = std::chrono::steady_clock::now();
                    return false;
                }
                // Measured once: from the first signal to the first "tearing down" in the topology
                // log.
                if (!teardown_after && contains(topology_log(s), "tearing down"))
                    teardown_after = std::chrono::steady_clock::now() - since;
                down_while_running = torn_down(s);
                // Keeps watching until the topology is down or 30 seconds have passed since the
                // signal.
                if (!down_while_running && std::chrono::steady_clock::now() - since < std::chrono::seconds(30))
                    return false;
                // Ends the mail, or a hold that should not be there.
                if (c.mail || !down_while_running) ::kill(pid, c.signum);
                since = std::chrono::steady_clock::now();   // from here on the run only ends
                return true;
            };
            Outcome r = s.run(args);
            // Time from the watch's last step to the program's end.
            const auto ending = std::chrono::steady_clock::now() - since;
            RUN_CHECK(signalled && r.status == 1, r);
            // The topology goes down at once, and the run ends with it: no settling wait.
            RUN_CHECK(teardown_after && *teardown_after < settling && ending < settling, r);
            // With mail, the topology must already be down while the run still waits on the mail.
            RUN_CHECK(torn_down(s) && (down_while_running || !c.mail), r);
            RUN_CHECK(!contains(r.out, "*** Press Control-C"), r);
            // The report names the signal passed on to the worker.
            RUN_CHECK(contains(r.out, fmt::format("took its topology down after signal {} and ended.", c.name)), r);
            RUN_CHECK(!contains(r.out, "ended unexpectedly") && !contains(r.out, "may still be up"), r);
            // SIGINT has no stopped-by-signal line.
            if (c.signum != SIGINT) RUN_CHECK(contains(r.out, fmt::format("Lustrix was stopped by signal {}.", c.name)), r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
            RUN_CHECK(no_process_left(2.0), r);
        }
        ::close(relay);
    });
}

// A signal during the teardown does not cut it short; only a worker stopped at the
// teardown limit leaves the topology possibly up, and the run says so.
TEST(LustrixCommandBringUpEnds, SignalDuringTheTeardownWaitsForIt) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("bringup_teardown");
        s.own_group = true;
        // The topology log shows the worker is taking its topology down.
        auto tearing_down = [&s] { return contains(topology_log(s), "tearing down"); };
        pid_t worker = 0;
        // Reads the worker's pid from work/worker.pid.
        auto worker_pid = [&s] { return static_cast<pid_t>(std::stoi(slurp(s.root / "work" / "worker.pid"))); };

        // SIGTERM to the main process while the worker tears down.
        std::vector<std::string> args = slowbed_run(s, 0, 3, "", "Good");
        // No hold, so the run goes straight from the clean to teardown.
        args.insert(args.end(), {"-interactive", "False"});
        // SIGTERM to the main process alone once teardown starts.
        s.watch = [&](pid_t pid) { return tearing_down() && ::kill(pid, SIGTERM) == 0; };
        Outcome r = s.run(args);
        RUN_CHECK(r.status == 1, r);
        RUN_CHECK(contains(r.out, "Lustrix was stopped by signal SIGTERM."), r);
        // The run says it is waiting for the worker, and gives its limit.
        RUN_CHECK(contains(r.out, "to take its topology down (at most"), r);
        RUN_CHECK(torn_down(s) && !contains(r.out, "may still be up"), r);
        RUN_CHECK(no_process_left(2.0), r);

        // Control-C at the hold, and again while the worker tears down: a clean end, also
        // with a teardown limit too large for the clock.
        s.env["LUSTRIX_TEARDOWN_LIMIT"] = "1e10";
        args = slowbed_run(s, 0, 3, "", "Good");
        // Counts successful sends; each stage adds one only after the previous one.
        int sent = 0;
        s.watch = [&](pid_t pid) {
            // First SIGINT to the group, at the hold prompt.
            if (sent == 0 && contains(slurp(s.root / "out.txt"), "*** Press Control-C")) sent += ::kill(-pid, SIGINT) == 0;
            // Second SIGINT to the group, once teardown has begun.
            if (sent == 1 && tearing_down()) sent += ::kill(-pid, SIGINT) == 0;
            return sent == 2;
        };
        r = s.run(args);
        // Both sends happened, and the end is a clean 0, as at the hold.
        RUN_CHECK(sent == 2 && r.status == 0, r);
        RUN_CHECK(torn_down(s) && !contains(r.out, "may still be up") && !contains(r.out, "ended unexpectedly"), r);
        RUN_CHECK(no_process_left(2.0), r);
        // Removed so the next part can set its own limit.
        s.env.erase("LUSTRIX_TEARDOWN_LIMIT");

        // A teardown that outlasts the limit, and a worker stopped (SIGSTOP) while it tears
        // down: the worker is stopped at the limit and the run says the topology may be up.
        s.env["LUSTRIX_TEARDOWN_LIMIT"] = "1.5";
        // Without freezing, a 60-second teardown outlasts the 1.5-second limit. With freezing, the
        // 3-second teardown is halted by SIGSTOP.
        for (bool freeze : {false, true}) {
            args = slowbed_run(s, 0, freeze ? 3 : 60, "", "Good");
            args.insert(args.end(), {"-interactive", "False"});
            s.watch = [&](pid_t) {
                if (!tearing_down()) return false;
                // The pid is captured for the expected message.
                worker = worker_pid();
                // Without freezing the watch ends at once; with it, the watch ends once SIGSTOP
                // was delivered.
                return !freeze || ::kill(worker, SIGSTOP) == 0;
            };
            r = s.run(args);
            RUN_CHECK(r.status == 1, r);
            // The worker is named by the pid captured during teardown.
            RUN_CHECK(contains(r.out, fmt::format("Bringup worker server (pid {}) was stopped before it had taken its "
                                                  "topology down (teardown limit 1.5 seconds); its topology may still be up.",
                                                  worker)),
                      r);
            // The teardown never finished.
            RUN_CHECK(!contains(topology_log(s), "torn down"), r);
            // Also shows the stopped worker did not survive the run.
            RUN_CHECK(no_process_left(2.0), r);
        }
        s.env.erase("LUSTRIX_TEARDOWN_LIMIT");
    });
}

// A signal while a failure is mailed (the relay takes the connection and never greets)
// ends the mail, is reported in turn, and the run goes on: the topology is torn down, the
// markers removed, the logs uploaded, the temporary directory removed, status 1.
TEST(LustrixCommandBringUpEnds, SignalDuringAFailureMailDoesNotSkipTheRest) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("bringup_mail");
        s.own_group = true;
        int relay_port = 0;
        // The relay never greets, so the mail hangs until its long time-out or a signal.
        const int relay = vortan_test::listen_loopback(relay_port);
        s.env["LUSTRIX_SMTP_RELAY"] = "127.0.0.1:" + std::to_string(relay_port);
        s.env["LUSTRIX_MAIL_TIMEOUT"] = "600";   // longer than the run may take here
        vortan_test::HttpSink http(s.root / "http", {"200 {}"});
        // Processes present before the runs are exempt from the orphan check.
        const std::vector<pid_t> peers = children_but({});
        // Upload arguments with a two-word token.
        const std::vector<std::string> upload{"-result_id", "R7", "-related_id", "REL", "-result_postback_url",
                                              "http://" + http.address() + "/results", "-result_postback_token", "Bearer", "mailtest-token"};
        struct Case {
            const char* failure;   // a failed clean, or a run that fails before its start
            int signum;
            bool to_group;         // Control-C at a terminal
        };
        // Three failed cleans and two failed starts. SIGINT goes to the group, as from a terminal;
        // the other signals go to the main process alone.
        const Case cases[] = {{"clean", SIGTERM, false}, {"clean", SIGINT, true}, {"clean", SIGHUP, false},
                              {"start", SIGTERM, false}, {"start", SIGINT, true}};
        // The sink keeps every request, so the expected total grows by one per case.
        std::size_t uploads = 0;
        for (const Case& c : cases) {
            std::fprintf(stderr, "case: %s failure, signal %d%s\n", c.failure, c.signum, c.to_group ? " to the group" : "");
            const bool clean = std::string(c.failure) == "clean";
            // The Bad cleaner makes the clean fail.
            std::vector<std::string> args = slowbed_run(s, 0, 1, "", "Bad");
            args.erase(std::find(args.begin(), args.end(), "-no_mail"));
            const fs::path logdir = s.root / "logs";
            fs::remove_all(logdir);
            // A failed clean keeps a log directory to check; a failed start runs without one.
            if (clean) {
                args.erase(std::find(args.begin(), args.end(), "-no_logdir"));
                args.insert(args.end(), {"-logdir", logdir.string()});
            } else {
                // args[3] is the clean file; a missing one fails the run before it starts.
                args[3] = s.file("no-such-clean.yaml");
            }
            args.insert(args.end(), upload.begin(), upload.end());
            // Signals once the failure report is on the output, which comes before the mail.
            s.watch = [&](pid_t pid) {
                if (!contains(slurp(s.root / "out.txt"), "Lustrix has failed at an early stage (main) with the following error:"))
                    return false;
                return ::kill(c.to_group ? -pid : pid, c.signum) == 0;
            };
            Outcome r = s.run(args);
            RUN_CHECK(r.status == 1, r);
            RUN_CHECK(!contains(r.err, "KeyboardInterrupt"), r);
            RUN_CHECK(count(r.out, "Lustrix has failed at an early stage (main).\n") == 1, r);   // the interrupt
            // The interrupted mail is not reported as a failed mail.
            RUN_CHECK(!contains(r.out, "Failed to send email."), r);
            if (c.signum != SIGINT) RUN_CHECK(contains(r.out, fmt::format("Lustrix was stopped by signal {}.",
                                                                          c.signum == SIGTERM ? "SIGTERM" : "SIGHUP")), r);
            if (clean) {
                RUN_CHECK(torn_down(s) && !contains(r.out, "may still be up") && !contains(r.out, "ended unexpectedly"), r);
                RUN_CHECK(fs::exists(logdir / "Lustrix.log") && !fs::exists(logdir / "cleanresults"), r);
                RUN_CHECK(vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml")["result"] == "failed", r);
            }
            // The upload still happened after the interrupted mail.
            RUN_CHECK(contains(r.out, "Zelkor upload succeeded for result R7."), r);
            ++uploads;
            // Waits until the sink holds one request per case so far.
            RUN_CHECK(http.wait_items(uploads).size() == uploads, r);
            RUN_CHECK(fs::is_empty(s.root / "tmp"), r);
            RUN_CHECK(no_process_left(2.0, std::set<pid_t>(peers.begin(), peers.end())), r);
        }
        ::close(relay);
    });
}

// ---- the screen and the standard descriptors ---------------------------------------------

// `lustrix ... | head -n 5` (standard error too, or the reader gone before the start): the
// screen is only a view; the run, its workers and its bring-up worker go on with the log
// files and end as they would have.
TEST(LustrixCommand, ClosedScreenDoesNotEndTheRun) {
    run_isolated([] {
        adopt_orphans();
        Scratch s("head");
        with_examples(s);
        const std::vector<std::string> clean{"-testbed_file", demo_file("testbed.yaml"), "-clean_file",
                                             demo_file("clean.yaml"), "-no_mail"};
        const std::vector<std::string> bringup{"-logical_testbed_file", demo_file("logical_testbed.yaml"),
                                               "-clean_file", demo_file("clean_bringup.yaml"), "-no_mail",
                                               "-interactive", "False"};
        struct Case {
            const std::vector<std::string>* args;
            int lines;
            bool errors_too;
            const char* last_logged;
        };
        // Five lines of output only; no reader from the start, with standard error too; and a
        // bring-up with five lines, standard error included.
        for (const Case& c : {Case{&clean, 5, false, "core1: clean finished"},
                              Case{&clean, 0, true, "core1: clean finished"},
                              Case{&bringup, 5, true, "Deleted simulated device demo-R2-"}}) {
            const fs::path logdir = s.root / "logs";
            fs::remove_all(logdir);
            std::vector<std::string> args = *c.args;
            // Each case gets a fresh log directory, since the checks read it.
            args.insert(args.end(), {"-logdir", logdir.string()});
            s.head_lines = c.lines;
            s.screen_errors = c.errors_too;
            Outcome r = s.run(args);
            // The logs are appended to the output, so the expected last text may be found in
            // either, and both show in a failure dump.
            r.out += "\n--- logs\n" + Scratch::all_content(logdir);
            RUN_CHECK(r.status == 0, r);
            // The run notes the broken screen in its log and carries on.
            RUN_CHECK(contains(slurp(logdir / "Lustrix.log"),
                               "The screen output failed (Broken pipe); the run goes on, logging to the log file only."),
                      r);
            RUN_CHECK(contains(r.out, c.last_logged), r);
            RUN_CHECK(!contains(r.out, "SIGPIPE") && !contains(r.out, "KeyboardInterrupt"), r);
            Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
            // The demo clean has three passing devices; the bring-up has two.
            RUN_CHECK(results["result"] == "passed" && results["summary"]["pass"] == (c.args == &clean ? 3 : 2), r);
            RUN_CHECK(!fs::exists(logdir / "cleanresults"), r);
            RUN_CHECK(no_process_left(2.0), r);
        }
    });
}

// Started with descriptors 0, 1 and 2 closed (as some schedulers start programs): what is
// meant for the screen is never read back as a signal, in the main process or a worker.
TEST(LustrixCommand, StartedWithoutStandardDescriptors) {
    run_isolated([] {
        Scratch s("nostd");
        with_examples(s);
        s.closed_standard_descriptors = true;
        const std::vector<std::string> clean{"-testbed_file", demo_file("testbed.yaml"), "-clean_file",
                                             demo_file("clean.yaml"), "-no_mail"};
        const std::vector<std::string> bringup{"-logical_testbed_file", demo_file("logical_testbed.yaml"),
                                               "-clean_file", demo_file("clean_bringup.yaml"), "-no_mail",
                                               "-interactive", "False"};
        // Runs the demo clean and the demo bring-up, each with a fresh log directory.
        for (const auto* args : {&clean, &bringup}) {
            const fs::path logdir = s.root / "logs";
            fs::remove_all(logdir);
            std::vector<std::string> with_logdir = *args;
            with_logdir.insert(with_logdir.end(), {"-logdir", logdir.string()});
            Outcome r = s.run(with_logdir);
            // With the descriptors closed, the output exists only in the logs, which are appended
            // for the checks.
            r.out += "\n--- logs\n" + Scratch::all_content(logdir);
            RUN_CHECK(r.status == 0, r);
            // Neither text may appear anywhere in output or logs.
            RUN_CHECK(!contains(r.out, "entering gdb shell") && !contains(r.out, "KeyboardInterrupt"), r);
            RUN_CHECK(!contains(r.out, "ERROR"), r);
            Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
            RUN_CHECK(results["result"] == "passed", r);
        }
    });
}

// ---- devices to clean -----------------------------------------------------------------

TEST(LustrixCommand, DevicesAreCleanedUnderTheNamesGiven) {
    // Device names that a YAML reader would take as a number, a boolean, a null, a date or a time
    // when unquoted must stay the names given. Duplicate, aliased and unknown names are each
    // reported.
    run_isolated([] {
        Scratch s("names");
        // The five odd names are quoted so they stay strings, and r1 has the alias "first".
        s.write("names_tb.yaml",
                "testbed:\n  name: tbn\ndevices:\n  '1001': {}\n  'on': {}\n  'null': {}\n  '2020-01-01': {}\n"
                "  '1:30': {}\n  r1:\n    alias: first\n");
        const std::string cleaners =
            "cleaners:\n  Good:\n    module: lxmain.cleaners\n"
            "    devices: ['1001', 'on', 'null', '2020-01-01', '1:30', r1]\ndevices: {}\n";
        s.write("names.yaml", cleaners);
        // Two sets covering the five odd names. r1 is in no set, so it is not cleaned.
        s.write("names_sets.yaml", cleaners + "clean_devices: [['1001', 'on'], ['null', '2020-01-01', '1:30']]\n");
        // The five names expected back exactly as written.
        const std::set<std::string> odd{"1001", "on", "null", "2020-01-01", "1:30"};
        struct Case {
            const char* clean_file;
            std::vector<std::string> extra;
            int status;
            std::set<std::string> cleaned;
            // An empty expectation is met by any output.
            std::string shown;
        };
        for (const Case& c : {
                 // The cases are: the sets; the five names on the command line; an alias and the
                 // name of one device; a name given twice; one unknown among known names; only
                 // unknown names; and a bracketed list with an unquoted number, which is rejected.
                 Case{"names_sets.yaml", {}, 0, odd, ""},
                 Case{"names.yaml", {"-clean_devices", "1001", "on", "null", "2020-01-01", "1:30"}, 0, odd, ""},
                 Case{"names.yaml", {"-clean_devices", "first", "r1"}, 0, {"r1"},
                      "Devices to clean ['first', 'r1'] name the same device 'r1'; it is cleaned once."},
                 Case{"names.yaml", {"-clean_devices", "r1", "r1"}, 0, {"r1"},
                      "Devices to clean ['r1'] are given more than once; each is cleaned once."},
                 Case{"names.yaml", {"-clean_devices", "r1", "ghost"}, 0, {"r1"},
                      "Devices to clean ['ghost'] are no devices of testbed 'tbn'; they are not cleaned."},
                 Case{"names.yaml", {"-clean_devices", "ghost"}, 1, {},
                      "None of the devices to clean ['ghost'] is a device of testbed 'tbn': nothing to clean."},
                 Case{"names.yaml", {"-clean_devices", "[r1, 1001]"}, 1, {},
                      "Clean device 1001 has an invalid type.  It must be specified as a list or string."},
             }) {
            const fs::path logdir = s.root / "logs";
            fs::remove_all(logdir);
            std::vector<std::string> args{"-testbed_file", s.file("names_tb.yaml"), "-clean_file", s.file(c.clean_file),
                                          "-logdir", logdir.string(), "-no_mail"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            Outcome r = s.run(args);
            RUN_CHECK(r.status == c.status, r);
            RUN_CHECK(contains(r.out, c.shown), r);
            std::set<std::string> cleaned;
            // Failing cases may have no results file, or no map of devices, and then count as
            // nothing cleaned.
            if (fs::exists(logdir / "CleanResultsDetails.yaml")) {
                Value results = vortan::yaml_load_file(logdir / "CleanResultsDetails.yaml");
                if (results["devices"].is_object())
                    for (const auto& [name, report] : results["devices"].items()) cleaned.insert(name);
            }
            RUN_CHECK(cleaned == c.cleaned, r);
        }
    });
}

}  // namespace
