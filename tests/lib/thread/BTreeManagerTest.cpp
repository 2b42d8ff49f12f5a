/*
 * Tests BTreeManager, an ordered set of element pointers with its own lock, through small element
 * types that differ in what they offer: reference counts, construction from a key, or a priority
 * and a load. A compare function gives each set its order and has to fit its key type, while
 * btree_scan_log picks the line that a scan without a callback writes. The tests keep the
 * reference sums by hand: enqueue adds one, dequeue takes one off, and a successful find adds one
 * that stays. Elements belong to the tests, which also delete the class records that do_get
 * creates.
 */
#include "thread/BTreeManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "util/Printer.h"

namespace {

// A counted element with the id that scans log.
struct TestStep {
    explicit TestStep(const char* i) : step_id(i) {}
    const string& id() const { return step_id; }
    // The manager has to pass a null label; another value fails the test that is running.
    void get_ref(const char* label) {
        EXPECT_EQ(label, nullptr);
        ++refs;
    }
    void rel_ref(const char* label) {
        EXPECT_EQ(label, nullptr);
        --refs;
    }
    string step_id;
    // Atomic because the concurrent test has eight threads in find_r at once, all raising the
    // counts of the same steps.
    std::atomic<int> refs{0};
};

// A counted element whose scan logs nothing.
struct TestJob {
    explicit TestJob(const char* i) : job_id(i) {}
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
    string job_id;
    int refs = 0;
};

// A plain record built from its name.
struct TestClassRec {
    // do_get makes a missing record from the key alone, hence a constructor that takes the key's
    // type. The copy is freed with the record, so the caller's buffer need not outlive the call.
    explicit TestClassRec(char* n) : name(strdupx(n)) {}
    ~TestClassRec() { free(name); }
    char* name;
};

// A machine of a priority-ordered path.
struct TestMachine {
    // Offers no get_ref or rel_ref, so enqueue must also work for elements without a count.
    TestMachine(const char* n, float prio, double load) : name(n), machprio(prio), load_average(load) {}
    double get_load_average() const { return load_average; }
    Semaphore* machine_lock() { return &lock; }
    string name;
    float machprio;
    double load_average;
    Semaphore lock{1, 0, Semaphore::SEM_DEFAULT};
};

}  // namespace

// A specialisation cannot stand inside the unnamed namespace, which is why that is closed here and
// reopened below. It also has to come before the first use of the value for its type. TestJob gets
// none and so keeps the general setting, under which a scan logs nothing.
template <>
inline constexpr BTreeScanLog btree_scan_log<TestMachine> = BTreeScanLog::MACHINE_PRIO;
template <>
inline constexpr BTreeScanLog btree_scan_log<TestStep> = BTreeScanLog::STEP_ID;
template <>
inline constexpr BTreeScanLog btree_scan_log<TestClassRec> = BTreeScanLog::CLASS_NAME;

namespace {

// strcmp promises just the sign of its result, so a value such as 7 or -7 is reduced to 1 or -1.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The element comes first and the key second. Both arrive as void pointers, so the compiler cannot
// notice a compare function paired with the wrong key type; this one fits StepsById, whose key is
// a string.
int stepIdCompare(void* step, void* key) {
    return sign(strcmp(static_cast<TestStep*>(step)->id().data(), static_cast<string*>(key)->data()));
}
// For sets whose key is an element: both arguments are steps.
int stepCompare(void* step, void* other) {
    return sign(strcmp(static_cast<TestStep*>(step)->id().data(), static_cast<TestStep*>(other)->id().data()));
}
int jobIdCompare(void* job, void* key) {
    return sign(strcmp(static_cast<TestJob*>(job)->job_id.data(), static_cast<string*>(key)->data()));
}
// The key is the character array itself, not a string object.
int classNameCompare(void* rec, void* name) {
    return sign(strcmp(static_cast<TestClassRec*>(rec)->name, static_cast<char*>(name)));
}

using StepsById = BTreeManager<TestStep, string>;
using Steps = BTreeManager<TestStep, TestStep>;
using Classes = BTreeManager<TestClassRec, char>;
using Jobs = BTreeManager<TestJob, string>;

class BTreeManagerTest : public ::testing::Test {
protected:
    TestStep* step(const char* id) { return &steps.emplace_back(id); }

    // A deque leaves its elements in place when it grows at the end, so the pointers given out by
    // step() stay valid. Declared before the managers, it is also destroyed after them.
    std::deque<TestStep> steps;
    StepsById byId{stepIdCompare};
    Steps ordered{stepCompare};
};

TEST_F(BTreeManagerTest, NewManagerIsEmpty) {
    EXPECT_EQ(byId.count(), 0);
    EXPECT_EQ(byId.first(), nullptr);
    BT_Path::Cursor_t c(0, 5);
    EXPECT_EQ(ordered.first(c), nullptr);
    string key("a.1.0");
    EXPECT_EQ(byId.find(&key), nullptr);
    EXPECT_EQ(byId.dequeue(&key), 0);
}

TEST_F(BTreeManagerTest, EnqueueRefusesAnEqualKeyAndTakesOneReference) {
    TestStep* s = step("a.1.0");
    string key("a.1.0");
    EXPECT_EQ(byId.enqueue(s, &key), 1);
    EXPECT_EQ(byId.enqueue(s, &key), 0);
    EXPECT_EQ(s->refs, 1);
    // Another element with the same key is refused and left untouched.
    TestStep* twin = step("a.1.0");
    EXPECT_EQ(byId.enqueue(twin, &key), 0);
    EXPECT_EQ(twin->refs, 0);
    EXPECT_EQ(byId.count(), 1);

    // Element-keyed: a null key means the element itself.
    EXPECT_EQ(ordered.enqueue(s), 1);
    EXPECT_EQ(ordered.enqueue(twin, nullptr), 0);
    EXPECT_EQ(ordered.enqueue(s, s), 0);
    // One reference for each of the two sets; the refused attempts added none.
    EXPECT_EQ(s->refs, 2);
}

TEST_F(BTreeManagerTest, DequeueReleasesTheSetsReference) {
    TestStep* s = step("b.2.0");
    string key("b.2.0");
    ordered.enqueue(s);
    byId.enqueue(s, &key);
    EXPECT_EQ(byId.dequeue(&key), 1);
    EXPECT_EQ(byId.dequeue(&key), 0);
    // The reference left is the one that ordered holds.
    EXPECT_EQ(s->refs, 1);
    EXPECT_EQ(ordered.dequeue(s), 1);
    EXPECT_EQ(ordered.dequeue(s), 0);
    EXPECT_EQ(s->refs, 0);
    EXPECT_EQ(ordered.count(), 0);
}

TEST_F(BTreeManagerTest, EveryFormOfFindHandsTheCallerAReference) {
    TestStep* s = step("c.3.0");
    string key("c.3.0");
    string absent("c.4.0");
    byId.enqueue(s, &key);
    // Shared by both cursor forms, so a search also has to work from wherever an earlier hit or
    // miss left the cursor.
    BT_Path::Cursor_t cursor(0, 5);
    struct Form {
        const char* name;
        std::function<TestStep*(string*)> find;
    };
    const Form forms[] = {
        {"find", [&](string* k) { return byId.find(k); }},
        {"find(cursor)", [&](string* k) { return byId.find(cursor, k); }},
        {"find_r", [&](string* k) { return byId.find_r(k); }},
        {"do_find", [&](string* k) { return byId.do_find(k); }},
        {"do_find(cursor)", [&](string* k) { return byId.do_find(cursor, k); }},
    };
    // Starts with the reference taken by enqueue. Each form adds two for its two hits and none for
    // the miss, so the count runs 3, 5, 7, 9, 11.
    int expected = 1;
    for (const Form& f : forms) {
        EXPECT_EQ(f.find(&key), s) << f.name;
        EXPECT_EQ(f.find(&key), s) << f.name;
        expected += 2;
        EXPECT_EQ(f.find(&absent), nullptr) << f.name;
        EXPECT_EQ(s->refs, expected) << f.name;
    }
}

TEST_F(BTreeManagerTest, ManyElementsStayOrderedThroughEnqueueAndDequeue) {
    // The fixed seed repeats the same ids on every run.
    std::mt19937 rng(7);
    std::set<std::string> expected;
    std::vector<std::string> ids;
    // Drawing 5000 numbers out of 100000 is all but sure to give repeats, so refused enqueues are
    // covered too. Order is by text, as in the std::set: "m.10.0" comes before "m.9.0".
    for (int i = 0; i < 5000; ++i) ids.push_back("m." + std::to_string(rng() % 100000) + ".0");
    for (const std::string& id : ids) {
        string key(id.c_str());
        const int added = byId.enqueue(step(id.c_str()), &key);
        EXPECT_EQ(added, expected.insert(id).second ? 1 : 0);
    }
    // An id that was drawn twice may already be gone, and then both the manager and the model must
    // report nothing removed.
    for (size_t i = 0; i < ids.size(); i += 2) {
        string key(ids[i].c_str());
        EXPECT_EQ(byId.dequeue(&key), expected.erase(ids[i]) ? 1 : 0);
    }
    ASSERT_EQ(byId.count(), static_cast<int>(expected.size()));
    std::vector<std::string> walked;
    // The walk is made of many calls, so the read lock is held across all of them to keep the set
    // from changing in between.
    byId.lock.pr();
    for (TestStep* s = byId.first(); s; s = byId.next()) walked.emplace_back(s->id().data());
    byId.lock.v();
    EXPECT_EQ(walked, std::vector<std::string>(expected.begin(), expected.end()));
    int held = 0;
    for (const TestStep& s : steps) held += s.refs;
    // Dequeued steps are back at zero and refused ones never left it, so the sum equals the number
    // of elements still in the set.
    EXPECT_EQ(held, byId.count());
}

TEST_F(BTreeManagerTest, FindRRunsWhileAnotherReaderHoldsTheLock) {
    TestStep* s = step("d.1.0");
    string key("d.1.0");
    byId.enqueue(s, &key);
    byId.lock.pr();
    TestStep* found = nullptr;
    std::thread reader([&] { found = byId.find_r(&key); });
    // If find_r asked for the lock exclusively, this join would never return, since the main
    // thread lets go of its read hold only afterwards.
    reader.join();
    byId.lock.v();
    EXPECT_EQ(found, s);
    EXPECT_EQ(s->refs, 2);
}

TEST_F(BTreeManagerTest, ConcurrentFindRReadersEachGetTheirOwnReferences) {
    const int kSteps = 200;
    const int kThreads = 8;
    const int kRounds = 50;
    std::vector<string> keys;
    // Filled completely before an address is taken, because growth of the vector would move the
    // strings.
    for (int i = 0; i < kSteps; ++i) keys.emplace_back(("r." + std::to_string(i) + ".0").c_str());
    for (int i = 0; i < kSteps; ++i) byId.enqueue(step(keys[i].data()), &keys[i]);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kSteps; ++i) {
                    // Each thread starts 13 keys further on, so thread 2 begins at 26 and wraps
                    // round at 200. Every round still visits each key once.
                    const int k = (i + t * 13) % kSteps;
                    TestStep* s = byId.find_r(&keys[k]);
                    if (!s || strcmp(s->id().data(), keys[k].data()) != 0) ++wrong;
                }
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    // One from enqueue and 8 * 50 from the readers make 401; a lost increment would show as a
    // smaller number.
    for (const TestStep& s : steps) EXPECT_EQ(s.refs, 1 + kThreads * kRounds) << s.id().data();
}

class BTreeManagerScanTest : public BTreeManagerTest {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
        // Put in out of order, so that sorted output can come only from the set.
        for (const char* id : {"s.3.0", "s.1.0", "s.2.0"}) {
            // Gone at the end of each turn; later comparisons have to rely on the id inside the
            // step.
            string key(id);
            byId.enqueue(step(id), &key);
        }
    }
    void TearDown() override { Printer::setDefPrinter(old); }

    // The two pointers given to scan arrive here unchanged, which lets a plain function fill the
    // caller's variables.
    static void collect(TestStep* s, void* a, void* b) {
        static_cast<std::vector<std::string>*>(a)->emplace_back(s->id().data());
        ++*static_cast<int*>(b);
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

TEST_F(BTreeManagerScanTest, CallbackSeesEveryElementInOrderWithItsArguments) {
    const std::vector<std::string> inOrder{"s.1.0", "s.2.0", "s.3.0"};
    std::vector<std::string> seen;
    int calls = 0;
    byId.scan(collect, &seen, &calls);
    EXPECT_EQ(seen, inOrder);
    BT_Path::Cursor_t cursor(0, 5);
    seen.clear();
    byId.scan(cursor, collect, &seen, &calls);
    EXPECT_EQ(seen, inOrder);
    // seen is cleared between the scans but calls is not: 3 + 3.
    EXPECT_EQ(calls, 6);
    EXPECT_TRUE(sink.lines().empty());
}

TEST_F(BTreeManagerScanTest, WithoutCallbackLogsOneLinePerStep) {
    byId.scan();
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"\t\t\tFound step s.1.0\n", "\t\t\tFound step s.2.0\n",
                                                      "\t\t\tFound step s.3.0\n"}));
    sink.clear();
    BT_Path::Cursor_t cursor(0, 5);
    byId.scan(cursor);
    EXPECT_EQ(sink.count("Found step"), 3);
}

// The higher priority sorts first, so 5.0 precedes 1.0. Equal priorities fall back to the name,
// without which the second of two such machines would be refused as a duplicate.
int machinePrioCompare(void* a, void* b) {
    const auto* x = static_cast<TestMachine*>(a);
    const auto* y = static_cast<TestMachine*>(b);
    if (x->machprio != y->machprio) return x->machprio > y->machprio ? -1 : 1;
    return sign(strcmp(x->name.data(), y->name.data()));
}

TEST_F(BTreeManagerScanTest, WithoutCallbackMachinesLogPriorityAndLoadInKeyOrder) {
    BTreeManager<TestMachine, TestMachine> machines(machinePrioCompare);
    // Both loads are exact in binary, so the printed digits can be compared as text.
    TestMachine low("n1", 1.0f, 0.5), high("n2", 5.0f, 2.25);
    machines.enqueue(&low);
    machines.enqueue(&high);
    machines.do_scan();
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"\t\tmachine n2   priority=5.000000   loadavg=2.250000",
                                                      "\t\tmachine n1   priority=1.000000   loadavg=0.500000"}));
}

TEST_F(BTreeManagerScanTest, WithoutCallbackClassesLogTheirNamesAndOthersNothing) {
    Classes classes(classNameCompare);
    char b[] = "batch";
    char a[] = "all";
    classes.do_get(b);
    classes.do_get(a);
    classes.scan();
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"\t\tClass all\n", "\t\tClass batch\n"}));
    sink.clear();
    Jobs jobs(jobIdCompare);
    TestJob job("h.1");
    string key("h.1");
    jobs.enqueue(&job, &key);
    jobs.scan();
    EXPECT_TRUE(sink.lines().empty());
    // job is declared after jobs and therefore destroyed first, so it is taken out while it still
    // exists.
    jobs.dequeue(&key);
    // Starts again from first() each turn, because the record just visited has left the set. The
    // delete must follow do_dequeue, whose key is the record's own name.
    for (TestClassRec* r = classes.first(); r; r = classes.first()) {
        classes.do_dequeue(r->name);
        delete r;
    }
}

TEST(BTreeManagerGetTest, ClassRecordsAreCreatedOnceWithoutReferences) {
    Classes classes(classNameCompare);
    char name[] = "small";
    TestClassRec* rec = classes.do_get(name);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "small");
    EXPECT_NE(rec->name, name) << "the record keeps its own copy of the name";
    BT_Path::Cursor_t cursor(0, 5);
    EXPECT_EQ(classes.do_get(cursor, name), rec);
    EXPECT_EQ(classes.find(name), rec);
    EXPECT_EQ(classes.count(), 1);
    classes.do_dequeue(name);
    delete rec;
}

TEST(BTreeManagerGetTest, JobGetTakesAReferenceAndAMissingJobIsFatal) {
    Jobs jobs(jobIdCompare);
    TestJob job("h.7");
    string key("h.7");
    jobs.enqueue(&job, &key);
    EXPECT_EQ(jobs.do_get(&key), &job);
    EXPECT_EQ(job.refs, 2);
    string missing("h.8");
    // A missing job is not created, unlike a missing class record. The fatal call runs in a child
    // process, so the set and the count here stay as they were.
    EXPECT_DEATH(jobs.do_get(&missing), "Invalid use of get function for cmJob h.8");
    jobs.dequeue(&key);
}

TEST(BTreeManagerGetTest, EnqueueByIdWithoutAKeyIsFatal) {
    StepsById byId(stepIdCompare);
    TestStep s("x.1.0");
    // The key type is not the element type here, so the step cannot stand in for its own key as it
    // does in Steps.
    EXPECT_DEATH(byId.enqueue(&s), "enqueue without a key");
}

TEST_F(BTreeManagerTest, DestroyReleasesNoReferences) {
    for (const char* id : {"e.1.0", "e.2.0", "e.3.0"}) {
        string key(id);
        byId.enqueue(step(id), &key);
    }
    byId.destroy();
    EXPECT_EQ(byId.count(), 0);
    EXPECT_EQ(byId.first(), nullptr);
    // Each step keeps the reference from its enqueue, so whoever calls destroy still has those to
    // account for.
    for (const TestStep& s : steps) EXPECT_EQ(s.refs, 1) << s.id().data();
    // The emptied manager works as a new one.
    string key("e.2.0");
    // steps[1] is "e.2.0", the second one made by the loop above.
    EXPECT_EQ(byId.enqueue(&steps[1], &key), 1);
    EXPECT_EQ(byId.find_r(&key), &steps[1]);
}

}  // namespace
