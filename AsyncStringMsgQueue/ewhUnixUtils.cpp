/*
 * Turns a failed check into one debug trace line, printing null text as empty.
 */
#include "ewhUnixUtils.h"

#include "TC.h"

void mdEwhAssert(char const* Condition, char const* File, unsigned short Line)
{
    UnixDebugWriteToFile("mdEwhAssert : assertion \"%s\" failed: file %s, line %u",
                         Condition ? Condition : "", File ? File : "", static_cast<unsigned>(Line));
}
