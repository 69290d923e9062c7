// One libcurl transfer run to its end on this thread. Its waits watch the signal
// self-pipe too, so pending signal handlers run as soon as a signal arrives, and what
// they raise (KeyboardInterrupt) ends the transfer at once.
#pragma once

#include "vortan/deadline.hpp"

#include <curl/curl.h>

#include <optional>

namespace vortan::curl_transfer {

// libcurl's process-wide setup, done once.
void global_init();

struct Outcome {
    CURLcode code = CURLE_OK;   // the transfer's result; meaningless when `late` or `stalled`
    bool late = false;          // the deadline passed before the transfer ended
    bool stalled = false;       // it moved too little for too long (see Pace)
};

// The least a connected transfer moves: fewer than `bytes_per_second` times `seconds`
// bytes, both ways together, over the last `seconds` (counted from the connection) and
// it has stalled. A transfer over which nothing moved ends `seconds` after its last byte.
struct Pace {
    long bytes_per_second;
    double seconds;
};

// Runs the configured easy handle on a multi handle of its own until it ends or
// `deadline` passes (time_point::max(): no deadline of ours). What a signal handler
// raises comes out of here. A transfer ended early has its connection shut down first,
// so it is cut off rather than ended by the protocol (no SMTP end of message, no wait
// for a reply). Takes the handle's progress and socket callbacks for the run: the
// progress callback also ends curl's own blocking waits (an SMTP QUIT on a closing
// connection) on a signal or at the deadline. The easy handle is detached again before
// this returns or throws; the caller still owns it. With a `pace`, a transfer that
// falls below it is cut off too.
Outcome run(CURL* easy, SteadyClock::time_point deadline = SteadyClock::time_point::max(),
            std::optional<Pace> pace = std::nullopt);

// A length in milliseconds for a curl option: `seconds` rounded up, kept within
// [1, INT_MAX] so that no limit too large for curl overflows.
long option_ms(double seconds);

}  // namespace vortan::curl_transfer
