// The viewer's requests to the plug-in that concern the instance as a whole.
#include "NS_PDFX.h"

#include <dlfcn.h>

int32_t shimClose(_t_PDFXInstanceClientData* instance, long reason)
{
    if (!instance)
        return 0;
    private_destroy(instance, 0);
    return reason != 0 ? 1 : 0;
}

MotifFocusFunctions LookupMotifFocus()
{
    MotifFocusFunctions functions;
    functions.getFocusWidget =
        reinterpret_cast<Widget (*)(Widget)>(dlsym(RTLD_DEFAULT, "XmGetFocusWidget"));
    functions.processTraversal =
        reinterpret_cast<Boolean (*)(Widget, int)>(dlsym(RTLD_DEFAULT, "XmProcessTraversal"));
    return functions;
}
