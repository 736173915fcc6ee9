// A transport connection over one end of a socket pair, with the test as the
// viewer at the other end, on a real X Toolkit application context.
#pragma once

#include <gtest/gtest.h>

#include "TCTUnix.h"
#include "TestAlloc.h"

#include <cstdint>
#include <string>
#include <vector>

struct Frame {
    uint32_t kind;
    uint32_t extra;
    std::string payload;
};

std::string FrameBytes(uint32_t kind, const std::string& payload, uint32_t extra = 0);
// Parses whole frames from the front of `stream`, leaving any rest there.
std::vector<Frame> TakeFrames(std::string& stream);

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A connection over one end of a new socket pair; the other end in *peer.
    _t_TCTConnection* OpenPair(int* peer);
    // Bytes from the test's end of the socket.
    void PeerWrite(const std::string& bytes);
    // Everything the socket holds for the test's end now.
    std::string PeerRead();
    // At most `count` bytes of what the socket holds now.
    std::string PeerReadUpTo(size_t count);
    // Reads until `count` bytes came or the socket is closed.
    std::string PeerReadExactly(size_t count);
    // Runs the application context's ready inputs (at most `rounds`).
    void Pump(int rounds = 50);

    static int Recv(void* userData, void* payload, uint32_t length);
    static int RecvSend(void* userData, void* payload, uint32_t length, void* reply, int32_t capacity);
    static void Closed(void* userData, uint32_t reason);

    XtAppContext app_ = nullptr;
    TCTPrivate context_{};
    _t_TCTConnection* conn_ = nullptr;
    int peer_ = -1;

    // What the callbacks saw.
    std::vector<std::string> received_;
    // Payloads handed on off a word boundary.
    int misalignedPayloads_ = 0;
    std::vector<std::string> requests_;
    std::vector<int32_t> offeredCapacities_;
    std::vector<uint32_t> closedReasons_;
    // How requests are answered: the bytes put into the reply buffer, and
    // the result returned.
    std::string answer_ = "ANSWER";
    int answerResult_ = 0;
    // Whether the rest of the reply buffer is filled with dots.
    bool fillReply_ = true;
    bool replyBufferWasNull_ = false;
};
