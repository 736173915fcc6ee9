// The plug-in's user-visible texts (built-in, replaceable through X
// resources under "tavoString") and the ways it shows an error.
#include "NS_PDFX.h"

#include <X11/StringDefs.h>
#include <cstdio>
#include <cstring>

namespace {

// One text: the name it can be overridden under, and the built-in text used when no resource
// replaces it.
struct StringEntry {
    const char* resourceName;
    const char* text;
};

// LookUp indexes this table directly by message id, so the order of the rows must match the kMsg
// constants. A row moved or inserted makes callers show the wrong text.
const StringEntry stringData[kMessageCount] = {
    {"realVersion", " "},
    {"language", "ENU"},
    {"modalOpenInTavolin",
     "This operation cannot be completed until you close a modal dialog (e.g. the Open File "
     "dialog) in Tavolin."},
    {"aboutURLPellix", "http://localhost/tavolin/about-pellix.html"},
    {"aboutURLCorvath", "http://localhost/tavolin/about-corvath.html"},
    {"cannotLaunchTavolin", "Could not launch Tavolin."},
    {"cannotFindEWH", "Could not find Tavolin External Window Handler Plugin."},
    {"shimError", "Tavolin plug-in."},
    {"internalError", "An internal error has occurred."},
    {"cannotPrint", "Can not print - press the reload button."},
    {"not_allowed_error", "This operation is not allowed"},
    {"done", "Done"},
    {"scriptErrorCodeGeneral", "Operation failed."},
    {"scriptErrorCodeDocNotDisclosed", "Target document not disclosed."},
    {"scriptErrorCodeDocRefusedDisclosure", "Target document refused disclosure."},
    {"scriptErrorCodeSecurity", "Access denied."},
};

// Resolved texts, filled on first use and kept for the life of the load.
String stringCache[kMessageCount];

const char kBadStringId[] = "Bad string id.";

const char kLaunchAlertURL[] =
    "javascript:alert('Could not launch Vantrel Pellix 7.0. Please make sure it exists in PATH "
    "variable in the environment. If the problem persists, please reinstall the application.')";

const char* LookUp(int id)
{
    // The cast turns a negative id into a huge one, so a single comparison rejects both ends: -1
    // becomes 4294967295.
    if (static_cast<unsigned>(id) >= kMessageCount)
        return kBadStringId;
    const StringEntry& entry = stringData[id];
    // Nothing is cached here, so a later call with a widget still reads the resources.
    if (!resWidget)
        return entry.text;  // no resources to read before start-up
    if (!stringCache[id]) {
        // Offset 0 makes Xt write the result straight into the cache slot. For a default of type
        // XtRString the default address is the string itself, not a pointer to it.
        XtResource resource = {const_cast<char*>(entry.resourceName), const_cast<char*>("String"),
                               const_cast<char*>(XtRString), sizeof(String), 0,
                               const_cast<char*>(XtRString), const_cast<char*>(entry.text)};
        XtGetSubresources(resWidget, &stringCache[id], const_cast<char*>("tavoString"),
                          const_cast<char*>("String"), &resource, 1, nullptr, 0);
    }
    // A resource set to nothing at all reads as null.
    return stringCache[id] ? stringCache[id] : "";
}

}  // namespace

void mdGetString(int id, char* buffer, int size)
{
    if (!buffer || size < 1)
        return;
    const char* text = LookUp(id);
    size_t room = static_cast<size_t>(size);
    size_t length = strlen(text);
    // The strict comparison leaves room for the NUL: "Done" fits a size of 5 whole, while a size
    // of 4 gives "Don".
    if (length < room) {
        memcpy(buffer, text, length + 1);
    } else {
        memcpy(buffer, text, room - 1);
        buffer[room - 1] = '\0';
    }
}

void MessageBox(Widget /*parent*/, const char* message, const char* title, int /*kind*/)
{
    // Output goes to stderr only, so the call returns without waiting for the user.
    fprintf(stderr, "%s %s\n", title, message);
}

void DisplayErrorMessage(int id)
{
    char message[256];
    char title[256];
    mdGetString(id, message, sizeof message);
    mdGetString(kMsgShimError, title, sizeof title);
    MessageBox(nullptr, message, title, 0);
}

void ReportError(uint32_t code)
{
    int id;
    switch (code) {
    case static_cast<uint32_t>(kPDFXErrViewerNotStarted):
        id = kMsgCannotLaunch;
        break;
    case static_cast<uint32_t>(kPDFXErrNoSocketAddress):
        id = kMsgCannotFindEWH;
        break;
    // The code AuxUrlSender::AuxNotAllowed passes for a refused aux document.
    case 10:
        id = kMsgNotAllowed;
        break;
    default:
        id = kMsgInternalError;
        break;
    }
    DisplayErrorMessage(id);
}

NPError ShowDefaultErrorFile(NPP instance)
{
    // This text is a fixed script URL outside stringData, so X resources cannot replace it. It
    // runs in the instance's own window.
    return NPN_GetURL(instance, kLaunchAlertURL, "_current");
}
