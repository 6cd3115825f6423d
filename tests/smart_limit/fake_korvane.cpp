// Stands in for the download client: holds UDP sockets on the ports given as arguments
// (and a listening TCP socket for each "tcp:PORT"), says "ready <pid>" and waits to be
// killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool open_socket(const char* argument) {
    const bool tcp = std::strncmp(argument, "tcp:", 4) == 0;
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(std::atoi(tcp ? argument + 4 : argument)));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    return !tcp || ::listen(fd, 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!open_socket(argv[i])) {
            std::perror(argv[i]);
            return 1;
        }
    }
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    for (;;) ::pause();
}
