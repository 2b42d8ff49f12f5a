// The preempt-class and start-class rules of the class records: read from
// the cluster configuration, then resolved to class records.
//
// Reading a rule never touches the class tree. Records are created while
// the rules are resolved, which happens outside every scan of the tree and
// works through a list instead of recursing, so neither a scan (the
// reconfiguration's) sees the tree change under it nor can rules that name
// each other create records without end.

#include <algorithm>
#include <cstring>
#include <deque>

#include "util/Printer.h"
#include "thread/LockTrace.h"
#include "config/CvCluster.h"
#include "ClassRec.h"

namespace {

// Records whose rules were read and not yet resolved; guarded by the class
// tree's lock, under which records are built, read and resolved.
std::deque<ClassRec*>& unresolved() {
    static std::deque<ClassRec*> records;
    return records;
}

bool is_allclasses_exactly(const string& name) { return std::strcmp(name.data(), "allclasses") == 0; }

}  // namespace

PreemptClassRec::~PreemptClassRec() {
    preemptable_classname.destroy();
    preemptable_classrec.destroy();
    preemption_type.clear();
    preemption_method.clear();
    preemption_priority.clear();
}

StartClassRec::~StartClassRec() {
    startclass_constraint_name.destroy();
    startclass_constraint_rec.destroy();
    startclass_constraint_val.clear();
    startclass_exception_name.destroy();
}

void ClassRec::note_unresolved_rules() {
    auto& list = unresolved();
    if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
}

void ClassRec::forget_unresolved_rules() {
    auto& list = unresolved();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void ClassRec::readPreemptClass() {
    const std::vector<PreemptClassEntry>* rule =
        CvConfig::this_cluster ? CvConfig::this_cluster->getPreemptclass(name) : nullptr;
    preempt_dangling_name = 0;
    delete preempt_class;
    preempt_class = nullptr;
    if (!rule) return;
    auto* rec = new PreemptClassRec;
    for (size_t i = 0; i < rule->size(); ++i) {
        const PreemptClassEntry& entry = (*rule)[i];
        // The data-staging class is never preempted.
        if (std::strcmp(entry.name.data(), "data_stage") == 0) continue;
        rec->preemptable_classname.insert_last(new string(entry.name));
        rec->preemption_type.insert(entry.type);
        rec->preemption_method.insert(entry.method);
        rec->preemption_priority.insert(static_cast<int>(i));
    }
    if (rec->preemptable_classname.size() == 0) {
        delete rec;
        return;
    }
    preempt_class = rec;
    // The names have no records until the rule is resolved.
    preempt_dangling_name = 1;
    note_unresolved_rules();
}

void ClassRec::readStartClass() {
    const StartClassRule* rule = CvConfig::this_cluster ? CvConfig::this_cluster->getCMStartclass(name) : nullptr;
    startclass_dangling_name = 0;
    delete start_class;
    start_class = nullptr;
    if (!rule) return;
    auto* rec = new StartClassRec;
    for (const StartClassEntry& entry : rule->constraints) {
        rec->startclass_constraint_name.insert_last(new string(entry.name));
        rec->startclass_constraint_val.insert(entry.value);
    }
    for (const string& except : rule->exceptions) rec->startclass_exception_name.insert_last(new string(except));
    if (rec->startclass_constraint_name.size() == 0) {
        delete rec;
        return;
    }
    start_class = rec;
    startclass_dangling_name = 1;
    note_unresolved_rules();
}

void ClassRec::resolvePreemptRecords(ClassTree& classes) {
    if (!preempt_class) return;
    PreemptClassRec& rule = *preempt_class;
    rule.preemptable_classrec.destroy();
    preempt_dangling_name = 0;
    UiList<string>::cursor_t cur = nullptr;
    for (int i = 0; i < rule.preemptable_classname.size(); ++i) {
        const string& entry = *rule.preemptable_classname.next(cur);
        ClassRec* named = nullptr;
        if (!is_allclasses_exactly(entry)) {
            // Creating the record reads its rules and notes it for this
            // resolution; nothing here recurses.
            named = classes.do_get(const_cast<char*>(entry.data()));
            if (!named) preempt_dangling_name = 1;
        }
        rule.preemptable_classrec.insert_last(named);
    }
}

void ClassRec::resolveStartRecords(ClassTree& classes) {
    if (!start_class) return;
    StartClassRec& rule = *start_class;
    rule.startclass_constraint_rec.destroy();
    startclass_dangling_name = 0;
    UiList<string>::cursor_t cur = nullptr;
    for (int i = 0; i < rule.startclass_constraint_name.size(); ++i) {
        const string& entry = *rule.startclass_constraint_name.next(cur);
        ClassRec* named = nullptr;
        if (stricmp(entry.data(), "allclasses") != 0) {
            named = classes.do_find(const_cast<char*>(entry.data()));
            if (!named) startclass_dangling_name = 1;
        }
        rule.startclass_constraint_rec.insert_last(named);
    }
}

void ClassRec::do_resolve_rules(ClassTree& classes) {
    std::vector<ClassRec*> read;
    auto& list = unresolved();
    // Preempt rules first: the records they create add their own rules to
    // the list. Each record is created once, so the list runs dry.
    while (!list.empty()) {
        ClassRec* rec = list.front();
        list.pop_front();
        rec->resolvePreemptRecords(classes);
        read.push_back(rec);
    }
    for (ClassRec* rec : read) rec->resolveStartRecords(classes);
}

void ClassRec::resolve_rules(ClassTree& classes) {
    LOCK_TRACE(lockNamedWrite, &classes.lock, "classpath");
    do_resolve_rules(classes);
    LOCK_TRACE(unlockNamed, &classes.lock, "classpath");
}

ClassRec* ClassRec::get(ClassTree& classes, const char* class_name) {
    ClassRec* rec = classes.do_get(const_cast<char*>(class_name));
    do_resolve_rules(classes);
    return rec;
}
