#include "PluginHostFixture.h"

#include <chrono>
#include <cstring>
#include <sys/wait.h>
#include <thread>

std::string Hex(const void* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string HexText(const std::string& text)
{
    // The extra byte is the terminating NUL, so "hi" gives "686900".
    return Hex(text.c_str(), text.size() + 1);
}

// The bytes stay in memory order: on a little-endian machine the word 2 gives "02000000".
std::string HexWords(const std::vector<uint32_t>& words)
{
    return Hex(words.data(), words.size() * sizeof(uint32_t));
}

// For "sendrecv 76 PSMG:02000000" the two searches skip "sendrecv" and "76", leaving one part of
// type PSMG with four bytes. A part with nothing after its colon is kept with empty bytes.
std::vector<LoggedPart> PartsOf(const std::string& line)
{
    std::vector<LoggedPart> parts;
    size_t at = line.find(' ');  // after the kind
    if (at != std::string::npos)
        at = line.find(' ', at + 1);  // after the extra word
    while (at != std::string::npos) {
        size_t start = at + 1;
        // Moves on before the item is checked, so the continue below cannot repeat the same item.
        at = line.find(' ', start);
        std::string item = line.substr(start, at == std::string::npos ? std::string::npos : at - start);
        size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        LoggedPart part;
        part.type = item.substr(0, colon);
        for (size_t i = colon + 1; i + 1 < item.size(); i += 2)
            part.bytes += static_cast<char>(std::stoi(item.substr(i, 2), nullptr, 16));
        parts.push_back(part);
    }
    return parts;
}

std::vector<LoggedPart> PartsOfLogLine(const std::string& line)
{
    size_t at = line.find(' ');
    // Adding 1 to npos would wrap to 0 and restart the search, hence the test first.
    at = at == std::string::npos ? at : line.find(' ', at + 1);
    return at == std::string::npos ? std::vector<LoggedPart>() : PartsOf(line.substr(at + 1));
}

std::string RectBytes(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    const int32_t rect[4] = {left, top, right, bottom};
    return std::string(reinterpret_cast<const char*>(rect), sizeof rect);
}

// Gives 0 when fewer than four bytes remain at the offset, which looks the same as a stored zero.
uint32_t WordAt(const std::string& bytes, size_t offset)
{
    uint32_t word = 0;
    if (offset + 4 <= bytes.size())
        memcpy(&word, bytes.data() + offset, 4);
    return word;
}

void PluginHostTest::SetUp()
{
    viewer_ = std::make_unique<StandinViewer>();
    ASSERT_STRNE(kStandinViewerPath, "") << "the build has no stand-in viewer";
    host_ = std::make_unique<tavohost::Host>();
    host_->putResource("tavohost.tavoExecFileName", kStandinViewerPath);
    std::string error;
    ASSERT_TRUE(host_->load(kPluginModulePath, &error)) << error;
}

namespace {

// Set by the first HookRequestRead; BrowserRequestRead must not be called before that.
NPN_RequestReadProcPtr gRequestRead = nullptr;
std::function<NPError(NPStream*, NPByteRange*)> gOnRequestRead;

NPError RequestReadHook(NPStream* stream, NPByteRange* ranges)
{
    return gOnRequestRead ? gOnRequestRead(stream, ranges) : gRequestRead(stream, ranges);
}

}  // namespace

// The host goes first, while the viewer and any hook it may still call exist.
void PluginHostTest::TearDown()
{
    host_.reset();
    viewer_.reset();
    gOnRequestRead = nullptr;
}

void PluginHostTest::HookRequestRead(std::function<NPError(NPStream*, NPByteRange*)> hook)
{
    // Saving the table entry twice would store RequestReadHook as its own fallback and recurse
    // without end.
    if (host_->browserFuncs().requestread != RequestReadHook) {
        gRequestRead = host_->browserFuncs().requestread;
        host_->browserFuncs().requestread = RequestReadHook;
    }
    gOnRequestRead = std::move(hook);
}

NPError PluginHostTest::BrowserRequestRead(NPStream* stream, NPByteRange* ranges)
{
    return gRequestRead(stream, ranges);
}

NPError PluginHostTest::Initialize()
{
    return host_->initialize();
}

StandinViewer::Pump PluginHostTest::Pump()
{
    return [this] {
        XtAppContext app = host_->appContext();
        // XtAppPending keeps XtAppProcessEvent from blocking, and the cap of 100 returns control
        // to the waiting caller even if events keep coming.
        for (int i = 0; i < 100 && XtAppPending(app); ++i)
            XtAppProcessEvent(app, XtIMAll);
    };
}

bool PluginHostTest::PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    return host_->pumpUntil(done, timeoutMs);
}

tavohost::Instance* PluginHostTest::NewInstance(const tavohost::InstanceOptions& options)
{
    return host_->createInstance(options);
}

std::string PluginHostTest::WaitLog(const std::string& regex, size_t from)
{
    return viewer_->WaitLog(regex, StandinViewer::kTimeoutMs, Pump(), from);
}

std::vector<std::string> PluginHostTest::Received(int conn)
{
    std::vector<std::string> lines;
    // The trailing space keeps connection 1 from matching "recv 12 ".
    const std::string prefix = "recv " + std::to_string(conn) + " ";
    for (const std::string& line : viewer_->LogLines()) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

std::vector<std::vector<LoggedPart>> PluginHostTest::Messages(int conn, const std::string& type)
{
    std::vector<std::vector<LoggedPart>> messages;
    for (const std::string& line : Received(conn)) {
        std::vector<LoggedPart> parts = PartsOf(line);
        if (!parts.empty() && parts[0].type == type)
            messages.push_back(parts);
    }
    return messages;
}

bool PluginHostTest::WaitViewerGone(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        // WNOWAIT leaves the zombie for its owner to reap. With WNOHANG, waitid also returns 0
        // when no child has exited, so si_pid tells the cases apart.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
