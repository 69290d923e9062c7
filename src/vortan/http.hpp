// HTTP client: a multipart form POST with one header and a time-out (libcurl).
#pragma once

#include "vortan/value.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortan::http {

// How much of an answer's body is kept: enough for any JSON status object; the rest is
// not read.
inline constexpr std::size_t ANSWER_HEAD_BYTES = 64 * 1024;

// Once connected, an exchange that moves, in both directions together, less than
// LOW_SPEED_BYTES_PER_SECOND on average over TRICKLE_WINDOW_TIMEOUTS time-outs only
// trickles and is ended.
inline constexpr long LOW_SPEED_BYTES_PER_SECOND = 1024;
inline constexpr int TRICKLE_WINDOW_TIMEOUTS = 3;

struct Response {
    long status = 0;
    std::string text;     // the body as received, at most ANSWER_HEAD_BYTES of it
    bool cut = false;     // the body was longer than `text`
    bool ok() const { return status < 400; }
    // The body parsed as JSON; ValueError when it is no JSON.
    Value json() const;
};

struct FilePart {
    std::string name;                                   // form field name
    std::string filename;                               // file name shown to the peer
    std::string content_type = "application/octet-stream";
    std::string_view data;                              // sent as is, not copied
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Posts a multipart form: the text fields in order, then the file part (if any). Each
// header is "Name: value". `timeout_seconds` bounds connecting and each wait for the
// peer, not the whole request: the request fails when no connection is made within it
// (the host name's lookup included; every address it has is tried), when, once
// connected, nothing moved for `timeout_seconds` (a peer that goes silent or stops
// reading ends it that long after its last byte), or when it trickles (see
// LOW_SPEED_BYTES_PER_SECOND). A large body sent over a slow but steady link goes
// through. Bytes count as moved when TCP has them acknowledged or received; while TCP
// waits to have data acknowledged (it resends on its own timer, which a slow link can
// stretch past the time-out), only the trickle rule applies. A request given up is
// reset, so the peer never gets the rest of its body. A request
// that cannot be made, is refused or times out raises ConnectionError ("POST <url> timed
// out: ..." for a time-out, with which limit ended it); a bad URL raises ValueError.
// Pending signal handlers run as soon as a signal arrives, so Control-C
// (KeyboardInterrupt) ends the request at once, also during the lookup (which runs in
// libcurl's resolver thread; a lookup cut off is left to finish on its own).
Response post_multipart(const std::string& url, const Fields& fields,
                        const std::optional<FilePart>& file, const Fields& headers,
                        double timeout_seconds);

}  // namespace vortan::http
