// The Motif focus functions are found in the process when it has Motif.
#include <gtest/gtest.h>  // ahead of the X headers and their None macro

#include "NS_PDFX.h"

#include <Xm/Xm.h>

namespace {

TEST(MotifFocus, FoundInAProcessWithMotif)
{
    MotifFocusFunctions functions = LookupMotifFocus();
    EXPECT_EQ(functions.getFocusWidget, &XmGetFocusWidget);
    EXPECT_EQ(reinterpret_cast<void*>(functions.processTraversal),
              reinterpret_cast<void*>(&XmProcessTraversal));
    EXPECT_EQ(kXmTraverseCurrent, XmTRAVERSE_CURRENT);
}

}  // namespace
