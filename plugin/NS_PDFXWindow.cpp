// Embedding of the viewer's window: the plug-in area handed to the viewer,
// the viewer's window learned when it is reparented in, its colormap listed
// for the window manager, shell moves passed on, and the window given back
// when the browser destroys the plug-in's widget or moves the area out of it.
#include "NS_PDFX.h"
#include "TC.h"

#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/StringDefs.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Handed to PDFXInstanceOpenWindow together with the plug-in window on the first NPP_SetWindow.
const char kViewClass[] = "HxExternalView";
const char kColormapWindows[] = "WM_COLORMAP_WINDOWS";
// XGetWindowProperty counts its length in 32-bit units, and a window id takes one unit, so this is
// a number of windows.
const long kMaxColormapItems = 1000;

// State of the X error guard around one window-attribute request.
struct ErrorEventData {
    // Put back once the guarded request is over; until then it still receives the errors that are
    // not the guard's.
    XErrorHandler previousHandler;
    // Serial of the first guarded request, cut to 32 bits; errors of earlier requests lie before
    // it.
    uint32_t firstSerial;
    uint8_t errorSeen;
};
// Global because Xlib passes an error handler no client pointer. It holds one guard at a time, so
// guarded requests must not nest.
ErrorEventData gErrorEventData;

// The search starts at the widget itself, so a shell is its own answer; null when no ancestor is a
// shell.
Widget FindShell(Widget widget)
{
    for (Widget w = widget; w; w = XtParent(w)) {
        if (XtIsShell(w))
            return w;
    }
    return nullptr;
}

// Needs a shell, which XtAddEventHandler gets unchecked here; ColormapsDiffer answers 0 without
// one, so its caller never arrives with null.
void StartColormapEntry(_t_PDFXInstanceClientData* rec)
{
    rec->colormapListed = 1;
    UpdateColormapList(rec->shellWidget, rec->viewerWindow, 1);
    XtAddEventHandler(rec->shellWidget, PropertyChangeMask, False, HandleColormapListChange, rec);
}

void DropColormapEntry(_t_PDFXInstanceClientData* rec)
{
    rec->colormapListed = 0;
    // The flag and the handler go before the entry does. Otherwise the removal's own
    // PropertyNotify would make HandleColormapListChange add the window again.
    XtRemoveEventHandler(rec->shellWidget, PropertyChangeMask, False, HandleColormapListChange,
                         rec);
    UpdateColormapList(rec->shellWidget, rec->viewerWindow, 0);
}

// The viewer's window gone from the plug-in window, moved out or destroyed:
// nothing names it any more.
void ForgetViewerWindow(_t_PDFXInstanceClientData* rec)
{
    if (rec->colormapListed)
        DropColormapEntry(rec);
    rec->viewerWindow = 0;
}

// Copies in host byte order; memcpy because a byte array promises no alignment for a 32-bit store.
void Put32(unsigned char* record, unsigned offset, uint32_t value)
{
    memcpy(record + offset, &value, sizeof value);
}

}  // namespace

NPError NPP_SetWindow(NPP instance, NPWindow* window)
{
    UnixDebugWriteToFile("NPP_SetWindow : called for instance %lx", TracePtr(instance));
    if (!instance || !instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(instance->pdata);
    if (!rec->pdfxInstance)
        return NPERR_INVALID_INSTANCE_ERROR;

    // A call without a window or display has nothing to embed into.
    auto* wsInfo = window ? static_cast<NPSetWindowCallbackStruct*>(window->ws_info) : nullptr;
    if (!window || !window->window || !wsInfo || !wsInfo->display)
        return NPERR_INVALID_PARAM;

    const bool first = rec->pluginWindow == 0;
    rec->pluginWindow = reinterpret_cast<Window>(window->window);
    UnixDebugWriteToFile("Window from browser - %lu", rec->pluginWindow);
    rec->display = wsInfo->display;

    window->x = 0;
    window->y = 0;

    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    XChangeWindowAttributes(rec->display, rec->pluginWindow, CWOverrideRedirect, &attributes);

    // An X window has no zero side: a hidden area keeps one pixel there. The
    // viewer is told the size the browser gave.
    const uint32_t width = std::max<uint32_t>(window->width, 1);
    const uint32_t height = std::max<uint32_t>(window->height, 1);
    XWindowAttributes current;
    if (XGetWindowAttributes(rec->display, rec->pluginWindow, &current) &&
        (static_cast<uint32_t>(current.width) != width ||
         static_cast<uint32_t>(current.height) != height))
        XResizeWindow(rec->display, rec->pluginWindow, width, height);

    rec->windowRect.left = window->x;
    rec->windowRect.top = window->y;
    rec->windowRect.right = window->x + static_cast<int32_t>(window->width);
    rec->windowRect.bottom = window->y + static_cast<int32_t>(window->height);

    int32_t status;
    Widget widget = XtWindowToWidget(rec->display, rec->pluginWindow);
    if (first) {
        rec->viewerWindow = 0;
        rec->colormapListed = 0;
        if (widget)
            SetParentWidget(rec, widget);
        // The server must know the handlers' event selection before the
        // viewer hears of the window, or its reparenting could go unseen.
        XSync(rec->display, False);
        status = PDFXInstanceOpenWindow(rec->pdfxInstance, static_cast<uint32_t>(rec->pluginWindow),
                                        kViewClass, &rec->windowRect);
    } else {
        if (widget != rec->pluginWidget) {
            // The viewer's window goes along into a new widget's window. A
            // window without a widget is not watched: the viewer's window is
            // given back to the root, out of the old window's destroy, until
            // a widget takes it in again.
            if (rec->pluginWidget)
                ResetParentWidget(rec, widget ? 0 : 1);
            if (widget)
                SetParentWidget(rec, widget);
        }
        status = PDFXInstanceSetWindowSize(rec->pdfxInstance, &rec->windowRect, nullptr);
    }
    return status == 0 ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

void SetParentWidget(_t_PDFXInstanceClientData* rec, Widget widget)
{
    rec->pluginWidget = widget;
    rec->shellWidget = FindShell(widget);
    // X reports a reparenting to whoever selected SubstructureNotify on the old or the new parent,
    // so this one handler sees the viewer's window both arrive and leave.
    XtAddEventHandler(widget, SubstructureNotifyMask, False, HandleReparentEvent, rec);
    if (rec->shellWidget)
        XtAddEventHandler(rec->shellWidget, StructureNotifyMask, False, HandleShellPostionEvent,
                          rec);
    XtAddCallback(widget, XtNdestroyCallback, WidgetDestroyCallback, rec);
    // Set when an earlier widget already held the viewer's window, which then moves into this one.
    // The explicit map is needed because ResetParentWidget unmaps a window it gives back.
    if (rec->viewerWindow) {
        XReparentWindow(rec->display, rec->viewerWindow, XtWindow(widget), rec->windowRect.left,
                        rec->windowRect.top);
        XMapWindow(rec->display, rec->viewerWindow);
        XSync(rec->display, False);
    }
}

// Undoes SetParentWidget; a second call finds pluginWidget null and does nothing. viewerWindow is
// kept so that a later widget can take the window in again.
void ResetParentWidget(_t_PDFXInstanceClientData* rec, char giveBack)
{
    if (!rec->pluginWidget)
        return;
    XtRemoveCallback(rec->pluginWidget, XtNdestroyCallback, WidgetDestroyCallback, rec);
    // With this handler gone, the reparenting to the root below is not taken for the viewer
    // leaving, which would clear viewerWindow.
    XtRemoveEventHandler(rec->pluginWidget, SubstructureNotifyMask, False, HandleReparentEvent,
                         rec);
    if (rec->shellWidget)
        XtRemoveEventHandler(rec->shellWidget, StructureNotifyMask, False,
                             HandleShellPostionEvent, rec);
    // Has to run while shellWidget is still set, as it takes the handler and the list entry off
    // that shell.
    if (rec->colormapListed)
        DropColormapEntry(rec);
    // Destroying an X window destroys its children too, so the viewer's window must be out of the
    // widget before the widget's window goes.
    if (rec->viewerWindow && giveBack) {
        XUnmapWindow(rec->display, rec->viewerWindow);
        XReparentWindow(rec->display, rec->viewerWindow,
                        RootWindowOfScreen(XtScreen(rec->pluginWidget)), 0, 0);
        XSync(rec->display, False);
    }
    rec->shellWidget = nullptr;
    rec->pluginWidget = nullptr;
}

void HandleReparentEvent(Widget /*widget*/, XtPointer client, XEvent* event, Boolean* /*cont*/)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (event->type == DestroyNotify) {
        if (rec->viewerWindow && event->xdestroywindow.window == rec->viewerWindow)
            ForgetViewerWindow(rec);
        return;
    }
    if (event->type != ReparentNotify)
        return;
    const XReparentEvent& reparent = event->xreparent;
    if (reparent.parent == rec->pluginWindow) {
        if (rec->viewerWindow)
            return;  // the first window reparented in is the viewer's
        rec->viewerWindow = reparent.window;
        if (ColormapsDiffer(rec->shellWidget, rec->viewerWindow))
            StartColormapEntry(rec);
    } else if (reparent.window == rec->viewerWindow && rec->viewerWindow) {
        ForgetViewerWindow(rec);
    }
}

// Lays out an XConfigureEvent with four bytes per field: type 0, serial 4, send_event 8, display
// 12, event 16, window 20, x 24, y 28. The local struct would not fit on 64-bit systems, where
// longs and pointers are wider. Fields not written stay zero.
void BuildPlatformEvent(unsigned char (&record)[kPlatformEventSize], Window viewerWindow, int x,
                        int y)
{
    memset(record, 0, sizeof record);
    Put32(record, 0, ConfigureNotify);
    Put32(record, 8, 1);  // send_event
    Put32(record, 16, static_cast<uint32_t>(viewerWindow));
    Put32(record, 20, static_cast<uint32_t>(viewerWindow));
    Put32(record, 24, static_cast<uint32_t>(x));
    Put32(record, 28, static_cast<uint32_t>(y));
}

// A window manager that moves a shell without resizing it sends a synthetic ConfigureNotify, hence
// the send_event test. The viewer's window, a descendant, gets no event of its own for such a
// move.
void HandleShellPostionEvent(Widget /*widget*/, XtPointer client, XEvent* event,
                             Boolean* /*cont*/)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (event->type != ConfigureNotify || !event->xconfigure.send_event || !rec->viewerWindow ||
        !rec->pluginWidget)
        return;
    Position x = 0;
    Position y = 0;
    // Gives the position of the widget's corner relative to the root window, which is what the
    // viewer is sent.
    XtTranslateCoords(rec->pluginWidget, 0, 0, &x, &y);
    unsigned char record[kPlatformEventSize];
    BuildPlatformEvent(record, rec->viewerWindow, x, y);
    PDFXInstanceDoCommand(rec->pdfxInstance, "platformevent", record, sizeof record, 0);
}

// Puts the viewer's window back when the list was rewritten without it. The append raises one more
// PropertyNotify, but that pass finds the window listed and writes nothing, so the exchange ends.
void HandleColormapListChange(Widget widget, XtPointer client, XEvent* event, Boolean* /*cont*/)
{
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(client);
    if (event->type != PropertyNotify || !rec->colormapListed)
        return;
    if (event->xproperty.atom != XInternAtom(XtDisplay(widget), kColormapWindows, False))
        return;
    UpdateColormapList(rec->shellWidget, rec->viewerWindow, 1);
}

// Runs while the widget's window still exists, which leaves time to move the viewer's window out.
void WidgetDestroyCallback(Widget /*widget*/, XtPointer client, XtPointer /*call*/)
{
    ResetParentWidget(static_cast<_t_PDFXInstanceClientData*>(client), 1);
}

void UpdateColormapList(Widget shell, Window window, char add)
{
    if (!shell)
        return;
    Display* display = XtDisplay(shell);
    Window shellWindow = XtWindow(shell);
    Atom property = XInternAtom(display, kColormapWindows, False);

    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A property that does not exist is still a Success, with type None and count 0; an add then
    // creates the list.
    if (XGetWindowProperty(display, shellWindow, property, 0, kMaxColormapItems, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success)
        return;
    // A property of another type or format is left as it is.
    if (type != None && (type != XA_WINDOW || format != 32)) {
        if (data)
            XFree(data);
        return;
    }

    // Format-32 property data is handed out as an array of longs.
    const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
    // A value equal to count means the window is not in the list.
    unsigned long found = count;
    for (unsigned long i = 0; i < count; ++i) {
        if (items[i] == window) {
            found = i;
            break;
        }
    }

    if (add) {
        if (found == count) {
            unsigned long item = window;
            // Appending leaves the other entries to the server, so they need not be sent back.
            XChangeProperty(display, shellWindow, property, XA_WINDOW, 32, PropModeAppend,
                            reinterpret_cast<unsigned char*>(&item), 1);
        }
    } else if (found < count) {
        // The window is the only entry, so the property goes away instead of staying behind empty.
        if (count < 2) {
            XDeleteProperty(display, shellWindow, property);
        } else {
            std::vector<unsigned long> rest(items, items + count);
            // With the list A, B, C and found 1, A and C are written back in their old order.
            rest.erase(rest.begin() + static_cast<long>(found));
            XChangeProperty(display, shellWindow, property, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(rest.data()),
                            static_cast<int>(rest.size()));
        }
    }
    if (data)
        XFree(data);
}

// Answers 0 also when it cannot tell: no shell, or a window that vanished before it could be
// asked.
uint8_t ColormapsDiffer(Widget shell, Window window)
{
    if (!shell)
        return 0;
    Colormap shellColormap = 0;
    Arg args[1];
    XtSetArg(args[0], XtNcolormap, &shellColormap);
    XtGetValues(shell, args, 1);

    Display* display = XtDisplay(shell);
    gErrorEventData.previousHandler = XSetErrorHandler(GetWinAttrErrorHandler);
    // NextRequest is the serial the coming request will carry, so it has to be read before
    // XGetWindowAttributes is called.
    gErrorEventData.firstSerial = static_cast<uint32_t>(NextRequest(display));
    gErrorEventData.errorSeen = 0;
    XWindowAttributes attributes;
    // Waits for its replies, so an error it causes reaches the handler before the old one is
    // restored. Xlib sends two requests for it, GetWindowAttributes and GetGeometry.
    Status ok = XGetWindowAttributes(display, window, &attributes);
    XSetErrorHandler(gErrorEventData.previousHandler);

    if (gErrorEventData.errorSeen || !ok)
        return 0;
    return attributes.colormap != shellColormap ? 1 : 0;
}

// The signed difference survives a wrap of the serial: with firstSerial 0xFFFFFFFE, serial 1 gives
// 3 and is guarded, while 0xFFFFFFFD gives -1 and goes to the previous handler.
int GetWinAttrErrorHandler(Display* display, XErrorEvent* error)
{
    // Serials are compared in the 32-bit space the guard records.
    const bool guarded =
        static_cast<int32_t>(static_cast<uint32_t>(error->serial) - gErrorEventData.firstSerial) >= 0;
    // One pair for each of the two requests behind XGetWindowAttributes; other errors are passed
    // on even inside the guard.
    const bool windowGone = (error->error_code == BadWindow &&
                             error->request_code == X_GetWindowAttributes) ||
                            (error->error_code == BadDrawable && error->request_code == X_GetGeometry);
    if (guarded && windowGone) {
        gErrorEventData.errorSeen = 1;
        return 0;
    }
    if (gErrorEventData.previousHandler)
        return gErrorEventData.previousHandler(display, error);
    return 0;
}
