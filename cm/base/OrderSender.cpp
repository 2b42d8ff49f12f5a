/*
 * Turns a termination type into its enumerator's name, as a string literal the caller must not
 * free.
 */
#include "OrderSender.h"

const char* terminate_type_name(int term_type) {
    switch (term_type) {
        case TERMINATE_BY_REMOVE: return "TERMINATE_BY_REMOVE";
        case TERMINATE_BY_VACATE: return "TERMINATE_BY_VACATE";
        case TERMINATE_BY_USER_HOLD: return "TERMINATE_BY_USER_HOLD";
        case TERMINATE_BY_SYSTEM_HOLD: return "TERMINATE_BY_SYSTEM_HOLD";
        case TERMINATE_BY_SIGNAL: return "TERMINATE_BY_SIGNAL";
        // The parameter is a plain int, so values outside 0 to 4 end here.
        default: return "UNKNOWN";
    }
}
