/*
 * Sends one multipart POST through libcurl and keeps a bounded head of the answer. post_multipart
 * builds the form from the text fields and an optional file part that read_part and seek_part
 * stream from the caller's buffer, adds the headers, and hands the easy handle to
 * curl_transfer::run, which enforces the idle and trickle limits while curl itself bounds only
 * connecting. on_body gathers up to ANSWER_HEAD_BYTES into a Transfer and stops the transfer once
 * that is full; the write error this causes is then treated as success. Response::json parses the
 * kept text on demand.
 */
#include "vortan/http.hpp"

#include "vortan/curl_transfer.hpp"
#include "vortan/errors.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vortan::http {

// Any standard exception from the parser becomes a ValueError that carries the parser's message.
Value Response::json() const {
    try {
        return value_from_json(text);
    } catch (const std::exception& e) {
        throw ValueError(std::string("response body is no JSON: ") + e.what());
    }
}

namespace {

// Shared with on_body through CURLOPT_WRITEDATA; cut records a deliberate stop, so the
// CURLE_WRITE_ERROR it causes is not reported as a failure.
struct Transfer {
    std::string body;
    bool cut = false;
};

// Keeps the head of the body; once it is full the transfer stops (the answer is known).
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // room never underflows, since body grows to ANSWER_HEAD_BYTES at most. With 65000 bytes kept
    // and a 1000-byte chunk, room is 536: those 536 are appended, and returning 0 instead of
    // size*n makes curl stop with a write error.
    const std::size_t room = ANSWER_HEAD_BYTES - t->body.size();
    if (size * n > room) {
        t->body.append(data, room);
        t->cut = true;
        return 0;
    }
    t->body.append(data, size * n);
    return size * n;
}

// The file part's bytes, read by curl from the caller's buffer.
struct PartReader {
    std::string_view data;
    // at is the next byte to hand out; it stays within data.size(), because read_part advances by
    // at most what remains and seek_part rejects offsets past the end.
    std::size_t at = 0;
};

size_t read_part(char* buffer, size_t size, size_t n, void* user) {
    auto* r = static_cast<PartReader*>(user);
    // Copies as much as curl's buffer holds; once at reaches the end, count is 0, which curl takes
    // as the end of the part.
    const std::size_t count = std::min(size * n, r->data.size() - r->at);
    std::memcpy(buffer, r->data.data() + r->at, count);
    r->at += count;
    return count;
}

// Lets curl rewind the part when it has to send the body again; only absolute offsets inside the
// data are accepted, and anything else tells curl it cannot seek.
int seek_part(void* user, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->data.size())
        return CURL_SEEKFUNC_CANTSEEK;
    r->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

Response post_multipart(const std::string& url, const Fields& fields,
                        const std::optional<FilePart>& file, const Fields& headers,
                        double timeout_seconds) {
    curl_transfer::global_init();

    // The handle, the mime tree and the header list are each held by a unique_ptr, so every throw
    // below releases them.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw RuntimeError("cannot start an HTTP request");
    CURL* h = curl.get();

    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), curl_mime_free);
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    // reader lives in this frame until the transfer ends, because curl_mime_data_cb keeps only a
    // pointer to it; the nullptr free callback means curl never releases it.
    PartReader reader;
    if (file) {
        reader.data = file->data;
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, file->name.c_str());
        curl_mime_filename(part, file->filename.c_str());
        curl_mime_type(part, file->content_type.c_str());
        curl_mime_data_cb(part, static_cast<curl_off_t>(file->data.size()), read_part, seek_part, nullptr, &reader);
    }

    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : headers) {
        // A CR or LF in a name or value, or a colon in a name, would let one entry add further
        // header lines, so such a header is refused before anything is sent.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw ValueError("header '" + name + "' holds a line break or a colon in its name");
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    header_list = curl_slist_append(header_list, "Expect:");   // send the body at once
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, curl_slist_free_all);

    Transfer transfer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its own time-outs, leaving the process's signal handling
    // alone.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A request ended while its lookup thread still runs does not wait for the thread.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    // Covers the name lookup too; every address the name has is tried within it.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_transfer::option_ms(timeout_seconds));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which is raised below as a
    // ValueError for the URL.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    // A 10-second timeout gives a 30-second trickle window. The max() deadline leaves the total
    // length unbounded, so only the idle and trickle limits end an exchange that is moving.
    const double window = TRICKLE_WINDOW_TIMEOUTS * timeout_seconds;
    const curl_transfer::Outcome outcome =
        curl_transfer::run(h, SteadyClock::time_point::max(),
                           curl_transfer::Pace{.idle_seconds = timeout_seconds,
                                               .bytes_per_second = LOW_SPEED_BYTES_PER_SECOND,
                                               .window_seconds = window});
    // A stall reported by run takes precedence over curl's code, so the message names the limit
    // that ended the request.
    if (outcome.stalled == curl_transfer::Stall::idle)
        throw ConnectionError(fmt::format("POST {} timed out: nothing moved for {} seconds", url, timeout_seconds));
    if (outcome.stalled == curl_transfer::Stall::trickle)
        throw ConnectionError(fmt::format("POST {} timed out: less than {} bytes a second moved for {} seconds", url,
                                          LOW_SPEED_BYTES_PER_SECOND, window));
    const CURLcode rc = outcome.code;
    // A write error with cut set is on_body's deliberate stop, so it falls through to an ordinary
    // Response.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.cut)) {
        if (rc == CURLE_OPERATION_TIMEDOUT)   // only connecting has a limit of curl's
            throw ConnectionError(fmt::format("POST {} timed out: no connection within {} seconds", url, timeout_seconds));
        // errbuf holds curl's detailed message when it wrote one; otherwise the generic text for
        // the code is used.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
            throw ValueError("invalid URL '" + url + "': " + why);
        throw ConnectionError("POST " + url + " failed: " + why);
    }
    Response r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.text = std::move(transfer.body);
    r.cut = transfer.cut;
    return r;
}

}  // namespace vortan::http
