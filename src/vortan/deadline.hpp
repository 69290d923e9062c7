// Deadlines on the monotonic clock, made from lengths in seconds that come from settings.
#pragma once

#include <chrono>

namespace vortan {

using SteadyClock = std::chrono::steady_clock;

// `seconds` after `from`, saturated: a length past the clock's range (or infinite) is no
// practical limit and gives time_point::max(); a negative length or NaN gives `from`.
inline SteadyClock::time_point deadline_after(double seconds, SteadyClock::time_point from = SteadyClock::now()) {
    using Fractional = std::chrono::duration<double, SteadyClock::period>;
    if (!(seconds > 0)) return from;
    const Fractional length = std::chrono::duration<double>(seconds);
    // Half the range left: far beyond any run, and clear of rounding at the edge.
    const double room = static_cast<double>((SteadyClock::time_point::max() - from).count()) / 2;
    if (!(length.count() < room)) return SteadyClock::time_point::max();
    return from + std::chrono::duration_cast<SteadyClock::duration>(length);
}

// Seconds from `now` until `deadline`; 0 once it has passed.
inline double seconds_until(SteadyClock::time_point deadline, SteadyClock::time_point now = SteadyClock::now()) {
    if (deadline <= now) return 0;
    return std::chrono::duration<double>(deadline - now).count();
}

}  // namespace vortan
