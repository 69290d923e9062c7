// The driver's failure report: shown or logged, and mailed to the user.
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/lustrix/lustrix_main_internal.hpp"
#include "vortan/secrets.hpp"

#include "vortan/errors.hpp"
#include "vortan/lustrix/exceptions.hpp"
#include "vortan/mail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace vortan::lustrix {

using namespace driver;

namespace {

// Whether the exception in `e` is a T (derived kinds included).
template <typename T>
bool holds(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const T&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The unfiltered stack of a failure, for whoever debugs the tool itself: written to the
// run's log file only (not the screen, not the mail), at debug level.
void log_raw_stack(const std::exception_ptr& exception) {
    const auto& tasklog = log::managed_handlers().tasklog;
    const auto attached = log::handlers();
    if (!tasklog || !tasklog->is_open() || !lustrix_main_logger().isEnabledFor(log::DEBUG) ||
        tasklog->level > log::DEBUG || std::find(attached.begin(), attached.end(), tasklog) == attached.end())
        return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tasklog->emit(log::Record{lustrix_main_logger().name(), log::DEBUG, secrets::scrub_known(raw_traceback(exception)), now,
                              static_cast<int>(::getpid())});
}

}  // namespace

// ---- failure report and mail -------------------------------------------------------

void process_exception(const std::exception_ptr& exception, bool send_email) {
    std::string traceback;
    for (const auto& line : format_exception(exception)) traceback += line;
    std::string text = holds<KeyboardInterrupt>(exception) ? std::string() : exception_message(exception);
    std::string msg;
    if (!text.empty())
        msg = "Lustrix has failed at an early stage (main) with the following error:\r\n\r\n" + text + "\n" +
              traceback;
    else
        msg = "Lustrix has failed at an early stage (main).\n" + traceback;
    msg = secrets::scrub_known(std::move(msg));

    if (exception_type_name(exception) == "ArgsParseError" || text.find("ArgsParseError") != std::string::npos ||
        holds<FailedToCreateBringupWorker>(exception)) {
        std::string shown = secrets::scrub_known(text) + "\n";
        log::flush_all();
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
    } else {
        lustrix_main_logger().log(log::ERROR, msg);
    }
    log_raw_stack(exception);

    if (send_email) {
        try {
            send_email_to_user(msg);
        } catch (const std::exception&) {
            lustrix_main_logger().error("Failed to send email.");
        }
    }
}

void send_email_to_user(const std::string& msg) {
    const char* user = std::getenv("USER");
    std::string address = mail::make_address(user ? user : "None", MAIL_DOMAIN());
    // One line: a program name with a line break must not reach the headers.
    std::string subject = fmt::format("{} Report -- Error", base_name(program_name()));
    for (char& c : subject)
        if (c == '\r' || c == '\n') c = ' ';
    std::string body = fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}", address, address, subject, msg);
    mail::EmailMsg(address, address, subject, body).send();
}

}  // namespace vortan::lustrix
