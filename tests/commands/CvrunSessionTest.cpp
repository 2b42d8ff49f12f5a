// The settings cvrun gives its interactive step just before the request.
#include <gtest/gtest.h>

#include <string>

#include "util/Printer.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "cvrun_options.h"
#include "cvrun_session.h"

namespace {

// The default printer's debug categories for the length of one case.
class DefaultPrinterCategories {
public:
    explicit DefaultPrinterCategories(uint64_t categories) : printer_(Printer::defPrinter()) {
        // The old categories must be read before the new ones are set, or the destructor would
        // restore the wrong value.
        saved_ = printer_->flags();
        printer_->setFlags(categories);
    }
    ~DefaultPrinterCategories() { printer_->setFlags(saved_); }

private:
    Printer* printer_;
    uint64_t saved_ = 0;
};

TEST(CvrunSession, TheStepIsSettledAndDumpedOnlyUnderItsDebugCategory) {
    // Only WAIT_IMMEDIATE sets the immediate flag; a number of seconds or an unlimited wait leaves
    // it clear. The dump depends on the bit 0x400000, which 0x20002 does not contain, so having
    // some categories on is not enough.
    const struct {
        const char* name;
        int iwait;
        uint64_t categories;
        bool immediate, dumped;
    } cases[] = {
        {"immediate wait, no categories", WAIT_IMMEDIATE, 0, true, false},
        {"a wait of 300 s, the dump's category", 300, 0x400000, false, true},
        {"unlimited wait, other categories only", WAIT_UNLIMITED, 0x20002, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vector<string> errors;
        Job* job = cv_parse_string("#@ job_name = interactive\n#@ queue\n", errors);
        ASSERT_NE(job, nullptr);
        UiLink<JobStep>* link = nullptr;
        Step* step = job->getFirstJobStep(link);
        ASSERT_NE(step, nullptr);
        // Set to true first, so that false afterwards shows that settling the step changed it.
        step->setPreemptable(true);
        CvrunOptions options;
        options.iwait = c.iwait;
        std::string out;
        {
            // The inner block puts the old categories back before the checks run, so the setting
            // covers just the captured call.
            DefaultPrinterCategories categories(c.categories);
            testing::internal::CaptureStdout();
            cvrun_settle_step(job, step, options);
            out = testing::internal::GetCapturedStdout();
        }
        EXPECT_FALSE(step->isPreemptable());
        EXPECT_EQ((step->flags() & Step::FLAG_IMMEDIATE) != 0, c.immediate);
        EXPECT_EQ(out.find("---------- print_job        ----------") != std::string::npos, c.dumped) << out;
        if (c.dumped) {
            EXPECT_NE(out.find("Job::name()               :interactive"), std::string::npos) << out;
        }
        // Each round parses a job of its own and gives up its reference here, after the last use
        // of step.
        job->rel_ref(__PRETTY_FUNCTION__);
    }
}

}  // namespace
