/*
 * Construction registers the scheduler with the shared job-start collection; destruction withdraws
 * it and drops the step references still held.
 */
#include "Hard.h"
#include "steps/cmStep.h"

#include "JobStartPreemptCollection.h"

Hard::Hard() {
    internal_scheduler = HARD_ALGO;
    JobStartPreemptCollection::theInstance()->setScheduler(this);
    steps_considered = 0;
}

Hard::~Hard() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // A scheduler registered after this one stays registered.
    if (collection->scheduler() == this) collection->setScheduler(nullptr);
    for (cmStep* step : query_changed) step->rel_ref("void Hard::noteQueryChange(cmStep*)");
}
