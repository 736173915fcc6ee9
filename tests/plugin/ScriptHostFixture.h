// Page script against the plug-in in the host, with the stand-in viewer on
// the instance's connection (2): the page object, handlers made by the host,
// and functions of the test's own that run code when the plug-in calls them.
#pragma once

#include "PluginHostFixture.h"
#include "Runtime.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// UTF-16 units as a "PSTR"/"PEST" part carries them: host order, with the 0 unit.
std::string Utf16PartHex(const std::u16string& text);

class ScriptHostTest : public PluginHostTest {
public:
    // What a function of the test runs when it is called (arguments, result).
    using Body = std::function<bool(const NPVariant* args, uint32_t count, NPVariant* result)>;
    // What an object of the test runs when a property is read (name, result).
    using Getter = std::function<bool(const std::string& name, NPVariant* result)>;

protected:
    void SetUp() override;

    // Made in SetUp with these options (change them before calling it).
    virtual tavohost::InstanceOptions Options() const { return {}; }

    tavohost::ScriptEngine& Engine() { return tavohost::ScriptEngine::of(*host_); }
    // A handler with recording onMessage and onError, set as messageHandler.
    tavohost::Handler SetRecordingHandler();

    // A function whose calls run `body`; made for the instance, with one
    // reference for the caller.
    NPObject* NewFunction(Body body);
    // An object whose property reads run `getter`.
    NPObject* NewObjectWithGetter(Getter getter);
    // Puts a function running `body` into `object` under `name` (the object
    // holds the only reference).
    void PutFunction(NPObject* object, const std::string& name, Body body);

    // A control command that the plug-in must serve while it waits (a viewer
    // request such as psmg or pser); the answer line.
    std::string Viewer(const std::string& line);
    // Serves the loop until `log` holds `count` calls.
    bool WaitCalls(const tavohost::CallLog& log, size_t count);
    // Serves the loop until the instance has no record (the viewer closed it).
    bool WaitRecordGone();

    tavohost::Instance* instance_ = nullptr;
    std::unique_ptr<tavohost::Page> page_;
};
