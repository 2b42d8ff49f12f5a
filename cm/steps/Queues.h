#ifndef CM_QUEUES_H
#define CM_QUEUES_H

class cmStep;

// A held-back step that a release check picked: filed through
// cm::addmax_step when its dependency can be evaluated, otherwise counted
// as a queued dependent step that stays on the not-queued sides (its
// max-queued flags cleared, so no later search picks it again). The user
// and group checks log the user's and group's count changes too
// (`user_and_group_lines`).
void file_released_step(cmStep* step, bool user_and_group_lines);

// The per-user and per-group counts with their log lines.
void count_queued_in_user_and_group(cmStep* step);
void count_dependent_in_user_and_group(cmStep* step);

#endif
