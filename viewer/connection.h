// One connection of the plug-in: its socket, the bytes read and not yet
// dispatched, and the bytes the socket has not taken. It knows nothing of
// what the frames mean; its owner does.
#pragma once
#include "wire.h"

#include <memory>
#include <optional>

struct Connection;

// What a connection's owner does with what comes of it.
class ConnectionOwner {
public:
    // A whole frame arrived; `payload` holds h.length bytes.
    virtual void DispatchFrame(Connection& c, const FrameHeader& h, const uint8_t* payload) = 0;
    // A frame longer than kMaxPayload: the stream cannot be followed past it.
    virtual void FrameTooLarge(Connection& c, uint32_t length) = 0;
    // Closes the connection; "eof" when the peer is gone.
    virtual void Close(Connection& c, const char* event) = 0;

protected:
    ~ConnectionOwner() = default;
};

struct Connection {
    int id = 0;
    int fd = -1;
    Bytes in;             // read into; bytes inStart to inEnd are received, from a frame boundary
    size_t inStart = 0, inEnd = 0;
    Bytes out;            // bytes the socket has not taken yet
    bool paused = false;  // not read while set
    bool readShut = false;  // reading side shut: only the peer's end is watched
    bool dead = false;    // closed; released at the end of the round
    // Set while a request waits for a Reply: where its payload goes. The
    // waiter keeps it, so an answer that came just before a close is kept.
    std::shared_ptr<std::optional<Bytes>> replySlot;

    // Serves what poll() reported: writes what waits, then reads and
    // dispatches the whole frames received.
    void Serve(short revents, ConnectionOwner& owner);
    // Queues bytes and writes what the socket takes now; false when the
    // connection broke (it is then closed).
    bool Send(const Bytes& bytes, ConnectionOwner& owner);
    // Shuts the reading side and drops what was received and not yet
    // dispatched; returns how many bytes were dropped. Writes go on.
    size_t ShutRead();
};
