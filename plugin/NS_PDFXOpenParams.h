// Open parameters of a document URL's fragment ("#page=3&zoom=200") and the
// aux documents it names.
#pragma once

#include "NS_PDFX.h"

#include <cstddef>

// Limits of the fragment handling.
enum : unsigned {
    kAuxURLBufferSize = 1040,   // the '#' and at most 1038 further characters, and a NUL
    kMaxOpenParameters = 16,    // only the last 16 parameters are handled
    kMaxParameterName = 46,     // characters before the '='
    kParameterNameSize = 64,
    kViewTextSize = 64,         // "osview" and "osviewrect" data
    kAuxPrefixLength = 7,
};

// Receives what the fragment asks for, in URL order. An aux document, or a
// refused one, always comes last.
class OpenParamHandler {
public:
    virtual ~OpenParamHandler() = default;
    // A viewer command; text data comes with its NUL.
    virtual void Command(const char* name, const void* data, size_t length) = 0;
    // A further document to fetch: owner as written in the URL, http(s) address.
    virtual void AuxDocument(const char* owner, const char* address) = 0;
    // An aux document whose address is not of the web schemes.
    virtual void AuxNotAllowed() = 0;
};

// Cuts the fragment of `url` into its parameters in place (NUL bytes over the
// '&' and '=' and, for at most 16 parameters, over the '#') and reports them.
// Nothing is reported for a URL without '#'.
void ParseOpenParameters(char* url, OpenParamHandler& handler);

// Fetches the aux documents still listed, once the viewer has the document.
void OpenAuxStreams(_t_PDFXInstanceClientData* instance);
