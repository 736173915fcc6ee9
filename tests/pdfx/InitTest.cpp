// Start and end of the layer, and the making and closing of instances.
#include "PdfxFixture.h"

#include "TC.h"

#include <cstdlib>
#include <fstream>

namespace pdfxtest {
namespace {

using PdfxInit = PdfxTest;

TEST(PdfxVersion, IsTheInterfaceVersion)
{
    EXPECT_EQ(PDFXVersion(), 0x00010005u);
}

TEST_F(PdfxInit, StartsTheViewerAndInstallsTheReceiveCallbacks)
{
    ASSERT_EQ(Init(), kPDFXOK);
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(context_->tcCallbacks.recv, IncomingMessage);
    EXPECT_EQ(context_->tcCallbacks.recvSend, IncomingSyncMessage);
    EXPECT_EQ(context_->tcCallbacks.closed, ConnectionClosed);
    EXPECT_EQ(context_->tcCallbacks.userData, nullptr);
    EXPECT_EQ(context_->instances, nullptr);
    // The link's test connection is opened and closed without a frame.
    viewer_.WaitLog("start --display .* -progressPipe 3 -exitPipe 4");
    // That test connection is number 1, which is why the first instance in
    // CreateSendsNewOf100Bytes gets number 2.
    viewer_.WaitLog("eof 1");
}

TEST_F(PdfxInit, RefusesTablesOfAnotherSizeOrWithoutAllocators)
{
    struct Case {
        const char* what;
        uint32_t size;
        bool withAlloc;
        bool withFree;
        int32_t expected;
    };
    const uint32_t full = sizeof(_t_PDFXCallBacks);
    // The two errors meet at the offset of free: a size equal to it is a bad argument, one byte
    // more already gives the size error.
    const uint32_t coversFree = offsetof(_t_PDFXCallBacks, free) + 1;
    const Case cases[] = {
        {"one entry short", full - 8, true, true, kPDFXErrCallbackTableSize},
        {"one entry long", full + 8, true, true, kPDFXErrCallbackTableSize},
        {"just covering free", coversFree, true, true, kPDFXErrCallbackTableSize},
        {"a 32-bit build's size", 52, true, true, kPDFXErrBadArgument},
        {"not covering free", offsetof(_t_PDFXCallBacks, free), true, true, kPDFXErrBadArgument},
        {"without free", full, true, false, kPDFXErrBadArgument},
        {"without alloc", full, false, true, kPDFXErrBadArgument},
    };
    for (const Case& c : cases) {
        _t_PDFXCallBacks table = RecordingTable();
        table.size = c.size;
        if (!c.withAlloc)
            table.alloc = nullptr;
        if (!c.withFree)
            table.free = nullptr;
        // Any non-null address serves here; it only shows that PDFXInit clears the result on
        // failure.
        _t_PDFXContext* context = reinterpret_cast<_t_PDFXContext*>(&table);
        EXPECT_EQ(PDFXInit(&context, &table, &platform_), c.expected) << c.what;
        EXPECT_EQ(context, nullptr) << c.what;
    }
    EXPECT_TRUE(viewer_.LogLines().empty()) << "no viewer is started for a refused table";
}

TEST_F(PdfxInit, ContextWithoutMemoryGivesOne)
{
    GrantAllocations(0);
    // A context that cannot be allocated counts as a bad argument, while an instance in the same
    // position gives kPDFXErrNoMemory.
    EXPECT_EQ(PDFXInit(&context_, &table_, &platform_), kPDFXErrBadArgument);
    EXPECT_EQ(context_, nullptr);
}

TEST_F(PdfxInit, ViewerThatFailsToStartStillGivesAContext)
{
    viewer_.SetProgressScript("500 stand-in refuses\n@close\n@exit 1\n");
    EXPECT_EQ(PDFXInit(&context_, &table_, &platform_), kPDFXErrViewerNotStarted);
    // The context outlives the failed launch with its receive callbacks in place, because a later
    // instance uses it to try again.
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(context_->tcCallbacks.recv, IncomingMessage);
    EXPECT_EQ(context_->tcCallbacks.closed, ConnectionClosed);

    // Once the failed viewer is gone, the next instance tries the launch again.
    viewer_.WaitLog("exit script 1");
    _t_PDFXInstance* instance = reinterpret_cast<_t_PDFXInstance*>(&table_);
    EXPECT_EQ(PDFXInstanceCreate(context_, nullptr, &instance), kPDFXErrViewerNotStarted);
    EXPECT_EQ(instance, nullptr);
    size_t starts = 0;
    for (const std::string& line : viewer_.LogLines())
        starts += line.rfind("start ", 0) == 0;
    EXPECT_EQ(starts, 2u);
}

TEST_F(PdfxInit, ViewerWithoutSocketAddressGivesNoContext)
{
    // The viewer reports success here but names no address to connect to. Unlike a failed launch
    // this leaves no context, so there is nothing to try again with.
    viewer_.SetProgressScript("200 ready without an address\n");
    EXPECT_EQ(PDFXInit(&context_, &table_, &platform_), kPDFXErrNoSocketAddress);
    EXPECT_EQ(context_, nullptr);
}

using PdfxInstanceLife = PdfxTest;

TEST_F(PdfxInstanceLife, CreateSendsNewOf100Bytes)
{
    ASSERT_EQ(Init(), kPDFXOK);
    _t_PDFXInstanceClientData client{1};
    int conn = 0;
    _t_PDFXInstance* instance = Create(&client, &conn);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(conn, 2);
    const std::string line = NextData(conn, 0);
    const std::vector<std::string> parts = LoggedParts(line);
    ASSERT_EQ(parts.size(), 1u) << line;
    // HexU32 gives 4 bytes and the 136 zero digits stand for 68 more, 72 in all; with the 28 bytes
    // one part costs, that makes the 100 checked below.
    EXPECT_EQ(parts[0], PartText("NEW ", HexU32(0x00010002) + std::string(136, '0')));
    EXPECT_EQ(MessageSize(parts), 100u);
    EXPECT_EQ(instance->ctx, context_);
    EXPECT_EQ(instance->clientData, &client);
    EXPECT_EQ(context_->instances, instance);
}

TEST_F(PdfxInstanceLife, InstancesAreListedInCreationOrder)
{
    ASSERT_EQ(Init(), kPDFXOK);
    _t_PDFXInstanceClientData a{1}, b{2};
    _t_PDFXInstance* first = Create(&a);
    _t_PDFXInstance* second = Create(&b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(context_->instances, first);
    // New instances go to the end of the list, and TermClosesEveryInstance expects its close
    // callbacks in this same order.
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, nullptr);
}

TEST_F(PdfxInstanceLife, CreateWithoutContextGivesOne)
{
    _t_PDFXInstance* instance = reinterpret_cast<_t_PDFXInstance*>(&table_);
    EXPECT_EQ(PDFXInstanceCreate(nullptr, nullptr, &instance), kPDFXErrBadArgument);
    EXPECT_EQ(instance, nullptr);
}

TEST_F(PdfxInstanceLife, FailedCreateLeavesNothingBehind)
{
    ASSERT_EQ(Init(), kPDFXOK);
    // The instance, then the link's records, then the "NEW " message.
    for (long grants = 0; grants < 4; ++grants) {
        GrantAllocations(grants);
        _t_PDFXInstance* instance = reinterpret_cast<_t_PDFXInstance*>(&table_);
        const int32_t status = PDFXInstanceCreate(context_, nullptr, &instance);
        GrantAllocations(-1);
        EXPECT_NE(status, kPDFXOK) << grants << " allocations granted";
        // Only the first failure has a fixed status; for the later ones any error will do.
        if (grants == 0) {
            EXPECT_EQ(status, kPDFXErrNoMemory);
        }
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(context_->instances, nullptr);
    }
    // Every connection that was made is closed again.
    auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : viewer_.LogLines())
            n += line.rfind(prefix, 0) == 0;
        return n;
    };
    // How many connections were made depends on how far each round got, so the two counts are
    // compared with each other. The viewer may log a close with a delay, hence the pumping.
    EXPECT_TRUE(PumpUntil([&] { return count("eof ") == count("accept "); }, "the closes"));
}

TEST_F(PdfxInstanceLife, DestroySendsCloseAndEndsTheConnection)
{
    ASSERT_EQ(Init(), kPDFXOK);
    _t_PDFXInstanceClientData client{1};
    int conn = 0;
    _t_PDFXInstance* instance = Create(&client, &conn);
    ASSERT_NE(instance, nullptr);
    // The open stream has to go away with its instance, silently: no stream close callback is
    // expected at the end.
    _t_PDFXStreamClientData streamClient{7};
    _t_PDFXStream* stream = nullptr;
    ASSERT_EQ(PDFXInstanceStreamOpen(instance, &streamClient, "docstream", "u", 1, -1,
                                     PDFXStreamModeDocument, &stream),
              kPDFXOK);
    const size_t mark = viewer_.LogCount();

    EXPECT_EQ(PDFXInstanceDestroy(instance), kPDFXOK);
    const std::string line = NextData(conn, mark, "CLSG");
    EXPECT_EQ(LoggedParts(line), std::vector<std::string>{"CLSG:"});
    EXPECT_EQ(MessageSize(LoggedParts(line)), 28u);
    viewer_.WaitLog("eof " + std::to_string(conn), StandinViewer::kTimeoutMs, pump_, mark);
    EXPECT_EQ(context_->instances, nullptr);
    EXPECT_TRUE(Rec().closes.empty()) << "the plug-in's own close calls no close callback";
    EXPECT_TRUE(Rec().streamCloses.empty());
}

TEST_F(PdfxInstanceLife, DestroyRefusesWhatIsNotAnInstance)
{
    EXPECT_EQ(PDFXInstanceDestroy(nullptr), kPDFXErrMissing);
    // A zeroed record has no context and gets the same answer as null.
    _t_PDFXInstance incomplete{};
    EXPECT_EQ(PDFXInstanceDestroy(&incomplete), kPDFXErrMissing);
}

TEST_F(PdfxInstanceLife, TermClosesEveryInstance)
{
    ASSERT_EQ(Init(), kPDFXOK);
    _t_PDFXInstanceClientData clients[3] = {{1}, {2}, {3}};
    int conns[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(Create(&clients[i], &conns[i]), nullptr);
    // Each instance has a stream record that goes with it.
    for (_t_PDFXInstance* instance = context_->instances; instance; instance = instance->next) {
        _t_PDFXStream* stream = nullptr;
        ASSERT_EQ(PDFXInstanceStreamOpen(instance, nullptr, "o", "u", 1, 5,
                                         PDFXStreamModeDocument, &stream),
                  kPDFXOK);
    }
    // Destroying from inside the close callback leaves the record to PDFXTerm.
    std::vector<int32_t> destroyResults;
    // The call from inside the callback gets 0 but must not free the record, which PDFXTerm still
    // needs; otherwise it would go on with freed memory.
    Rec().onClose = [&](_t_PDFXInstanceClientData*) {
        destroyResults.push_back(PDFXInstanceDestroy(context_->instances));
    };
    const size_t mark = viewer_.LogCount();

    Term();
    ASSERT_EQ(Rec().closes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Rec().closes[i].instance, &clients[i]);
        EXPECT_EQ(Rec().closes[i].reason, 2);
        EXPECT_EQ(LoggedParts(NextData(conns[i], mark, "CLSG")),
                  std::vector<std::string>{"CLSG:"});
        // After Term nothing of the layer is left to pump, so the wait gets an empty pump.
        viewer_.WaitLog("eof " + std::to_string(conns[i]), StandinViewer::kTimeoutMs, {}, mark);
    }
    EXPECT_EQ(destroyResults, (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(PdfxInstanceLife, ClosesAreTraced)
{
    // A trace file of this test's own instead of the plug-in's fixed one.
    const std::string path = viewer_.Dir() + "/trace";
    gDbgFileHandle = UnixDebugOpenFile(path.c_str());
    ASSERT_NE(gDbgFileHandle, nullptr);
    setenv("TAVODEBUG", "1", 1);
    ASSERT_EQ(Init(), kPDFXOK);
    _t_PDFXInstanceClientData a{1}, b{2};
    _t_PDFXInstance* first = Create(&a);
    ASSERT_NE(Create(&b), nullptr);
    // The first instance is closed by PDFXInstanceDestroy and the second by Term, so the trace
    // shows the same ConfirmClose steps under both callers.
    ASSERT_EQ(PDFXInstanceDestroy(first), kPDFXOK);
    Term();
    unsetenv("TAVODEBUG");
    // Closing writes out what is still buffered, so it comes before the reading. The handle is
    // then cleared, or later trace calls would use a closed file.
    fclose(gDbgFileHandle);
    gDbgFileHandle = nullptr;

    std::vector<std::string> ours;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Other trace lines may land in the same file; only those with these two prefixes are
        // compared.
        if (line.rfind("ConfirmClose", 0) == 0 || line.rfind("PDFX", 0) == 0)
            ours.push_back(line);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{
                        "PDFXInstanceDestroy : Calling ConfirmClose",
                        "ConfirmClose : Entering",
                        "ConfirmClose : Sending message",
                        "ConfirmClose : Calling TCClose",
                        "PDFXTerm : Calling ConfirmClose",
                        "ConfirmClose : Entering",
                        "ConfirmClose : Sending message",
                        "ConfirmClose : Calling TCClose",
                    }));
}

}  // namespace
}  // namespace pdfxtest
