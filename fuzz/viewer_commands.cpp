// The viewer's commands ("PRC ") and its status question ("GSTI") on a
// plug-in instance without a viewer link, against what the command table
// says the browser must be asked. The browser answers each
// load as the input says, and may destroy the instance inside the call.
#include "FuzzBrowser.h"
#include "FuzzSupport.h"
#include "NS_PDFXCommands.h"

#include <cctype>
#include <cstring>
#include <new>

namespace {

// ReadName picks from this table by index modulo 10, so a name added or removed here means
// changing that divisor too.
const char* const kNames[] = {"opendoc",   "opendocwithparams", "status",     "docready",
                              "docDownloadComplete", "doabout",  "setfocus",   "cacheflush",
                              "clearout",  "downloadfirst"};

// Cuts at the first NUL, or keeps everything when there is none; strnlen never reads past the end,
// so unterminated data is fine. "status\0x" gives "status".
std::string Text(const std::string& bytes)
{
    return bytes.substr(0, strnlen(bytes.data(), bytes.size()));
}

std::string Describe(const BrowserRequest& r)
{
    // Indexed directly by the request's kind, so the order must follow the enumerators of
    // BrowserRequest.
    static const char* const kinds[] = {"GetURL", "GetURLNotify", "PostURL", "RequestRead", "Status"};
    return std::string(kinds[r.kind]) + "(\"" + r.url + "\", \"" + r.target + "\")";
}

// At most one of load and status is set for a command. With neither set, no browser request may be
// made.
struct Expected {
    bool load = false;  // NPN_GetURL
    bool status = false;
    std::string url;
    std::string target;
    int32_t resultIfRefused = 0;
    bool script = false;  // an address the browser would run as script: refused, 1
};

// The reference of a script address: the scheme after leading bytes up to
// blank and DEL, with tabs and line ends left out, in any case.
bool ScriptAddress(const std::string& url)
{
    size_t i = 0;
    while (i < url.size() && (static_cast<uint8_t>(url[i]) <= 0x20 || url[i] == 0x7f))
        ++i;
    std::string scheme;
    for (; i < url.size() && url[i] != ':'; ++i) {
        if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r')
            scheme += static_cast<char>(tolower(static_cast<uint8_t>(url[i])));
    }
    // Without a colon there is no scheme, so plain "javascript" is not a script address. A blank
    // inside the scheme is kept, so "java script:" does not match either, while "Java\tScript:"
    // does.
    return i < url.size() && (scheme == "javascript" || scheme == "vbscript");
}

// A load of a viewer's address, or its refusal.
void Load(Expected* e, const std::string& url, const std::string& target)
{
    if (ScriptAddress(url)) {
        // Neither load nor url is set, so the caller expects no request and a result of 1,
        // whatever the browser would have answered.
        e->script = true;
        return;
    }
    e->load = true;
    e->url = url;
    e->target = target;
}

// What the command should ask of the browser.
Expected Expect(const std::string& name, const std::string& data)
{
    Expected e;
    const std::string word = Text(name);
    if (word == "opendoc") {
        e.resultIfRefused = 1;
        Load(&e, Text(data), "_current");
    } else if (word == "opendocwithparams") {
        // {u32 n; n bytes; u32 m; m bytes}: shorter data loads nothing and fails.
        e.resultIfRefused = 1;
        if (data.size() >= 4) {
            // Held in 64 bits so that n + 4 below cannot wrap when the input says 0xFFFFFFFF.
            const uint64_t n = ReadWordAt(data, 0);
            // This check also keeps the later subtraction of 8 + n from going below zero. Example:
            // 13 bytes with n = 3 and m = 2 pass, since 9 >= 7 and then 2 >= 2; the address starts
            // at 4, m at 7 and the target at 11.
            if (data.size() - 4 >= n + 4) {
                const uint64_t m = ReadWordAt(data, size_t(4 + n));
                if (data.size() - 8 - n >= m)
                    Load(&e, Text(data.substr(4, size_t(n))), Text(data.substr(size_t(8 + n), size_t(m))));
            }
        }
    } else if (word == "status") {
        e.status = true;
        e.url = Text(data);
    } else if (word == "docDownloadComplete") {
        e.status = true;
        e.url = "Done";
    } else if (word == "doabout") {
        // Eight bytes are compared, so the NUL after the seven letters must be in the data as
        // well; "CorvathX" gets the other page.
        const bool corvath = data.size() >= 8 && memcmp(data.data(), "Corvath", 8) == 0;
        // Filled by position: load, status, url, target, resultIfRefused. Reordering the fields of
        // Expected would break this line.
        e = {true, false,
             corvath ? "http://localhost/tavolin/about-corvath.html" : "http://localhost/tavolin/about-pellix.html",
             "_current", 1};
    }
    return e;
}

std::string ReadName(FuzzInput& in)
{
    const uint8_t choice = in.U8();
    // Values below 200 give a table name, those from 160 on with extra bytes behind it; the rest
    // give free bytes. 163 is "docready" plus a suffix. If that suffix is empty or starts with a
    // NUL, Text still yields the plain command.
    if (choice < 200) {
        std::string name = kNames[choice % 10];
        if (choice >= 160)
            name += in.Sized(3);  // a name that only begins with a command
        return name;
    }
    return in.Sized(20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    FuzzBrowser browser;
    NPP_t npp{};
    browser.liveInstances.insert(&npp);

    // Allocated through the browser's allocator and never freed here: NPP_Destroy has to release
    // it for the block check at the end to hold.
    auto* rec = static_cast<_t_PDFXInstanceClientData*>(NPN_MemAlloc(sizeof(_t_PDFXInstanceClientData)));
    memset(rec, 0, sizeof *rec);
    rec->npp = &npp;
    npp.pdata = rec;
    // Bit 0 sets docAsFile, bit 1 creates a document stream, and bits 2 to 4 set that stream's
    // state. 0x0E gives a stream with reads issued and all data in, but no range data.
    const uint8_t shape = in.U8();
    rec->docAsFile = shape & 1;
    if (shape & 2) {
        const char url[] = "http://localhost/doc.pdf";
        FUZZ_CHECK(newShimStream(rec, "docstream", url, sizeof url, PDFXStreamModeDocument, &rec->docStream) == 0,
                   "newShimStream");
        rec->docStream->readsIssued = (shape >> 2) & 1;
        rec->docStream->allDataIn = (shape >> 3) & 1;
        rec->docStream->rangeDataArrived = (shape >> 4) & 1;
        rec->docStream->requestedRanges->AddRangeNoOverlap(0, 100);
    }

    bool destroyed = false;
    NPError answer = NPERR_NO_ERROR;
    bool destroyInside = false;
    // Captures by reference, so each step steers the next browser call by setting answer and
    // destroyInside beforehand.
    browser.onRequest = [&](const BrowserRequest&) {
        if (destroyInside && !destroyed) {
            // Set before NPP_Destroy, so that a browser request made during the teardown cannot
            // destroy the instance a second time.
            destroyed = true;
            FUZZ_CHECK(NPP_Destroy(&npp, nullptr) == NPERR_NO_ERROR, "NPP_Destroy inside a browser call");
            browser.liveInstances.erase(&npp);
        }
        return answer;
    };

    // Stops once the instance is destroyed, because rec must not be used after that.
    for (int step = 0; step < 20 && !in.empty() && !destroyed; ++step) {
        // Bit 0 makes the browser refuse, bits 1 and 2 together destroy the instance inside the
        // call, bits 3 and 4 together ask for the status instead, and bit 5 passes no data. 0x27
        // is a refused, destroying command with a null block.
        const uint8_t how = in.U8();
        answer = (how & 1) ? NPERR_GENERIC_ERROR : NPERR_NO_ERROR;
        destroyInside = (how & 6) == 6;
        browser.requests.clear();

        if ((how & 0x18) == 0x18) {
            // The viewer's status question.
            void* record = nullptr;
            unsigned long length = 0;
            FUZZ_CHECK(shimRequestStatusInfo(rec, &record, &length) == 0 && record && length == 16,
                       "shimRequestStatusInfo");
            ShimStatusInfo info;
            memcpy(&info, record, sizeof info);
            NPN_MemFree(record);
            const _t_PDFXStreamClientData* doc = rec->docStream;
            // Without a document stream this is 1; with one it is 1 only while no reads were
            // issued and not all data is in. docAsFile then turns a 1 into streaming 0 and
            // complete 1, but leaves a 0 and its complete value alone.
            uint16_t streaming = !doc ? 1 : doc->readsIssued ? 0 : doc->allDataIn ? 0 : 1;
            uint16_t complete = doc ? doc->allDataIn : 0;
            if (rec->docAsFile && streaming)
                streaming = 0, complete = 1;
            FUZZ_CHECK(info.size == 16 && info.version == 0x00010005 && info.zero1 == 0 && info.zero2 == 0 &&
                           info.streaming == streaming && info.complete == complete,
                       "status record: streaming " + std::to_string(info.streaming) + " complete " +
                           std::to_string(info.complete));
            continue;
        }

        // The name as the protocol client hands it over: the part's bytes and a NUL.
        const std::string name = ReadName(in);
        // Absent data is a null block of length 0, a different case from empty data, which gets a
        // real block of one byte with length 0.
        const bool absent = (how & 0x20) != 0;
        std::string bytes = absent ? std::string() : in.Sized(64);
        std::string nameCopy = name + '\0';
        // The data lies in a block of exactly its length, as a part inside a frame may.
        char* block = absent ? nullptr : static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
        if (block)
            memcpy(block, bytes.data(), bytes.size());
        const Expected want = Expect(name, bytes);
        // Read before the call, since the command may destroy the instance and rec with it.
        const bool hadDoc = rec->docStream != nullptr;
        long related = 0;
        const int32_t result = shimProcess(rec, &nameCopy[0], block, long(bytes.size()), nullptr, &related);
        free(block);

        const bool load = want.load;
        const size_t expectedRequests = (load || want.status) ? 1 : 0;
        FUZZ_CHECK(browser.requests.size() == expectedRequests,
                   "\"" + Text(name) + "\" made " + std::to_string(browser.requests.size()) + " browser requests" +
                       (browser.requests.empty() ? "" : ": " + Describe(browser.requests[0])));
        if (expectedRequests) {
            const BrowserRequest& r = browser.requests[0];
            FUZZ_CHECK(r.kind == (load ? BrowserRequest::GetURL : BrowserRequest::ShowStatus) && r.npp == &npp,
                       "\"" + Text(name) + "\" asked " + Describe(r));
            FUZZ_CHECK(r.url == want.url && (!load || r.target == want.target),
                       "\"" + Text(name) + "\" asked " + Describe(r) + ", want \"" + want.url + "\", \"" +
                           want.target + "\"");
        }
        // Only a load passes the browser's refusal on as a result; a status command answers 0 even
        // when answer is an error.
        int32_t wantResult = load && answer != NPERR_NO_ERROR ? want.resultIfRefused : 0;
        // Malformed parameters and script addresses never reach the browser, so they answer 1
        // regardless of answer.
        if ((!load && Text(name) == "opendocwithparams") || want.script)
            wantResult = 1;
        if (Text(name) == "clearout" && hadDoc)
            wantResult = 0;  // the clear answers 0 for a live document stream
        FUZZ_CHECK(result == wantResult, "\"" + Text(name) + "\" answered " + std::to_string(result));
        // The flags live in rec, which may be looked at only while the instance still exists.
        if (!destroyed) {
            if (Text(name) == "docready")
                FUZZ_CHECK(rec->docReady == 1, "docready");
            if (Text(name) == "downloadfirst")
                FUZZ_CHECK(rec->downloadFirst == 1, "downloadfirst");
            if (Text(name) == "cacheflush" && rec->docStream)
                FUZZ_CHECK(rec->docStream->linearDone == 1, "cacheflush");
            if (Text(name) == "clearout" && rec->docStream)
                FUZZ_CHECK(rec->docStream->readsCleared == 1, "clearout");
        }
    }
    // Skipped when a browser call already destroyed the instance, so NPP_Destroy runs exactly once
    // on either path.
    if (!destroyed) {
        FUZZ_CHECK(NPP_Destroy(&npp, nullptr) == NPERR_NO_ERROR, "NPP_Destroy");
        browser.liveInstances.erase(&npp);
    }
    // Holds for both ways of teardown, so a block lost when the instance dies in the middle of a
    // command shows up here too.
    FUZZ_CHECK(browser.blocks.empty(), std::to_string(browser.blocks.size()) + " browser blocks left unreleased");
    return 0;
}
