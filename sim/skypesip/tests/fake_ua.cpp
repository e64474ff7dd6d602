// A user agent that breaks its control protocol: it announces one incoming call, then answers
// every command with a malformed netstring. Stands in for baresip where baresip cannot be made
// to misbehave; invoked as skypesip invokes baresip ("-f DIR"); the call comes once DIR/../ring
// exists. While DIR/../slow exists, it opens its ports 3 s late; DIR/listening says they are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {
// A listening TCP socket at "ADDR:PORT"; -1 when it cannot be made.
int Listen(const std::string& at) {
    size_t colon = at.rfind(':');
    if (colon == std::string::npos) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(at.c_str() + colon + 1)));
    inet_pton(AF_INET, at.substr(0, colon).c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) return -1;
    return fd;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-f") != 0) return 2;
    std::ifstream config(std::string(argv[2]) + "/config");
    std::string line, listen_at, console_at;
    while (std::getline(config, line)) {
        if (line.starts_with("ctrl_tcp_listen ")) listen_at = line.substr(16);
        if (line.starts_with("cons_listen ")) console_at = line.substr(12);
    }
    const std::string dir = argv[2];
    if (access((dir + "/../slow").c_str(), F_OK) == 0) sleep(3);
    // The console is only connected to (the backlog takes it); it never says anything.
    int console = console_at.empty() ? 0 : Listen(console_at);
    int fd = Listen(listen_at);
    if (fd < 0 || console < 0) return 1;
    std::ofstream(dir + "/listening").put('\n');
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    // The call comes when the test says so: a file "ring" next to the configuration folder.
    while (access((dir + "/../ring").c_str(), F_OK) != 0) usleep(20000);
    std::string event =
        "{\"event\":true,\"type\":\"CALL_INCOMING\",\"class\":\"call\",\"direction\":\"incoming\","
        "\"peeruri\":\"sip:mallory@127.0.0.1\",\"id\":\"c1\",\"param\":\"sip:mallory@127.0.0.1\"}";
    std::string frame = std::to_string(event.size()) + ":" + event + ",";
    if (write(c, frame.data(), frame.size()) < 0) return 1;
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
        const char bad[] = "5:{bad}X";  // no comma where the length says the frame ends
        if (write(c, bad, sizeof bad - 1) < 0) break;
    }
    return 0;
}
