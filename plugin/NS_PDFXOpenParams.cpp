// The document URL's fragment becomes viewer commands ("os" and the
// parameter's name); a parameter of any other name names an aux document,
// fetched once the viewer has the main document.
#include "NS_PDFXOpenParams.h"

#include "NSConvrt.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum class DataKind { Text, View, ViewRect, Page, Integer };

struct ParameterEntry {
    const char* name;
    const char* command;
    DataKind kind;
};

const ParameterEntry kParameters[] = {
    {"nameddest", "osnameddest", DataKind::Text},
    {"zoom", "oszoom", DataKind::Text},
    {"view", "osview", DataKind::View},
    {"viewrect", "osviewrect", DataKind::ViewRect},
    {"pagemode", "ospagemode", DataKind::Text},
    {"page", "ospage", DataKind::Page},
    {"scrollbar", "osscrollbars", DataKind::Integer},
    {"toolbar", "ostoolbar", DataKind::Integer},
    {"statusbar", "osstatusbar", DataKind::Integer},
    {"messages", "osmessages", DataKind::Integer},
    {"navpanes", "osnavpanes", DataKind::Integer},
    {"search", "ossearch", DataKind::Text},
    {"highlight", "oshighlight", DataKind::Text},
};

void SendText(OpenParamHandler& handler, const char* command, const char* text)
{
    handler.Command(command, text, strlen(text) + 1);
}

// The number "%d" reads from the text; false when there is none, or when it
// does not fit 32 bits.
bool ReadInteger(const char* text, int32_t* value)
{
    char* end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// "x,y,w,h" as the viewer's fit-rectangle view: left, top, right, bottom.
// False when four numbers cannot be read or the text would not fit.
bool FormatViewRect(const char* value, char (&text)[kViewTextSize])
{
    float x, y, w, h;
    if (sscanf(value, "%f,%f,%f,%f", &x, &y, &w, &h) != 4)
        return false;
    const float top = y + h;
    const float right = x + w;
    int length = snprintf(text, sizeof text, "null,FitR,%03.1f,%03.1f,%03.1f,%03.1f", x, top,
                          right, y);
    return length > 0 && static_cast<size_t>(length) < sizeof text;
}

void SendParameter(OpenParamHandler& handler, const ParameterEntry& entry, const char* value)
{
    char text[kViewTextSize];
    int32_t number = 0;
    switch (entry.kind) {
    case DataKind::Text:
        SendText(handler, entry.command, value);
        break;
    case DataKind::View:
        snprintf(text, sizeof text, "null,%.50s", value);
        SendText(handler, entry.command, text);
        break;
    case DataKind::ViewRect:
        if (FormatViewRect(value, text))
            SendText(handler, entry.command, text);
        break;
    case DataKind::Page:
        // Pages count from 0 for the viewer.
        if (ReadInteger(value, &number) && number != INT32_MIN) {
            number -= 1;
            handler.Command(entry.command, &number, sizeof number);
        }
        break;
    case DataKind::Integer:
        if (ReadInteger(value, &number))
            handler.Command(entry.command, &number, sizeof number);
        break;
    }
}

const ParameterEntry* FindParameter(const char* name)
{
    for (const ParameterEntry& entry : kParameters) {
        if (strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

// The address of an aux document runs from the first '=' of the fragment's
// copy to its end. One that cannot be found there counts as not allowed.
void HandleAuxDocument(OpenParamHandler& handler, const char* owner, char* copy)
{
    char* address = strchr(copy, '=');
    if (!address) {
        handler.AuxNotAllowed();
        return;
    }
    *address++ = '\0';
    char prefix[kAuxPrefixLength + 1];
    size_t length = strnlen(address, kAuxPrefixLength);
    for (size_t i = 0; i < length; ++i)
        prefix[i] = static_cast<char>(tolower(static_cast<unsigned char>(address[i])));
    prefix[length] = '\0';
    if (strncmp(prefix, "http:/", 6) == 0 || strncmp(prefix, "https:/", 7) == 0)
        handler.AuxDocument(owner, address);
    else
        handler.AuxNotAllowed();
}

// One parameter; false when it named an aux document, which ends the fragment.
bool HandleParameter(OpenParamHandler& handler, char* parameter, char* copy)
{
    char* equals = strchr(parameter, '=');
    if (!equals || equals - parameter > static_cast<ptrdiff_t>(kMaxParameterName)) {
        SendText(handler, "osnameddest", parameter);
        return true;
    }
    *equals = '\0';
    const char* value = equals + 1;

    char name[kParameterNameSize];
    size_t length = static_cast<size_t>(equals - parameter);
    for (size_t i = 0; i < length; ++i)
        name[i] = static_cast<char>(tolower(static_cast<unsigned char>(parameter[i])));
    name[length] = '\0';

    if (const ParameterEntry* entry = FindParameter(name)) {
        SendParameter(handler, *entry, value);
        return true;
    }
    HandleAuxDocument(handler, parameter, copy);
    return false;
}

char* LastOf(char* begin, char* end, char c)
{
    for (char* p = end; p > begin;) {
        if (*--p == c)
            return p;
    }
    return nullptr;
}

// Commands go to the viewer; aux documents wait in the stream list.
class AuxUrlSender : public OpenParamHandler {
public:
    explicit AuxUrlSender(_t_PDFXInstanceClientData* instance) : instance_(instance) {}

    void Command(const char* name, const void* data, size_t length) override
    {
        PDFXInstanceDoCommand(instance_->pdfxInstance, name, data, length, 1);
    }

    void AuxDocument(const char* owner, const char* address) override
    {
        _t_PDFXStreamClientData* stream = nullptr;
        const uint32_t length = static_cast<uint32_t>(strlen(address) + 1);
        if (newShimStream(instance_, owner, address, length, PDFXStreamModeFile, &stream) != 0 ||
            !stream)
            return;
        stream->isAux = 1;
        AddToList(&instance_->streamList, stream);
    }

    void AuxNotAllowed() override { ReportError(10); }

private:
    _t_PDFXInstanceClientData* instance_;
};

}  // namespace

void ParseOpenParameters(char* url, OpenParamHandler& handler)
{
    if (!url)
        return;
    char* hash = strrchr(url, '#');
    if (!hash)
        return;

    char copy[kAuxURLBufferSize];
    size_t copyLength = strnlen(hash, kAuxURLBufferSize - 1);
    memcpy(copy, hash, copyLength);
    copy[copyLength] = '\0';
    handler.Command("setAuxURL", copy, copyLength + 1);

    // Cut from the end: the last parameters are the ones kept.
    char* parameters[kMaxOpenParameters];
    unsigned count = 0;
    char* end = hash + strlen(hash);
    while (count < kMaxOpenParameters) {
        char* ampersand = LastOf(hash + 1, end, '&');
        if (!ampersand) {
            parameters[count++] = hash + 1;
            *hash = '\0';
            break;
        }
        *ampersand = '\0';
        parameters[count++] = ampersand + 1;
        end = ampersand;
    }

    for (unsigned i = count; i-- > 0;) {
        if (!HandleParameter(handler, parameters[i], copy))
            return;
    }
}

void LocateAuxUrls(_t_PDFXInstanceClientData* instance, char* url)
{
    if (!instance || !url)
        return;
    AuxUrlSender sender(instance);
    ParseOpenParameters(url, sender);
}

void OpenAuxStreams(_t_PDFXInstanceClientData* instance)
{
    if (!instance || !instance->pdfxInstance || !instance->docReady)
        return;
    // The browser may deliver (and end) a stream inside a call, taking its
    // record off the list, or destroy the instance: the list is walked
    // again from its head for each fetch, past the records already asked for.
    std::vector<const _t_PDFXStreamClientData*> asked;
    for (;;) {
        _t_PDFXStreamClientData* next = instance->streamList;
        while (next && (!next->isAux ||
                        std::find(asked.begin(), asked.end(), next) != asked.end()))
            next = next->next;
        if (!next || TeardownPending(instance))
            return;
        asked.push_back(next);
        NPN_GetURL(instance->npp, next->url, nullptr);
    }
}
