// Stream records: the streams both sides speak of, by number.
#include "PDFXPrivate.h"

#include "NSConvrt.h"

#include <cstring>

namespace {

// A number for a record the plug-in opens: non-zero and held by no other
// record of the instance. Starts from the record's address.
uint32_t NewStreamId(_t_PDFXInstance* instance, const _t_PDFXStream* stream)
{
    const auto address = reinterpret_cast<uintptr_t>(stream);
    // Folds the upper half of the address into the lower: 0x00007F1200345670 gives 0x00345670 ^
    // 0x00007F12 = 0x00342962. The widening cast keeps the shift by 32 defined where pointers have
    // 32 bits.
    auto id = static_cast<uint32_t>(address ^ (static_cast<uint64_t>(address) >> 32));
    // Counting up may wrap from 4294967295 to 0, which is skipped like a taken number.
    while (id == 0 || FindStream(instance, id))
        ++id;
    return id;
}

}  // namespace

_t_PDFXStream* FindStream(_t_PDFXInstance* instance, uint32_t id)
{
    if (!instance)
        return nullptr;
    for (_t_PDFXStream* stream = instance->streams; stream; stream = stream->next) {
        if (stream->id == id)
            return stream;
    }
    return nullptr;
}

_t_PDFXStream* FindPDFXStream(_t_PDFXInstance* instance, _t_PDFXStreamClientData* clientData)
{
    // Null means "no client data", not a key, so it must not match records created without any.
    if (!instance || !clientData)
        return nullptr;
    for (_t_PDFXStream* stream = instance->streams; stream; stream = stream->next) {
        if (stream->clientData == clientData)
            return stream;
    }
    return nullptr;
}

_t_PDFXStream* NewPDFXStream(_t_PDFXInstance* instance, uint32_t id,
                             _t_PDFXStreamClientData* clientData)
{
    if (!instance)
        return nullptr;
    auto* stream = static_cast<_t_PDFXStream*>(instance->callbacks.alloc(sizeof(_t_PDFXStream)));
    if (!stream)
        return nullptr;
    memset(stream, 0, sizeof *stream);
    stream->instance = instance;
    stream->clientData = clientData;
    stream->mode = PDFXStreamModeNone;
    // A non-zero `id` is taken as given, without a search for a record that already holds it.
    stream->id = id != 0 ? id : NewStreamId(instance, stream);
    AddToList(&instance->streams, stream);
    return stream;
}

void DestroyPDFXStream(_t_PDFXStream* stream)
{
    if (!stream)
        return;
    _t_PDFXInstance* instance = stream->instance;
    // Unlinked before it is freed, so the list never leads to released memory. The client data is
    // left alone.
    RemoveFromList(&instance->streams, stream);
    instance->callbacks.free(stream);
}

void DestroyAllStreams(_t_PDFXInstance* instance)
{
    if (!instance)
        return;
    // Each pass removes the head, so the loop rereads it instead of following a freed record's
    // `next`.
    while (instance->streams)
        DestroyPDFXStream(instance->streams);
}
