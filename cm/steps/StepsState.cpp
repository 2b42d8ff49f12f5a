#include "StepsState.h"

int StepsState::createJobKey() { return job_keys.createJobKey(); }

void StepsState::recordJobKey(cmStep* step, int key) { job_keys.recordJobKey(step, static_cast<unsigned int>(key)); }

void StepsState::returnJobKey(cmStep* step, int key) { job_keys.returnJobKey(step, static_cast<unsigned int>(key)); }
