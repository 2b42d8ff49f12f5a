// Memory running out while cvq builds a job's record tree ends the command
// with its own message and status 1, not with an uncaught exception. The
// allocation to fail is chosen by a replaced global operator new.
#include <gtest/gtest.h>

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "cvq.h"
#include "cvq_records.h"

namespace {

// Allocations still to pass before one fails; negative: none fails.
std::atomic<long> g_allocations_before_failure{-1};
// Allocations made while counting is on.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* allocate(std::size_t size) {
    if (g_counting.load()) ++g_allocations;
    if (g_allocations_before_failure.load() >= 0 && g_allocations_before_failure.fetch_sub(1) == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

Job* two_step_job() {
    Vector<string> errors;
    Job* j = cv_parse_string("#@ class = batch\n#@ queue\n#@ queue\n", errors);
    j->number(3);
    j->id(string("node1.3"));
    j->scheddHost(string("node1"));
    j->credential().uname(string("joe"));
    return j;
}

void ignore_leaks_from_here() {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
    __lsan_disable();
#endif
}

// The allocations of building the tree of `job`, counted.
long tree_allocations(Job* job) {
    g_allocations = 0;
    g_counting = true;
    CVQ_JOB* record = Create_CVQ_JOB(job, 0);
    g_counting = false;
    Free_CVQ_JOB(record);
    return g_allocations.load();
}

// The first, a middle and the last allocation of the tree of a two-step job
// fail in turn; each run prints 2512-010 and ends with 1.
TEST(CvqOutOfMemoryDeathTest, TheRecordTreeOfAJobRunsOutOfMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Job* job = two_step_job();
    const long allocations = tree_allocations(job);
    ASSERT_GT(allocations, 2);
    const std::vector<Job*> jobs{job};
    for (long failing : {0L, allocations / 2, allocations - 1}) {
        SCOPED_TRACE(failing);
        EXPECT_EXIT(
            {
                Printer* printer = new Printer(new PrinterToFile(stderr, nullptr, 0), D_ALWAYS);
                Printer::setDefPrinter(printer);
                set_dprintf_command("cvq");
                init_default_disp_recs();
                // The command ends where memory ran out: what it held then is
                // not given back, and is no leak to report.
                ignore_leaks_from_here();
                g_allocations_before_failure = failing;
                DisplayJobList(jobs, QRY_LONG, QRY_REGULAR, 0);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), "^cvq: 2512-010 Unable to allocate memory.\n$");
    }
    job->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace
