// The status record the viewer gets for its question about the download.
#pragma once

#include <cstdint>

// Sent as "STIR"; a new block (NPN_MemAlloc) for each question, released by
// the PDFX layer once copied into its reply.
struct ShimStatusInfo {
    uint32_t size;       // 16
    uint16_t streaming;  // the document still arrives from its start, no range read sent
    uint16_t zero1;
    uint32_t version;    // PDFXVersion()
    uint16_t complete;   // the document has all its data
    uint16_t zero2;
};
static_assert(sizeof(ShimStatusInfo) == 16, "status record is 16 bytes on the wire");
