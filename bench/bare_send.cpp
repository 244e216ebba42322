// The floor for a post through the running bar: a program with nothing but the C library that connects to
// the bar's socket, writes the request line it is given and waits for the answer's line, as any client
// must. Usage: bare_send SOCKET REQUEST; exits 0 once a line came back.
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path)
        return 2;
    std::strcpy(address.sun_path, argv[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return 1;
    const std::string request = std::string(argv[2]) + '\n';
    for (size_t written = 0; written < request.size();) {
        const ssize_t n = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n <= 0)
            return 1;
        written += size_t(n);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return 1;
        if (std::memchr(buffer, '\n', size_t(n)))
            return 0;
    }
}
