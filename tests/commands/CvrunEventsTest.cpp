// What cvrun makes of the job's events: the first one after the request
// decides whether the command runs; later ones whether the run goes on.
#include <gtest/gtest.h>

#include <string>

#include "job/Step.h"
#include "cvrun_events.h"

namespace {

// A result of 0 lets the command run and needs a status event, the Running state and a machine
// together. Running without a machine and NotRun have messages of their own, while Starting and
// Removed are named in the general one. The timer row puts its iwait of 10 into the text. The
// unknown event -7 comes back as the result itself, with no message.
TEST(CvrunEvents, TheFirstEventDecidesWhetherTheCommandRuns) {
    const struct {
        int event, state;
        bool has_machine;
        int iwait;
        int result;
        const char* message;
    } cases[] = {
        {CVRUN_STATUS_EVENT, Step::STATE_RUNNING, true, 0, 0, ""},
        {CVRUN_STATUS_EVENT, Step::STATE_RUNNING, false, 0, -1,
         "cvrun: 2544-262 No machines have been allocated for the interactive job step.\n"},
        {CVRUN_STATUS_EVENT, Step::STATE_NOTRUN, false, 0, -1,
         "cvrun: 2544-256 Resources could not be immediately allocated.\n"},
        {CVRUN_STATUS_EVENT, Step::STATE_STARTING, true, 0, -1,
         "cvrun: 2544-257 Unexpected job step state Starting received from resource manager.\n"},
        {CVRUN_STATUS_EVENT, Step::STATE_REMOVED, false, -1, -1,
         "cvrun: 2544-257 Unexpected job step state Removed received from resource manager.\n"},
        {CVRUN_TIMER_EVENT, Step::STATE_IDLE, false, 10, -1,
         "cvrun: 2544-254 Resources could not be allocated within the 10 second time limit.\n"},
        {CVRUN_ERROR_EVENT, Step::STATE_IDLE, false, 10, -1,
         "cvrun: 2544-255 Unknown error occurred during resource allocation.\n"},
        {-7, Step::STATE_IDLE, false, 10, -7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.event) + " " + Step::stateName(c.state));
        // The old text shows that the message is replaced on every outcome, and emptied where
        // there is nothing to say.
        std::string message = "left over";
        EXPECT_EQ(allocation_outcome(c.event, c.state, c.has_machine, c.iwait, message), c.result);
        EXPECT_EQ(message, c.message);
    }
}

// Running again keeps the run alive but still produces a message, so a message alone does not mean
// the end. The error and timer rows also carry the Running state, yet they stop the run: the state
// counts only for a status event. Their texts show the event codes, -1 and 1.
TEST(CvrunEvents, OnlyRunningAgainLetsTheRunGoOn) {
    const struct {
        int event, state;
        bool goes_on;
        const char* message;
    } cases[] = {
        {CVRUN_STATUS_EVENT, Step::STATE_RUNNING, true,
         "cvrun: 2544-257 Unexpected job step state Running received from resource manager.\n"},
        {CVRUN_STATUS_EVENT, Step::STATE_REMOVED, false,
         "cvrun: 2544-257 Unexpected job step state Removed received from resource manager.\n"},
        {CVRUN_STATUS_EVENT, Step::STATE_VACATED, false,
         "cvrun: 2544-257 Unexpected job step state Vacated received from resource manager.\n"},
        {CVRUN_ERROR_EVENT, Step::STATE_RUNNING, false,
         "cvrun: 2544-258 Unexpected event (code -1) occurred while waiting for interactive job to terminate.\n"},
        {CVRUN_TIMER_EVENT, Step::STATE_RUNNING, false,
         "cvrun: 2544-258 Unexpected event (code 1) occurred while waiting for interactive job to terminate.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.event) + " " + Step::stateName(c.state));
        // The message starts empty here, so unlike the allocation test this one does not check
        // that old text is removed.
        std::string message;
        EXPECT_EQ(run_goes_on(c.event, c.state, message), c.goes_on);
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
