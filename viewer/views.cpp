/*
 * Keeps one X window per connection, reparented into a window named by the caller, and paints a
 * few lines of text in it. The display is opened by the first Open, and no view exists before that
 * succeeds. Open, Resize and Tick don't paint: they have the server clear the window, and the
 * Expose that comes back travels through Pump and Handle to Draw. ShowDocument merely marks a view
 * stale, and Tick turns the mark into a redraw. X errors arrive through handlers outside the
 * class, which find the log and the shutdown hook through two global pointers that Connect sets
 * and the destructor clears.
 */
#include "views.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The X error and I/O error handlers are process-wide; they reach the log
// and the shutdown hook through these.
EventLog* gErrorLog = nullptr;
std::function<void()>* gDisplayLost = nullptr;

const char* ErrorName(int code)
{
    // The position in the table is the core X error code, so 3 gives BadWindow and 17
    // BadImplementation. Higher codes, such as those of extensions, give null, and OnXError then
    // logs the number.
    static const char* const kNames[] = {
        "Success",   "BadRequest", "BadValue", "BadWindow", "BadPixmap",         "BadAtom",
        "BadCursor", "BadFont",    "BadMatch", "BadDrawable", "BadAccess",       "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName", "BadLength", "BadImplementation"};
    return code >= 0 && code < int(sizeof kNames / sizeof kNames[0]) ? kNames[code] : nullptr;
}

// A window that went away (the plug-in's, or ours with it) must not end the
// viewer: every X error is logged and otherwise ignored.
int OnXError(Display*, XErrorEvent* e)
{
    if (gErrorLog) {
        const char* name = ErrorName(e->error_code);
        // The temporary string behind c_str() lives until the end of this whole expression, so the
        // pointer holds while the line is built.
        gErrorLog->Line(std::string("xerror ") + (name ? name : std::to_string(e->error_code).c_str()) +
                        " request=" + std::to_string(e->request_code) + "." + std::to_string(e->minor_code) +
                        " resource=" + std::to_string(e->resourceid));
    }
    return 0;
}

// Xlib ends the process after this handler; the socket is removed first.
int OnXIoError(Display*)
{
    if (gErrorLog)
        gErrorLog->Line("exit xio");
    if (gDisplayLost && *gDisplayLost)
        (*gDisplayLost)();
    // Leaves without running destructors or exit handlers, so nothing tries to use the broken
    // display again.
    _exit(1);
}

constexpr unsigned kMaxSide = 32767;

// Turns two edges into a side that X accepts, since a zero size is a BadValue error. Edges 10 and
// 310 give 300, while 100 and 40 give -60, raised to 1. The subtraction is done in 64 bits because
// the distance between two int32_t values can overflow 32.
unsigned Side(int32_t from, int32_t to)
{
    long long side = (long long)to - from;
    return unsigned(std::clamp<long long>(side, 1, kMaxSide));
}

// An unmapped top-level window on `screen`; `colormap` 0 takes the screen's.
Window CreateViewWindow(Display* display, Screen* screen, unsigned width, unsigned height, Colormap colormap)
{
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WhitePixelOfScreen(screen);
    attrs.border_pixel = BlackPixelOfScreen(screen);
    // StructureNotifyMask brings the configure, reparent, map, unmap and destroy events that
    // Handle serves; ExposureMask brings the one that leads to drawing.
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    attrs.colormap = colormap;
    // Without the CWColormap bit the server ignores attrs.colormap and the window takes over the
    // colormap of its parent, here the root window.
    unsigned long mask = CWBackPixel | CWBorderPixel | CWEventMask | (colormap ? CWColormap : 0);
    Window window = XCreateWindow(display, RootWindowOfScreen(screen), 0, 0, width, height, 0,
                                  DefaultDepthOfScreen(screen), InputOutput, DefaultVisualOfScreen(screen), mask,
                                  &attrs);
    XStoreName(display, window, "tavoshow");
    return window;
}

}  // namespace

Views::~Views()
{
    if (!display_)
        return;
    for (auto& entry : views_)
        Destroy(entry.second);
    if (font_)
        XUnloadFont(display_, font_);
    if (gc_)
        XFreeGC(display_, gc_);
    XCloseDisplay(display_);
    // gDisplayLost points into this object and would dangle after it. The check leaves the
    // pointers alone when they were set for another log.
    if (gErrorLog == &log_) {
        gErrorLog = nullptr;
        gDisplayLost = nullptr;
    }
}

// Opens the display once; later calls return at once. After a failure display_ is still null, so
// the next Open tries again.
bool Views::Connect(std::string& why)
{
    if (display_)
        return true;
    display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display_) {
        why = "cannot-open-display " + LogText(displayName_);
        return false;
    }
    // Keeps programs started with exec from inheriting the X connection.
    fcntl(ConnectionNumber(display_), F_SETFD, FD_CLOEXEC);
    gErrorLog = &log_;
    gDisplayLost = &displayLost_;
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnXIoError);

    int screen = DefaultScreen(display_);
    XGCValues values{};
    values.foreground = BlackPixel(display_, screen);
    values.background = WhitePixel(display_, screen);
    unsigned long mask = GCForeground | GCBackground;
    if (XFontStruct* font = XLoadQueryFont(display_, "fixed")) {
        font_ = font->fid;
        fontAscent_ = font->ascent;
        fontHeight_ = font->ascent + font->descent;
        values.font = font_;
        mask |= GCFont;
        XFreeFontInfo(nullptr, font, 1);  // the font itself stays loaded
    } else {
        // A missing font isn't fatal: GCFont stays out of the mask, views still open and resize,
        // and Draw returns without painting.
        log_.Line("xfont missing fixed");
    }
    gc_ = XCreateGC(display_, RootWindow(display_, screen), mask, &values);
    return true;
}

void Views::Open(int conn, const WindowRecord& record)
{
    std::string why;
    if (!Connect(why)) {
        log_.Line("view " + std::to_string(conn) + " failed " + why);
        return;
    }
    XWindowAttributes parent;
    // Asking the server catches a dead window id before an entry is made in views_. The parent's
    // screen is also needed to create the window.
    if (!XGetWindowAttributes(display_, record.window, &parent)) {
        log_.Line("view " + std::to_string(conn) + " failed no-parent " + std::to_string(record.window));
        return;
    }
    View& view = views_[conn];
    view.viewClass = record.viewClass;
    view.width = Side(record.rect.left, record.rect.right);
    view.height = Side(record.rect.top, record.rect.bottom);
    // The window is 0 for a new entry and also after a DestroyNotify; both cases need a fresh
    // window, while a live one is resized and moved to the new parent below.
    if (!view.window) {
        if (view.colormap)  // left from a window destroyed from outside
            XFreeColormap(display_, view.colormap);
        view.colormap = ownColormap_ ? XCreateColormap(display_, RootWindowOfScreen(parent.screen),
                                                       DefaultVisualOfScreen(parent.screen), AllocNone)
                                     : 0;
        view.window = CreateViewWindow(display_, parent.screen, view.width, view.height, view.colormap);
    } else {
        XResizeWindow(display_, view.window, view.width, view.height);
    }
    XReparentWindow(display_, view.window, record.window, 0, 0);
    XMapWindow(display_, view.window);
    // Waits until the server has handled the requests above, so their errors are logged before the
    // line below, and the parent it names is the one the server really has. False keeps the events
    // queued for Pump.
    XSync(display_, False);
    log_.Line("view " + std::to_string(conn) + " window=" + std::to_string(view.window) +
              " parent=" + std::to_string(ParentOf(view.window)) + " size=" + std::to_string(view.width) + "x" +
              std::to_string(view.height) + " colormap=" + (view.colormap ? "own" : "default"));
    Redraw(view);
}

// Just the size of `rect` is applied, and the view's position stays as it is; `clip` is logged and
// has no other effect.
void Views::Resize(int conn, const Rect& rect, const Rect& clip)
{
    std::string line = "swin " + std::to_string(conn) + " rect=" + FormatRect(rect) + " clip=" + FormatRect(clip);
    auto it = views_.find(conn);
    if (it == views_.end() || !it->second.window) {
        log_.Line(line + " size=none");
        return;
    }
    View& view = it->second;
    view.width = Side(rect.left, rect.right);
    view.height = Side(rect.top, rect.bottom);
    XResizeWindow(display_, view.window, view.width, view.height);
    XSync(display_, False);
    log_.Line(line + " size=" + std::to_string(view.width) + "x" + std::to_string(view.height));
    Redraw(view);
}

void Views::ShowDocument(int conn, const std::string& name, const std::string& progress)
{
    // Text for a connection without a view is dropped, so a view opened later shows "no document"
    // until the next call.
    auto it = views_.find(conn);
    if (it == views_.end())
        return;
    it->second.docName = name;
    it->second.docProgress = progress;
    it->second.stale = true;  // many pushes may come in one round: drawn once
}

void Views::Tick()
{
    // A round trip such as XSync may already have read events into Xlib's own queue, where poll()
    // on the descriptor can't see them. Draining the queue here keeps them from waiting for new
    // traffic.
    Pump();
    for (auto& entry : views_)
        if (entry.second.stale) {
            entry.second.stale = false;
            Redraw(entry.second);
        }
}

void Views::Forget(int conn)
{
    auto it = views_.find(conn);
    if (it == views_.end())
        return;
    // Must come before the erase, which loses the ids to free. Events still queued for the window
    // then match no view and are dropped by Handle.
    Destroy(it->second);
    views_.erase(it);
}

// Relies on an open display, which holds because entries are made in Open after Connect succeeds.
// Zeroed ids keep a later call from freeing them twice.
void Views::Destroy(View& view)
{
    if (view.window)
        XDestroyWindow(display_, view.window);
    if (view.colormap)
        XFreeColormap(display_, view.colormap);
    view.window = view.colormap = 0;
    XSync(display_, False);
}

bool Views::Query(int conn, Info& out, std::string& why)
{
    auto it = views_.find(conn);
    if (it == views_.end() || !it->second.window) {
        why = "no-window " + std::to_string(conn);
        return false;
    }
    Window root;
    int x, y;
    unsigned border, depth;
    out.window = it->second.window;
    out.parent = ParentOf(out.window);
    // A window can be destroyed on the server before its DestroyNotify is handled here. The stored
    // id then looks live but the queries fail, which is told apart as "gone" rather than
    // "no-window".
    if (!out.parent ||
        !XGetGeometry(display_, out.window, &root, &x, &y, &out.width, &out.height, &border, &depth)) {
        why = "gone " + std::to_string(conn);
        return false;
    }
    return true;
}

// Returns 0 when the query fails. Xlib allocates the child list even though it isn't wanted, so it
// has to be freed.
unsigned long Views::ParentOf(unsigned long window)
{
    Window root, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count))
        return 0;
    if (children)
        XFree(children);
    return parent;
}

int Views::ConnOf(unsigned long window) const
{
    for (const auto& entry : views_)
        if (entry.second.window == window)
            return entry.first;
    // 0 can mean "no view" because Viewer numbers connections from 1.
    return 0;
}

void Views::CollectWatches(std::vector<Watch>& out)
{
    if (display_)
        out.push_back({ConnectionNumber(display_), POLLIN, [this](short) { Pump(); }});
}

void Views::Pump()
{
    if (!display_)
        return;
    // XPending flushes pending requests and reads what has arrived without blocking, so XNextEvent
    // has an event ready and doesn't wait.
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        Handle(event);
    }
}

void Views::Handle(const XEvent& event)
{
    int conn = ConnOf(event.xany.window);
    if (!conn)
        return;
    View& view = views_[conn];
    std::string head = std::to_string(conn);
    switch (event.type) {
    case Expose:
        // `count` tells how many Expose events still follow. Draw paints all lines, so one call at
        // the last event is enough.
        if (event.xexpose.count == 0)
            Draw(view);
        break;
    case ConfigureNotify:
        // Takes the size the server reports, so the text is right even if another client resized
        // the window.
        view.width = unsigned(event.xconfigure.width);
        view.height = unsigned(event.xconfigure.height);
        break;
    case ReparentNotify:
        log_.Line("reparent " + head + " parent=" + std::to_string(event.xreparent.parent) +
                  " x=" + std::to_string(event.xreparent.x) + " y=" + std::to_string(event.xreparent.y));
        break;
    case MapNotify:
        log_.Line("map " + head);
        break;
    case UnmapNotify:
        log_.Line("unmap " + head);
        break;
    case DestroyNotify:
        // Destroyed with the window it sat in: nothing of it is left to free.
        log_.Line("destroyed " + head);
        // The entry keeps its document text and colormap; a later Open frees that colormap and
        // makes a new window.
        view.window = 0;
        break;
    default:
        break;
    }
}

void Views::Redraw(const View& view)
{
    if (view.window) {
        // Zero width and height extend the area to the window's edges, and True asks for Expose
        // events.
        XClearArea(display_, view.window, 0, 0, 0, 0, True);  // the Expose that follows draws
        XFlush(display_);
    }
}

void Views::Draw(const View& view)
{
    if (!font_)
        return;
    std::string lines[] = {
        "tavoshow stand-in viewer",
        "view " + view.viewClass,
        "size " + std::to_string(view.width) + " x " + std::to_string(view.height),
        view.docName.empty() ? std::string("no document") : "document " + view.docName,
        view.docProgress,
    };
    // XDrawString takes the baseline, hence the ascent. With an ascent of 11 and a height of 13,
    // the lines sit at 19, 34, 49, 64 and 79.
    int y = 8 + fontAscent_;
    for (const std::string& text : lines) {
        XDrawString(display_, view.window, gc_, 8, y, text.data(), int(text.size()));
        y += fontHeight_ + 2;
    }
}
