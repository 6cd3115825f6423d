// The reverse-trace server of the test bed. It answers the 8-byte request with a header
// (body length, a 16-bit field, the 0xFFFE marker) and a body of IPv4 addresses, or
// misbehaves on purpose so that the client's handling of each fault can be tested.
//
// Usage: reverse_trace_server --port N [--mode MODE] [address...]
//   ok            header and the addresses (default)
//   wrong-marker  marker 0xFFFF instead of 0xFFFE
//   short-body    announces the addresses but sends only half of the body, then closes
//   body3         body length 3 with three bytes
//   silent        accepts and reads, never answers
//   early-close   accepts, reads the request and closes without answering
//   huge          announces a body of 0xFFFFFFF0 bytes, sends a little and stays open
// Prints "ready" when listening and "request <hex>" for each request it reads; serves
// one connection after another until terminated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_request(int fd) {
    std::uint8_t request[8];
    std::size_t got = 0;
    while (got < sizeof request) {
        const ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    char digits[3];
    for (std::size_t i = 0; i < got; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", request[i]);
        hex += digits;
    }
    return hex;
}

void hold_until_peer_closes(int fd) {
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

void serve(int fd, const std::string& mode, const std::vector<std::uint32_t>& addresses) {
    std::printf("request %s\n", read_request(fd).c_str());
    std::fflush(stdout);
    std::vector<std::uint8_t> body;
    for (std::uint32_t a : addresses) put_u32(body, a);  // already in network order
    std::vector<std::uint8_t> reply;
    if (mode == "silent") return hold_until_peer_closes(fd);
    if (mode == "early-close") return;
    if (mode == "body3") {
        put_u32(reply, 3);
        put_u16(reply, 1);
        put_u16(reply, 0xFFFE);
        reply.insert(reply.end(), {1, 2, 3});
        send_all(fd, reply);
        return hold_until_peer_closes(fd);
    }
    if (mode == "huge") {
        put_u32(reply, 0xFFFFFFF0u);
        put_u16(reply, 1);
        put_u16(reply, 0xFFFE);
        reply.insert(reply.end(), body.begin(), body.end());
        send_all(fd, reply);
        return hold_until_peer_closes(fd);
    }
    put_u32(reply, static_cast<std::uint32_t>(body.size()));
    put_u16(reply, 1);
    put_u16(reply, mode == "wrong-marker" ? 0xFFFF : 0xFFFE);
    if (mode == "short-body")
        reply.insert(reply.end(), body.begin(), body.begin() + static_cast<long>(body.size() / 2));
    else
        reply.insert(reply.end(), body.begin(), body.end());
    send_all(fd, reply);
    if (mode != "short-body") hold_until_peer_closes(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8000;
    std::string mode = "ok";
    std::vector<std::uint32_t> addresses;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::stoi(argv[++i]);
        } else if (arg == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else {
            in_addr parsed{};
            if (::inet_pton(AF_INET, arg.c_str(), &parsed) != 1) {
                std::fprintf(stderr, "reverse_trace_server: bad address %s\n", arg.c_str());
                return 2;
            }
            addresses.push_back(parsed.s_addr);
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 8) != 0) {
        std::perror("reverse_trace_server");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        serve(connection, mode, addresses);
        ::close(connection);
    }
}
