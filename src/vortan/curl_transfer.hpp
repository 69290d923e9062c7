// One libcurl transfer run to its end on this thread. Its waits watch the signal
// self-pipe too, so pending signal handlers run as soon as a signal arrives, and what
// they raise (KeyboardInterrupt) ends the transfer at once.
#pragma once

#include "vortan/deadline.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <optional>

namespace vortan::curl_transfer {

// libcurl's process-wide setup, done once.
void global_init();

// Why a transfer was found too slow (see Pace).
enum class Stall { none, idle, trickle };

struct Outcome {
    CURLcode code = CURLE_OK;   // the transfer's result; meaningless when `late` or `stalled`
    bool late = false;          // the deadline passed before the transfer ended
    Stall stalled = Stall::none;
};

// The least a connected transfer moves, both ways together, counted from the connection:
// it stalls when nothing moved for `idle_seconds` (it ends that long after its last
// byte), or when fewer than `bytes_per_second` times `window_seconds` bytes moved over
// the last `window_seconds` (a trickle). While TCP waits for the peer to acknowledge
// data it sent, the silence is the link's (TCP resends on its own timer, which a slow
// link can stretch past `idle_seconds`): only the trickle rule holds then. Lengths the
// clock cannot hold are clamped as deadline_after clamps them.
struct Pace {
    double idle_seconds;
    long bytes_per_second;
    double window_seconds;
};

// A transfer's byte count as taken at one moment.
struct Progress {
    std::uint64_t moved = 0;   // all bytes moved so far
    // When `moved` was reached, where known (TCP's time of the peer's last segment).
    std::optional<SteadyClock::time_point> reached{};
    bool in_flight = false;    // TCP waits for the peer to acknowledge data it sent
};

// A Pace applied to a transfer's byte counts as they are taken.
class PaceCheck {
public:
    explicit PaceCheck(const Pace& pace);

    // Takes the count at `now`; the first is taken at the connection. A count below the
    // last is taken as the last; a new one is placed where it was reached, though never
    // before the previous take. Whether the transfer has stalled.
    Stall take(SteadyClock::time_point now, const Progress& progress);

    // After take(now): when the answer may change with no byte moving.
    SteadyClock::time_point next_check(SteadyClock::time_point now) const;

    bool started() const { return !counts_.empty(); }

private:
    struct Count {
        SteadyClock::time_point at;
        std::uint64_t moved;
    };
    Pace pace_;
    double least_;              // bytes a whole window must move
    SteadyClock::time_point taken_{};   // the last take
    bool in_flight_ = false;    // at the last take
    std::deque<Count> counts_;  // at each change, as far back as the window reaches
};

// Runs the configured easy handle on a multi handle of its own until it ends or
// `deadline` passes (time_point::max(): no deadline of ours). What a signal handler
// raises comes out of here. A transfer given up (the deadline, the pace, a signal
// handler's error, any error out of this call) has its connection reset first: what is still queued is dropped, so the peer never gets
// the rest of it, nor the protocol's end (no SMTP end of message), and no reply is
// waited for. Takes the handle's progress and socket callbacks for the run: the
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
