// A queue driven by a recording client, with its assertion reports captured.
#pragma once

#include <gtest/gtest.h>

#include "AssertReports.h"
#include "AsyncStringMsgQueue.h"
#include "RecordingClient.h"

// The recorder is passed to the queue as its client data, so whatever the queue calls back ends up
// in this fixture's client.
class QueueTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Null after Destroy or when Make was not called, so a queue is destructed at most once.
        if (q != nullptr)
            AsyncStringMessageQueue_Destruct(q);
    }

    void Make(uint32_t Budget = 0)
    {
        q = AsyncStringMessageQueue_Construct(&RecordingClient::kCallbacks, &client, Budget);
        // A fatal assertion returns from Make only; the test body that called it runs on with q
        // null.
        ASSERT_NE(q, nullptr);
    }

    void Destroy()
    {
        _t_AsyncStringMessageQueue* Queue = q;
        // Cleared before the destruct call, so TearDown finds nothing to destruct even when that
        // call leaves by an exception.
        q = nullptr;
        AsyncStringMessageQueue_Destruct(Queue);
    }

    MessageSendResultType Receive(Strings const& Given)
    {
        return AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(q, Given.array(), Given.count());
    }

    MessageSendResultType ReceiveError(unsigned long Code, Strings const& Given)
    {
        return AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(q, Code, Given.array(), Given.count());
    }

    MessageSendResultType Post(Strings const& Given)
    {
        return AsyncStringMessageQueue_PostMessageToRemoteSide(q, Given.array(), Given.count());
    }

    void Cycle() { AsyncStringMessageQueue_Cycles(q); }

    AssertReports reports;
    RecordingClient client;
    _t_AsyncStringMessageQueue* q = nullptr;
};

using Names = std::vector<std::string>;
using Texts = std::vector<std::u16string>;
