// The reader library over the virtual reader. State is per process: the open
// ports, the socket that receives taps and the cards tapped but not yet read.
#include "ArdenoCardDll.h"

#include "VirtualReader.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// All ports opened in this process share one datagram socket and one queue of pending taps. Every
// field is accessed only while lock is held.
struct ReaderState {
    std::mutex lock;
    std::set<std::int32_t> openPorts;
    int socket = -1;
    std::string folder; // where our socket lives while open
    // The socket file's inode is recorded at bind time and compared again at close, so the file is
    // unlinked only if no other process has replaced it since.
    ino_t socketInode = 0;
    std::deque<vreader::CardId> pending;
};

ReaderState& State() {
    static ReaderState* state = new ReaderState; // never destroyed: calls may come late at exit
    return *state;
}

std::string PortText(std::int32_t port, const char* function, std::int32_t result) {
    return "port=" + std::to_string(port) + " " + function + " result=" + std::to_string(result);
}

// Example: for "/a/b", the first slash after position 0 is at 2, so "/a" is created, then the
// search returns npos and "/a/b" is created. Failures such as an existing folder are ignored, and
// any real problem shows up later when bind fails.
void MakeFolder(const std::string& folder) {
    // mkdir -p: each missing parent in turn.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// Binds the reader socket in `folder`. A socket file left by a process that
// died is taken over; one held by a live process makes the reader busy.
std::int32_t OpenChannel(ReaderState& state, const std::string& folder) {
    MakeFolder(folder);
    const std::string path = vreader::SocketPath(folder);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, so a path that exactly fills it is rejected.
    if (path.size() >= sizeof address.sun_path)
        return AR_ERR_IO;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return AR_ERR_IO;
    auto bindIt = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    bool bound = bindIt();
    // An address already in use means either a live reader or a leftover file. Only in the second
    // case is the file removed, and bind is retried exactly once.
    if (!bound && errno == EADDRINUSE) {
        if (vreader::ReaderIsOpen(folder)) {
            ::close(fd);
            return AR_ERR_BUSY;
        }
        ::unlink(path.c_str());
        bound = bindIt();
    }
    if (!bound) {
        ::close(fd);
        return AR_ERR_IO;
    }
    struct stat info {};
    state.socketInode = ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    state.socket = fd;
    state.folder = folder;
    return AR_OK;
}

void CloseChannel(ReaderState& state) {
    if (state.socket < 0)
        return;
    ::close(state.socket);
    state.socket = -1;
    // Remove the file only if it is still ours.
    const std::string path = vreader::SocketPath(state.folder);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_ino == state.socketInode)
        ::unlink(path.c_str());
    state.pending.clear();
}

// Moves every waiting datagram into the pending queue, in arrival order.
void Drain(ReaderState& state) {
    // Datagrams longer than 64 bytes are cut to 64 by recv before they are parsed.
    char datagram[64];
    for (;;) {
        const ssize_t size = ::recv(state.socket, datagram, sizeof datagram, MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            // The socket is non-blocking, so EAGAIN ends the loop once the queue is empty. Any
            // other error also ends the drain without reporting it.
            return;
        }
        const auto message =
            vreader::ParseMessage(std::string_view(datagram, static_cast<std::size_t>(size)));
        switch (message.kind) {
        case vreader::Message::Tap:
            state.pending.push_back(message.id);
            break;
        case vreader::Message::Remove:
            vreader::Journal(state.folder, "removed " + std::to_string(state.pending.size()) +
                                               " card(s) not yet read");
            state.pending.clear();
            break;
        case vreader::Message::Invalid:
            vreader::Journal(state.folder, "ignored a message that is not a tap or remove");
            break;
        }
    }
}

std::int32_t Buzzer(std::int32_t port, const char* function) {
    ReaderState& state = State();
    std::lock_guard guard(state.lock);
    const bool open = state.openPorts.count(port) != 0;
    const std::int32_t result = open ? AR_OK : AR_ERR_PORT_CLOSED;
    // When the port is not open, state.folder may be empty or stale, so the entry goes to the
    // default reader folder instead.
    vreader::Journal(open ? state.folder : vreader::ReaderFolder(),
                     PortText(port, function, result));
    return result;
}

} // namespace

extern "C" {

AR_API std::int32_t AR_CALL AR_InitPort(std::int32_t port, std::int32_t mode) {
    // Failure must never equal the port the caller passed.
    auto failure = [port](std::int32_t code) { return code == port ? AR_ERR_IO : code; };
    if (port < 0 || mode != 0)
        return failure(AR_ERR_ARGUMENT);

    ReaderState& state = State();
    std::lock_guard guard(state.lock);
    const std::string folder = state.socket >= 0 ? state.folder : vreader::ReaderFolder();
    std::int32_t result = port;
    // Reopening a port that is already open changes nothing and returns the port again. Only the
    // first port opened creates the shared socket.
    if (state.openPorts.count(port) == 0) {
        if (vreader::AnsweringPorts().count(port) == 0)
            result = failure(AR_ERR_NO_READER);
        else if (state.socket < 0) {
            const std::int32_t opened = OpenChannel(state, folder);
            if (opened != AR_OK)
                result = failure(opened);
        }
        if (result == port)
            state.openPorts.insert(port);
    }
    vreader::Journal(folder, PortText(port, "AR_InitPort", result));
    return result;
}

AR_API std::int32_t AR_CALL AR_FindCard(std::int32_t port, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t, std::int32_t* length, std::uint8_t* buffer) {
    if (!length || !buffer) {
        if (length)
            *length = 0;
        return AR_ERR_ARGUMENT;
    }
    *length = 0;
    ReaderState& state = State();
    std::lock_guard guard(state.lock);
    if (state.openPorts.count(port) == 0)
        return AR_ERR_PORT_CLOSED;
    Drain(state);
    if (state.pending.empty())
        return AR_NO_CARD;

    // Each call takes one card in tap order. The buffer must have room for the three header bytes
    // plus the card id.
    const vreader::CardId id = state.pending.front();
    state.pending.pop_front();
    buffer[0] = 0x02;
    buffer[1] = 0x41;
    buffer[2] = 4;
    std::memcpy(buffer + 3, id.data(), id.size());
    *length = AR_CARD_LENGTH;
    vreader::Journal(state.folder,
                     PortText(port, "AR_FindCard", AR_OK) + " card=" + vreader::FormatCardId(id));
    return AR_OK;
}

AR_API std::int32_t AR_CALL AR_BuzzerOn(std::int32_t port) {
    return Buzzer(port, "AR_BuzzerOn");
}

AR_API std::int32_t AR_CALL AR_BuzzerOff(std::int32_t port) {
    return Buzzer(port, "AR_BuzzerOff");
}

AR_API std::int32_t AR_CALL AR_ClosePort(std::int32_t port) {
    ReaderState& state = State();
    std::lock_guard guard(state.lock);
    const std::string folder = state.socket >= 0 ? state.folder : vreader::ReaderFolder();
    const std::int32_t result = state.openPorts.erase(port) ? AR_OK : AR_ERR_PORT_CLOSED;
    // Closing the last open port closes the socket and drops any taps that were never read.
    if (state.openPorts.empty())
        CloseChannel(state);
    vreader::Journal(folder, PortText(port, "AR_ClosePort", result));
    return result;
}

} // extern "C"
