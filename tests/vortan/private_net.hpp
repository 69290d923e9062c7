// A private network for tests: user, mount and network namespaces with a name server
// that never answers.
#pragma once

#include "vortan/process.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Whether this process may make the namespaces below (a forked probe tries).
inline bool private_net_possible() {
    const pid_t probe = ::fork();
    if (probe == 0) _exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(53);
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
    return s;
}

// A child that sends SIGINT to this process, as Control-C would, once a lookup has asked
// the silent name server behind `dns`.
inline vortan::proc::Child control_c_once_asked(int dns) {
    return vortan::proc::fork_child([dns] {
        pollfd p{dns, POLLIN, 0};
        if (::poll(&p, 1, 20000) == 1) ::kill(::getppid(), SIGINT);
        return 0;
    });
}

}  // namespace vortan_test
