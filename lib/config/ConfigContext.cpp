/*
 * Supplies the fallbacks for configuration objects whose class doesn't override these two methods.
 */
#include "config/ConfigContext.h"

#include "util/Printer.h"

void ConfigContext::init_default() { cvexcept("%s", "virtual void ConfigContext::init_default()"); }

int ConfigContext::insert(CV_Specification, Element* element) {
    if (element) element->deallocate();
    return 0;
}
