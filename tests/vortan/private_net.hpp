// A private network for tests: user, mount and network namespaces with a name server
// that never answers.
#pragma once

#include "vortan/errors.hpp"
#include "vortan/process.hpp"
#include "vortan/signals.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vortan_test {

// How long a lookup waits for the silent name server.
inline constexpr std::chrono::seconds SILENT_DNS_WAIT{30};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Brings the loopback interface of this network namespace up, through the socket `s`.
inline bool loopback_up(int s) {
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP;
    return ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

// Whether this process may make the namespaces below (a forked probe tries); with `ipv6`,
// also whether their loopback has ::1 (not where the host has IPv6 turned off).
inline bool private_net_possible(bool ipv6 = false) {
    const pid_t probe = ::fork();
    if (probe < 0) return false;
    if (probe == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(1);
        if (!ipv6) _exit(0);
        const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_addr = in6addr_loopback;
        _exit(s >= 0 && loopback_up(s) && ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : 1);
    }
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(probe, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves this process into user, mount and network namespaces of its own, where loopback
// is up and the only name server is a socket on 127.0.0.1:53 that never answers: every
// lookup of a name not in /etc/hosts waits. The socket, or -1.
inline int private_net_with_silent_dns(const std::filesystem::path& dir) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return -1;
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    std::filesystem::create_directories(dir);
    write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:" + std::to_string(SILENT_DNS_WAIT.count()) +
                                        " attempts:1\n");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return -1;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || !loopback_up(s)) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(53);
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
    return s;
}

// What became of a call whose name lookup met the silent name server.
struct SilentLookup {
    bool interrupted = false;            // Control-C ended it
    std::string error = "no error";      // else the ConnectionError's text
    std::chrono::duration<double> took{};
    bool asked = false;                  // the name server got the query
    bool control_ended = true;           // the Control-C child ended
};

// Moves this process (an isolated test child) into the private network and runs
// `call(limit)`: with `control_c`, a limit of 300 s and SIGINT, as Control-C would send
// it, once the lookup has asked the name server; else a limit of 1 s.
template <typename Call>
SilentLookup call_with_silent_dns(const std::filesystem::path& dir, bool control_c, Call call) {
    const int dns = private_net_with_silent_dns(dir);
    if (dns < 0) throw std::runtime_error("cannot make the private network");
    vortan::signals::install_keyboard_interrupt();
    vortan::proc::Child control;
    if (control_c)
        control = vortan::proc::fork_child([dns] {
            pollfd p{dns, POLLIN, 0};
            if (::poll(&p, 1, 20000) == 1) ::kill(::getppid(), SIGINT);
            return 0;
        });
    SilentLookup out;
    const auto start = std::chrono::steady_clock::now();
    try {
        call(control_c ? 300.0 : 1.0);
    } catch (const vortan::ConnectionError& e) {
        out.error = e.what();
    } catch (const vortan::KeyboardInterrupt&) {
        out.interrupted = true;
    }
    out.took = std::chrono::steady_clock::now() - start;
    pollfd asked{dns, POLLIN, 0};
    out.asked = ::poll(&asked, 1, 0) == 1;
    if (control_c) out.control_ended = control.join(10);
    return out;
}

}  // namespace vortan_test
