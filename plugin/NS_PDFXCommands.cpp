// The viewer's requests to the plug-in that concern the instance as a whole:
// its named commands, its question about the download, its script messages
// for the page, and the end of its side of the instance.
#include "NS_PDFX.h"
#include "NS_PDFXCommands.h"
#include "NS_PDFXOpenParams.h"
#include "TC.h"

#include <X11/StringDefs.h>
#include <cctype>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

// The widget that had the keyboard focus at the last "focusin", in whichever
// instance. A destroy callback forgets it when the widget goes.
Widget lastfocuswidget = nullptr;

void LastFocusWidgetDestroyed(Widget /*widget*/, XtPointer /*client*/, XtPointer /*call*/)
{
    lastfocuswidget = nullptr;
}

void RememberFocusWidget(Widget widget)
{
    if (widget == lastfocuswidget)
        return;
    if (lastfocuswidget)
        XtRemoveCallback(lastfocuswidget, XtNdestroyCallback, LastFocusWidgetDestroyed, nullptr);
    lastfocuswidget = widget;
    if (widget)
        XtAddCallback(widget, XtNdestroyCallback, LastFocusWidgetDestroyed, nullptr);
}

// The data as a NUL-terminated text in a new block; null when the length is
// unusable or no memory is left.
char* CopyText(const void* data, long length)
{
    if (length < 0 || static_cast<unsigned long>(length) >= UINT32_MAX || (!data && length > 0))
        return nullptr;
    auto* text = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(length) + 1));
    if (!text)
        return nullptr;
    if (length > 0)
        memcpy(text, data, static_cast<size_t>(length));
    text[length] = '\0';
    return text;
}

// Whether the data is this word and its NUL (any bytes after them aside).
bool DataIsWord(const void* data, long length, const char* word)
{
    const size_t size = strlen(word) + 1;
    return data && length >= static_cast<long>(size) && memcmp(data, word, size) == 0;
}

int32_t LoadResult(NPError error)
{
    return error != NPERR_NO_ERROR ? 1 : 0;
}

// Whether the browser would run the address as script in the page: its
// scheme, after leading blanks and control characters and without the tabs
// and line breaks that browsers drop from addresses, is "javascript" or
// "vbscript", in any case.
bool RunsScript(const char* url)
{
    const char* at = url;
    while (*at && (static_cast<unsigned char>(*at) <= ' ' || *at == '\x7f'))
        ++at;
    const size_t longest = strlen("javascript");
    std::string scheme;
    for (; *at && *at != ':'; ++at) {
        if (*at == '\t' || *at == '\n' || *at == '\r')
            continue;
        scheme += static_cast<char>(tolower(static_cast<unsigned char>(*at)));
        if (scheme.size() > longest)
            return false;
    }
    return *at == ':' && (scheme == "javascript" || scheme == "vbscript");
}

// A load the viewer asks for. The plug-in's own alerts are the only script it
// puts into the page: a script address is refused like a failed load.
int32_t LoadViewerAddress(_t_PDFXInstanceClientData* instance, const char* command,
                          const char* url, const char* target)
{
    if (RunsScript(url)) {
        UnixDebugWriteToFile("shimProcess : %s refused a script address", command);
        return 1;
    }
    return LoadResult(NPN_GetURL(instance->npp, url, target));
}

int32_t OpenDoc(_t_PDFXInstanceClientData* instance, const void* data, long length)
{
    char* url = CopyText(data, length);
    if (!url)
        return 0;
    int32_t result = LoadViewerAddress(instance, "opendoc", url, "_current");
    NPN_MemFree(url);
    return result;
}

// Reads a command's data front to back; a read past its end fails and
// moves nothing.
class DataReader {
public:
    DataReader(const void* data, long length)
        : bytes_(static_cast<const unsigned char*>(data)),
          left_(data && length > 0 ? static_cast<size_t>(length) : 0)
    {
    }

    bool Word(uint32_t* value)
    {
        const unsigned char* at = nullptr;
        if (!Bytes(sizeof *value, &at))
            return false;
        memcpy(value, at, sizeof *value);
        return true;
    }

    bool Bytes(size_t count, const unsigned char** at)
    {
        if (count > left_)
            return false;
        *at = bytes_;
        bytes_ += count;
        left_ -= count;
        return true;
    }

private:
    const unsigned char* bytes_;
    size_t left_;
};

// {u32 n; n bytes of URL; u32 m; m bytes of target}, unaligned. Data shorter
// than its lengths announce is refused.
int32_t OpenDocWithParams(_t_PDFXInstanceClientData* instance, const void* data, long length)
{
    DataReader reader(data, length);
    uint32_t urlLength = 0;
    uint32_t targetLength = 0;
    const unsigned char* urlBytes = nullptr;
    const unsigned char* targetBytes = nullptr;
    if (!reader.Word(&urlLength) || !reader.Bytes(urlLength, &urlBytes) ||
        !reader.Word(&targetLength) || !reader.Bytes(targetLength, &targetBytes))
        return 1;

    char* url = CopyText(urlBytes, urlLength);
    char* target = CopyText(targetBytes, targetLength);
    int32_t result = 0;
    if (url && target)
        result = LoadViewerAddress(instance, "opendocwithparams", url, target);
    if (url)
        NPN_MemFree(url);
    if (target)
        NPN_MemFree(target);
    return result;
}

int32_t ShowStatus(_t_PDFXInstanceClientData* instance, const void* data, long length)
{
    char* text = CopyText(data, length);
    if (!text)
        return 0;
    NPN_Status(instance->npp, text);
    NPN_MemFree(text);
    return 0;
}

int32_t DocReady(_t_PDFXInstanceClientData* instance, const void*, long)
{
    instance->docReady = 1;
    OpenAuxStreams(instance);
    return 0;
}

int32_t DocDownloadComplete(_t_PDFXInstanceClientData* instance, const void*, long)
{
    char text[256];
    mdGetString(kMsgDone, text, sizeof text);
    NPN_Status(instance->npp, text);
    return 0;
}

int32_t DoAbout(_t_PDFXInstanceClientData* instance, const void* data, long length)
{
    char url[256];
    mdGetString(DataIsWord(data, length, "Corvath") ? kMsgAboutURLCorvath : kMsgAboutURLPellix,
                url, sizeof url);
    return LoadResult(NPN_GetURL(instance->npp, url, "_current"));
}

// The focus moves only in a browser with Motif, and only to a widget there is.
int32_t SetFocus(_t_PDFXInstanceClientData* instance, const void* data, long length)
{
    MotifFocusFunctions motif = LookupMotifFocus();
    if (!motif.getFocusWidget || !motif.processTraversal)
        return 0;
    if (DataIsWord(data, length, "focusin")) {
        if (!instance->pluginWidget)
            return 0;
        RememberFocusWidget(motif.getFocusWidget(instance->pluginWidget));
        motif.processTraversal(instance->pluginWidget, kXmTraverseCurrent);
        motif.processTraversal(instance->pluginWidget, kXmTraverseCurrent);
    } else if (DataIsWord(data, length, "focusout")) {
        if (!lastfocuswidget)
            return 0;
        motif.processTraversal(lastfocuswidget, kXmTraverseCurrent);
        motif.processTraversal(lastfocuswidget, kXmTraverseCurrent);
    }
    return 0;
}

int32_t CacheFlush(_t_PDFXInstanceClientData* instance, const void*, long)
{
    if (instance->docStream)
        instance->docStream->linearDone = 1;
    return 0;
}

int32_t ClearOut(_t_PDFXInstanceClientData* instance, const void*, long)
{
    if (!instance->docStream)
        return 0;
    return shimClearOutstandingReadRanges(instance->docStream);
}

int32_t DownloadFirst(_t_PDFXInstanceClientData* instance, const void*, long)
{
    instance->downloadFirst = 1;
    return 0;
}

struct CommandEntry {
    const char* name;
    int32_t (*run)(_t_PDFXInstanceClientData* instance, const void* data, long length);
};

const CommandEntry kCommands[] = {
    {"opendoc", OpenDoc},
    {"opendocwithparams", OpenDocWithParams},
    {"status", ShowStatus},
    {"docready", DocReady},
    {"docDownloadComplete", DocDownloadComplete},
    {"doabout", DoAbout},
    {"setfocus", SetFocus},
    {"cacheflush", CacheFlush},
    {"clearout", ClearOut},
    {"downloadfirst", DownloadFirst},
};

}  // namespace

int32_t shimProcess(_t_PDFXInstanceClientData* instance, char* name, void* data, long length,
                    void* /*related*/, long* /*relatedLength*/)
{
    if (!instance || !name)
        return 0;
    // The browser may destroy the instance inside a call a command makes.
    InstanceCallGuard guard(instance);
    for (const CommandEntry& command : kCommands) {
        if (strcmp(command.name, name) == 0)
            return command.run(instance, data, length);
    }
    return 0;
}

int32_t shimRequestStatusInfo(_t_PDFXInstanceClientData* instance, void** data,
                              unsigned long* length)
{
    if (!data || !length)
        return 1;
    auto* info = static_cast<ShimStatusInfo*>(NPN_MemAlloc(sizeof(ShimStatusInfo)));
    if (!info)
        return 1;
    memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->version = PDFXVersion();

    const _t_PDFXStreamClientData* doc = instance ? instance->docStream : nullptr;
    if (!doc)
        info->streaming = 1;
    else if (doc->readsIssued)
        info->streaming = 0;
    else
        info->streaming = doc->allDataIn ? 0 : 1;
    info->complete = doc ? doc->allDataIn : 0;
    // A document delivered as a whole file counts as complete.
    if (instance && instance->docAsFile && info->streaming) {
        info->complete = 1;
        info->streaming = 0;
    }

    *data = info;
    *length = info->size;
    return 0;
}

int32_t shimPostMessage(_t_PDFXInstanceClientData* instance,
                        const _t_PDFXPostMessageInfo* message, unsigned long* result)
{
    UnixDebugWriteToFile("NPP: XXX Inside shimPostMessage");
    if (!result)
        return 0;
    if (!instance || !message || !instance->msgQueue) {
        *result = MESSAGE_SEND_FAILED;
        return 0;
    }
    InstanceCallGuard guard(instance);
    *result = AsyncStringMessageQueue_ReceivedMessageFromRemoteSide(
        instance->msgQueue, message->strings, message->count);
    return 0;
}

int32_t shimPostError(_t_PDFXInstanceClientData* instance, const _t_PDFXPostErrorInfo* error,
                      unsigned long* result)
{
    if (!result)
        return 0;
    if (!instance || !error || !instance->msgQueue) {
        *result = MESSAGE_SEND_FAILED;
        return 0;
    }
    InstanceCallGuard guard(instance);
    *result = AsyncStringMessageQueue_ReceivedErrorFromRemoteSide(
        instance->msgQueue, error->code, error->strings, error->count);
    return 0;
}

int32_t shimClose(_t_PDFXInstanceClientData* instance, long reason)
{
    if (!instance)
        return 0;
    private_destroy(instance, 0);
    return reason != 0 ? 1 : 0;
}

void ForgetLastFocusWidget()
{
    RememberFocusWidget(nullptr);
}

MotifFocusFunctions LookupMotifFocus()
{
    MotifFocusFunctions functions;
    functions.getFocusWidget =
        reinterpret_cast<Widget (*)(Widget)>(dlsym(RTLD_DEFAULT, "XmGetFocusWidget"));
    functions.processTraversal =
        reinterpret_cast<Boolean (*)(Widget, int)>(dlsym(RTLD_DEFAULT, "XmProcessTraversal"));
    return functions;
}
