#ifndef CM_NEGOTIATIONCACHE_H
#define CM_NEGOTIATIONCACHE_H

// The START, REQUIREMENTS and PREFERENCES expressions the hold-and-defer
// cycle parsed, kept for the rest of the cycle: one parse per machine or
// step and text instead of one per (machine, step) pair. Used only on the
// thread that runs the cycle; emptied at the start and end of each cycle.
void clear_negotiation_cache();

#endif
