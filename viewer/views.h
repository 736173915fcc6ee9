// The viewer's windows. Each connection that sends "OWIN" gets a view: a
// top-level X window of the viewer's own, reparented into the plug-in's
// window at (0, 0), sized to the area, and drawn with a core font so that it
// shows what it has been told. X events are served in the poll loop; X errors
// are logged, never fatal.
#pragma once
#include "eventlog.h"
#include "records.h"
#include "loop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct _XDisplay;
struct _XGC;
union _XEvent;

class Views : public LoopClient {
public:
    explicit Views(EventLog& log) : log_(log) {}
    ~Views() override;
    Views(const Views&) = delete;
    Views& operator=(const Views&) = delete;

    // The display to open at the first view (empty: $DISPLAY).
    void SetDisplayName(const std::string& name) { displayName_ = name; }
    // Views opened from now on get a colormap of their own.
    void SetOwnColormap(bool own) { ownColormap_ = own; }
    // Runs when the display connection breaks, just before the process ends.
    void OnDisplayLost(std::function<void()> hook) { displayLost_ = std::move(hook); }

    // "OWIN": makes the view (or moves an existing one) into record.window.
    void Open(int conn, const WindowRecord& record);
    // "SWIN": sizes the view to the area.
    void Resize(int conn, const Rect& rect, const Rect& clip);
    // The document lines a view shows.
    void ShowDocument(int conn, const std::string& name, const std::string& progress);
    // The connection is gone: its view is destroyed.
    void Forget(int conn);

    struct Info {
        unsigned long window = 0, parent = 0;
        unsigned width = 0, height = 0;
    };
    // The view's window as the server has it now.
    bool Query(int conn, Info& out, std::string& why);

    void CollectWatches(std::vector<Watch>& out) override;
    std::optional<Clock::time_point> NextDeadline() const override { return std::nullopt; }
    void Tick() override;

private:
    struct View {
        unsigned long window = 0;
        unsigned long colormap = 0;  // ours to free; 0 when the screen's default is used
        std::string viewClass;
        unsigned width = 1, height = 1;
        std::string docName, docProgress;
        bool stale = false;  // drawn anew at the end of the loop's round
    };

    bool Connect(std::string& why);
    void Pump();
    void Handle(const _XEvent& event);
    void Draw(const View& view);
    void Redraw(const View& view);
    void Destroy(View& view);
    int ConnOf(unsigned long window) const;
    unsigned long ParentOf(unsigned long window);

    EventLog& log_;
    std::string displayName_;
    bool ownColormap_ = false;
    std::function<void()> displayLost_;
    _XDisplay* display_ = nullptr;
    _XGC* gc_ = nullptr;
    unsigned long font_ = 0;
    int fontAscent_ = 0, fontHeight_ = 0;
    std::map<int, View> views_;
};
