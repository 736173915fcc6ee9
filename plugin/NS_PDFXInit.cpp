// Once per load: the debug trace, the PDFX interface check and callback
// table, the application shell and X resources, and the start of the PDFX
// layer. Also the browser's questions that need no instance.
#include "NS_PDFX.h"
#include "NS_PDFXScript.h"
#include "NSConvrt.h"
#include "TC.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// Start-up runs in a fixed order: the version check, the callback table, the browser's display, a
// shell to look up resources through, then PDFXInit, which receives the table and the platform
// record and fills theContext. Failures of the version check and of PDFXInit are kept in gPDFXFail
// and gPDFXError, which NPP_New reads before it makes an instance. NPP_Shutdown ends the layer and
// clears the context, while the remaining entry points answer from constants or pass the question
// on.
uint16_t gPDFXFail = 0;
uint32_t gPDFXError = 0;
_t_PDFXContext* theContext = nullptr;
_t_PDFXCallBacks gCallBacks;
Widget resWidget = nullptr;

namespace {

const char kPluginName[] = "Vantrel Pellix 7.0";
const char kPluginDescription[] =
    "The Vantrel Pellix plugin is used to enable viewing of PDF and FDF files from within the "
    "browser.";
// Entries are type:extension:description, separated by semicolons, so no description may contain
// either sign. The array is not const because NPP_GetMIMEDescription returns it as char*.
char kMIMEDescription[] =
    "application/pdf:pdf:Portable Document Format;"
    "application/vnd.fdf:fdf:Tavolin Forms Data Format;"
    "application/vnd.vantrel.xfdf:xfdf:XML Version of Tavolin Forms Data Format;"
    "application/vnd.vantrel.xdp+xml:xdp:Tavolin XML Data Package;"
    "application/vnd.vantrel.xfd+xml:xfd:Vantrel Quennet99 Data File";

// The PDFX layer allocates through the browser's memory functions.
void* PDFXAlloc(unsigned long size)
{
    // NPN_MemAlloc takes 32 bits; without this test the cast would cut a larger size and return a
    // block shorter than the one asked for.
    if (size > UINT32_MAX)
        return nullptr;
    return NPN_MemAlloc(static_cast<uint32_t>(size));
}

void PDFXFree(void* block)
{
    NPN_MemFree(block);
}

// Has to run before PDFXInit, which is handed the address of this table.
void FillCallBacks()
{
    gCallBacks.size = sizeof(_t_PDFXCallBacks);
    gCallBacks.shimReqRange = shimReqRange;
    gCallBacks.shimClearOutstandingReadRanges = shimClearOutstandingReadRanges;
    gCallBacks.shimOpenStream = shimOpenStream;
    gCallBacks.shimStreamPushData = shimStreamPushData;
    gCallBacks.shimStreamClose = shimStreamClose;
    gCallBacks.shimProcess = shimProcess;
    gCallBacks.shimClose = shimClose;
    gCallBacks.alloc = PDFXAlloc;
    gCallBacks.free = PDFXFree;
    gCallBacks.shimRequestStatusInfo = shimRequestStatusInfo;
    gCallBacks.shimPostMessage = shimPostMessage;
    gCallBacks.shimPostError = shimPostError;
}

char* CopyString(const char* text)
{
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

}  // namespace

// An explicit setting decides alone: "no", or another word that is neither "yes" nor "true", gives
// false even on a Silicon Graphics server. Null, empty or "guess" leaves the choice to the vendor
// string, which must match exactly.
bool WantsPrivateColormap(const char* installColormap, const char* serverVendor)
{
    if (installColormap && *installColormap && stricmp(installColormap, "guess") != 0)
        return stricmp(installColormap, "yes") == 0 || stricmp(installColormap, "true") == 0;
    return serverVendor && strcmp(serverVendor, "Silicon Graphics") == 0;
}

// Default procedure for "tavoExecVisualSpec": Xt calls it only when the resource database has no
// value for that resource. With visualID "default" the result is "default,private" if a private
// colormap is wanted, otherwise "default".
void GetVisualIDSpec(Widget widget, int /*offset*/, XrmValue* value)
{
    String installColormap = nullptr;
    XtResource colormapResource = {const_cast<char*>("installColormap"),
                                   const_cast<char*>("String"), const_cast<char*>(XtRString),
                                   sizeof(String), 0, const_cast<char*>(XtRString),
                                   const_cast<char*>("guess")};
    XtGetApplicationResources(widget, &installColormap, &colormapResource, 1, nullptr, 0);
    bool wanted = WantsPrivateColormap(installColormap, ServerVendor(XtDisplay(widget)));

    String visualID = nullptr;
    XtResource visualResource = {const_cast<char*>("visualID"), const_cast<char*>("VisualID"),
                                 const_cast<char*>(XtRString), sizeof(String), 0,
                                 const_cast<char*>(XtRString), const_cast<char*>("default")};
    // Looks the visual up as a child named Navigator of class TopLevelShell would, so a setting
    // for that window applies here too.
    XtGetSubresources(widget, &visualID, const_cast<char*>("Navigator"),
                      const_cast<char*>("TopLevelShell"), &visualResource, 1, nullptr, 0);

    const char* spec;
    if (!visualID) {
        spec = wanted ? "best,private" : "best";
    } else if (wanted) {
        // Kept for the life of the load, as the resource value is.
        size_t length = strlen(visualID);
        // The 9 is the eight characters of ",private" and the NUL: "default" has 7, so 16 bytes
        // are allocated. The second memcpy brings the terminator along.
        char* text = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(length + 9)));
        if (text) {
            memcpy(text, visualID, length);
            memcpy(text + length, ",private", 9);
        }
        spec = text;
    } else {
        spec = visualID;
    }
    // A String resource takes the text itself from the address field.
    value->addr = const_cast<XPointer>(spec);
}

NPError NPP_Initialize()
{
    // The handle test keeps a trace file that is already open from being opened again.
    if (getenv("TAVODEBUG") && !gDbgFileHandle)
        gDbgFileHandle = UnixDebugOpenFile(kDebugFilePath);
    UnixDebugWriteToFile("\n\n\nNPP_Initialize : called");

    if (PDFXVersion() != kPDFXVersion) {
        gPDFXFail = 1;
        gPDFXError = 1;
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    FillCallBacks();

    Display* display = nullptr;
    if (NPN_GetValue(nullptr, NPNVxDisplay, &display) != NPERR_NO_ERROR || !display)
        return NPERR_MODULE_LOAD_FAILED_ERROR;

    String appName = nullptr;
    String appClass = nullptr;
    // The shell takes the name and class the display was opened with, so lookups through it match
    // the browser's own resource entries.
    XtGetApplicationNameAndClass(display, &appName, &appClass);
    resWidget =
        XtAppCreateShell(appName, appClass, applicationShellWidgetClass, display, nullptr, 0);

    _t_PDFXPlatformData platform;
    // Fields that no resource below fills stay zero.
    memset(&platform, 0, sizeof platform);
    platform.size = sizeof platform;
    platform.appShell = resWidget;
    // Each offset tells Xt which field of platform to write. The first two default to null; the
    // third is worked out by GetVisualIDSpec.
    XtResource resources[] = {
        {const_cast<char*>("tavoExecFileName"), const_cast<char*>("tavoExecFileName"),
         const_cast<char*>(XtRString), sizeof(String),
         offsetof(_t_PDFXPlatformData, execFileName), const_cast<char*>(XtRImmediate), nullptr},
        {const_cast<char*>("tavoExecResName"), const_cast<char*>("tavoExecResName"),
         const_cast<char*>(XtRString), sizeof(String),
         offsetof(_t_PDFXPlatformData, execResName), const_cast<char*>(XtRImmediate), nullptr},
        {const_cast<char*>("tavoExecVisualSpec"), const_cast<char*>("tavoExecVisualSpec"),
         const_cast<char*>(XtRString), sizeof(String),
         offsetof(_t_PDFXPlatformData, execVisualSpec), const_cast<char*>(XtRCallProc),
         reinterpret_cast<XtPointer>(GetVisualIDSpec)},
    };
    XtGetApplicationResources(resWidget, &platform, resources, XtNumber(resources), nullptr, 0);

    int32_t status = PDFXInit(&theContext, &gCallBacks, &platform);
    // The load still succeeds, so that NPP_New can show the error page; for
    // kPDFXErrViewerNotStarted it also clears gPDFXFail, letting a later instance try again.
    if (status != 0) {
        gPDFXFail = 1;
        gPDFXError = static_cast<uint32_t>(status);
    }
    return NPERR_NO_ERROR;
}

void NPP_Shutdown()
{
    UnixDebugWriteToFile("NPP_Shutdown : called\n\n\n");
    ForgetLastFocusWidget();
    PDFXTerm(theContext);
    // The context is gone; a second shutdown or a late instance must not use it.
    theContext = nullptr;
    // The shell of this load goes with it; the next load makes its own.
    if (resWidget) {
        XtDestroyWidget(resWidget);
        resWidget = nullptr;
    }
}

// The two strings are handed out as fresh malloc copies, not as pointers to the constants. A
// variable not listed leaves value untouched and still reports no error.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value)
{
    UnixDebugWriteToFile("NPP_GetValue is called");
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<char**>(value) = CopyString(kPluginName);
        break;
    case NPPVpluginDescriptionString:
        *static_cast<char**>(value) = CopyString(kPluginDescription);
        break;
    case NPPVpluginScriptableNPObject:
        return GetScriptableValue(instance, value);
    default:
        break;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_SetValue(NPP /*instance*/, NPNVariable /*variable*/, void* /*value*/)
{
    return NPERR_NO_ERROR;
}

int16_t NPP_HandleEvent(NPP instance, void* /*event*/)
{
    UnixDebugWriteToFile("NPP_HandleEvent : called for instance %lx",
                         TracePtr(instance));
    if (!instance || !instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    // Zero tells the browser that the event was not handled here.
    return 0;
}

jref NPP_GetJavaClass()
{
    return nullptr;
}

char* NPP_GetMIMEDescription()
{
    return kMIMEDescription;
}
