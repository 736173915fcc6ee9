// Printing. A full-page document is printed by the viewer on its own; an
// embedded one is printed by the viewer into a FIFO, which the plug-in copies
// into the browser's print FILE while it serves the browser's event loop.
#include "NS_PDFXPrint.h"
#include "TC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int printPipeReadFd = -1;
int printHackFlag = kPrintFilterUndecided;

namespace {

const uint32_t kPrintRecordSize = sizeof(_t_PDFXPrintRecord);
const uint32_t kPlatformPrintSize = sizeof(_t_PDFXPlatformPrint);
const char kFullPageClass[] = "HxExternalView";
const char kEmbeddedClass[] = "HxEmbeddedView";
const char kFixVariable[] = "NETSCAPE_EMBED_PRINT_FIX";
const char kDirTemplate[] = "/prXXXXXX";  // under the temporary directory
const char kFifoName[] = "/p";            // inside that directory
const size_t kCopyChunk = 1024;

// The temporary directory to make the FIFO's directory in: $TMPDIR when it is
// absolute and the FIFO's path under it fits the record, else /tmp.
std::string PrintTempBase()
{
    const size_t room = sizeof(_t_PDFXPlatformPrint::fifoPath) - 1;
    const size_t tail = strlen(kDirTemplate) + strlen(kFifoName);
    std::string base;
    if (const char* tmp = getenv("TMPDIR"))
        base = tmp;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        base.clear();
    if (base.empty() || base[0] != '/' || base.size() + tail > room)
        base = "/tmp";
    return base;
}

int32_t Clamp32(int64_t value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void FillEmbeddedRecord(_t_PDFXPrintRecord* record, const NPWindow& window)
{
    memcpy(record->viewClass, kEmbeddedClass, sizeof kEmbeddedClass);
    record->window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window.window));
    record->left = window.x;
    record->top = window.y;
    record->right = Clamp32(int64_t{window.x} + window.width - 1);
    record->bottom = Clamp32(int64_t{window.y} + window.height - 1);
    record->clipLeft = window.clipRect.left;
    record->clipTop = window.clipRect.top;
    record->clipRight = window.clipRect.right;
    record->clipBottom = window.clipRect.bottom;
}

void PrintFullPage(_t_PDFXInstanceClientData* rec, NPPrint* print)
{
    _t_PDFXPrintRecord record{};
    record.size = kPrintRecordSize;
    if (!PrintPlatformInit(&record.platform, print))
        return;
    print->print.fullPrint.pluginPrinted = true;
    memcpy(record.viewClass, kFullPageClass, sizeof kFullPageClass);
    record.printOne = print->print.fullPrint.printOne;
    PDFXInstanceDoCommand(rec->pdfxInstance, "print", &record, sizeof record, 1);
}

// Copies what the FIFO holds into fp. True when the copy is over: end of file
// (every writer has closed its end), a short write or a read error; false
// while the FIFO is empty and still open for writing.
bool CopyFromFifo(int fd, FILE* fp)
{
    char buffer[kCopyChunk];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            const size_t length = static_cast<size_t>(got);
            if (fwrite(buffer, 1, length, fp) == length)
                continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;  // more comes later
        }
        return true;  // end of file, a short write or a read error
    }
}

// Copies the viewer's output until the FIFO's input has ended. The instance
// may be destroyed meanwhile: nothing here uses rec after the command went.
void PrintEmbedded(_t_PDFXInstanceClientData* rec, NPPrint* print)
{
    auto* platform = static_cast<NPPrintCallbackStruct*>(print->print.embedPrint.platformPrint);
    FILE* fp = platform ? platform->fp : nullptr;
    if (!fp)
        return;
    if (printHackFlag == kPrintFilterOn && !PrintFilterPasses(rec, fp))
        return;
    // Without a widget of its own the instance copies on the browser's loop.
    XtAppContext context = InstanceAppContext(rec);
    if (!context)
        return;

    _t_PDFXPrintRecord record{};
    record.size = kPrintRecordSize;
    if (!PrintPlatformInit(&record.platform, print))
        return;
    // Taken over at once: a print started inside this one's loop makes its own.
    const int fd = printPipeReadFd;
    printPipeReadFd = -1;
    FillEmbeddedRecord(&record, print->print.embedPrint.window);

    if (PDFXInstanceDoCommand(rec->pdfxInstance, "print", &record, sizeof record, 1) == kPDFXOK) {
        PrintInputState state{};
        state.fp = fp;
        state.context = context;
        state.inputId = XtAppAddInput(context, fd,
                                      reinterpret_cast<XtPointer>(XtInputReadMask | XtInputExceptMask),
                                      PrintInputProc, &state);
        // One event, timer or input at a time, so that the loop ends as soon
        // as the copy has. An instance torn down meanwhile (the viewer went
        // away) ends it too; the record stays until the guard lets go.
        InstanceCallGuard keep(rec);
        while (!state.done && !TeardownPending(rec))
            XtAppProcessEvent(context, XtIMAll);
        if (!state.done) {
            // The toolkit may have run the connection's end before the FIFO's
            // input: what a viewer that has closed its end left there is
            // copied still. One that is still writing is cut off.
            XtRemoveInput(state.inputId);
            CopyFromFifo(fd, fp);
        }
    }
    close(fd);
    RemovePrintFifo(record.platform.fifoPath);
}

}  // namespace

int PrintFilterFromEnvironment(const char* value)
{
    return (!value || value[0] == '0') ? kPrintFilterOn : kPrintFilterOff;
}

bool PrintFilterPasses(_t_PDFXInstanceClientData* rec, FILE* fp)
{
    const long position = ftell(fp);
    if (position == 0)
        return false;
    if (position != -1)
        return true;
    // A pipe: every third call with the same FILE prints.
    if (fp != rec->printTarget) {
        rec->printTarget = fp;
        rec->printCallCount = 1;
        return false;
    }
    if (++rec->printCallCount <= 2)
        return false;
    rec->printCallCount = 0;
    return true;
}

uint16_t PrintPlatformInit(_t_PDFXPlatformPrint* part, NPPrint* print)
{
    if (!part || !print)
        return 0;
    memset(part->fifoPath, 0, sizeof part->fifoPath);
    if (print->mode == NP_FULL) {
        part->size = kPlatformPrintSize;
        return 1;
    }

    std::string dir = PrintTempBase() + kDirTemplate;
    if (!mkdtemp(&dir[0]))
        return 0;
    const std::string path = dir + kFifoName;
    if (mkfifo(path.c_str(), 0600) != 0) {
        rmdir(dir.c_str());
        return 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        unlink(path.c_str());
        rmdir(dir.c_str());
        return 0;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    memcpy(part->fifoPath, path.c_str(), path.size() + 1);
    part->size = kPlatformPrintSize;
    printPipeReadFd = fd;
    return 1;
}

void RemovePrintFifo(const char* fifoPath)
{
    if (!fifoPath || !fifoPath[0])
        return;
    unlink(fifoPath);
    std::string dir(fifoPath);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    dir.resize(slash);
    rmdir(dir.c_str());
}

void PrintInputProc(XtPointer client, int* source, XtInputId* id)
{
    auto* state = static_cast<PrintInputState*>(client);
    if (!CopyFromFifo(*source, state->fp))
        return;
    state->done = 1;
    XtRemoveInput(*id);
}

void NPP_Print(NPP instance, NPPrint* print)
{
    UnixDebugWriteToFile("NPP_Print : called for instance %lx", TracePtr(instance));
    if (!instance || !instance->pdata)
        return;
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);

    if (!rec->docStream && !rec->docAsFile) {
        char text[256];
        mdGetString(kMsgCannotPrint, text, sizeof text);
        NPN_Status(instance, text);
        return;
    }

    NPPrint fullPage{};
    if (!print) {
        fullPage.mode = NP_FULL;
        print = &fullPage;
    }
    if (printHackFlag == kPrintFilterUndecided)
        printHackFlag = PrintFilterFromEnvironment(getenv(kFixVariable));

    if (print->mode == NP_FULL)
        PrintFullPage(rec, print);
    else
        PrintEmbedded(rec, print);
}
