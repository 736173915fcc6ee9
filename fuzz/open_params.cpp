// The parser of open parameters in a document URL's fragment against a
// reference of their rules: the "setAuxURL" copy, the last
// 16 parameters in URL order, the commands with their data, the aux
// document that ends the fragment, and the NUL bytes written into the URL.
#include "FuzzSupport.h"
#include "NS_PDFXOpenParams.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// One handler call as a comparable value; lists of these are compared, so the order of calls
// counts as well as their bytes.
struct Event {
    std::string kind;  // "command", "aux", "refused"
    std::string name;
    std::string data;
    bool operator==(const Event& o) const { return kind == o.kind && name == o.name && data == o.data; }
};

std::string Show(const std::vector<Event>& events)
{
    std::string out;
    for (const Event& e : events) {
        out += e.kind + " " + e.name + " [";
        // A byte outside printable ASCII appears as its decimal code, so a line feed reads as
        // \x10.
        for (unsigned char c : e.data)
            out += (c >= 32 && c < 127) ? std::string(1, char(c)) : "\\x" + std::to_string(c);
        out += "]\n  ";
    }
    return out;
}

class Recorder : public OpenParamHandler {
public:
    void Command(const char* name, const void* data, size_t length) override
    {
        events.push_back({"command", name, std::string(static_cast<const char*>(data), length)});
    }
    void AuxDocument(const char* owner, const char* address) override { events.push_back({"aux", owner, address}); }
    void AuxNotAllowed() override { events.push_back({"refused", "", ""}); }
    std::vector<Event> events;
};

std::string Lower(std::string s)
{
    // The cast matters because tolower is undefined for a negative char other than EOF.
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string TextData(const std::string& text)
{
    // The NUL is part of the data, so a handler's length must count it.
    return text + '\0';
}

std::string IntData(int32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// "%d" as the parameters read it; numbers that do not fit 32 bits are not read.
bool ReadInt(const std::string& value, int32_t* out)
{
    long number = 0;
    // Text behind the number is ignored, so "12abc" reads as 12; on failure *out keeps its value.
    if (sscanf(value.c_str(), "%ld", &number) != 1 || number < INT32_MIN || number > INT32_MAX)
        return false;
    *out = int32_t(number);
    return true;
}

struct Reference {
    std::vector<Event> events;
    std::string url;  // the URL's bytes afterwards, with its NUL
};

// Works in two passes: the first goes backwards over the '&' signs, cutting the URL and noting
// where parameters start, the second goes forwards and turns each parameter into an event. An aux
// document or a refusal returns early, so later parameters give no event and keep their '='.
Reference Parse(const std::string& url)
{
    Reference r;
    r.url = url + '\0';
    const size_t hash = url.rfind('#');
    if (hash == std::string::npos)
        return r;
    // Taken from the uncut URL, so the copy keeps its '#', '&' and '=' signs.
    std::string copy = url.substr(hash, 1039);
    r.events.push_back({"command", "setAuxURL", TextData(copy)});

    // Parameter start offsets, from the end, at most 16.
    std::vector<size_t> starts;
    size_t end = url.size();
    // With 17 parameters the loop stops after cutting the '&' before the second one: the first is
    // not parsed and the '#' stays in the URL.
    while (starts.size() < 16) {
        const size_t amp = url.rfind('&', end == 0 ? 0 : end - 1);
        if (amp == std::string::npos || amp <= hash) {
            starts.push_back(hash + 1);
            r.url[hash] = '\0';
            break;
        }
        r.url[amp] = '\0';
        starts.push_back(amp + 1);
        end = amp;
    }
    // The starts were noted from last to first, so counting down restores URL order. For
    // "u#page=3&zoom=50" they are 9 and 2, and page is handled before zoom.
    for (size_t k = starts.size(); k-- > 0;) {
        const size_t begin = starts[k];
        size_t stop = begin;
        while (stop < url.size() && r.url[stop] != '\0' && !(k > 0 && stop == starts[k - 1] - 1))
            ++stop;
        const std::string parameter = url.substr(begin, stop - begin);
        const size_t eq = parameter.find('=');
        // A name may have up to 46 characters; with a longer one the whole parameter, '='
        // included, is a destination and the URL keeps its '='.
        if (eq == std::string::npos || eq > 46) {
            r.events.push_back({"command", "osnameddest", TextData(parameter)});
            continue;
        }
        r.url[begin + eq] = '\0';
        const std::string written = parameter.substr(0, eq);
        const std::string name = Lower(written);
        const std::string value = parameter.substr(eq + 1);
        int32_t number = 0;
        if (name == "nameddest" || name == "zoom" || name == "pagemode" || name == "search" || name == "highlight") {
            const std::string command = name == "nameddest" ? "osnameddest" : "os" + name;
            r.events.push_back({"command", command, TextData(value)});
        } else if (name == "view") {
            r.events.push_back({"command", "osview", TextData("null," + value.substr(0, 50))});
        } else if (name == "viewrect") {
            float x, y, w, h;
            if (sscanf(value.c_str(), "%f,%f,%f,%f", &x, &y, &w, &h) == 4) {
                // For "10,20,30,40" top is 60 and right is 40, which gives
                // "null,FitR,10.0,60.0,40.0,20.0".
                const float top = y + h, right = x + w;
                char text[512];
                const int length = snprintf(text, sizeof text, "null,FitR,%03.1f,%03.1f,%03.1f,%03.1f", double(x),
                                            double(top), double(right), double(y));
                if (length < 64)  // a text longer than its 64-byte buffer is not sent
                    r.events.push_back({"command", "osviewrect", TextData(text)});
            }
        } else if (name == "page") {
            // Pages count from 0 in the command, so "page=3" sends 2; INT32_MIN is left out
            // because subtracting 1 would overflow.
            if (ReadInt(value, &number) && number != INT32_MIN)
                r.events.push_back({"command", "ospage", IntData(number - 1)});
        } else if (name == "scrollbar" || name == "toolbar" || name == "statusbar" || name == "messages" ||
                   name == "navpanes") {
            if (ReadInt(value, &number))
                r.events.push_back({"command", name == "scrollbar" ? "osscrollbars" : "os" + name, IntData(number)});
        } else {
            // An aux document: its address runs from the copy's first '='.
            const size_t at = copy.find('=');
            if (at == std::string::npos) {
                r.events.push_back({"refused", "", ""});
                return r;
            }
            const std::string address = copy.substr(at + 1);
            const std::string prefix = Lower(address.substr(0, 7));
            if (prefix.compare(0, 6, "http:/") == 0 || prefix.compare(0, 7, "https:/") == 0)
                r.events.push_back({"aux", written, address});
            else
                r.events.push_back({"refused", "", ""});
            return r;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser gets a C string, so the input counts only up to its first NUL.
    std::string url(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const Reference want = Parse(url);

    // The URL in a block of exactly its size, as the instance's copy.
    std::unique_ptr<char[]> buffer(new char[url.size() + 1]);
    memcpy(buffer.get(), url.c_str(), url.size() + 1);
    Recorder got;
    ParseOpenParameters(buffer.get(), got);

    FUZZ_CHECK(got.events == want.events, "the parser reported\n  " + Show(got.events) + "the reference\n  " +
                                              Show(want.events));
    FUZZ_CHECK(std::string(buffer.get(), url.size() + 1) == want.url, "the URL was cut otherwise");
    return 0;
}
