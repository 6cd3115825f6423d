// Traffic for the counting tests, run inside the test bed's namespaces.
//   traffic_peer serve PORT                    TCP and UDP sink/source on PORT; prints "ready"
//   traffic_peer get HOST PORT BYTES TRIGGER   download BYTES over TCP
//   traffic_peer put HOST PORT BYTES TRIGGER   upload BYTES over TCP
//   traffic_peer udp HOST PORT COUNT SIZE TRIGGER   send COUNT datagrams of SIZE bytes
// Clients open their socket, print "pid N", wait until the file TRIGGER exists, move
// the data, close the socket, print "done N" (bytes of payload moved) and then stay
// until they are ended, so that their process outlives their socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in address_of(const char* host, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (host) inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void wait_for(const char* trigger) {
    struct stat info{};
    while (::stat(trigger, &info) != 0) ::usleep(10000);
}

bool send_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::size_t drain(int fd) {
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<std::size_t>(got);
    return total;
}

void serve_connection(int fd) {
    char line[64] = {};
    std::size_t used = 0;
    while (used < sizeof line - 1 && ::recv(fd, line + used, 1, 0) == 1 && line[used] != '\n') ++used;
    if (std::strncmp(line, "get ", 4) == 0) {
        std::size_t left = std::strtoull(line + 4, nullptr, 10);
        std::vector<char> block(65536, 'x');
        while (left > 0) {
            const std::size_t n = left < block.size() ? left : block.size();
            if (!send_all(fd, block.data(), n)) break;
            left -= n;
        }
    } else {
        drain(fd);
    }
    ::close(fd);
}

int serve(const char* port) {
    const sockaddr_in any = address_of(nullptr, port);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int datagrams = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 16) != 0 ||
        ::bind(datagrams, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return 1;
    say("ready");
    std::vector<char> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {datagrams, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) std::thread(serve_connection, fd).detach();
        }
        if (fds[1].revents) [[maybe_unused]] auto got = ::recv(datagrams, buffer.data(), buffer.size(), 0);
    }
}

int connected(int type, const char* host, const char* port) {
    const sockaddr_in target = address_of(host, port);
    const int fd = ::socket(AF_INET, type, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        say("cannot connect");
        std::exit(1);
    }
    say("pid " + std::to_string(::getpid()));
    return fd;
}

void finish(int fd, std::size_t moved) {
    ::close(fd);
    say("done " + std::to_string(moved));
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if ((mode == "get" || mode == "put") && argc == 6) {
        const int fd = connected(SOCK_STREAM, argv[2], argv[3]);
        const std::size_t bytes = std::strtoull(argv[4], nullptr, 10);
        wait_for(argv[5]);
        if (mode == "get") {
            const std::string command = "get " + std::to_string(bytes) + "\n";
            send_all(fd, command.data(), command.size());
            finish(fd, drain(fd));
        }
        send_all(fd, "put\n", 4);
        std::vector<char> block(65536, 'y');
        std::size_t left = bytes;
        while (left > 0) {
            const std::size_t n = left < block.size() ? left : block.size();
            if (!send_all(fd, block.data(), n)) break;
            left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        drain(fd);  // the server closes once it has everything
        finish(fd, bytes - left);
    }
    if (mode == "udp" && argc == 7) {
        const int fd = connected(SOCK_DGRAM, argv[2], argv[3]);
        const int count = std::atoi(argv[4]);
        const std::vector<char> datagram(static_cast<std::size_t>(std::atoi(argv[5])), 'z');
        wait_for(argv[6]);
        std::size_t moved = 0;
        for (int i = 0; i < count; ++i) {
            if (::send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) moved += datagram.size();
            if (i % 50 == 49) ::usleep(1000);  // gentle enough for every queue on the way
        }
        finish(fd, moved);
    }
    std::fprintf(stderr, "usage: see the top of traffic_peer.cpp\n");
    return 2;
}
