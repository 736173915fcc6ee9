// UTF-8 <-> UTF-16 (host byte order). Invalid input is dropped, never replaced.
#pragma once

constexpr unsigned int kInvalidUniChar = 0xFFFFFFFF;

unsigned int ReadUniCharFromUTF8(const unsigned char** position, unsigned* bytesLeft);
unsigned int ReadUniCharFromUTF16(const unsigned short** position, unsigned* bytesLeft);
// Bytes written (or needed, with a null buffer); -1 when room is too small;
// 0 above U+10FFFF.
int WriteUniCharToUTF8(unsigned int c, unsigned char* buffer, unsigned room);
int WriteUniCharToUTF16HostEndian(unsigned int c, unsigned short* buffer, unsigned room);
int GetCharCountUTF8(const unsigned char* start, const unsigned char* end, unsigned* count);
// 1 on success, 0 when the target is too small. `targetEnd` is a byte
// address; the terminator is written but not counted in `length`.
int ConvertUTF16toUTF8(const unsigned short** sourceStart, const unsigned short* sourceEnd,
                       unsigned char** targetStart, unsigned char* targetEnd, unsigned* length);
int ConvertUTF8toUTF16(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                       unsigned short** targetStart, unsigned short* targetEnd, unsigned* length);
