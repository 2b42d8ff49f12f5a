/*
 * Logs the refusal and answers 0, which Vector::route returns as its failure.
 */
#include "util/Vector.h"

#include "util/Printer.h"

int vectorWithoutStreamForm(CvStream& s, const char* vector) {
    dprintfx(D_ALWAYS, "%s: the elements of %s have no stream form, fd = %d.\n", dprintf_command(), vector,
             s.get_fd());
    return 0;
}
