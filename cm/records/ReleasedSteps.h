#ifndef CM_RELEASEDSTEPS_H
#define CM_RELEASEDSTEPS_H

class cmStep;

// A held-back step that a release check picked: filed through
// cm::addmax_step when its dependency can be evaluated, otherwise counted
// as a queued dependent step that stays on the not-queued sides (its
// max-queued flags cleared, so no later search picks it again). The user
// and group checks log the user's and group's count changes too
// (`user_and_group_lines`). The records' release checks call it; the step
// queues (steps/Queues.cpp) define it.
void file_released_step(cmStep* step, bool user_and_group_lines);

#endif
