// The availability search space's index moves and the bookkeeping of its
// best placement.
#include "ClusterAvailabilitySpace.h"

#include "Hard.h"
#include "SchedStructs.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "util/VirtualSpaces.h"

// Searches for the lowest index at which a step fits by applying containers to the virtual
// resources and asking the scheduler. initialize() has the derived class fill the containers and
// must come first; dereferencing an iterator then moves the index and runs the attempt. The index,
// the containers applied and the virtual values have to agree, so moves go through
// setCurrentIndex(). The best placement is held by one reference, released when a lower index
// replaces it or the state is cleared.
ClusterAvailabilitySpace::ClusterAvailabilitySpace(cmStep* step, Hard* scheduler)
    : cm_step(step), hardScheduler(scheduler) {}

// Applied containers are deleted without a call to undo them; a caller that wants the virtual
// values back calls reset() first.
ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
    if (bestSolutionAccumulator) bestSolutionAccumulator->rel_ref("virtual ClusterAvailabilitySpace::~ClusterAvailabilitySpace()");
    bestSolutionAccumulator = nullptr;
    freeResourceContainersVector();
}

bool ClusterAvailabilitySpace::rasOn() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    // Set directly instead of through setCurrentIndex(), which would try to undo containers that
    // have just been replaced.
    _index = -1;
}

// Going from 1 to 4 applies containers 2, 3 and 4; going back from 4 to 1 undoes the same three.
// The target has to lie between -1 and the last container's index.
void ClusterAvailabilitySpace::setCurrentIndex(iterator k) {
    const int to = k._index;
    dprintfx(D_SCHED, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", to, _index);
    if (to == _index || solutionCannotExist) return;
    dprintfx(D_FUNC_ENTRY, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
    const int last = total_resource_containers - 1;
    if (cm_step && type() == PM && rasOn()) {
        if (_index == -1 && to == last) {
            cm_step->cycleRecordsForWrite()._extraRASMsg = "preempt all preemptable steps";
        } else if (to != last) {
            cm_step->cycleRecordsForWrite()._extraRASMsg.sprintf("preempt [%d,%d] ", 0, to);
        }
    }
    if (to > _index) {
        for (int i = _index + 1; i <= to; i++) (*resource_containers)[i]->increaseVirtualResources();
    } else {
        for (int i = to + 1; i <= _index; i++) (*resource_containers)[i]->decreaseVirtualResources();
    }
    _index = to;
    dprintfx(D_FUNC_ENTRY, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}

void ClusterAvailabilitySpace::reset() { setCurrentIndex(iterator(-1, this)); }

// Containers and index stay as they are, so the same space can be searched again.
void ClusterAvailabilitySpace::resetSchedulingState() {
    if (bestSolutionAccumulator)
        bestSolutionAccumulator->rel_ref("virtual void ClusterAvailabilitySpace::resetSchedulingState()");
    bestSolutionAccumulator = nullptr;
    bestSolutionIndex = NO_SOLUTION;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    if (bestSolutionAccumulator)
        bestSolutionAccumulator->rel_ref("virtual void ClusterAvailabilitySpace::freeAllocatedData()");
    bestSolutionAccumulator = nullptr;
    freeResourceContainersVector();
}

void ClusterAvailabilitySpace::freeResourceContainersVector() {
    if (!resource_containers) return;
    for (ResourceUpdatingContainer* c : *resource_containers) delete c;
    delete resource_containers;
    resource_containers = nullptr;
}

// Reading the iterator has side effects: it changes the virtual values and may replace the best
// placement. It needs a space, so a default-constructed iterator must not be dereferenced.
int ClusterAvailabilitySpaceIter::operator*() {
    _cas->setCurrentIndex(*this);
    return _cas->solutionExistsAtCurrentIndex();
}

string& ClusterAvailabilitySpace::rasText() {
    cmStep::CycleRecords& records = cm_step->cycleRecordsForWrite();
    return type() == PM ? records.preemptRASMsg : records.topdogRASMsg;
}

void ClusterAvailabilitySpace::moveExtraRASText() {
    if (!cm_step || !rasOn()) return;
    string text;
    text.sprintf("%s", cm_step->cycleRecords()._extraRASMsg.data());
    rasText() += text;
    cm_step->clearCycleText(&cmStep::CycleRecords::_extraRASMsg);
}

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (solutionCannotExist) {
        if (cm_step && rasOn()) rasText() += "solution Cannot Exist";
        return 0;
    }
    // The best index has already been proved to fit, so the costly attempt is not repeated.
    if (bestSolutionIndex == _index) return 1;
    lastScheduleStepIndex = _index;
    if (cm_step && type() == VS && rasOn())
        cm_step->cycleRecordsForWrite()._extraRASMsg.sprintf("topdog check %d", _index);
    // A placement found here carries a reference that is either kept as the best one or released
    // below.
    Accumulator* found = cm_step && hardScheduler ? hardScheduler->schedule_step(cm_step, 0) : nullptr;
    dprintfx(D_SCHED, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, _index,
             total_resource_containers - 1, found ? "T" : "F");
    if (!found) {
        moveExtraRASText();
        return 0;
    }
    // If 7 fits first, it is kept; when 3 fits later, 7's placement is released and 3 takes over.
    // A fit at 5 after that still returns 1, but its placement is dropped.
    if (bestSolutionIndex > _index) {
        if (bestSolutionAccumulator)
            bestSolutionAccumulator->rel_ref("virtual int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex()");
        bestSolutionIndex = _index;
        // At -1 nothing has ended yet: the step fits now.
        bestSolutionTime = _index >= 0 ? (*resource_containers)[_index]->getExpectedEndTime()
                                       : virtual_spaces().getTimeAtVirtualSpace(0);
        bestSolutionAccumulator = found;
    } else {
        found->rel_ref("del solutionAccumulator");
    }
    moveExtraRASText();
    return 1;
}

// Ends of 100, 200 and 400 with a duration of 50 and a limit of 250 give index 2: 150 and 250 are
// within the limit, 450 is not. The containers are read in vector order without being sorted, and
// start must not be negative.
ClusterAvailabilitySpace::iterator ClusterAvailabilitySpace::nextInterference(iterator start, time_t duration,
                                                                              time_t limit) {
    int i = start._index;
    while (i < total_resource_containers && (*resource_containers)[i]->getExpectedEndTime() + duration <= limit) i++;
    return {i, start._cas};
}
