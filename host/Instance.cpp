// A plug-in instance's area: an XmDrawingArea in a page container, handed to
// the plug-in with NPP_SetWindow.
#include <Xm/DrawingA.h>
#include <Xm/Xm.h>
#include <X11/StringDefs.h>

#include <algorithm>
#include <limits>

#include "HostInternal.h"

namespace tavohost {

// Copies the attributes into arrays the plug-in can be given, then creates the area. The plug-in
// gets no window here; that happens in setWindow().
Instance::Instance(Host& host, int id, const InstanceOptions& options)
    : host_(host), id_(id), options_(options), mime_(options.mimeType) {
  npp_.ndata = this;
  // The count is cut to 32767, the largest int16, which is the type NPAPI uses for the number of
  // arguments.
  std::size_t count = std::min<std::size_t>(options.attributes.size(),
                                            std::numeric_limits<int16>::max());
  for (std::size_t i = 0; i < count; ++i) {
    names_.push_back(options.attributes[i].first);
    values_.push_back(options.attributes[i].second);
  }
  // A second loop, because growing names_ and values_ can move their strings. Pointers are taken
  // only when both vectors have their final size.
  for (std::size_t i = 0; i < count; ++i) {
    argn_.push_back(&names_[i][0]);
    argv_.push_back(&values_[i][0]);
  }
  argn_.push_back(nullptr);
  argv_.push_back(nullptr);
  if (options.hasSavedData) {
    saved_.len = static_cast<int32>(options.savedData.size());
    // Allocated with memAlloc() so that the memFree() in the destructor matches it.
    saved_.buf = memAlloc(static_cast<uint32>(options.savedData.size()));
    if (saved_.buf && !options.savedData.empty())
      std::copy(options.savedData.begin(), options.savedData.end(),
                static_cast<unsigned char*>(saved_.buf));
  }
  Widget page = options.page ? options.page : host.page();
  // A full-page instance ignores the position and size in the options and takes the page's present
  // size.
  if (options.mode == NP_FULL) {
    Dimension width = 0, height = 0;
    XtVaGetValues(page, XmNwidth, &width, XmNheight, &height, nullptr);
    widget_ = makeArea(page, 0, 0, width, height);
  } else {
    widget_ = makeArea(page, options.x, options.y, options.width, options.height);
  }
}

Instance::~Instance() {
  // Only unhooks the destroy callback, which would otherwise reach a dead Instance. The widget is
  // left in its page; destroyWidget() is what removes it.
  forgetArea();
  destroyPlain();
  memFree(saved_.buf);  // what the plug-in left of the saved data
}

Widget Instance::makeArea(Widget page, int x, int y, int width, int height) {
  Arg args[9];
  int n = 0;
  // The increment stands outside the macro because XtSetArg uses its first argument more than
  // once.
  XtSetArg(args[n], XmNx, x); ++n;
  XtSetArg(args[n], XmNy, y); ++n;
  // X does not allow windows of zero width or height, so both are raised to at least 1.
  XtSetArg(args[n], XmNwidth, std::max(width, 1)); ++n;
  XtSetArg(args[n], XmNheight, std::max(height, 1)); ++n;
  XtSetArg(args[n], XmNborderWidth, 0); ++n;
  XtSetArg(args[n], XmNmarginWidth, 0); ++n;
  XtSetArg(args[n], XmNmarginHeight, 0); ++n;
  // Keeps the drawing area from changing its own size to suit its children.
  XtSetArg(args[n], XmNresizePolicy, XmRESIZE_NONE); ++n;
  Widget area = XmCreateDrawingArea(page, const_cast<char*>("pluginArea"), args, n);
  XtAddCallback(area, XmNdestroyCallback, areaDestroyed, this);
  XtManageChild(area);
  return area;
}

// Runs when the widget is destroyed from elsewhere, for example together with its page, so that
// widget_ does not dangle.
void Instance::areaDestroyed(Widget, XtPointer self, XtPointer) {
  static_cast<Instance*>(self)->widget_ = nullptr;
}

// Takes the callback off before dropping the pointer. Otherwise a later destruction of the old
// area would clear widget_ when it already names a new one.
void Instance::forgetArea() {
  if (!widget_) return;
  XtRemoveCallback(widget_, XmNdestroyCallback, areaDestroyed, this);
  widget_ = nullptr;
}

// The widget takes precedence over the plain window. An unrealized widget gives None.
Window Instance::xwindow() const { return widget_ ? XtWindow(widget_) : plain_; }

void Instance::destroyPlain() {
  if (plain_ == None) return;
  XDestroyWindow(host_.display(), plain_);
  XFlush(host_.display());
  plain_ = None;
}

// Prefers the live widget size, then the size last passed to the plug-in, then the options. Before
// the first setWindow() window_.width is 0, so options_.width is used.
void Instance::currentSize(Dimension* width, Dimension* height) const {
  *width = static_cast<Dimension>(window_.width ? window_.width : options_.width);
  *height = static_cast<Dimension>(window_.height ? window_.height : options_.height);
  if (widget_) XtVaGetValues(widget_, XmNwidth, width, XmNheight, height, nullptr);
}

// Refuses before changing any state when the plug-in has no entry point or there is no window yet.
// Otherwise it rebuilds both structures and returns the plug-in's own result.
NPError Instance::setWindow() {
  NPP_SetWindowProcPtr setwindow = host_.pluginFuncs().setwindow;
  if (!setwindow) return NPERR_INVALID_PLUGIN_ERROR;
  if (widget_ && !XtIsRealized(widget_)) return NPERR_INVALID_PARAM;
  Window window = xwindow();
  if (window == None) return NPERR_INVALID_PARAM;
  Display* display = host_.display();
  XWindowAttributes attrs{};
  // Supplies the visual, colormap and depth, and for a plain window also the size. This waits for
  // the server's reply, so a resize queued just before is already included.
  XGetWindowAttributes(display, window, &attrs);
  Position x = static_cast<Position>(plainX_), y = static_cast<Position>(plainY_);
  Dimension width = static_cast<Dimension>(attrs.width);
  Dimension height = static_cast<Dimension>(attrs.height);
  // A widget's geometry comes from Xt and replaces the plain window's values set above.
  if (widget_)
    XtVaGetValues(widget_, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  wsInfo_ = NPSetWindowCallbackStruct{};
  wsInfo_.type = NP_SETWINDOW;
  wsInfo_.display = display;
  wsInfo_.visual = attrs.visual;
  wsInfo_.colormap = attrs.colormap;
  wsInfo_.depth = static_cast<unsigned>(attrs.depth);
  window_ = NPWindow{};
  window_.window = reinterpret_cast<void*>(window);
  window_.x = x;
  window_.y = y;
  window_.width = width;
  window_.height = height;
  // Top and left stay 0 from the reset, so the clip rectangle covers the whole area.
  window_.clipRect.right = width;
  window_.clipRect.bottom = height;
  // wsInfo_ and window_ are members, so the pointers given to the plug-in remain valid after the
  // call returns.
  window_.ws_info = &wsInfo_;
  window_.type = NPWindowTypeWindow;
  XSync(display, False);  // the window exists on the server for other clients too
  ++setWindowCalls_;
  return setwindow(&npp_, &window_);
}

// Works on whichever window is in use, then calls setWindow() so the plug-in learns the new size.
NPError Instance::resize(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (widget_)
    XtVaSetValues(widget_, XmNwidth, XtArgVal(width), XmNheight, XtArgVal(height), nullptr);
  else if (plain_ != None)
    XResizeWindow(host_.display(), plain_, unsigned(width), unsigned(height));
  else
    return NPERR_INVALID_PARAM;
  return setWindow();
}

void Instance::destroyWidget() {
  destroyPlain();
  Widget area = widget_;
  if (!area) return;
  // Clears widget_, which is why the pointer was saved in a local first.
  forgetArea();
  XtDestroyWidget(area);
  XFlush(host_.display());
}

NPError Instance::showIn(Widget page, int x, int y) {
  if (!page) page = host_.page();
  // Must come before forgetArea(), after which the old widget's size can no longer be read.
  Dimension width, height;
  currentSize(&width, &height);
  Widget former = widget_;
  Window formerPlain = plain_;
  forgetArea();
  plain_ = None;
  widget_ = makeArea(page, x, y, width, height);
  // The former window still exists during this call, so the plug-in can move to the new one before
  // the old one disappears. The old one is destroyed afterwards whatever the result.
  NPError result = setWindow();
  if (former) XtDestroyWidget(former);
  if (formerPlain != None) XDestroyWindow(host_.display(), formerPlain);
  XFlush(host_.display());
  return result;
}

NPError Instance::showInPlainWindow(Widget page, int x, int y) {
  if (!page) page = host_.page();
  // The new window needs the page's X window as parent. Checking first leaves the current area
  // untouched on failure.
  if (!XtIsRealized(page)) return NPERR_INVALID_PARAM;
  Dimension width, height;
  currentSize(&width, &height);
  Widget former = widget_;
  Window formerPlain = plain_;
  forgetArea();
  Display* display = host_.display();
  plain_ = XCreateSimpleWindow(display, XtWindow(page), x, y, std::max<Dimension>(width, 1),
                               std::max<Dimension>(height, 1), 0, 0,
                               WhitePixelOfScreen(XtScreen(page)));
  // An X window made directly has no widget to ask for its position, so it is stored for
  // setWindow() to report.
  plainX_ = x;
  plainY_ = y;
  XMapWindow(display, plain_);
  NPError result = setWindow();
  if (former) XtDestroyWidget(former);
  if (formerPlain != None) XDestroyWindow(display, formerPlain);
  XFlush(display);
  return result;
}

}  // namespace tavohost
