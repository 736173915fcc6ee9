// A viewer that stops reading while a large document streams from a file
// through the host: the browser takes no more than the link holds back, its
// timers keep running, and every byte arrives in order once the viewer reads
// again.
#include "PluginHostFixture.h"

#include "HostStreams.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <map>
#include <sstream>

namespace {

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes this process holds allocated now (the sanitizers' count when they
// run: their quarantine keeps freed blocks resident).
long long HeapBytes()
{
    if (__sanitizer_get_current_allocated_bytes)
        return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

// The "key=value" words of a viewer answer.
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

struct Ticker {
    XtAppContext app;
    int ticks = 0;
    static void Tick(XtPointer self, XtIntervalId*)
    {
        auto* ticker = static_cast<Ticker*>(self);
        ++ticker->ticks;
        XtAppAddTimeOut(ticker->app, 50, Tick, ticker);
    }
};

using BackPressureHostTest = PluginHostTest;

// The plug-in's NPP_WriteReady, and its last answer, seen from the host.
NPP_WriteReadyProcPtr gPluginWriteReady = nullptr;
int32 gLastWriteReady = -1;

int32 RecordingWriteReady(NPP instance, NPStream* stream)
{
    gLastWriteReady = gPluginWriteReady(instance, stream);
    return gLastWriteReady;
}

TEST_F(BackPressureHostTest, StalledViewerHoldsTheBrowserBackAndThenGetsEveryByte)
{
    // 64 MiB, written in blocks, and its FNV-1a hash as the viewer gives it.
    const std::string path = viewer_->Dir() + "/large.pdf";
    const size_t kBlock = 1 << 20;
    const size_t kBlocks = 64;
    uint64_t hash = 0xcbf29ce484222325ull;
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(kBlock, '\0');
        for (size_t b = 0; b < kBlocks; ++b) {
            for (size_t i = 0; i < kBlock; ++i) {
                block[i] = static_cast<char>(((b * kBlock + i) * 2654435761u) >> 13);
                hash = (hash ^ static_cast<unsigned char>(block[i])) * 0x100000001b3ull;
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        ASSERT_TRUE(out.good());
    }
    char expected[17];
    snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(hash));
    // The viewer's log would hold every byte in hex; the test asks it instead.
    unsetenv("TAVOSTANDIN_LOG");

    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    tavohost::InstanceOptions options;
    options.mode = NP_FULL;
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(viewer_->Command("wait-accept 2 " + std::to_string(kHangMs)), "ok");
    ASSERT_EQ(viewer_->Command("pause 2"), "ok");

    Ticker ticker{host_->appContext()};
    XtAppAddTimeOut(ticker.app, 50, Ticker::Tick, &ticker);
    const long long heapBefore = HeapBytes();
    ASSERT_EQ(host_->openURL(*instance, "file://" + path), NPERR_NO_ERROR);
    host_->pumpUntil({}, 5000);  // the viewer reads nothing for 5 s

    const tavohost::StreamRecord* record = tavohost::streams(*host_).last();
    ASSERT_NE(record, nullptr);
    EXPECT_GT(record->bytesWritten, 0u);
    EXPECT_LT(record->bytesWritten, 8u << 20) << "the browser went on writing";
    EXPECT_LT(HeapBytes() - heapBefore, 16ll << 20) << "the browser's memory grew";
    EXPECT_GE(ticker.ticks, 25) << "the browser's timers were held off";

    ASSERT_EQ(viewer_->Command("resume 2"), "ok");
    // Asked now and then: the viewer's answer reads the whole document.
    std::map<std::string, std::string> doc;
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(host_->pumpUntil(
        [&] {
            if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(250))
                return false;
            doc = Fields(viewer_->Command("doc 2 owner:docstream"));
            asked = std::chrono::steady_clock::now();
            return doc["complete"] == "1";
        },
        300000));
    EXPECT_EQ(doc["size"], std::to_string(kBlock * kBlocks));
    EXPECT_EQ(doc["received"], std::to_string(kBlock * kBlocks));
    EXPECT_EQ(doc["fnv1a64"], expected);
}

TEST_F(BackPressureHostTest, ViewerThatShutsItsReadingSideIsDroppedAndTheStreamEnds)
{
    const std::string path = viewer_->Dir() + "/shut.pdf";
    const size_t kSize = 8u << 20;
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1 << 20, 'd');
        for (size_t written = 0; written < kSize; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(Initialize(), NPERR_NO_ERROR);
    gPluginWriteReady = host_->pluginFuncs().writeready;
    ASSERT_NE(gPluginWriteReady, nullptr);
    host_->pluginFuncs().writeready = RecordingWriteReady;
    tavohost::InstanceOptions options;
    options.mode = NP_FULL;
    tavohost::Instance* instance = NewInstance(options);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->newResult(), NPERR_NO_ERROR);
    ASSERT_EQ(viewer_->Command("wait-accept 2"), "ok");
    ASSERT_EQ(viewer_->Command("pause 2"), "ok");

    ASSERT_EQ(host_->openURL(*instance, "file://" + path), NPERR_NO_ERROR);
    // More than the plug-in lets wait piles up: the browser is held back.
    ASSERT_TRUE(PumpUntil([] { return gLastWriteReady == 0; }));
    ASSERT_EQ(viewer_->Command("shut-read 2"), "ok");

    // The link breaks as if the viewer had died: the instance goes, and the
    // browser's next write is refused, which ends the stream.
    EXPECT_TRUE(PumpUntil([&] { return instance->npp()->pdata == nullptr; })) << "the instance lives on";
    const tavohost::StreamRecord* record = tavohost::streams(*host_).last();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return record->finished; })) << "the stream never ends";
    EXPECT_EQ(record->reason, NPRES_NETWORK_ERR);
    EXPECT_EQ(record->error, "NPP_Write answered -1");
    EXPECT_LT(record->bytesWritten, kSize);
    WaitLog("eof 2");

    // The viewer runs on and serves the next instance.
    tavohost::Instance* next = NewInstance(options);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->newResult(), NPERR_NO_ERROR);
    WaitLog("recv 3 data 0 NEW_:.*");
    EXPECT_EQ(host_->destroyInstance(instance), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(host_->destroyInstance(next), NPERR_NO_ERROR);
}

}  // namespace
