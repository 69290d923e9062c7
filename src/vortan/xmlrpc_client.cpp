// The XML-RPC client.
#include "vortan/xmlrpc.hpp"
#include "vortan/xmlrpc_detail.hpp"

#include "vortan/signals.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace vortan::xmlrpc {

namespace {

using detail::now_sec;
using detail::reason;

// How long a call goes on after the watched serving process has ended.
constexpr double PEER_END_GRACE_SEC = 0.5;

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}


}  // namespace

Client::Client(std::string url, std::string secret, std::optional<double> timeout_seconds)
    : url_(std::move(url)), secret_(std::move(secret)), timeout_(timeout_seconds) {
    auto scheme = url_.find("://");
    std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    if (url_.find('/', host_start) == std::string::npos) url_ += RPC_PATH;
}

Value Client::call(const std::string& method, const Value& params) {
    std::string request = build_call(method, params);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw ConnectionError("cannot create an HTTP client");
    std::string secret_line = secret_header() + ": " + secret_;
    curl_slist* hdrs = nullptr;
    hdrs = curl_slist_append(hdrs, "Content-Type: text/xml");
    hdrs = curl_slist_append(hdrs, "Expect:");
    hdrs = curl_slist_append(hdrs, secret_line.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdr_guard(hdrs, curl_slist_free_all);
    std::string response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");   // never through a proxy: the secret stays local
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    if (timeout_) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(*timeout_ * 1000));
    // The multi interface lets the wait also watch the signal pipe and the serving process.
    std::unique_ptr<CURLM, void (*)(CURLM*)> multi(curl_multi_init(), [](CURLM* m) { curl_multi_cleanup(m); });
    if (!multi) throw ConnectionError("cannot create an HTTP client");
    curl_multi_add_handle(multi.get(), c);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), c};
    CURLcode rc = CURLE_OK;
    // Once the watched process has ended its sockets are closed: curl gets what it sent
    // (or the reset) at once. A connection some other process still holds open is given
    // up after a short grace.
    std::optional<double> peer_ended_at;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) throw ConnectionError(curl_multi_strerror(mc));
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
            rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
            break;
        }
        if (peer_ended_at && now_sec() - *peer_ended_at > PEER_END_GRACE_SEC)
            throw PeerEnded("the serving process ended without answering");
        const bool watching = watch_fd_ >= 0 && !peer_ended_at;
        curl_waitfd extra[2] = {{signals::wakeup_fd(), CURL_WAIT_POLLIN, 0}, {watch_fd_, CURL_WAIT_POLLIN, 0}};
        int numfds = 0;
        curl_multi_poll(multi.get(), extra, watching ? 2 : 1, peer_ended_at ? 50 : 1000, &numfds);
        if (defer_) {
            for (std::exception_ptr raised; !signals::run_pending_into(raised); raised = nullptr) defer_(raised);
        } else {
            signals::run_pending();
        }
        if (watching) {
            pollfd p{watch_fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) peer_ended_at = now_sec();
        }
    }
    switch (rc) {
        case CURLE_OK: break;
        case CURLE_COULDNT_CONNECT: {
            // A connection taken into the server's queue and dropped before curl saw it
            // established was made: that is a reset, not a refusal.
            long os_errno = 0;
            curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno != ECONNREFUSED) throw ConnectionResetError(curl_easy_strerror(rc));
            throw ConnectionRefusedError("[Errno 111] Connection refused");
        }
        case CURLE_OPERATION_TIMEDOUT: throw TimeoutError("timed out");
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: throw ConnectionResetError(curl_easy_strerror(rc));
        default: throw ConnectionError(curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        throw ProtocolError(static_cast<int>(status),
                            fmt::format("<ProtocolError for {}: {} {}>", url_, status, reason(static_cast<int>(status))));
    return parse_response(response);
}

}  // namespace vortan::xmlrpc
