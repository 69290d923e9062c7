#include "vortan/http.hpp"

#include "vortan/curl_transfer.hpp"
#include "vortan/errors.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

namespace vortan::http {

Value Response::json() const {
    try {
        return value_from_json(text);
    } catch (const std::exception& e) {
        throw ValueError(std::string("response body is no JSON: ") + e.what());
    }
}

namespace {

struct Transfer {
    std::string body;
    bool cut = false;
};

// Keeps the head of the body; once it is full the transfer stops (the answer is known).
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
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
    std::size_t at = 0;
};

size_t read_part(char* buffer, size_t size, size_t n, void* user) {
    auto* r = static_cast<PartReader*>(user);
    const std::size_t count = std::min(size * n, r->data.size() - r->at);
    std::memcpy(buffer, r->data.data() + r->at, count);
    r->at += count;
    return count;
}

int seek_part(void* user, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->data.size())
        return CURL_SEEKFUNC_CANTSEEK;
    r->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

struct UrlParts {
    std::string host;
    std::string port;
};

UrlParts url_parts(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw ValueError("invalid URL '" + url + "'");
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
        throw ValueError("URL without host: '" + url + "'");
    parts.host = part;
    curl_free(part);
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        parts.port = part;
        curl_free(part);
    }
    return parts;
}

// "host:port:address" for CURLOPT_RESOLVE, resolved here so that curl starts no
// resolver thread; empty for an address literal.
std::string pre_resolve(const UrlParts& parts) {
    std::string host = parts.host;
    if (host.size() > 1 && host.front() == '[') return "";   // IPv6 literal
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) return "";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
        throw ConnectionError("cannot resolve host '" + host + "': " + gai_strerror(rc));
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    for (addrinfo* a = res; a && address.empty(); a = a->ai_next) {
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        else
            continue;
        address = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    }
    freeaddrinfo(res);
    if (address.empty()) throw ConnectionError("cannot resolve host '" + host + "'");
    return host + ":" + parts.port + ":" + address;
}

}  // namespace

Response post_multipart(const std::string& url, const Fields& fields,
                        const std::optional<FilePart>& file, const Fields& headers,
                        double timeout_seconds) {
    curl_transfer::global_init();
    UrlParts parts = url_parts(url);
    std::string resolve = pre_resolve(parts);

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw RuntimeError("cannot start an HTTP request");
    CURL* h = curl.get();

    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), curl_mime_free);
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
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
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw ValueError("header '" + name + "' holds a line break or a colon in its name");
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    }
    header_list = curl_slist_append(header_list, "Expect:");   // send the body at once
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, curl_slist_free_all);
    curl_slist* resolve_list = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_guard(resolve_list, curl_slist_free_all);

    Transfer transfer;
    const long timeout_ms = curl_transfer::option_ms(timeout_seconds);
    const long low_speed_seconds = std::max(1L, (timeout_ms + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES_PER_SECOND);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_seconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_transfer::run(h).code;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.cut)) {
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            curl_off_t connected_us = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
            throw ConnectionError(
                "POST " + url + " timed out: " +
                (connected_us == 0 ? fmt::format("no connection within {} seconds", timeout_seconds)
                                   : fmt::format("less than {} bytes a second moved for {} seconds",
                                                 LOW_SPEED_BYTES_PER_SECOND, low_speed_seconds)));
        }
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
