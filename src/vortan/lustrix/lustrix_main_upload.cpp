// The log directory as an archive and its upload to the results service.
#include "vortan/lustrix/lustrix_main.hpp"
#include "vortan/lustrix/lustrix_main_internal.hpp"
#include "vortan/secrets.hpp"

#include "vortan/errors.hpp"
#include "vortan/http.hpp"
#include "vortan/signals.hpp"
#include "vortan/zip.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vortan::lustrix {

using namespace driver;

// ---- results upload ----------------------------------------------------------------

std::optional<std::string> LustrixMain::get_results_zipfile_content() {
    // There is no archive when logging to a directory was switched off or no directory is known;
    // an empty path also counts as none.
    if (truthy(no_logdir) || !logdir || logdir->empty()) return std::nullopt;
    return pack_log_directory(*logdir);
}

// The work runs in two passes. The first collects entry names and sums the file sizes so the
// writer can reserve memory, and the second adds the files in walk order.
std::string pack_log_directory(const std::string& logdir) {
    auto& logger = lustrix_main_logger();
    const fs::path top(logdir);
    std::vector<std::pair<std::string, std::string>> files;   // path, entry name
    std::uint64_t total = 0;
    for (const auto& entry : zip::walk(logdir)) {
        // Entries the walk skipped are only reported, each with the kind the walk gave.
        for (const auto& [file, kind] : entry.skipped)
            logger.warning("Not archived, {}: {}", kind,
                           repr(std::string_view((fs::path(entry.dirpath) / file).string())));
        for (const auto& file : entry.filenames) {
            fs::path full = fs::path(entry.dirpath) / file;
            // Entry names are relative to the top directory and use forward slashes: with logdir
            // /x/run, the file /x/run/a/b.log becomes "a/b.log".
            std::string name = full.lexically_relative(top).generic_string();
            // A rejected name leaves out only that file; the rest of the directory is still
            // archived.
            if (!zip::entry_name_ok(name)) {
                logger.warning("Not archived, a name with control characters or not UTF-8: {}",
                               repr(std::string_view(name)));
                continue;
            }
            struct stat st{};
            // The total is only a hint for reserve. lstat does not follow links, and a file whose
            // lstat fails is still archived; it just adds nothing to the total.
            if (::lstat(full.c_str(), &st) == 0 && st.st_size > 0) total += static_cast<std::uint64_t>(st.st_size);
            files.emplace_back(full.string(), std::move(name));
        }
    }
    zip::MemoryZipWriter writer;
    writer.reserve(total, files.size());
    for (const auto& [path, name] : files) writer.add_file(path, name);
    // finish returns the whole archive as bytes held in memory.
    return writer.finish();
}

void LustrixMain::upload_results_to_zelkor_if_required() {
    // The upload runs only when a postback token was given; the URL and ids are checked on each
    // attempt inside upload_results.
    if (!result_postback_token) return;
    upload_results(UploadRequest{.token = *result_postback_token,
                                 .url = result_postback_url,
                                 .result_id = result_id,
                                 .related_id = related_id,
                                 .archive = get_results_zipfile_content()},
                   timing);
}

void upload_results(const UploadRequest& request, const DriverTiming& timing) {
    auto& logger = lustrix_main_logger();
    const auto& [token, url, result_id, related_id, archive] = request;
    std::string authorization;
    // Double quotes are dropped from anywhere in the token, so "\"abc\"" is sent as abc.
    for (char c : token)
        if (c != '"') authorization += c;
    // the request reads the archive where it lies
    const http::FilePart file_part{.name = "archive", .filename = "results.zip", .content_type = "application/zip",
                                   .data = archive ? std::string_view(*archive) : std::string_view()};
    // Built once per process; it is appended when the service's answer text was cut after
    // ANSWER_HEAD_BYTES bytes.
    static const std::string cut_note = fmt::format(" [... cut after {} bytes]", http::ANSWER_HEAD_BYTES);
    // bounds connecting and each wait for the service, not the attempt: a large archive
    // sent to a slow but steady service takes as long as it needs
    const double timeout = std::chrono::duration<double>(timing.upload_timeout).count();
    // The pause follows every failed attempt, including the last one, before the final error.
    const double pause = std::chrono::duration<double>(timing.upload_retry_pause).count();

    // An upload_attempts of zero or less makes no attempt and goes straight to the RuntimeError.
    for (int attempt = 1; attempt <= timing.upload_attempts; ++attempt) {
        try {
            auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
            // the form cannot be made without the related id: the attempt fails here
            if (!related_id) throw KeyError("'related_id': no -related_id given");
            // A missing result id is sent as an empty string, and each attempt gets a fresh time
            // stamp in whole seconds.
            http::Fields fields{{"result_id", result_id.value_or("")},
                                {"related_id", related_id.value_or("")},
                                {"time_stamp", std::to_string(stamp)}};
            logger.debug("Attempting upload for Zelkor result {} ...", opt_text(result_id));
            logger.debug("data = {{'result_id': {}, 'related_id': {}, 'time_stamp': {}}}",
                         result_id ? repr(std::string_view(*result_id)) : "None", related_id ? repr(std::string_view(*related_id)) : "None", stamp);
            // The URL is checked after the debug lines. A missing URL fails the attempt through
            // the catch below, so every attempt repeats that failure.
            if (!url) throw KeyError("'result_postback_url': no -result_postback_url given");
            http::Response response = http::post_multipart(*url, fields, file_part,
                                                           {{"Authorization", authorization}},
                                                           timeout);
            if (response.ok()) {
                std::string link_text;
                // A body that is not JSON, or has no truthy link, only drops the link text; the
                // upload still counts as successful.
                try {
                    Value body = response.json();
                    if (body.is_object() && body.contains("log_viewer_link") && truthy(body["log_viewer_link"]))
                        link_text = "  Log viewer link : " + str(body["log_viewer_link"]);
                } catch (const std::exception&) {
                }
                logger.info("Zelkor upload succeeded for result {}.{}", opt_text(result_id), link_text);
                return;
            }
            // A non-OK status ends this attempt, which then falls through to the pause and the
            // next attempt.
            logger.warning("Zelkor upload attempt {} : non-OK response {} : {}{}", attempt, response.status,
                           secrets::scrub_known(response.text), response.cut ? cut_note : "");
        } catch (const std::exception& e) {
            // Every exception, including the KeyErrors above, counts as one failed attempt; its
            // text is scrubbed before it is logged.
            logger.warning("Zelkor upload attempt #{} failed : {}.", attempt, secrets::scrub_known(e.what()));
        }
        signals::sleep(pause);
    }
    // This is reached only after every attempt has failed.
    throw RuntimeError("Zelkor results upload failed.");
}

}  // namespace vortan::lustrix
