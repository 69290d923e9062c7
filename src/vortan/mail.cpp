/*
 * Builds one plain-text mail and sends it to an SMTP relay through libcurl. The EmailMsg
 * constructor checks both addresses and the subject. send() then starts the deadline and reads the
 * relay setting. Next it builds a single quoted-printable MIME part with From, To, Subject and
 * Date headers, and sets curl's own limits from the time left. curl_transfer::run drives the
 * transfer, and its outcome becomes a ConnectionError. The unnamed-namespace helpers admit only a
 * small set of characters, so headers, the SMTP envelope and the URL get nothing else.
 */
#include "vortan/mail.hpp"

#include "vortan/curl_transfer.hpp"
#include "vortan/deadline.hpp"
#include "vortan/errors.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vortan::mail {

namespace {

bool plain_user(const std::string& s) {
    // An empty part or one over 64 bytes is refused. Each byte must then be a letter, a digit or
    // one of . _ - +, which shuts out blanks, line breaks, '<' and a second '@'.
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+')) return false;
    return true;
}

bool plain_domain(const std::string& s) {
    // The domain has the same shape with a 253-byte cap and only letters, digits, '.' and '-'.
    if (s.empty() || s.size() > 253) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
    return true;
}

void check_address(const std::string& address) {
    // The split is at the first '@', so "a@b@c" leaves "b@c" as the domain, which plain_domain
    // refuses. An address over 80 bytes is shown as "<long text>" to keep the message short.
    auto at = address.find('@');
    if (at == std::string::npos || !plain_user(address.substr(0, at)) ||
        !plain_domain(address.substr(at + 1)))
        throw ValueError("not a plain mail address: " + std::string(address.size() > 80 ? "<long text>" : address));
}

// host names the relay in the lookup error, text is the raw setting quoted in other errors, and
// url is what curl is given.
struct Relay {
    std::string host;   // as looked up
    std::string text;   // "host:port"
    std::string url;
};

// LUSTRIX_SMTP_RELAY: "host:port", "host" (port 25), "[v6]:port" or "[v6]". Only host
// names and address literals pass, so nothing else can reach the URL.
Relay configured_relay() {
    const char* env = std::getenv(RELAY_ENV);
    // An unset or empty variable falls back to the default, so text is never empty and
    // text.front() below is valid.
    const std::string text = env && *env ? env : "localhost:25";
    const auto refused = [&] {
        return ValueError(fmt::format("{} is not host:port: {}", RELAY_ENV, text.size() > 80 ? "<long text>" : text));
    };
    const auto all = [](const std::string& s, auto&& pass) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) { return pass(c); });
    };
    const bool literal6 = text.front() == '[';
    std::string host, rest;   // rest: "" or ":port"
    if (literal6) {
        // For "[::1]:2525" this gives host "::1" and rest ":2525". The host must hold a ':' and
        // only hex digits, ':' and '.'.
        const auto close = text.find(']');
        if (close == std::string::npos) throw refused();
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (host.find(':') == std::string::npos ||
            !all(host, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
            throw refused();
    } else {
        // The last ':' splits "mailhost:587" into "mailhost" and ":587". With no colon, substr(0,
        // npos) keeps the whole text and rest stays empty.
        const auto colon = text.rfind(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
        // all() refuses an empty host, so ":25" fails here.
        if (host.size() > 253 ||
            !all(host, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }))
            throw refused();
    }
    std::string port = "25";
    if (!rest.empty()) {
        port = rest.substr(1);
        // rest must start with ':' and hold 1 to 5 digits; "host:" fails because all() refuses an
        // empty port. The length cap keeps stoi within int before the 1 to 65535 range check.
        if (rest[0] != ':' || port.size() > 5 || !all(port, [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535)
            throw refused();
    }
    return Relay{host, text, "smtp://" + (literal6 ? "[" + host + "]" : host) + ":" + port};
}

std::string date_now() {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The date uses local time with a numeric zone offset; 64 bytes is ample for this format.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
    return date;
}

// Lone CR, lone LF and CRLF each become one CRLF, so "a\nb\r\nc\rd" gives "a\r\nb\r\nc\r\nd".
std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            // Skipping the LF after a CR keeps a CRLF from turning into two line breaks.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string configured_mail_domain() {
    const char* d = std::getenv(DOMAIN_ENV);
    // The value is not checked here; make_address checks it when an address is built.
    return d && *d ? d : "localhost";
}

double configured_timeout() {
    const char* text = std::getenv(TIMEOUT_ENV);
    if (!text || !*text) return DEFAULT_TIMEOUT_SECONDS;
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    // strtod must consume the whole text. Text such as "30s", "abc", "0", "-5", "nan", "inf" or an
    // overflowing "1e400" falls back to the default.
    return *end == '\0' && std::isfinite(seconds) && seconds > 0 ? seconds : DEFAULT_TIMEOUT_SECONDS;
}

std::string make_address(const std::string& user, const std::string& domain) {
    // The two parts are checked separately so the error names the part at fault.
    if (!plain_user(user)) throw ValueError("user name not usable in a mail address");
    if (!plain_domain(domain)) throw ValueError("mail domain not usable in a mail address");
    return user + "@" + domain;
}

EmailMsg::EmailMsg(std::string from, std::string to, std::string subject, std::string body)
    : from_(std::move(from)), to_(std::move(to)), subject_(std::move(subject)), body_(std::move(body)) {
    check_address(from_);
    check_address(to_);
    // The subject goes into a header line as it is, so a CR or LF would start a new header.
    if (subject_.find_first_of("\r\n") != std::string::npos) throw ValueError("mail subject holds a line break");
}

void EmailMsg::send() const { send(configured_timeout()); }

void EmailMsg::send(double timeout_seconds) const {
    // The limit runs from here: the relay's name lookup counts against it.
    const auto deadline = deadline_after(timeout_seconds);
    // A malformed relay setting throws ValueError here, before any curl handle exists.
    const Relay relay = configured_relay();
    curl_transfer::global_init();

    // The owning pointers free the handle, MIME tree and lists on every throw below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw RuntimeError("cannot start a mail transfer");
    CURL* h = curl.get();

    // One text part, quoted-printable: no line over 76 octets and 7-bit only, whatever
    // the report holds. The encoder takes only CRLF as a line break.
    const std::string text = crlf(body_);
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), curl_mime_free);
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part || curl_mime_data(part, text.data(), text.size()) != CURLE_OK ||
        curl_mime_type(part, "text/plain; charset=utf-8") != CURLE_OK ||
        curl_mime_encoder(part, "quoted-printable") != CURLE_OK)
        throw RuntimeError("cannot build the mail");

    // libcurl adds MIME-Version and the Content-Type of the message itself.
    using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
    List headers(nullptr, curl_slist_free_all);
    // curl_slist_append returns the list head. Only the first head is adopted, because reset()
    // with the pointer already held would free the live list. After a failed append, the list
    // built so far stays owned and is freed.
    for (const std::string& line : {"From: " + from_, "To: " + to_, "Subject: " + subject_, "Date: " + date_now()}) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());   // the same head once there is one
        if (!grown) throw RuntimeError("cannot build the mail");
        if (!headers) headers.reset(grown);
    }
    // The envelope has one recipient, in angle brackets.
    List recipients(curl_slist_append(nullptr, ("<" + to_ + ">").c_str()), curl_slist_free_all);
    if (!recipients) throw RuntimeError("cannot build the mail");
    const std::string sender = "<" + from_ + ">";

    // The time left is taken once, after the mail is built, and both curl limits come from it.
    const double left = seconds_until(deadline);
    curl_easy_setopt(h, CURLOPT_URL, relay.url.c_str());
    // The handle is restricted to SMTP.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
    // libcurl then uses no signals of its own.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its lookup thread still runs does not wait for the thread.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    // QUIT goes out while this handle ends, under its limit, not from the idle
    // connection cache at cleanup (which would wait up to two minutes for the reply).
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    // curl's own limits never end the mail before ours: our deadline decides.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_transfer::option_ms(left));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     std::min<long>(curl_transfer::option_ms(left) / 1000 + 1, INT_MAX / 1000));
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const curl_transfer::Outcome outcome = curl_transfer::run(h, deadline);
    // Running past our deadline and curl's own timeout are reported the same way, with the
    // configured limit in the message.
    if (outcome.late || outcome.code == CURLE_OPERATION_TIMEDOUT)
        throw ConnectionError(fmt::format("mail relay did not take the mail within {} seconds", timeout_seconds));
    if (outcome.code == CURLE_OK) return;
    // curl's specific message is preferred over the generic text for the code.
    const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(outcome.code);
    switch (outcome.code) {
    // A failed lookup names only the host; the other failures quote the whole relay setting.
    case CURLE_COULDNT_RESOLVE_HOST:
        throw ConnectionError("cannot resolve mail relay " + relay.host + ": " + why);
    case CURLE_COULDNT_CONNECT:
        throw ConnectionError("cannot reach mail relay " + relay.text + ": " + why);
    default:
        throw ConnectionError("mail relay " + relay.text + " did not take the mail: " + why);
    }
}

}  // namespace vortan::mail
